// The repository commands: the path check of a candidate location, the list
// of the server's disks and volumes that could become locations (also
// written to "AddRepWizard.txt"), adding or changing a location through the
// repository manager, and the folder of the search index database.
//
// Paths are the server's path texts ("E:\Rep1\" is the folder ROOT/E/Rep1,
// "\\host\share\x\" a share). A drive is the mount point ROOT/X; the disk of
// a volume is the server disk (ROOT/disks) that holds it, and the system
// disk the one behind "/". A local path that no share of the server covers
// gets the administrative-share form "\\<host>\X$\..." as its UNC text.
#include "admin/KzCli.h"
#include "admin/KzCliFamilies.h"
#include "admin/UpdateStatus.h"

#include "foundation/Crc32.h"
#include "service/WinUtilsShares.h"
#include "foundation/WinUtilsVolumes.h"
#include "platform/Accounts.h"
#include "platform/DiskVolumes.h"
#include "platform/FileObjects.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "repository/LocationParams.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "repository/RepMgrLocationRequest.h"
#include "repository/ReplibListMgr.h"
#include "security/AccountsPolicy.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/time.h>
#include <vector>

namespace fs = std::filesystem;

// The position in this table is the result code of KZ_CLI_CheckPathForRepositoy, so the order must
// not change: 1 ("Empty") is the good result, 2 the system disk, 3 a path in use, 9 a folder with
// content. New texts go at the end.
static const char* const szErrorString[] = {"Error string Problem", "Empty",          "Volume On System Disk",
                                            "Path Already Used",    "Access Failed",  "Empty Path",
                                            "Get Volume Failed",    "Get Disk Failed", "Path Not Shared",
                                            "Volume is not empty",  "Size Problem",   "Unknown error"};

// A code outside the table, such as the 15 for a foreign share with dedupe, gives an empty text
// instead of a read past the end.
static const char* KZCLI_ReasonText(int iCode) {
  return iCode >= 0 && iCode < static_cast<int>(sizeof szErrorString / sizeof szErrorString[0]) ? szErrorString[iCode]
                                                                                                  : "";
}

// Lets two spellings of a mount point compare equal, "/a/E/" and "/a/E"; the root "/" keeps its
// only slash.
static std::string KZCLI_NoSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

static bool KZCLI_IsUNC(const char* p) { return p[0] == '\\' && p[1] == '\\'; }

// The separator after the colon is required, so "E:" and "E:Rep1" are no drive paths. The tests
// stop at the first mismatch, so a short text is not read beyond its zero.
static bool KZCLI_IsDrivePath(const char* p) {
  return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

// An empty result means the path could not be mapped.
static std::string KZCLI_Linux(const char* pszPath) {
  char out[MAX_PATH * 4];
  return PLAT_MapPath(pszPath, out, sizeof out) ? std::string(out) : std::string();
}

// The Linux path itself when it exists, else its nearest existing parent.
static std::string KZCLI_ExistingAncestor(std::string path) {
  // With the error code, exists() does not throw; a path that cannot be examined counts as missing
  // and the search moves up to its parent.
  std::error_code ec;
  while (!path.empty() && !fs::exists(path, ec)) {
    // The search starts before the last character so that a trailing slash is not taken for the
    // parent: "/a/b/" has its last slash at 4, the search starts at 3, finds the one at 2 and
    // leaves "/a".
    const size_t slash = path.find_last_of('/', path.size() > 1 ? path.size() - 2 : 0);
    if (slash == std::string::npos) return "/";
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return path;
}

// The server disk behind a Linux path: 1 with the number, 0 when the path's
// file system lies on no server disk (tmpfs, overlay, a network or another
// disk), -6 when its mount cannot be resolved, -7 when its disk cannot.
static int KZCLI_DiskOfPath(const std::string& linuxPath, DWORD* pdwDisk, PLAT_VOLUME_def* psVolume) {
  PLAT_VOLUME_def v = {};
  if (!PLAT_ResolveVolume(KZCLI_ExistingAncestor(linuxPath).c_str(), &v)) return -6;
  // Filled in before the disk is looked up, so the caller has the volume even when the result is 0
  // or -7.
  if (psVolume) *psVolume = v;
  if (!v.flHasDevNumbers || v.dwMajor == 0) return 0;  // an anonymous device: no disk behind it
  // Only the first extent's disk is reported, also for a volume that spreads over several disks.
  // The number is written only with result 1; with any other result the caller's variable keeps
  // its value.
  PLAT_DISK_EXTENT_def extents[PLAT_VOLUME_MAX_EXTENTS];
  DWORD count = 0;
  if (!PLAT_GetVolumeExtents(&v, extents, PLAT_VOLUME_MAX_EXTENTS, &count) || count == 0) {
    // These two errors mean that no server disk holds the volume, which is a valid answer; any
    // other failure leaves the disk unknown and is an error.
    const DWORD error = GetLastError();
    return error == ERROR_NOT_FOUND || error == ERROR_NOT_SUPPORTED ? 0 : -7;
  }
  *pdwDisk = extents[0].dwDiskNumber;
  return 1;
}

// Creates and deletes the test file in the folder; true when it could.
static bool KZCLI_WriteTest(const char* pszPath) {
  // The name is appended directly, so the path must already end in a separator;
  // KZ_CLI_CheckPathForRepositoy adds one before it tests.
  std::string name = std::string(pszPath) + "KZTemp.tst";
  FILE* f = ml_fopen(name.c_str(), "wb");
  // The fixed name may be impossible to open although the folder is writable, for instance when a
  // file of that name is there and locked or read-only. A second try with a time-stamped name
  // decides; if the clock cannot be read, the stamp keeps its zeros.
  if (!f) {
    char stamp[64] = "00-00-00_00-00-00.000";
    struct timeval tv;
    struct tm tmv;
    if (gettimeofday(&tv, nullptr) == 0 && localtime_r(&tv.tv_sec, &tmv)) {
      char t[40];
      if (strftime(t, sizeof t, "%d-%b-%y_%H-%M-%S", &tmv))
        snprintf(stamp, sizeof stamp, "%s.%03hu", t, static_cast<unsigned short>(tv.tv_usec / 1000));
    }
    name = std::string(pszPath) + "KZTemp_" + stamp + ".tst";
    f = ml_fopen(name.c_str(), "wb");
  }
  if (!f) return false;
  fclose(f);
  ml_remove(name.c_str());
  return true;
}

// The write test with the repository status at 4 meanwhile; the former
// status comes back only while nobody else changed it.
static bool KZCLI_WriteTestUnderStatus(const char* pszPath) {
  // Tests may overlap: the second one then saves the "adding" status as its former value.
  // Whichever ends first, the first one's saved status is what remains, because a test restores
  // only while it still finds "adding".
  DWORD former = REPLIB_MGR_eRepositoryStatus.exchange(REPLIB_MGR_STATUS_ADDING_LOCATION);
  const bool ok = KZCLI_WriteTest(pszPath);
  DWORD expected = REPLIB_MGR_STATUS_ADDING_LOCATION;
  REPLIB_MGR_eRepositoryStatus.compare_exchange_strong(expected, former);
  return ok;
}

// Whether the folder holds only ".", "..", "RECYCLER" and "System Volume
// Information": 1 empty, 0 not, -1 it cannot be listed.
static int KZCLI_FolderIsEmpty(const std::string& linuxPath) {
  std::error_code ec;
  fs::directory_iterator it(linuxPath, ec);
  // A folder that does not exist counts as empty. Any other failure gives -1, which the path check
  // reports as code 4, access failed.
  if (ec) return ec == std::errc::no_such_file_or_directory ? 1 : -1;
  // The iterator leaves out "." and ".." itself, so only the two system folders need a test here,
  // in any letter case. The first other entry settles the answer.
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    if (strcasecmp(name.c_str(), "RECYCLER") != 0 && strcasecmp(name.c_str(), "System Volume Information") != 0)
      return 0;
  }
  return 1;
}

// Whether the folder lies inside a known location or holds one (another ID).
static bool KZCLI_NestsWithLocation(const char* pszPath, DWORD dwOwnId) {
  const std::string mine = KZCLI_Linux(pszPath);
  if (mine.empty()) return false;
  // Both sides get a closing slash so that only whole folder names match: "/E/Rep10/" does not
  // start with "/E/Rep1/", while without the slash it would. Neither text may be empty, as back()
  // needs a character; the callers test that.
  auto inside = [](const std::string& a, const std::string& b) {  // a inside b (or equal)
    std::string x = a.back() == '/' ? a : a + "/", y = b.back() == '/' ? b : b + "/";
    return x.compare(0, y.size(), y) == 0;
  };
  bool nested = false;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && !nested;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* p = REP_DB_GetLocationParams(l);
    // The caller's own ID is skipped so that a location does not collide with itself. Data folders
    // and locations without a path do not take part either.
    if (!p || !p->PhysicalPath[0] || p->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER || p->Signature == dwOwnId) continue;
    const std::string other = KZCLI_Linux(p->PhysicalPath);
    // Both directions count: a new folder may neither lie inside a location nor enclose one.
    if (!other.empty() && (inside(mine, other) || inside(other, mine))) nested = true;
  }
  return nested;
}

// Returns an index into szErrorString, or 15; 1 is good. The path is changed in place: it gets its
// closing separator, and a share of this server becomes its local path. The ID is the hash of that
// final form, so the path must be settled before the later steps. The tests stop at the first
// refusal, and the system disk, which a caller may override, is reported last.
int KZ_CLI_CheckPathForRepositoy(JavaClientInfo*, char* pszPath, int iPathSize, char* pszUNC, int iUNCSize,
                                 int iOperation, int iLocationId, int iSizeMiB, int iDedupe) {
  if (!pszPath || !pszPath[0] || iPathSize <= 0) return 5;
  if (pszUNC && iUNCSize > 0) pszUNC[0] = 0;
  // One separator at the end, as locations are kept.
  size_t len = strnlen(pszPath, static_cast<size_t>(iPathSize));
  if (pszPath[len - 1] != '\\' && pszPath[len - 1] != '/') {
    // Both the separator and the zero must fit: in a buffer of 10, a text of 8 characters can
    // grow, one of 9 is refused.
    if (len + 1 >= static_cast<size_t>(iPathSize)) return 5;
    pszPath[len++] = '\\';
    pszPath[len] = 0;
  }
  char other[MAX_PATH * 2] = {};
  int isUNC = 0;
  const bool found = WinUtils_S_GetUNCPathIfExists(pszPath, other, sizeof other, &isUNC) != 0;
  std::string unc;
  if (KZCLI_IsUNC(pszPath)) {
    // Kept before the path is overwritten: the caller gets the share as it was given, together
    // with the local path behind it.
    unc = pszPath;
    if (found && other[0]) {
      snprintf(pszPath, static_cast<size_t>(iPathSize), "%s", other);
    } else if (iDedupe) {
      // The share does not lead to a folder of this server, and deduplication is refused there.
      return 15;
    }
  } else if (!KZCLI_IsDrivePath(pszPath)) {
    return 5;
  } else if (found && other[0]) {
    unc = other;
  } else {
    // The drive's administrative share, which covers every local path.
    unc = "\\\\" + ACC_S_ComputerName() + "\\" + static_cast<char>(toupper(static_cast<unsigned char>(pszPath[0]))) +
          "$" + std::string(pszPath + 2);
  }
  // For "e:\Rep1\" without a share, on a host named SRV, this is "\\SRV\E$\Rep1\": the drive
  // letter in upper case, then everything from the backslash after the colon.
  if (pszUNC && iUNCSize > 0) snprintf(pszUNC, static_cast<size_t>(iUNCSize), "%s", unc.c_str());

  bool onSystemDisk = false;
  // Taken after the rewriting above, so a share of this server goes through the disk and folder
  // tests like any local path.
  const bool local = !KZCLI_IsUNC(pszPath);
  if (local) {
    DWORD disk = 0, systemDisk = 0;
    const int r = KZCLI_DiskOfPath(KZCLI_Linux(pszPath), &disk, nullptr);
    // The helper's -6 and -7 become codes 6 and 7, the texts for a volume or a disk that could not
    // be found out.
    if (r < 0) return -r;
    const int s = KZCLI_DiskOfPath("/", &systemDisk, nullptr);
    if (s < 0) return -s;
    // Both results must be 1 before the numbers are compared. With result 0 a number was never
    // filled in and still holds its starting 0, which would look like disk 0.
    onSystemDisk = r == 1 && s == 1 && disk == systemDisk;
  }
  if (!KZCLI_WriteTestUnderStatus(pszPath)) {
    bool ok = false;
    // A share may only lack a logon: the repository credentials are used to connect to it, then
    // the write test runs once more. A local path gets no second try.
    if (KZCLI_IsUNC(pszPath)) {
      char user[USER_CREDENTIAL_TEXT_SIZE] = {}, password[USER_CREDENTIAL_TEXT_SIZE] = {};
      if (USER_S_GetRepositoryCredentials(user, password) && WinUtils_S_AddConnection(pszPath, user, password))
        ok = KZCLI_WriteTestUnderStatus(pszPath);
      // An ordinary memset could be optimised away here, since the buffer is not read again.
      explicit_bzero(password, sizeof password);
    }
    if (!ok) return 4;
  }
  char lower[MAX_PATH * 2];
  snprintf(lower, sizeof lower, "%s", pszPath);
  for (char* c = lower; *c; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  // The hash runs over the lower-case path, so the same location written in another letter case
  // keeps its ID. KZCLI_GetRepositoryCandidates computes the IDs it lists in the same way.
  const DWORD id = CalcHashValue(lower, static_cast<DWORD>(-1));
  const DWORD given = static_cast<DWORD>(iLocationId);
  // A new location, or one whose given ID no longer matches its path and which therefore moves,
  // must be unused and empty. Otherwise the path stays, the folder may hold data, and only the
  // size matters. An ID of -1 means none was given.
  if (iOperation == static_cast<int>(REP_MGR_ADD_REPOSITORY) || (given != static_cast<DWORD>(-1) && given != id)) {
    if (!REPLIB_LISTMGR_S_CheckFolderPathForRepository(pszPath, id) || KZCLI_NestsWithLocation(pszPath, id)) return 3;
    // Only local folders are listed; a network share passes as empty.
    const int empty = local ? KZCLI_FolderIsEmpty(KZCLI_Linux(pszPath)) : 1;
    if (empty < 0) return 4;
    if (empty == 0) return 9;
  } else {
    QWORD used = 0;
    // The used size is in sectors, 2048 to a MiB: a limit of 100 MiB is 204800 sectors, so 204801
    // used ones give code 10. If the used size cannot be had, the limit is not tested. The limit
    // is made unsigned before it is widened, so a large value does not turn negative.
    if (REPLIB_LISTMGR_S_GetLocationUsedSizeInSector(id, &used) &&
        static_cast<QWORD>(static_cast<DWORD>(iSizeMiB)) * 2048 < used)
      return 10;
  }
  // Reached only when nothing else stands against the path. An edit does not report the system
  // disk, since the location is already there.
  return onSystemDisk && iOperation != static_cast<int>(REP_MGR_EDIT_REPOSITORY) ? 2 : 1;
}

DWORD KZCLI_ResolveRepositoryDisplayType(const char*) { return 3; }

// ------------------------------------------------------------ candidates

int KZCLI_GetRepositoryCandidates(JavaClientInfo* psClient, char* pszOut, DWORD* pdwSize) {
  if (!pszOut) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetRepositoryCandidates : Output Buffer is NULL.\n");
    return 0;
  }
  if (!pdwSize || !*pdwSize) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetRepositoryCandidates : Output Buffer size is NULL.\n");
    return 0;
  }
  // The size is the buffer's capacity on entry and the length of the text, without its zero, on
  // return.
  const DWORD capacity = *pdwSize;
  struct Drive {
    char letter;
    int code;
  };
  std::vector<std::vector<Drive>> disks(256);
  // Each drive takes four bytes, "E:\" and a zero, and an empty text ends the list. The zeroed
  // buffer reads as an empty list if the call fills in nothing.
  char drives[27 * 4 + 1] = {};
  ml_GetLogicalDriveStrings(sizeof drives, drives);
  for (const char* d = drives; *d; d += strlen(d) + 1) {
    if (ml_GetDriveType(d) != DRIVE_FIXED) continue;
    // A drive is the mount point ROOT/X; a plain folder is none.
    const std::string mount = KZCLI_Linux(d);
    PLAT_VOLUME_def v = {};
    if (!PLAT_ResolveVolume(mount.c_str(), &v) || KZCLI_NoSlash(v.szMountPoint) != KZCLI_NoSlash(mount))
      continue;
    PLAT_DISK_EXTENT_def extents[PLAT_VOLUME_MAX_EXTENTS];
    DWORD count = 0;
    if (!PLAT_GetVolumeExtents(&v, extents, PLAT_VOLUME_MAX_EXTENTS, &count) || count != 1) continue;  // basic only
    if (extents[0].dwDiskNumber >= 256) continue;
    char root[MAX_PATH] = {};
    snprintf(root, sizeof root, "%c:\\", d[0]);
    char unc[MAX_PATH * 2];
    // Each candidate goes through the full check, so listing also writes and deletes the test file
    // on the drives checked. The check may change its path buffer, which is why each drive gets a
    // fresh one.
    const int code = KZ_CLI_CheckPathForRepositoy(psClient, root, sizeof root, unc, sizeof unc, 4, -1, 0, 0);
    disks[extents[0].dwDiskNumber].push_back({d[0], code});
  }
  std::string text;
  for (DWORD n = 0; n < 256; ++n) {
    char device[64];
    snprintf(device, sizeof device, "\\\\.\\PHYSICALDRIVE%u", static_cast<unsigned>(n));
    HANDLE h = ml_CreateFile(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                             nullptr);
    // Disk numbers can have gaps, so a missing one does not end the search.
    if (h == INVALID_HANDLE_VALUE) continue;
    LARGE_INTEGER size = {};
    GetFileSizeEx(h, &size);
    auto* layout = new PLAT_DRIVE_LAYOUT_def;
    const int haveLayout = PLAT_GetDriveLayout(h, layout);
    const DWORD signature = haveLayout ? layout->dwSignature : 0;
    int partitions = 0;
    // The layout is read only if it was obtained. A disk counts as used as soon as one of its
    // partitions is recognized.
    for (DWORD i = 0; haveLayout && i < layout->dwCount; ++i) partitions += layout->asPartitions[i].flRecognized ? 1 : 0;
    delete layout;
    CloseHandle(h);
    // Whole sectors of 512 bytes, 2097152 of them to a unit: 500107862016 bytes are 976773168
    // sectors, shown as 465.76 GB.
    const double diskGB = static_cast<double>(size.QuadPart / 512) / 2097152.0;
    char line[1200];
    // A disk with drives on it is itself never selectable; its volumes follow as indented lines,
    // each with its own verdict.
    if (!disks[n].empty()) {
      snprintf(line, sizeof line, "disabled\tDisk %u\t%.2f GB\tNon-empty disk\t0x%x\n\r", static_cast<unsigned>(n),
               diskGB, static_cast<unsigned>(signature));
      text += line;
      for (const Drive& d : disks[n]) {
        char root[8];
        snprintf(root, sizeof root, "%c:\\", d.letter);
        const std::string mount = KZCLI_Linux(root);
        PLAT_VOLUME_def v = {};
        char label[256] = {};
        if (PLAT_ResolveVolume(mount.c_str(), &v)) PLAT_ProbeVolume(v.szDevice, nullptr, 0, label, sizeof label);
        ULONGLONG total = 0;
        WinUtils_S_GetVolumeFreeSpaceAndTotalSpace(root, nullptr, &total);
        char lower[8];
        snprintf(lower, sizeof lower, "%c:\\", tolower(static_cast<unsigned char>(d.letter)));
        const DWORD id = CalcHashValue(lower, static_cast<DWORD>(-1));
        const double gb = static_cast<double>(total) / 1073741824.0;
        // Only code 1 enables a volume. One on the system disk, code 2, is listed as disabled with
        // its reason.
        if (d.code == 1)
          snprintf(line, sizeof line, "enabled\t    %s(%s)\t%.2f GB\tempty\t0x%x\n\r", root,
                   label[0] ? label : "No Label", gb, static_cast<unsigned>(id));
        else
          snprintf(line, sizeof line, "disabled\t    %s(%s)\t%.2f GB\t%s\t0x%x\n\r", root,
                   label[0] ? label : "No Label", gb, KZCLI_ReasonText(d.code), static_cast<unsigned>(id));
        text += line;
      }
    } else if (haveLayout) {
      // Without a drive the disk is offered as a whole if no partition is recognized. A disk that
      // has neither a drive nor a readable layout gets no line.
      snprintf(line, sizeof line, "%s\tDisk %u\t%.2f GB\t%s\t0x%x\n\r", partitions ? "disabled" : "enabled",
               static_cast<unsigned>(n), diskGB, partitions ? "Non-empty disk" : "empty",
               static_cast<unsigned>(signature));
      text += line;
    }
  }
  // Cut at whole lines to what the reply string holds.
  while (text.size() >= capacity) {
    // The search starts before the final line end and so finds the one before it. With lines of 40
    // and 30 characters and a capacity of 70, it starts at 67, finds 38 and keeps 40. Text as long
    // as the capacity is cut too, which leaves room for the closing zero.
    const size_t end = text.rfind("\n\r", text.size() >= 3 ? text.size() - 3 : 0);
    text.resize(end == std::string::npos ? 0 : end + 2);
  }
  memcpy(pszOut, text.data(), text.size());
  pszOut[text.size()] = 0;
  *pdwSize = static_cast<DWORD>(text.size());
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  const std::string file = std::string(data) + "/AddRepWizard.txt";
  // The file is a by-product: if it cannot be written, that is logged and the reply still
  // succeeds.
  FILE* f = ml_fopen(file.c_str(), "wb");
  if (!f) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_GetRepositoryCandidates : can't write %s\n", file.c_str());
  } else {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  return 1;
}

// ------------------------------------------------------------ add or edit

static bool KZCLI_Given(const std::string& s) { return !s.empty() && s != " "; }

// The text is tab-separated: the type, then seven fields for each record, namely ID, path, size,
// name, second size, detect and dedupe. Returns the number of records, at most iMax; an empty text
// gives 0 and leaves the type unset.
int KZCLI_ParseLocationRecords(const char* pszText, DWORD* pdwType, KZCLI_LOCATION_RECORD_def* psRecords, int iMax) {
  std::vector<std::string> f;
  std::string_view t(pszText ? pszText : "");
  size_t start = 0;
  // The test includes the end of the text, so a closing tab still yields its last, empty field.
  while (start <= t.size()) {
    size_t end = t.find('\t', start);
    if (end == std::string_view::npos) end = t.size();
    f.emplace_back(t.substr(start, end - start));
    start = end + 1;
  }
  if (f.empty() || t.empty()) return 0;
  *pdwType = KZCLI_Given(f[0]) ? static_cast<DWORD>(strtoul(f[0].c_str(), nullptr, 10)) : 8;
  int n = 0;
  for (size_t i = 1; i < f.size() && n < iMax; i += 7) {
    // A field past the end, an empty one and a single blank all read as empty, so a short record
    // keeps the defaults for the rest.
    auto field = [&](size_t k) -> std::string { return i + k < f.size() && KZCLI_Given(f[i + k]) ? f[i + k] : ""; };
    // A group whose first four fields are empty ends the list, even if more text follows.
    if (field(0).empty() && field(1).empty() && field(2).empty() && field(3).empty()) break;
    KZCLI_LOCATION_RECORD_def& r = psRecords[n];
    r = KZCLI_LOCATION_RECORD_def();
    r.sId = field(0);
    // One character less than the request's text fields, so that the zero fits when the text is
    // copied there.
    r.sPath = field(1).substr(0, REP_MGR_LOCATION_TEXT_SIZE - 1);
    if (!field(2).empty()) r.dwSizeMiB = static_cast<DWORD>(strtoul(field(2).c_str(), nullptr, 10));
    r.sName = field(3).substr(0, REP_MGR_LOCATION_TEXT_SIZE - 1);
    if (!field(4).empty()) r.dwSecondSizeMiB = static_cast<DWORD>(strtoul(field(4).c_str(), nullptr, 10));
    if (!field(5).empty()) r.dwDetect = static_cast<DWORD>(strtoul(field(5).c_str(), nullptr, 10));
    if (!field(6).empty()) r.dwDedupe = static_cast<DWORD>(strtoul(field(6).c_str(), nullptr, 10));
    ++n;
  }
  return n;
}

static bool KZCLI_ParseHexId(const std::string& s, DWORD* pdwId) {
  if (s.empty()) return false;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so it is reset
  // first.
  errno = 0;
  const unsigned long long v = strtoull(s.c_str(), &end, 16);
  // The whole text must be a number of 32 bits: "0x1f" and "1f" both give 31, while "1fz" and
  // "100000000" are refused.
  if (errno || !end || *end || v > 0xFFFFFFFFull) return false;
  *pdwId = static_cast<DWORD>(v);
  return true;
}

// Returns 1 when the request was posted, 0 when it was malformed or could not be posted, otherwise
// the code of the path check. All records are checked before anything is posted, so a bad second
// record leaves the first without effect. The repository manager's outcome comes later, through
// RepMgrCallback.
int KZCLI_UpdateRepository(JavaClientInfo* psClient, const char* pszRecords, int iOperation, int iForceSystemDisk) {
  if (!pszRecords || !pszRecords[0]) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_UpdateRepository : Wrond repository parameters for Brisko Manager: [0x%x:%d] \n",
                    0u, iOperation);
    return 0;
  }
  DWORD type = 8;
  KZCLI_LOCATION_RECORD_def records[2];
  const int count = KZCLI_ParseLocationRecords(pszRecords, &type, records, 2);
  if (count <= 0) return 0;
  REP_MGR_LOCATION_REQUEST_def req = {};
  for (int i = 0; i < count; ++i) {
    KZCLI_LOCATION_RECORD_def& r = records[i];
    DWORD id = static_cast<DWORD>(-1);
    if (iOperation == static_cast<int>(REP_MGR_EDIT_REPOSITORY)) {
      // An edit must name its location; -1 stands for "no ID" and is refused even when it is
      // spelled out.
      if (!KZCLI_ParseHexId(r.sId, &id) || id == static_cast<DWORD>(-1)) return 0;
    } else if (type == REPOSITORY_LOCATION_TYPE_DISK || type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY) {
      if (!KZCLI_ParseHexId(r.sId, &id) || id == static_cast<DWORD>(-1)) return 0;
    }
    // The check rewrites its path and fills in the UNC text, so it works on copies; the request
    // below gets the rewritten forms.
    char path[REP_MGR_LOCATION_TEXT_SIZE] = {}, unc[REP_MGR_LOCATION_TEXT_SIZE] = {};
    snprintf(path, sizeof path, "%s", r.sPath.c_str());
    if (path[0]) {
      const int check = KZ_CLI_CheckPathForRepositoy(psClient, path, sizeof path, unc, sizeof unc, iOperation,
                                                     static_cast<int>(id), static_cast<int>(r.dwSizeMiB),
                                                     static_cast<int>(r.dwDedupe));
      // Only the system disk verdict can be forced; any other refusal ends the command.
      if (check == 2 && iForceSystemDisk) {
        EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_UpdateRepository : Forcing Create Repository on System Disk (%s)\n", path);
      } else if (check != 1) {
        return check;
      }
    }
    if (i == 0) {
      req.dwSubject = id;
      req.dwLocationType = type;
      // Widened before the multiplication: 4096 MiB are already 4294967296 bytes, one more than 32
      // bits hold.
      req.qwSizeLimit = static_cast<QWORD>(r.dwSizeMiB) * 1048576ull;
      req.dwDetectFSCorruption = r.dwDetect;
      req.dwDedupe = r.dwDedupe;
      req.dwNetworkDisplay = KZCLI_ResolveRepositoryDisplayType(path);
      snprintf(req.szPath, sizeof req.szPath, "%s", path);
      snprintf(req.szUNCPath, sizeof req.szUNCPath, "%s", unc);
      snprintf(req.szNotes, sizeof req.szNotes, "%s", r.sName.c_str());
    } else {
      // The second record gives the request only its ID, size, setting and name; its path serves
      // for the check above. The size is passed in sectors, so 100 MiB become 204800.
      req.dwSecondID = id;
      req.dwSecondSectors = r.dwSecondSizeMiB * 2048u;
      req.dwSecondSetting = r.dwDetect;
      snprintf(req.szSecondName, sizeof req.szSecondName, "%s", r.sName.c_str());
    }
  }
  req.dwAction = static_cast<DWORD>(iOperation);
  req.pfnCompletion = RepMgrCallback;
  req.dwUserData = 0;
  req.flWithLifetime = 0;
  if (!REP_MGR_S_PostLocationRequest(&req)) {
    EVENT_LOG_TRACE(12, KZ_CLI,
                    "KZCLI_UpdateRepository:in case KZCLI_COMMAND_TYPE_MANAGE_REPOSITORY: M_MSGQ_GetMessage return NULL\n");
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ index database folder

int KZCLI_checkIndexDBLocation(const char* pszPath, char* pszReason, DWORD dwReasonSize) {
  // Puts the reason into the caller's buffer, if there is one, and gives the 0 that every refusal
  // returns.
  auto fail = [&](const char* text) {
    if (pszReason && dwReasonSize) snprintf(pszReason, dwReasonSize, "%s", text);
    return 0;
  };
  if (!pszPath || strlen(pszPath) < 3 || !isalpha(static_cast<unsigned char>(pszPath[0])))
    return fail("empty or invalid location.");
  if (strlen(pszPath) >= 520) return fail("length of location is too big.");
  std::string lower = pszPath;
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // Compared by mount point and not by disk: another volume on the system disk is accepted. For a
  // folder that does not exist yet, its nearest existing parent decides.
  const std::string mapped = KZCLI_Linux(pszPath);
  PLAT_VOLUME_def mine = {}, system = {};
  if (!mapped.empty() && PLAT_ResolveVolume(KZCLI_ExistingAncestor(mapped).c_str(), &mine) &&
      PLAT_ResolveVolume("/", &system) && strcmp(mine.szMountPoint, system.szMountPoint) == 0)
    return fail("can't use ml_system volume as index database location.");
  if (lower.find("documents and settings") != std::string::npos)
    return fail("can't use Documents and Settings folder or subfolder as index database location.");
  // 42949672960 is 40 times 1024 cubed; exactly 40 GB free is enough.
  if (WinUtils_S_GetVolumeFreeSpace(pszPath) < 42949672960ull)
    return fail("not enough free disk space. At least 40 GB free space is required.");
  if (!mapped.empty() && access(mapped.c_str(), R_OK | W_OK) == 0) return 1;
  if (errno == ENOENT || errno == ENOTDIR) return fail("the specified path doesn't exist on Brisko Server.");
  if (errno == EACCES) return fail("the specified path doesn't have read or write permissions.");
  return fail("the specified path has some ml_access problem.");
}

// ------------------------------------------------------------ commands

static int KZCLI_GetRepositoryCandidatesCommand(KZCLI_EXEC_def* e) {
  // Limits the list to what the reply string holds. The handler returns 1 in any case; success or
  // failure of the listing travels in iInteger.
  DWORD size = KZCLI_STRING_LIMIT;
  e->iInteger = KZCLI_GetRepositoryCandidates(e->psSession, e->pszString3, &size);
  return 1;
}

static int KZCLI_SetRepositoryAttributesCommand(KZCLI_EXEC_def* e) {
  const int force = strcmp(e->pszString2, "ForceAddRepBootDisk") == 0;
  // iInteger carries the operation in and the result out; it is read for the call before the
  // result replaces it.
  e->iInteger = KZCLI_UpdateRepository(e->psSession, e->pszString1, e->iInteger, force);
  return 1;
}

static int KZCLI_SetIndexDbLocationCommand(KZCLI_EXEC_def* e) {
  // Cleared first, so that a reply without a reason does not carry old text.
  e->pszString3[0] = 0;
  // In technician mode the folder is stored without the check, and clients are told of the change
  // only if that worked. In any other session the command only checks the folder and returns the
  // reason for a refusal.
  if (e->psSession && e->psSession->flTechnicianMode) {
    e->iInteger = GEN_CONF_S_SetAndWriteSearchDatabaseLocation(e->pszString1);
    if (e->iInteger) SetUpdateStatus(KZCLI_UPDATE_SETTINGS, 1);
    return 1;
  }
  e->iInteger = KZCLI_checkIndexDBLocation(e->pszString1, e->pszString3, e->dwString3Capacity);
  return 1;
}

int KZCLI_S_RegisterRepositoryCommands(void) {
  // The chain stops at the first registration that fails; the commands after it are then not
  // registered, and the caller gets 0.
  return KZCLI_S_SetCommandHandler(0x1390, KZCLI_GetRepositoryCandidatesCommand, KZCLI_CLASS_LOGON, 0) &&
         KZCLI_S_SetCommandHandler(0x1292, KZCLI_SetRepositoryAttributesCommand, KZCLI_CLASS_CONFIG, 0) &&
         KZCLI_S_SetCommandHandler(0x1250, KZCLI_SetIndexDbLocationCommand, KZCLI_CLASS_CONFIG, 0);
}
