/*
 * Keeps a server's backup locations in memory and in step with their list file, and measures their
 * space and reachability. A manager owns repositories, a repository owns its locations, and a
 * location owns up to five parameter records. Load reads the database record by record and feeds
 * each through UpdateLocation, the one place where locations are created or changed; Save writes
 * the held records back through a fresh CLocationDB. Change flags on the repository and its
 * locations decide whether Save has work. The manager locks its own list inside each call, whereas
 * the repository's lock is taken only through TakeSemaphore and GiveSemaphore.
 */
#include "repository/Repository.h"

#include "foundation/WinUtilsVolumes.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/LocationDB.h"
#include "repository/RebDb.h"
#include "repository/Vntl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

using namespace KZ_INFRASTRUCTURE;

// Replaces the system's volume query while set; storing a null pointer brings the system query
// back.
static std::atomic<REP_VOLUME_SPACE_SOURCE_def> REP_pfnVolumeSpace{nullptr};

void REP_S_SetVolumeSpaceSource(REP_VOLUME_SPACE_SOURCE_def pfnSource) { REP_pfnVolumeSpace.store(pfnSource); }

static int REP_GetVolumeSpace(const char* pszPath, ULONGLONG* pqwFree, ULONGLONG* pqwTotal) {
  // Loaded once into a local, so that a source cleared by another thread between the test and the
  // call cannot lead to a call through null.
  REP_VOLUME_SPACE_SOURCE_def source = REP_pfnVolumeSpace.load();
  if (source) return source(pszPath, pqwFree, pqwTotal);
  return WinUtils_S_GetVolumeFreeSpaceAndTotalSpace(pszPath, pqwFree, pqwTotal);
}

// ---- CLocation -------------------------------------------------------------

// A record already held is overwritten in place, so that a caller walking
// the list with the record's address in hand keeps a valid one.
void REP_CopyLocationRecord(_REPOSITORY_LOCATION_PARAMATERS_def* psTo, const _REPOSITORY_LOCATION_PARAMATERS_def* psFrom) {
  using R = _REPOSITORY_LOCATION_PARAMATERS_def;
  // Status is left out of the plain copies and moved by its own atomic load and store, because
  // CheckAvailability may change its bits from other threads at the same moment. The two memcpy
  // calls cover the bytes before and after that one word.
  constexpr size_t at = offsetof(R, Status), after = at + sizeof(DWORD);
  memcpy(psTo, psFrom, at);
  memcpy(reinterpret_cast<char*>(psTo) + after, reinterpret_cast<const char*>(psFrom) + after, sizeof(R) - after);
  const DWORD status = std::atomic_ref<DWORD>(const_cast<DWORD&>(psFrom->Status)).load(std::memory_order_relaxed);
  std::atomic_ref<DWORD>(psTo->Status).store(status, std::memory_order_relaxed);
}

// This overload wins over the template for location records, so that they take the copy with the
// atomic Status; the other record types use plain assignment.
static void REP_AssignRecord(_REPOSITORY_LOCATION_PARAMATERS_def& to, const _REPOSITORY_LOCATION_PARAMATERS_def& from) {
  REP_CopyLocationRecord(&to, &from);
}
template <typename T>
static void REP_AssignRecord(T& to, const T& from) {
  to = from;
}

// Copies a record into the one the location owns, or allocates one on first use. A null source
// gives 0 and leaves the held record alone. A source that is the held record itself counts as
// done, which lets ChangeOwner pass a location's own records back to UpdateLocation.
template <typename T>
static int REP_CopyRecord(std::unique_ptr<T>& owned, const T* ps) {
  if (!ps) return 0;
  if (owned.get() == ps) return 1;
  if (owned) {
    REP_AssignRecord(*owned, *ps);
    return 1;
  }
  owned.reset(new (std::nothrow) T(*ps));
  return owned ? 1 : 0;
}

int CLocation::SetLocationParams(const _REPOSITORY_LOCATION_PARAMATERS_def* ps) {
  m_flUpdate = 1;
  return REP_CopyRecord(m_pLocation, ps);
}
int CLocation::SetDDLMParams(const _DDLM_PARAMATERS_def* ps) {
  m_flUpdate = 1;
  return REP_CopyRecord(m_pDDLM, ps);
}
int CLocation::SetLoginParams(const _LOGIN_PARAMATERS_def* ps) {
  m_flUpdate = 1;
  return REP_CopyRecord(m_pLogin, ps);
}
int CLocation::SetPerformanceParams(const _PERFORMANCE_PARAMATERS_def* ps) {
  m_flUpdate = 1;
  return REP_CopyRecord(m_pPerformance, ps);
}
int CLocation::SetStorageBinParams(const _SB_PARAMATERS_def* ps) {
  m_flUpdate = 1;
  return REP_CopyRecord(m_pStorageBin, ps);
}

LONGLONG CLocation::GetSizeLimitInSectors() { return m_pLocation ? static_cast<LONGLONG>(m_pLocation->Size) : 0; }

LONGLONG CLocation::AddToUsedSpace(LONGLONG llBytes) {
  // Rounds up to whole sectors of 512 bytes: 1000 bytes give 1511 / 512 = 2 sectors. fetch_add
  // returns the value before the addition, so the sectors are added again to return the new total.
  LONGLONG sectors = (llBytes + 511) / 512;
  return m_llUsed.fetch_add(sectors, std::memory_order_relaxed) + sectors;
}

// With 1 it tries to take the lock without waiting: of several threads calling at once, one gets 1
// and the others 0. Another value is stored unconditionally, whoever holds the lock, so a release
// belongs to the thread that took it.
int CLocation::SetDiskLock(DWORD flLock) {
  if (flLock == 1) {
    DWORD expected = m_flLock.load(std::memory_order_relaxed);
    do {
      // The weak exchange may fail without a real change and reloads expected each time, hence the
      // loop; finding 1 there means that the lock is already held.
      if (expected == 1) return 0;
    } while (!m_flLock.compare_exchange_weak(expected, 1, std::memory_order_acq_rel));
    return 1;
  }
  m_flLock.store(flLock, std::memory_order_release);
  return 1;
}

DWORD CLocation::SetLongOperationState(DWORD dwState) {
  m_dwLongOperation.store(dwState, std::memory_order_relaxed);
  return dwState;
}

// Makes a file that vanishes when closed at a server path: an unnamed file
// in its folder where the file system allows it, else a file created
// exclusively and unlinked at once.
static bool REP_ProbeFile(const char* pszServerPath) {
  char path[4096];
  if (!PLAT_MapPath(pszServerPath, path, sizeof path)) return false;
  std::string folder = path;
  size_t slash = folder.find_last_of('/');
  // The final slash is kept: "/mnt/a/probe" gives "/mnt/a/", and a file directly under the root
  // still gives "/" instead of an empty name. A path without a slash means the current folder.
  folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
  int fd = open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    close(fd);
    return true;
  }
  // These errors say that unnamed files are not supported here, so the named file is tried. Other
  // errors, such as a missing folder, a full disk or denied access, are already the answer.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  // O_EXCL makes an existing file of this name a failure, so the unlink below can only remove the
  // file just created.
  fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return false;
  unlink(path);
  close(fd);
  return true;
}

// Tests the location by creating a file in it, which needs write access as well as a reachable
// folder, and records the outcome in the available bit of Status. A location without a record or
// with a zero path length gives 0 and its Status is not touched.
int CLocation::CheckAvailability() {
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = m_pLocation.get();
  if (!rec || !rec->PhysicalPathLength) return 0;
  char root[REP_LOCATION_PATH_SIZE];
  snprintf(root, sizeof root, "%s", rec->PhysicalPath);
  char name[REP_LOCATION_PATH_SIZE + 64];
  snprintf(name, sizeof name, REP_AVAILABILITY_PROBE_FILE, root);
  bool ok = REP_ProbeFile(name);
  // The second try uses a name with the local time, since the fixed name can fail merely because
  // such a file exists, for instance during another thread's named probe. The milliseconds are
  // tv_usec / 1000 padded to three digits: 42137 gives ".042". If the time cannot be read, the
  // preset text stays in the name.
  if (!ok) {
    char stamp[64] = REP_AVAILABILITY_PROBE_NO_STAMP;
    struct timeval tv;
    struct tm local;
    char date[48];
    if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &local) &&
        strftime(date, sizeof date, "%d-%b-%y_%H-%M-%S", &local))
      snprintf(stamp, sizeof stamp, "%s.%03hu", date, static_cast<unsigned short>(tv.tv_usec / 1000));
    snprintf(name, sizeof name, REP_AVAILABILITY_PROBE_STAMPED_FILE, root, stamp);
    ok = REP_ProbeFile(name);
  }
  // Several threads check a location at once (a job's finish, the show-until
  // pass): the bit changes in one atomic step of the record's word.
  std::atomic_ref<DWORD> status(rec->Status);
  if (!ok) {
    status.fetch_and(~static_cast<DWORD>(REP_LOCATION_STATUS_AVAILABLE), std::memory_order_relaxed);
    return 0;
  }
  status.fetch_or(REP_LOCATION_STATUS_AVAILABLE, std::memory_order_relaxed);
  return 1;
}

// Takes the figures of the whole volume, so files that do not belong to the repository count as
// used too. Both values are rounded up to sectors; when the volume cannot be read, 0 is returned
// and the earlier figures stay.
int CDiskLocation::CalculateUsedSpace() {
  const _REPOSITORY_LOCATION_PARAMATERS_def* rec = GetConstLocationParams();
  ULONGLONG free = 0, total = 0;
  if (!rec || !REP_GetVolumeSpace(rec->PhysicalPath, &free, &total)) return 0;
  SetUsedSpaceInSectors(static_cast<LONGLONG>((total - free + 511) / 512));
  SetFreeSpaceInSectors(static_cast<LONGLONG>((free + 511) / 512));
  return 1;
}

// Used space comes from the history's byte total and not from the disk, and free space is what
// remains of the configured Size. The effective limit is then lowered to what the volume can
// really hold: with Size 1000, 300 sectors used and 102400 bytes free, it is min(1000, 300 + 200)
// = 500.
int CFolderLocation::CalculateUsedSpace() {
  const _REPOSITORY_LOCATION_PARAMATERS_def* rec = GetConstLocationParams();
  if (!rec) return 0;
  ULONGLONG used = (GetSizeFromHistory() + 511) / 512;
  SetUsedSpaceInSectors(static_cast<LONGLONG>(used));
  SetFreeSpaceInSectors(static_cast<LONGLONG>(rec->Size - used));
  ULONGLONG limit = rec->Size;
  // For a network share the volume is not asked and the limit stays at Size. The same holds when
  // the volume query fails, which is not treated as an error.
  if (rec->Type != REPOSITORY_LOCATION_TYPE_NET_SHARE) {
    char root[REP_LOCATION_PATH_SIZE];
    ULONGLONG free = 0, total = 0;
    if (ml_GetVolumePathName(rec->PhysicalPath, root, sizeof root) && REP_GetVolumeSpace(root, &free, &total))
      limit = std::min<ULONGLONG>(rec->Size, used + (free + 511) / 512);
  }
  m_llSizeLimit.store(static_cast<LONGLONG>(limit), std::memory_order_relaxed);
  return 1;
}

// ---- CRepository -----------------------------------------------------------

CRepository::CRepository(const char* pszOwner) {
  // A name that does not fit is left out entirely instead of being cut short. While the owner is
  // empty, Load adopts the owner of the first record it reads.
  if (pszOwner && strlen(pszOwner) < sizeof m_szOwner) strcpy(m_szOwner, pszOwner);
  strcpy(m_szFile, LOCATION_DB_FILE_NAME);
}

CRepository::~CRepository() {
  // The save has to come before the deletions, because Save walks the locations and reads their
  // records.
  if (m_flUpdate) Save();
  for (CLocation* l : m_locations) delete l;
}

// The list methods of this class do not take this lock themselves; a caller that shares the
// repository between threads holds it around the whole sequence of calls, and pairs it with
// GiveSemaphore.
int CRepository::TakeSemaphore() {
  m_lock.lock();
  return 1;
}

int CRepository::GiveSemaphore() {
  m_lock.unlock();
  return 1;
}

// A change may be flagged on the list as a whole or on a single location by one of its Set
// methods, so both are looked at.
bool CRepository::HasChanges() const {
  if (m_flUpdate) return true;
  return std::any_of(m_locations.begin(), m_locations.end(), [](CLocation* l) { return l->GetUpdateStatus(); });
}

static bool REP_IsDataLocation(CLocation* l) { return l->GetType() != REPOSITORY_LOCATION_TYPE_DATA_FOLDER; }

CLocation* CRepository::FindLocationByID(DWORD dwLocationId) {
  for (CLocation* l : m_locations)
    if (l->GetConstLocationParams() && l->GetID() == dwLocationId) return l;
  return nullptr;
}

// Null starts the walk. A null result means the end of the list or that pLocation is no longer in
// it, so a walk also ends early if its current location is removed or moved to the end.
CLocation* CRepository::GetNextLocation(CLocation* pLocation) {
  if (!pLocation) return m_locations.empty() ? nullptr : m_locations.front();
  // Matched by identity: a location removed meanwhile is never read.
  auto it = std::find(m_locations.begin(), m_locations.end(), pLocation);
  if (it == m_locations.end() || ++it == m_locations.end()) return nullptr;
  return *it;
}

DWORD CRepository::GetNumberOfRepositoryDataLocations() const {
  return static_cast<DWORD>(std::count_if(m_locations.begin(), m_locations.end(), REP_IsDataLocation));
}

// Returns the first data folder with SubType 2. The buffer must hold REP_LOCATION_PATH_SIZE bytes;
// it is left empty when 0 is returned for lack of such a location.
int CRepository::GetRepositoryMainUNCPath(char* pszOut) {
  if (!pszOut) return 0;
  pszOut[0] = 0;
  for (CLocation* l : m_locations) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* rec = l->GetConstLocationParams();
    if (rec && rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER && rec->SubType == 2) {
      snprintf(pszOut, REP_LOCATION_PATH_SIZE, "%s", rec->UNCPath);
      return 1;
    }
  }
  return 0;
}

int CRepository::ChangeOwner(const char* pszOwner) {
  if (!pszOwner) return 0;
  snprintf(m_szOwner, sizeof m_szOwner, "%s", pszOwner);
  for (CLocation* l : m_locations) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = l->GetLocationParams();
    if (!rec) continue;
    snprintf(rec->Owner, sizeof rec->Owner, "%s", m_szOwner);
    // Each location is already listed under its ID, so UpdateLocation changes it in place and
    // appends nothing, which keeps this loop over the list valid. A failure stops here with the
    // earlier locations already changed.
    if (!UpdateLocation(rec, l->GetDDLMParams(), l->GetLoginParams(), l->GetPerformanceParams(),
                        l->GetStorageBinParams()))
      return 0;
  }
  return 1;
}

// Updates the location whose ID equals the record's Signature, or creates one of the class that
// fits its Type. A null optional record leaves the held one as it is and does not remove it. A new
// location joins the list only after its records are copied, and is freed by made if a step fails;
// an existing one keeps the records copied before the failure.
CLocation* CRepository::UpdateLocation(const _REPOSITORY_LOCATION_PARAMATERS_def* psLocation,
                                       const _DDLM_PARAMATERS_def* psDDLM, const _LOGIN_PARAMATERS_def* psLogin,
                                       const _PERFORMANCE_PARAMATERS_def* psPerformance,
                                       const _SB_PARAMATERS_def* psStorageBin) {
  if (!psLocation) return nullptr;
  CLocation* location = FindLocationByID(psLocation->Signature);
  bool isNew = !location;
  std::unique_ptr<CLocation> made;
  if (isNew) {
    switch (psLocation->Type) {
      case REPOSITORY_LOCATION_TYPE_DISK:
      case REPOSITORY_LOCATION_TYPE_SB_SECONDARY:
      case REPOSITORY_LOCATION_TYPE_SB_BIN:
      case REPOSITORY_LOCATION_TYPE_VOLUME_ROOT:
        made.reset(new (std::nothrow) CDiskLocation);
        break;
      case REPOSITORY_LOCATION_TYPE_FOLDER:
      case REPOSITORY_LOCATION_TYPE_NET_SHARE:
      case REPOSITORY_LOCATION_TYPE_DATA_FOLDER:
        made.reset(new (std::nothrow) CFolderLocation);
        break;
      default:
        return nullptr;
    }
    if (!made) return nullptr;
    location = made.get();
  }
  // Copied first: the record may be the location's own.
  _REPOSITORY_LOCATION_PARAMATERS_def record = *psLocation;
  if (!location->SetLocationParams(&record)) return nullptr;
  if (psDDLM && !location->SetDDLMParams(psDDLM)) return nullptr;
  if (psLogin && !location->SetLoginParams(psLogin)) return nullptr;
  if (psPerformance && !location->SetPerformanceParams(psPerformance)) return nullptr;
  if (psStorageBin && !location->SetStorageBinParams(psStorageBin)) return nullptr;
  if (isNew) {
    m_locations.push_back(made.release());
    // The result is not checked: a location whose volume cannot be read at the moment is still
    // listed.
    location->CalculateUsedSpace();
  }
  // Data folders have no say in the repository's dedupe type; among the other locations the one
  // updated last sets it.
  if (record.Type != REPOSITORY_LOCATION_TYPE_DATA_FOLDER) {
    if (record.DedupeType == 1) {
      SetDedupeType(REPOSITORY_DEDUPE_TYPE_DEDUPED);
      VNTLInit();
      VNTLConnect(record.PhysicalPath);
    } else {
      SetDedupeType(REPOSITORY_DEDUPE_TYPE_NATIVE);
    }
  }
  m_flUpdate = 1;
  return location;
}

// Fills an empty repository from the list file; one that already has locations is refused. Records
// of other owners are passed over, and a repeated Signature ends the load with 0, leaving the
// locations read so far in the list.
int CRepository::Load(const char* pszFolder, const char* pszFile, int iReserved, int flCreate) {
  if (!pszFolder || !pszFile || !m_locations.empty()) return 0;
  snprintf(m_szFolder, sizeof m_szFolder, "%s", pszFolder);
  snprintf(m_szFile, sizeof m_szFile, "%s", pszFile);
  auto db = std::make_unique<CLocationDB>(m_szFolder, m_szFile, flCreate);
  if (!db->GetStatus()) return 0;
  _REPOSITORY_LOCATION_PARAMATERS_def rec;
  DWORD last = 0;
  while (true) {
    memset(&rec, 0, sizeof rec);
    if (!db->GetNextLocation(last, &rec)) break;
    // The Signature is the cursor for the next read, so it is advanced before the owner test;
    // otherwise a skipped record would be fetched again without end.
    last = rec.Signature;
    if (!m_szOwner[0]) ChangeOwner(rec.Owner);
    if (strcasecmp(rec.Owner, m_szOwner) != 0) continue;
    if (FindLocationByID(rec.Signature)) return 0;
    _DDLM_PARAMATERS_def ddlm = {};
    _LOGIN_PARAMATERS_def login = {};
    _PERFORMANCE_PARAMATERS_def performance = {};
    _SB_PARAMATERS_def sb = {};
    bool hasDDLM = db->GetDDLMParameters(rec.Signature, &ddlm);
    bool hasLogin = db->GetLoginParameters(rec.Signature, &login);
    bool hasPerformance = db->GetPerformanceParameters(rec.Signature, &performance);
    bool hasSB = db->GetSBParameters(rec.Signature, &sb);
    // The login data is kept in the location's own login record. Save sets this pointer again, and
    // only in the copy it gives to the database.
    rec.LoginParameters = nullptr;
    CLocation* l = UpdateLocation(&rec, hasDDLM ? &ddlm : nullptr, hasLogin ? &login : nullptr,
                                  hasPerformance ? &performance : nullptr, hasSB ? &sb : nullptr);
    if (!l) return 0;
    // UpdateLocation flags the location and the list as changed, but what was just read equals the
    // file. The location's flag is cleared here and the list's after the loop.
    l->SetUpdateStatus(0);
  }
  db.reset();
  SortLocations();
  m_flUpdate = 0;
  return 1;
}

// Writes the held locations only, so it does not delete the records of locations that have left
// the list; RemoveLocation deals with those. The list's flag is cleared after the database has
// saved, so a failed attempt can be repeated.
int CRepository::Save() {
  if (!HasChanges()) return 1;
  // A repository that was never loaded has no file of its own.
  if (!m_szFolder[0]) return 0;
  auto db = std::make_unique<CLocationDB>(m_szFolder, m_szFile, 1);
  if (!db->GetStatus()) return 0;
  for (CLocation* l : m_locations) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = l->GetLocationParams();
    if (!rec) continue;
    _REPOSITORY_LOCATION_PARAMATERS_def copy = *rec;
    copy.LoginParameters = l->GetLoginParams();
    if (!db->UpdateLocation(&copy)) return 0;
    if (l->GetDDLMParams()) {
      _DDLM_PARAMATERS_def r = *l->GetDDLMParams();
      // The key is set from the location's Signature on a copy, so the stored record belongs to
      // this location whatever ID the held one carries.
      r.LocationID = rec->Signature;
      if (!db->UpdateDDLMParameters(&r)) return 0;
    }
    if (l->GetPerformanceParams()) {
      _PERFORMANCE_PARAMATERS_def r = *l->GetPerformanceParams();
      r.LocationID = rec->Signature;
      if (!db->UpdatePerformanceParameters(&r)) return 0;
    }
    if (l->GetStorageBinParams()) {
      _SB_PARAMATERS_def r = *l->GetStorageBinParams();
      r.SBLocationID = rec->Signature;
      if (!db->UpdateSBParameters(&r)) return 0;
    }
  }
  if (!db->Save()) return 0;
  db.reset();
  m_flUpdate = 0;
  return 1;
}

// An unknown ID counts as success, since the location is already gone. For a deduplicated location
// VNTLDelete comes first, and its failure leaves the location listed so that the removal can be
// tried again.
int CRepository::RemoveLocation(DWORD dwLocationId) {
  CLocation* location = FindLocationByID(dwLocationId);
  if (!location) return 1;
  const _REPOSITORY_LOCATION_PARAMATERS_def* rec = location->GetConstLocationParams();
  // The record cannot be null here, because FindLocationByID matches only locations that have one.
  if (rec->DedupeType && !VNTLDelete(rec->PhysicalPath)) return 0;
  if (m_szFolder[0]) {
    // A location that was never saved has no record to remove.
    auto db = std::make_unique<CLocationDB>(m_szFolder, m_szFile, 1);
    if (!db->GetStatus()) return 0;
    db->RemoveLocation(dwLocationId);
  }
  m_locations.erase(std::find(m_locations.begin(), m_locations.end(), location));
  delete location;
  if (!GetNumberOfRepositoryDataLocations()) SetDedupeType(REPOSITORY_DEDUPE_TYPE_NONE);
  m_flUpdate = 1;
  return 1;
}

// A bubble sort by the locations' own comparison. Only strictly smaller neighbours are swapped, so
// equal ones keep their order, and a pass without a swap ends it: 3, 1, 2 becomes 1, 2, 3 in the
// first pass and the second one stops.
int CRepository::SortLocations() {
  size_t n = m_locations.size();
  for (size_t pass = 0; pass < n; ++pass) {
    bool swapped = false;
    // Written as j + 1 < n because n - 1 would wrap round to a huge value for an empty list.
    for (size_t j = 0; j + 1 < n; ++j) {
      if (*m_locations[j + 1] < *m_locations[j]) {
        std::swap(m_locations[j], m_locations[j + 1]);
        swapped = true;
      }
    }
    if (!swapped) break;
  }
  return 1;
}

// Only the position changes: the location object stays the same, so pointers to it remain valid.
// Each output may be null; they describe the location that was moved.
int CRepository::MoveLocationToEndOfLocationList(DWORD dwLocationId, char* pszPath, LONGLONG* pllSizeLimit,
                                                 LONGLONG* pllFree) {
  auto it = std::find_if(m_locations.begin(), m_locations.end(), [&](CLocation* l) {
    return l->GetConstLocationParams() && l->GetID() == dwLocationId;
  });
  if (it == m_locations.end()) {
    REPLIB_LOG(eLogError, "CRepository::MoveLocatonToEndOfLocationList: Can't find location 0x%x in list\n",
               static_cast<unsigned>(dwLocationId));
    return 0;
  }
  CLocation* location = *it;
  m_locations.erase(it);
  m_locations.push_back(location);
  if (pszPath) snprintf(pszPath, REP_LOCATION_PATH_SIZE, "%s", location->GetConstLocationParams()->PhysicalPath);
  if (pllSizeLimit) *pllSizeLimit = location->GetSizeLimitInSectors();
  if (pllFree) *pllFree = location->GetFreeSpaceInSectors();
  return 1;
}

// Stops at the first location that cannot be measured, leaving the later ones with their old
// figures. Locations without a record are skipped here, whereas GetSizeInSectors fails on them.
int CRepository::RecalculateUsedSpace() {
  for (CLocation* l : m_locations)
    if (l->GetConstLocationParams() && REP_IsDataLocation(l) && !l->CalculateUsedSpace()) return 0;
  return 1;
}

int CRepository::GetSizeInSectors(LONGLONG* pllTotal, LONGLONG* pllUsed, ULONGLONG qwReserved) {
  LONGLONG total = 0, used = 0;
  for (CLocation* l : m_locations) {
    if (!l->GetConstLocationParams()) return 0;
    if (!REP_IsDataLocation(l)) continue;
    // Measured afresh before the sums, so the totals do not rest on old figures. The outputs are
    // written only after the whole list has succeeded.
    if (!l->CalculateUsedSpace()) return 0;
    total += l->GetSizeLimitInSectors();
    used += l->GetUsedSpaceInSectors();
  }
  if (pllTotal) *pllTotal = total;
  if (pllUsed) *pllUsed = used;
  return 1;
}

// Ends at the first unreachable location, so the available bits of those after it are not
// refreshed. Data folders are tested too, and an empty list counts as available.
int CRepository::IsAvailable() {
  for (CLocation* l : m_locations)
    if (!l->CheckAvailability()) return 0;
  return 1;
}

int CRepository::CheckMedia() {
  for (CLocation* l : m_locations)
    if (!l->CheckMedia()) return 0;
  return 1;
}

int CRepository::Clean() {
  for (CLocation* l : m_locations)
    if (!l->Clean()) return 0;
  return 1;
}

// ---- CRepositoryManager ----------------------------------------------------

CRepositoryManager::~CRepositoryManager() {
  for (CRepository* r : m_repositories) delete r;
}

int CRepositoryManager::AddRepository(const char* pszOwner) {
  // FindRepositoryByName takes m_lock itself, so it has to run before the guard below; a
  // std::mutex must not be locked twice by one thread.
  if (FindRepositoryByName(pszOwner)) {
    REPLIB_LOG(eLogError, "CRepositoryManager::AddRepository: FindRepositoryByName (Owner %s)\n", pszOwner);
    return 0;
  }
  auto* repository = new (std::nothrow) CRepository(pszOwner);
  if (!repository) {
    REPLIB_LOG(eLogError, "CRepositoryManager::AddRepository: new CRepository return NULL (Owner %s)\n",
               pszOwner ? pszOwner : "");
    return 0;
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_repositories.push_front(repository);
  return 1;
}

// The manager takes ownership and deletes the repository later. Unlike the overload by name, this
// one does not look for an existing repository of the same owner.
int CRepositoryManager::AddRepository(CRepository* pRepository) {
  if (!pRepository) return 0;
  std::lock_guard<std::mutex> g(m_lock);
  m_repositories.push_front(pRepository);
  return 1;
}

CRepository* CRepositoryManager::FindRepositoryByName(const char* pszOwner) {
  if (!pszOwner) return nullptr;
  std::lock_guard<std::mutex> g(m_lock);
  for (CRepository* r : m_repositories)
    if (strcmp(r->GetOwner(), pszOwner) == 0) return r;
  return nullptr;
}

int CRepositoryManager::RemoveRepository(const char* pszOwner) {
  CRepository* found = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (auto it = m_repositories.begin(); it != m_repositories.end(); ++it) {
      if (pszOwner && strcmp((*it)->GetOwner(), pszOwner) == 0) {
        found = *it;
        m_repositories.erase(it);
        break;
      }
    }
  }
  if (!found) return 0;
  // Deleted after the lock is released, because the destructor may save the list to its file and
  // other callers need not wait for that.
  delete found;
  return 1;
}

DWORD CRepositoryManager::GetNumberOfRepositories() {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<DWORD>(m_repositories.size());
}

// Null starts with the repository added last, as new ones go to the front. Null is returned at the
// end and also when pRepository has been removed, which is found by comparing addresses without
// reading the object.
CRepository* CRepositoryManager::GetNextRepository(CRepository* pRepository) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!pRepository) return m_repositories.empty() ? nullptr : m_repositories.front();
  auto it = std::find(m_repositories.begin(), m_repositories.end(), pRepository);
  if (it == m_repositories.end() || ++it == m_repositories.end()) return nullptr;
  return *it;
}
