/*
 * Keeps the location database and the recovery folder copied to the repository locations. A save
 * is one chain under a single sanity hold: the database is written, then signed, then spread, and
 * the sanity check follows once the hold is gone. The recovery folder is filled from two sources,
 * a temporary folder assembled from system libraries, whose failure is only logged, and three
 * folders of the install path, which are required. Beside these, a scanner that takes text in
 * pieces of any size finds the highest record number. Results are 1 for success and 0 for failure
 * throughout.
 */
#include "repository/RepLibSpread.h"

#include "foundation/DirSearch.h"
#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "platform/LastError.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/ReplibSanity.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

// RepLib_Utils_S_SaveDB adds one per pass, failed passes included. Relaxed order is enough because
// the counter publishes no other data.
std::atomic<DWORD> REPLIB_LISTMGR_dwSaveCount{0};

namespace {

// A title longer than this that runs to the end of a piece is read as it stands.
constexpr size_t kMaxCarry = 64;

// The two parts are joined without a separator, so one of them has to bring it.
std::string ServerLocationsFile() {
  return std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_LOCATIONS_FILE;
}

// Holds the sanity lock for a scope, or does nothing when the caller already has it and passes
// false. It must not be copied, as each copy would release the lock again.
struct SanityHold {
  explicit SanityHold(bool take) : m_taken(take) {
    if (m_taken) REPLIB_LISTMGR_S_LockSanity();
  }
  ~SanityHold() {
    if (m_taken) REPLIB_LISTMGR_S_UnLockSanity();
  }
  bool m_taken;
};

// Restores the forced-spreading flag on every way out.
struct ForcedSpreading {
  // The old value is put back rather than 0, so a caller that had already forced spreading keeps
  // it forced.
  ForcedSpreading() : m_saved(GEN_flForceRedundentConfigurationFiles) { GEN_flForceRedundentConfigurationFiles = 1; }
  ~ForcedSpreading() { GEN_flForceRedundentConfigurationFiles = m_saved; }
  DWORD m_saved;
};

}  // namespace

// ---- the highest record number ------------------------------------------------

void RepLibRecordScanner::Feed(const char* pData, size_t dwLength) {
  if (!pData || !dwLength) return;
  // New bytes go behind the carried ones, so a title cut by the piece boundary is whole again
  // before the scan.
  m_sCarry.append(pData, dwLength);
  Scan(false);
}

void RepLibRecordScanner::Finish() { Scan(true); }

// Reads every complete title in the buffer and keeps only an unfinished tail for the next call.
// With flLast nothing more can arrive, so no tail is kept and a number that touches the end counts
// as complete.
void RepLibRecordScanner::Scan(bool flLast) {
  static const char kTitle[] = REPLIB_UTILS_RECORD_TITLE;
  constexpr size_t kTitleLength = sizeof kTitle - 1;
  const std::string& data = m_sCarry;
  const size_t size = data.size();
  // While keep is npos there is nothing to carry and the buffer is emptied at the end.
  size_t pos = 0, keep = std::string::npos;
  for (;;) {
    size_t at = data.find(kTitle, pos);
    // With no whole title left, the longest tail that matches the start of one is kept. A piece
    // ending in "[Rec" carries those 4 bytes, and a next piece "ord12]" then gives "[Record12]"
    // and the number 12.
    if (at == std::string::npos) {
      // The end may begin a title.
      for (size_t k = std::min(kTitleLength - 1, size); !flLast && k > 0; --k)
        if (data.compare(size - k, k, kTitle, k) == 0) {
          keep = size - k;
          break;
        }
      break;
    }
    // What "%d" reads after the title: blanks, a sign, digits.
    size_t i = at + kTitleLength;
    while (i < size && isspace(static_cast<unsigned char>(data[i]))) ++i;
    // A sign is stepped over whichever it is, but only '-' marks the number as one to ignore.
    bool negative = false;
    if (i < size && (data[i] == '+' || data[i] == '-')) negative = data[i++] == '-';
    size_t digits = i;
    long long value = 0;
    // Digits stop being added once the value has passed INT_MAX, so it stays far inside a long
    // long however many follow, while i still moves past all of them.
    for (; i < size && isdigit(static_cast<unsigned char>(data[i])); ++i)
      if (value <= INT_MAX) value = value * 10 + (data[i] - '0');
    // The number may go on in the next piece: "[Record1" followed by "2]" must give 12, not 1. The
    // length limit keeps a title followed by endless blanks or digits from growing the buffer
    // piece after piece.
    if (i == size && !flLast && size - at <= kMaxCarry) {
      keep = at;
      break;
    }
    // A title without digits and a negative number are skipped, so neither can change the result.
    // A number too large for an int counts as INT_MAX.
    if (i > digits && !negative) {
      int number = value > INT_MAX ? INT_MAX : static_cast<int>(value);
      if (number > m_iHighest) m_iHighest = number;
    }
    // The search resumes one byte after the title's start, so a title that directly follows
    // another is still found.
    pos = at + 1;
  }
  // The substring is a separate copy made before the assignment, which matters because data refers
  // to m_sCarry itself.
  m_sCarry = keep == std::string::npos ? std::string() : data.substr(keep);
}

int RepLib_Utils_GetNumberOfRecordsInFile(const char* pszPath, DWORD* pdwCount) {
  if (!pdwCount || !pszPath) return 0;
  int fd = WIN_Open(pszPath, _O_RDONLY | _O_BINARY, 1);
  if (fd < 0) {
    EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_GetNumberOfRecordsInFile: Can't open file [%s] for reading \n", pszPath);
    return 0;
  }
  // The scanner joins titles across reads, so the fixed stack buffer is enough for a file of any
  // length.
  RepLibRecordScanner scanner;
  char piece[REPLIB_UTILS_RECORD_PIECE];
  int n;
  while ((n = WIN_Read(fd, piece, sizeof piece)) > 0) scanner.Feed(piece, static_cast<size_t>(n));
  WIN_Close(fd);
  // Without this call a number that ends exactly at the end of the file would stay in the carry
  // and be missed.
  scanner.Finish();
  *pdwCount = static_cast<DWORD>(scanner.Highest());
  return 1;
}

int RepLib_Utils_S_GetNumberOfRecordsInFile(DWORD* pdwCount) {
  if (!pdwCount) return 0;
  return RepLib_Utils_GetNumberOfRecordsInFile(ServerLocationsFile().c_str(), pdwCount);
}

int RepLib_Utils_S_GetLastTimeModificationOfFile(const char* pszPath, DWORD* pdwTime) {
  if (!pszPath || !pdwTime) return 0;
  int h = HANDLE_MGR_Open(pszPath, _O_RDONLY | _O_BINARY, 1);
  if (h < 0) {
    EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_GetLastTimeModificationOfFile: Can't open file [%s] for reading \n",
                    pszPath);
    return 0;
  }
  struct stat st;
  int ok = HANDLE_MGR_fstat(h, &st) == 0;
  // Closed before the result is tested, so both ways out release the handle. *pdwTime is written
  // only on success.
  HANDLE_MGR_Close(h);
  if (!ok) {
    EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_GetLastTimeModificationOfFile: M_Fstat on file [%s] failed \n", pszPath);
    return 0;
  }
  *pdwTime = static_cast<DWORD>(st.st_mtime);
  return 1;
}

// ---- saving and spreading the location database ------------------------------------

int RepLib_Utils_S_SpreadLocations(int flLock) {
  // Only the value 1 takes the hold. RepLib_Utils_S_SaveDB passes 0 because it already has it.
  SanityHold hold(flLock == 1);
  std::string file = ServerLocationsFile();
  for (const std::string& f : {file, file + FSI_REDUNDENT_SIG_SUFFIX})
    ml_SetFileAttributes(f.c_str(), FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN);
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_SUSPEND_VM, 0);
  int spread;
  {
    // The inner scope ends the forced flag right after the copy, before the resume event goes out.
    ForcedSpreading forced;
    spread = REP_FSI_SpreadFileOnRepository(file.c_str(), nullptr, 0);
  }
  // Sent before the result is looked at, so a failed spread does not leave updates suspended.
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESUME_VM, 0);
  if (!spread) {
    EVENT_LOG_TRACE(14, MGR, "RepLib_Utils_S_SpreadLocations: Can't REP_FSI_SpreadFileOnRepository file [%s]\n",
                    file.c_str());
    return 0;
  }
  return 1;
}

int RepLib_Utils_S_SaveDB(void) {
  const DWORD forced = GEN_flForceRedundentConfigurationFiles;
  int ok = 0;
  {
    // One hold covers all three steps, and the order matters: the signature is made from the saved
    // file, and the spread sends out both. The first failure skips the steps after it.
    SanityHold hold(true);
    std::string file = ServerLocationsFile();
    if (!REP_DB_Save(REPLIB_LISTMGR_szRepositoryName)) {
      EVENT_LOG_TRACE(14, REP, "RepLib_Utils_S_SaveDB: REP_DB_Save FAILED\n");
    } else if (!FSI_REDUNDENT_SignatureFile(file.c_str(), 0, 1)) {
      EVENT_LOG_TRACE(14, MGR, "RepLib_Utils_S_SaveDB: Can't FSI_REDUNDENT_SignatureFile file [%s]\n", file.c_str());
    } else if (!RepLib_Utils_S_SpreadLocations(0)) {
      EVENT_LOG_TRACE(14, REP, "RepLib_Utils_S_SaveDB: RepLib_Utils_S_SpreadLocations FAILED\n");
    } else {
      ok = 1;
    }
  }
  GEN_flForceRedundentConfigurationFiles = forced;
  REPLIB_LISTMGR_dwSaveCount.fetch_add(1, std::memory_order_relaxed);
  if (!ok) return 0;
  // Runs after the block above has released the hold, and only when the new database was saved,
  // signed and spread.
  REPLIB_LISTMGR_S_SanityCheck();
  return 1;
}

// ---- the disaster-recovery folder -----------------------------------------------------

int RepLib_Utils_CopyFileUsingFoldersPath(const char* pszSourceFolder, const char* pszSourceName,
                                          const char* pszTargetFolder, const char* pszTargetName,
                                          BOOL flFailIfExists) {
  if (!pszSourceFolder || !pszSourceName || !pszTargetFolder || !pszTargetName) return 0;
  std::string from = std::string(pszSourceFolder) + "\\" + pszSourceName;
  std::string to = std::string(pszTargetFolder) + "\\" + pszTargetName;
  if (!ml_CopyFile(from.c_str(), to.c_str(), flFailIfExists)) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CopyFileUsingFoldersPath: ml_CopyFile from [%s] to [%s] failed, error: [%d]\n",
                    from.c_str(), to.c_str(), static_cast<int>(GetLastError()));
    return 0;
  }
  return 1;
}

namespace {

// The first full name the search of a pattern returns that is not "." or
// "..", or "".
std::string FirstMatch(const std::string& pattern) {
  // The search gives full names, so the part after the last backslash is what is compared with "."
  // and "..". The search is closed only if it was started.
  WIN32_SEARCH_FILE_def search;
  char name[WIN32_SEARCH_PATH_SIZE] = "";
  std::string found;
  if (WIN32_SearchFileStart(&search, pattern.c_str(), name)) {
    while (name[0] && found.empty()) {
      const char* base = strrchr(name, '\\');
      base = base ? base + 1 : name;
      if (strcmp(base, ".") != 0 && strcmp(base, "..") != 0) found = name;
      if (found.empty() && !WIN32_SearchFileNext(&search, name)) break;
    }
    WIN32_SearchFileClose(&search);
  }
  return found;
}

bool MakeFolder(const std::string& path) {
  // A path that already exists counts as success, so the call can be repeated for the same folder.
  if (ml_CreateDirectory(path.c_str(), nullptr) || ml_GetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    return true;
  EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: ml_CreateDirectory of [%s] failed\n", path.c_str());
  return false;
}

// The runtime libraries of one kind and their manifest from the system's
// side-by-side store.
bool CopyRuntime(const std::string& folder, const std::string& windows, const char* pszKind,
                 std::initializer_list<const char*> files) {
  // "Common" must exist by now, since creating a directory makes only the last level of a path.
  // BuildApiFolder sees to that first.
  std::string target = folder + "\\Common\\Microsoft.VC90." + pszKind;
  if (!MakeFolder(target)) return false;
  std::string pattern = windows + "\\WinSxS\\x86_Microsoft.VC90." + pszKind + "_*";
  std::string source = FirstMatch(pattern);
  if (source.empty()) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: M_SearchFileStart of [%s] failed\n", pattern.c_str());
    return false;
  }
  for (const char* f : files)
    if (!RepLib_Utils_CopyFileUsingFoldersPath(source.c_str(), f, target.c_str(), f, FALSE)) return false;
  std::string manifests = windows + "\\WinSxS\\Manifests\\x86_Microsoft.VC90." + pszKind + "_*.manifest";
  std::string manifest = FirstMatch(manifests);
  std::string to = target + "\\Microsoft.VC90." + pszKind + ".manifest";
  // An empty name means no manifest matched, and the copy is then not tried. The copy gets a fixed
  // name in place of the store's longer one.
  if (manifest.empty() || !ml_CopyFile(manifest.c_str(), to.c_str(), FALSE)) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: ml_CopyFile from [%s] to [%s] failed, error [%d]\n",
                    manifest.c_str(), to.c_str(), static_cast<int>(GetLastError()));
    return false;
  }
  return true;
}

bool BuildApiFolder(const std::string& folder) {
  if (!MakeFolder(folder + "\\Common")) return false;
  char system[MAX_PATH * 2] = "";
  if (!ml_GetSystemDirectory(system, sizeof system)) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: ml_GetSystemDirectory failed\n");
    return false;
  }
  const char* libraries[] = {"veskv3.dll", "eskntapi.dll", "qrmapi.dll", "qrmutil1.dll"};
  std::string common = folder + "\\Common";
  for (const char* l : libraries)
    if (!RepLib_Utils_CopyFileUsingFoldersPath(system, l, common.c_str(), l, FALSE)) {
      // A pointer comparison tells whether the very first library is the one that failed. That
      // case is logged at level 8 rather than 14.
      if (l == libraries[0])
        EVENT_LOG_TRACE(8, REP,
                        "RepLib_Utils_CreateQrmApiTempFolder: RepLib_Utils_CopyFileUsingFoldersPath failed,Could be "
                        "because QRM API is not installed on this machine\n");
      else
        EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: RepLib_Utils_CopyFileUsingFoldersPath failed\n");
      return false;
    }
  char windows[MAX_PATH * 2] = "";
  if (!ml_GetWindowsDirectory(windows, sizeof windows)) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: ml_GetWindowsDirectory failed\n");
    return false;
  }
  if (!CopyRuntime(folder, windows, "CRT", {"msvcm90.dll", "msvcp90.dll", "msvcr90.dll"}) ||
      !CopyRuntime(folder, windows, "MFC", {"mfc90.dll", "mfc90u.dll", "mfcm90.dll", "mfcm90u.dll"}))
    return false;
  char programs[MAX_PATH * 2] = "";
  DWORD n = ml_GetEnvironmentVariable("CommonProgramFiles", programs, sizeof programs);
  // 0 means the variable is missing or empty, and a count that reaches the buffer size means the
  // value did not fit.
  if (!n || n >= sizeof programs) {
    EVENT_LOG_TRACE(14, REP,
                    "RepLib_Utils_CreateQrmApiTempFolder: ml_GetEnvironmentVariable of CommonProgramFiles failed\n");
    return false;
  }
  std::string api = std::string(programs) + "\\Corvat\\QRM\\api";
  return MakeFolder(folder + "\\mount") &&
         RepLib_Utils_CopyFileUsingFoldersPath(api.c_str(), "qrmenu.txt", (folder + "\\mount").c_str(), "qrmenu.txt",
                                               FALSE);
}

}  // namespace

int RepLib_Utils_CreateQrmApiTempFolder(char* pszFolder) {
  if (!pszFolder) return 0;
  // Emptied first, so after a failure the caller finds an empty string and not stale text.
  pszFolder[0] = 0;
  const char* temp = getenv("temp");
  if (!temp || !*temp) temp = getenv("TMPDIR");
  if (!temp || !*temp) temp = "/tmp";
  // A folder of its own each time: nothing of an earlier build lingers.
  std::string pattern = std::string(temp) + "/" + REPLIB_UTILS_API_FOLDER + "XXXXXX";
  // mkdtemp swaps the six X characters in place and keeps the length, so this check also
  // guarantees that the final path fits the caller's buffer: at most 519 characters and the
  // terminator.
  if (pattern.size() >= REPLIB_UTILS_FOLDER_SIZE) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: ml_CreateDirectory of [%s] failed\n", pattern.c_str());
    return 0;
  }
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (!mkdtemp(name.data())) {
    EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: ml_CreateDirectory of [%s] failed\n", pattern.c_str());
    return 0;
  }
  std::string folder = name.data();
  // A half-built folder is removed here. After success it belongs to the caller, who has to delete
  // it.
  if (!BuildApiFolder(folder)) {
    if (!DIR_SEARCH_S_RemoveSubDirectories(folder.c_str()))
      EVENT_LOG_TRACE(14, REP, "RepLib_Utils_CreateQrmApiTempFolder: DIR_SEARCH_S_RemoveSubDirectories of [%s] failed\n",
                      folder.c_str());
    return 0;
  }
  snprintf(pszFolder, REPLIB_UTILS_FOLDER_SIZE, "%s", folder.c_str());
  return 1;
}

int RepLib_Utils_S_SpreadBriskMount(int flLock) {
  if (!INIT_szInstallPath[0]) {
    EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_SpreadBriskMount: Failed to get install path");
    return 0;
  }
  std::string install = INIT_szInstallPath;
  char api[REPLIB_UTILS_FOLDER_SIZE];
  // This part is optional: a machine without the client libraries still gets the install folders
  // below. The temporary folder is removed whether or not its spread worked.
  if (RepLib_Utils_CreateQrmApiTempFolder(api)) {
    if (!REP_FSI_S_SpreadDirectoryOnRepository(api, REPLIB_UTILS_BMR_FOLDER, nullptr, flLock))
      EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_SpreadBriskMount: Failed at REP_FSI_S_SpreadDirectoryOnRepository from %s\n",
                      api);
    DIR_SEARCH_S_RemoveSubDirectories(api);
  } else {
    EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_SpreadBriskMount: Failed at RepLib_Utils_CreateQrmApiTempFolder from %s\n",
                    install.c_str());
  }
  // These folders are required. The first one that is missing or cannot be spread ends the call
  // with 0, and those after it are not tried.
  for (const char* sub : {"mount", "NLS", "Common"}) {
    std::string source = install + "/" + sub;
    std::string target = std::string(REPLIB_UTILS_BMR_FOLDER) + "/" + sub;
    if (ml_GetFileAttributes(source.c_str()) == INVALID_FILE_ATTRIBUTES ||
        !REP_FSI_S_SpreadDirectoryOnRepository(source.c_str(), target.c_str(), nullptr, flLock)) {
      EVENT_LOG_TRACE(14, FSI, "RepLib_Utils_S_SpreadBriskMount: Failed at REP_FSI_S_SpreadDirectoryOnRepository from %s\n",
                      source.c_str());
      return 0;
    }
  }
  return 1;
}
