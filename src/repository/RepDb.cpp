/*
 * Plain functions over one shared CRepositoryManager, which REP_DB_Init has to create before the
 * others can do more than fail. Repository calls go from an owner name to its CRepository, hold
 * that repository's semaphore for the member call and return the result. Location calls take a
 * CLocation such as the lookups return, check that it is usable and forward to it. Failures come
 * back as 0 or null, mostly with a line through REPLIB_LOG.
 */
#include "repository/RepDb.h"

#include "repository/RebDb.h"

#include <cstring>

using namespace KZ_INFRASTRUCTURE;

// Null until REP_DB_Init swaps a manager in. Functions that use the manager load it into a local,
// so the test and the use see the same pointer.
std::atomic<CRepositoryManager*> pRepManager{nullptr};

// Passing null for %s is undefined, so owner names that may be null go through this before they
// are logged.
static const char* REP_DB_Text(const char* psz) { return psz ? psz : "(null)"; }

// ---- start-up and repositories ---------------------------------------------

int REP_DB_Init(void) {
  if (pRepManager.load()) {
    REPLIB_LOG(eLogError, "REP_DB_Init FAILED (already init)\n");
    return 0;
  }
  auto* manager = new (std::nothrow) CRepositoryManager;
  if (!manager) {
    REPLIB_LOG(eLogError, "REP_DB_Init FAILED (new CRepositoryManager return NULL)\n");
    return 0;
  }
  CRepositoryManager* expected = nullptr;
  // Two threads can both pass the test at the top. The exchange lets just one store its manager;
  // the other deletes its own and reports that the database was already set up.
  if (!pRepManager.compare_exchange_strong(expected, manager)) {
    delete manager;
    REPLIB_LOG(eLogError, "REP_DB_Init FAILED (already init)\n");
    return 0;
  }
  return 1;
}

int REP_DB_AddRepository(const char* pszOwner) {
  REPLIB_LOG(eLogInformation, "REP_DB_AddRepository (Owner %s)\n", REP_DB_Text(pszOwner));
  CRepositoryManager* m = pRepManager.load();
  return m ? m->AddRepository(pszOwner) : 0;
}

static const char* REP_DB_DoLoad(const char* pszName, const char* pszOwner, const char* pszFolder,
                                 const char* pszFile, int iReserved, int flCreate) {
  CRepositoryManager* m = pRepManager.load();
  if (!m) return nullptr;
  const char* result = nullptr;
  if (pszOwner) {
    // A named owner has to be in the manager already and is loaded in place; even flCreate does
    // not add a repository for an unknown name.
    CRepository* r = m->FindRepositoryByName(pszOwner);
    if (!r) {
      REPLIB_LOG(eLogError, "%s FAILED. (can't find repository with owner %s)\n", pszName, pszOwner);
      return nullptr;
    }
    r->TakeSemaphore();
    if (r->Load(pszFolder, pszFile, iReserved, flCreate)) result = r->GetOwner();
    r->GiveSemaphore();
  } else {
    // Without an owner, the data is loaded into a fresh repository that the manager does not know
    // yet, so a failed load leaves no trace there.
    auto* r = new (std::nothrow) CRepository(nullptr);
    if (r) {
      r->TakeSemaphore();
      int ok = r->Load(pszFolder, pszFile, iReserved, flCreate);
      r->GiveSemaphore();
      // A load that succeeds but gives neither an owner name nor a location is discarded; an empty
      // owner with 3 locations is kept. Once handed to the manager, the repository is no longer
      // deleted here.
      if (ok && (r->GetOwner()[0] || r->GetNumberOfLocations())) {
        m->AddRepository(r);
        result = r->GetOwner();
      } else {
        delete r;
      }
    }
  }
  REPLIB_LOG(eLogInformation, "%s Done. (Owner %s)\n", pszName, REP_DB_Text(pszOwner));
  return result;
}

const char* REP_DB_LoadAndCreateIfMissing(const char* pszOwner, const char* pszFolder, const char* pszFile,
                                          int iReserved) {
  return REP_DB_DoLoad("REP_DB_LoadAndCreateIfMissing", pszOwner, pszFolder, pszFile, iReserved, 1);
}

const char* REP_DB_Load(const char* pszOwner, const char* pszFolder, const char* pszFile, int iReserved) {
  return REP_DB_DoLoad("REP_DB_Load", pszOwner, pszFolder, pszFile, iReserved, 0);
}

const char* REP_DB_Reload(const char* pszOwner, const char* pszFolder, const char* pszFile) {
  CRepositoryManager* m = pRepManager.load();
  if (!m) {
    REPLIB_LOG(eLogError, "REP_DB_Reload Failed. (Replib didn't init yet)\n");
    return nullptr;
  }
  // The old repository is dropped and a new one added under the same name, because REP_DB_Load
  // needs to find the owner. A failed load therefore does not bring the old contents back, and
  // CLocation pointers fetched earlier do not belong to the new repository.
  if (!m->RemoveRepository(pszOwner)) {
    REPLIB_LOG(eLogError, "REP_DB_Reload Failed. (Failed to remove old repository)\n");
    return nullptr;
  }
  m->AddRepository(pszOwner);
  return REP_DB_Load(pszOwner, pszFolder, pszFile, 1);
}

DWORD REP_DB_GetRepositoryType(const char* pszOwner) {
  CRepositoryManager* m = pRepManager.load();
  CRepository* r = m ? m->FindRepositoryByName(pszOwner) : nullptr;
  // 0 also stands for a missing manager or repository, so it does not prove that the type is 0.
  return r ? r->GetDedupeType() : 0;
}

// ---- repository operations -------------------------------------------------

// The repository of the owner, logged when there is none. pszSubject is what
// the lines start with ("REP_DB_X" or "REP_DB_RemoveLocation 0x%x").
static CRepository* REP_DB_Repository(const char* pszSubject, const char* pszOwner) {
  // Finds but does not lock: the caller tests for null first and then takes the lock, as
  // REP_DB_Locked uses its argument at once.
  CRepositoryManager* m = pRepManager.load();
  if (!m) {
    REPLIB_LOG(eLogError, "%s Failed. (Replib didn't init yet)\n", pszSubject);
    return nullptr;
  }
  CRepository* r = m->FindRepositoryByName(pszOwner);
  if (!r) REPLIB_LOG(eLogError, "%s Failed. (can't find repository by Owner %s)\n", pszSubject, REP_DB_Text(pszOwner));
  return r;
}

// Holds a repository's lock for one call.
class REP_DB_Locked {
 public:
  // Needs a non-null repository. The destructor gives the semaphore back however the scope is
  // left, after a return value has been worked out.
  explicit REP_DB_Locked(CRepository* r) : m_r(r) { m_r->TakeSemaphore(); }
  ~REP_DB_Locked() { m_r->GiveSemaphore(); }
  // A copy would give back the same semaphore a second time.
  REP_DB_Locked(const REP_DB_Locked&) = delete;
  REP_DB_Locked& operator=(const REP_DB_Locked&) = delete;

 private:
  CRepository* m_r;
};

int REP_DB_RecalculateUsedSpace(const char* pszOwner) {
  CRepository* r = REP_DB_Repository("REP_DB_RecalculateUsedSpace", pszOwner);
  if (!r) return 0;
  int result;
  {
    // The inner block ends the lock before the log line is written, so logging does not prolong
    // it.
    REP_DB_Locked g(r);
    result = r->RecalculateUsedSpace();
  }
  REPLIB_LOG(eLogInformation, "REP_DB_RecalculateUsedSpace Done. (Owner %s)\n", REP_DB_Text(pszOwner));
  return result;
}

int REP_DB_GetSizeInSectors(const char* pszOwner, LONGLONG* pllTotal, LONGLONG* pllUsed, ULONGLONG qwReserved) {
  CRepository* r = REP_DB_Repository("REP_DB_GetSizeInSectors", pszOwner);
  if (!r) return 0;
  REP_DB_Locked g(r);
  return r->GetSizeInSectors(pllTotal, pllUsed, qwReserved);
}

// A missing manager gives 0 without a log line, unlike in REP_DB_Repository. No buffer size is
// passed on, so pszPath must have room for whatever path the repository returns.
int REP_DB_GetRepositoryMainUNCPath(const char* pszOwner, char* pszPath) {
  CRepositoryManager* m = pRepManager.load();
  if (!m) return 0;
  CRepository* r = m->FindRepositoryByName(pszOwner);
  if (!r) {
    REPLIB_LOG(eLogError, "REP_DB_GetRepositoryMainUNCPath Failed. (can't find repository by Owner %s)\n",
               REP_DB_Text(pszOwner));
    return 0;
  }
  REP_DB_Locked g(r);
  return r->GetRepositoryMainUNCPath(pszPath);
}

DWORD REP_DB_GetNumberOfLocations(const char* pszOwner) {
  CRepository* r = REP_DB_Repository("REP_DB_GetNumberOfLocations", pszOwner);
  if (!r) return 0;
  REP_DB_Locked g(r);
  return r->GetNumberOfLocations();
}

int REP_DB_UpdateLocation(const char* pszOwner, const _REPOSITORY_LOCATION_PARAMATERS_def* psLocation,
                          const _DDLM_PARAMATERS_def* psDDLM, const _LOGIN_PARAMATERS_def* psLogin,
                          const _PERFORMANCE_PARAMATERS_def* psPerformance, const _SB_PARAMATERS_def* psStorageBin) {
  CRepository* r = REP_DB_Repository("REP_DB_UpdateLocation", pszOwner);
  if (!r) return 0;
  CLocation* l;
  {
    REP_DB_Locked g(r);
    // After the lock is gone the location pointer is only compared with null, never followed.
    l = r->UpdateLocation(psLocation, psDDLM, psLogin, psPerformance, psStorageBin);
  }
  if (!l) {
    REPLIB_LOG(eLogError, "REP_DB_UpdateLocation Failed. (Member function return NULL Owner %s)\n",
               REP_DB_Text(pszOwner));
    return 0;
  }
  return 1;
}

int REP_DB_RemoveLocation(const char* pszOwner, DWORD dwLocationId) {
  // One prefix for this function's failure lines: id 26 gives "REP_DB_RemoveLocation 0x1a". With 8
  // hex digits the text has 32 characters, so 64 bytes are enough.
  char subject[64];
  snprintf(subject, sizeof subject, "REP_DB_RemoveLocation 0x%x", static_cast<unsigned>(dwLocationId));
  CRepository* r = REP_DB_Repository(subject, pszOwner);
  if (!r) return 0;
  int result;
  {
    REP_DB_Locked g(r);
    result = r->RemoveLocation(dwLocationId);
  }
  if (!result)
    REPLIB_LOG(eLogError, "%s Failed. (Rep Owner %s member function return FALSE)\n", subject, REP_DB_Text(pszOwner));
  return result;
}

int REP_DB_Save(const char* pszOwner) {
  CRepository* r = REP_DB_Repository("REP_DB_Save", pszOwner);
  if (!r) return 0;
  REP_DB_Locked g(r);
  return r->Save();
}

int REP_DB_SortLocations(const char* pszOwner) {
  CRepository* r = REP_DB_Repository("REP_DB_SortLocations", pszOwner);
  if (!r) return 0;
  REP_DB_Locked g(r);
  // Fresh figures come first so that the sort can work with them; if that fails, the sort still
  // runs on the values at hand. Both steps share one lock, so no other holder of it can come
  // between them.
  if (!r->RecalculateUsedSpace())
    REPLIB_LOG(eLogError, "REP_DB_SortLocations:Recaculate used space failed sort by curren values(Owner %s)\n",
               REP_DB_Text(pszOwner));
  return r->SortLocations();
}

int REP_DB_MoveLocationToBackOfList(const char* pszOwner, DWORD dwLocationId, char* pszPath, LONGLONG* pllSizeLimit,
                                    LONGLONG* pllFree) {
  CRepository* r = REP_DB_Repository("REP_DB_MoveLocationToBackOfList", pszOwner);
  if (!r) return 0;
  int result;
  {
    REP_DB_Locked g(r);
    result = r->MoveLocationToEndOfLocationList(dwLocationId, pszPath, pllSizeLimit, pllFree);
  }
  if (!result)
    REPLIB_LOG(eLogError,
               "REP_DB_MoveLocationToBackOfList:Recaculate used space failed sort by curren values(Owner %s)\n",
               REP_DB_Text(pszOwner));
  return result;
}

CLocation* REP_DB_GetNextLocation(const char* pszOwner, CLocation* pLocation) {
  CRepository* r = REP_DB_Repository("REP_DB_GetNextLocation", pszOwner);
  if (!r) return nullptr;
  REP_DB_Locked g(r);
  // The lock covers this one step, not a whole walk, so the list can change between two calls.
  return r->GetNextLocation(pLocation);
}

CLocation* REP_DB_FindLocationByID(const char* pszOwner, DWORD dwLocationId) {
  CRepository* r = REP_DB_Repository("REP_DB_FindLocationByID", pszOwner);
  if (!r) return nullptr;
  REP_DB_Locked g(r);
  return r->FindLocationByID(dwLocationId);
}

CLocation* REP_DB_GetNextPrimaryLocation(const char* pszOwner, CLocation* pLocation) {
  // Steps through REP_DB_GetNextLocation, which locks for itself, so no lock is held here.
  // Locations without a storage-bin record are skipped. With SBPrimaryID values 0, 7, 0 and a walk
  // going on from the first, the second is passed over and the third returned.
  for (CLocation* l = REP_DB_GetNextLocation(pszOwner, pLocation); l; l = REP_DB_GetNextLocation(pszOwner, l)) {
    const _SB_PARAMATERS_def* sb = l->GetStorageBinParams();
    if (sb && sb->SBPrimaryID == 0) return l;
  }
  return nullptr;
}

// ---- location operations ---------------------------------------------------

// 1 when the manager exists and the location is given; else logs why.
static bool REP_DB_LocationUsable(const char* pszName, CLocation* pLocation) {
  if (!pRepManager.load()) {
    REPLIB_LOG(eLogError, "%s Failed. (Replib didn't init yet)\n", pszName);
    return false;
  }
  if (!pLocation) {
    REPLIB_LOG(eLogError, "%s Failed. (The Input Location parameter is NULL)\n", pszName);
    return false;
  }
  return true;
}

int REP_DB_CopyLocationParams(const char* pszOwner, CLocation* pLocation, _REPOSITORY_LOCATION_PARAMATERS_def* psOut) {
  CRepository* r = REP_DB_Repository("REP_DB_CopyLocationParams", pszOwner);
  // The repository serves only for its lock: nothing checks that pLocation belongs to pszOwner, so
  // the caller must pass a matching pair. The caller gets a record of its own, unlike the pointer
  // from REP_DB_GetLocationParams.
  if (!r || !pLocation || !psOut) return 0;
  REP_DB_Locked g(r);
  const _REPOSITORY_LOCATION_PARAMATERS_def* p = pLocation->GetLocationParams();
  if (!p) return 0;
  REP_CopyLocationRecord(psOut, p);
  return 1;
}

_REPOSITORY_LOCATION_PARAMATERS_def* REP_DB_GetLocationParams(CLocation* pLocation) {
  if (!pRepManager.load()) {
    REPLIB_LOG(eLogError, "REP_DB_GetLocationParams Failed. (Replib didn't init yet)\n");
    return nullptr;
  }
  // A null location gives null without a log line, unlike the getters made by the macro below.
  return pLocation ? pLocation->GetLocationParams() : nullptr;
}

// Makes a getter and a setter for one kind of record: DDLM gives REP_DB_GetLocationDDLMParams and
// REP_DB_SetLocationDDLMParams, and # puts the same name into the log line. The setter takes the
// record by value and passes its address on; that copy ends with the call, so the location must
// not keep the pointer.
#define REP_DB_RECORD_ACCESS(Record, Type, Getter, Setter)                    \
  Type* REP_DB_GetLocation##Record##Params(CLocation* pLocation) {            \
    if (!REP_DB_LocationUsable("REP_DB_GetLocation" #Record "Params", pLocation)) return nullptr; \
    return pLocation->Getter();                                               \
  }                                                                           \
  int REP_DB_SetLocation##Record##Params(CLocation* pLocation, Type sRecord) { \
    if (!REP_DB_LocationUsable("REP_DB_SetLocation" #Record "Params", pLocation)) return 0; \
    return pLocation->Setter(&sRecord);                                       \
  }
REP_DB_RECORD_ACCESS(DDLM, _DDLM_PARAMATERS_def, GetDDLMParams, SetDDLMParams)
REP_DB_RECORD_ACCESS(Login, _LOGIN_PARAMATERS_def, GetLoginParams, SetLoginParams)
REP_DB_RECORD_ACCESS(Performance, _PERFORMANCE_PARAMATERS_def, GetPerformanceParams, SetPerformanceParams)
REP_DB_RECORD_ACCESS(StorageBin, _SB_PARAMATERS_def, GetStorageBinParams, SetStorageBinParams)

int REP_DB_SetLocationParams(CLocation* pLocation, _REPOSITORY_LOCATION_PARAMATERS_def sRecord) {
  if (!REP_DB_LocationUsable("REP_DB_SetLocationParams", pLocation)) return 0;
  return pLocation->SetLocationParams(&sRecord);
}

int REP_DB_CheckLocationAvailability(CLocation* pLocation) {
  if (!REP_DB_LocationUsable("REP_DB_CheckLocationAvailability", pLocation)) return 0;
  return pLocation->CheckAvailability();
}

LONGLONG REP_DB_AddToLocationUsedSpace(CLocation* pLocation, LONGLONG llBytes) {
  // An unusable location gives 0 too, which only the log line tells from a result of 0.
  if (!REP_DB_LocationUsable("REP_DB_AddToLocationUsedSpace", pLocation)) return 0;
  return pLocation->AddToUsedSpace(llBytes);
}

int REP_DB_GetLocationSizeInSectors(CLocation* pLocation, LONGLONG* pllSizeLimit, LONGLONG* pllUsed) {
  if (!REP_DB_LocationUsable("REP_DB_GetLocationSizeInSectors", pLocation)) return 0;
  // The recalculation comes before the reads so that they can pick up its outcome. Either out
  // pointer may be null when the caller wants only one value.
  pLocation->CalculateUsedSpace();
  if (pllSizeLimit) *pllSizeLimit = pLocation->GetSizeLimitInSectors();
  if (pllUsed) *pllUsed = pLocation->GetUsedSpaceInSectors();
  return 1;
}

int REP_DB_RecalculateLocationUsedSpace(CLocation* pLocation) {
  if (!REP_DB_LocationUsable("REP_DB_RecalculateLocationUsedSpace", pLocation)) return 0;
  return pLocation->CalculateUsedSpace();
}

int REP_DB_LockLocation(CLocation* pLocation, DWORD flLock) {
  if (!REP_DB_LocationUsable("REP_DB_LockLocation", pLocation)) return 0;
  // This is the location's own disk lock, separate from the repository semaphore that
  // REP_DB_Locked holds.
  return pLocation->SetDiskLock(flLock);
}

DWORD REP_DB_IsLocationLocked(CLocation* pLocation) {
  if (!REP_DB_LocationUsable("REP_DB_IsLocationLocked", pLocation)) return 0;
  return pLocation->IsDiskLocked();
}

DWORD REP_DB_GetLocationLongOperationState(CLocation* pLocation) {
  if (!REP_DB_LocationUsable("REP_DB_GetLocationLongOperationState", pLocation)) return 0;
  return pLocation->GetLongOperationState();
}

int REP_DB_SetLocationLongOperationState(CLocation* pLocation, DWORD dwState) {
  if (!REP_DB_LocationUsable("REP_DB_SetLocationLongOperationState", pLocation)) return 0;
  pLocation->SetLongOperationState(dwState);
  // 1 says only that the location was usable and the state was passed on.
  return 1;
}

static bool REP_DB_IsFolderOrShare(DWORD dwType) {
  return dwType == REPOSITORY_LOCATION_TYPE_FOLDER || dwType == REPOSITORY_LOCATION_TYPE_NET_SHARE;
}

int REP_DB_SetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG qwBytes) {
  if (!REP_DB_LocationUsable("REP_DB_SetFolderSizeCalculatedFromHistory", pLocation)) return 0;
  const _REPOSITORY_LOCATION_PARAMATERS_def* rec = pLocation->GetConstLocationParams();
  if (!rec) {
    REPLIB_LOG(eLogError, "REP_DB_SetFolderSizeCalculatedFromHistory Failed. (Failed to get Location parameter)\n");
    return 0;
  }
  // The record's type can change through REP_DB_SetLocationParams, while the object's class is
  // fixed when it is made. So both are checked: the type here, the class by the dynamic_cast,
  // whose null result must not be followed.
  if (!REP_DB_IsFolderOrShare(rec->Type)) {
    REPLIB_LOG(eLogError,
               "REP_DB_SetFolderSizeCalculatedFromHistory Failed. (The Location is not rep on folder or rep on "
               "network)\n");
    return 0;
  }
  auto* folder = dynamic_cast<CFolderLocation*>(pLocation);
  if (!folder) return 0;  // made as a disk location before its type changed
  folder->SetSizeFromHistory(qwBytes);
  return 1;
}

int REP_DB_GetFolderSizeCalculatedFromHistory(CLocation* pLocation, ULONGLONG* pqwBytes) {
  // *pqwBytes is written only on success; on 0 it keeps what the caller had in it, so the result
  // has to be tested first.
  if (!pqwBytes) {
    REPLIB_LOG(eLogError, "REP_DB_GetFolderSizeCalculatedFromHistory Failed. (out Pointer is NULL)\n");
    return 0;
  }
  if (!REP_DB_LocationUsable("REP_DB_GetFolderSizeCalculatedFromHistory", pLocation)) return 0;
  const _REPOSITORY_LOCATION_PARAMATERS_def* rec = pLocation->GetConstLocationParams();
  if (!rec) {
    REPLIB_LOG(eLogError, "REP_DB_GetFolderSizeCalculatedFromHistory Failed. (Failed to get Location parameter)\n");
    return 0;
  }
  auto* folder = dynamic_cast<CFolderLocation*>(pLocation);
  // A wrong type and a wrong class both give 0 without a log line, whereas the setter logs a wrong
  // type.
  if (!REP_DB_IsFolderOrShare(rec->Type) || !folder) return 0;
  *pqwBytes = folder->GetSizeFromHistory();
  return 1;
}
