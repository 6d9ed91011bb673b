/*
 * Keeps the list of places where repository data is stored, and the file on disk that holds it.
 * Start-up works out the data folder, repairs the list file from its mirror copy or the other way
 * aside, loads it into the location database and sets the repository status. Later calls add, look
 * up and remove locations there, with the location ID, a hash of the lower-cased path, as the key.
 * The folder path, repository name and list semaphore set by start-up are shared by the rest, so
 * start-up has to succeed first. Changes made here are followed by a save of the database.
 */
#include "repository/ReplibListMgr.h"

#include "foundation/Crc32.h"
#include "foundation/DirSearch.h"
#include "foundation/FileWrappers.h"
#include "foundation/Infrastructure.h"
#include "service/WinUtilsCards.h"
#include "service/WinUtilsShares.h"
#include "foundation/mlCat.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "manager/MGR.h"
#include "repository/RepFsiStore.h"
#include "repository/ReplibMgr.h"
#include "security/AccountsPolicy.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/VMUpdate.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>

Relaxed<DWORD> REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
char REPLIB_LISTMGR_szRepositoryName[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE] = "";
// Once start-up has filled it, this ends in a separator, so file names are appended to it
// directly. It is set back to empty when the path would be too long.
char REPLIB_LISTMGR_szCommonFilesPath[REPLIB_LISTMGR_PATH_SIZE] = "";
char REPLIB_LISTMGR_szLastRepShareDomainAndUser[REPLIB_LISTMGR_PATH_SIZE] = "";
// Held while the list is walked or a record is removed from it. It stays null until start-up
// creates it, and the lookups that test for null then answer as if nothing were found.
M_SEMAPHORE_HANDLE_def* REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore = nullptr;
std::atomic<DWORD> REPLIB_LISTMGR_flLocationFileExistsOnCommon{0};
// Nonzero when the start-up check ends with a verified list; it is zero when neither the list nor
// its mirror copy can be used.
std::atomic<DWORD> REPLIB_LISTMGR_flLocationSignatureFileIsOK{0};
std::atomic<DWORD> REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter{0};
std::atomic<QWORD> REPLIB_LISTMGR_qwTotalRepositorySizeInSectors{0};
std::atomic<QWORD> REPLIB_LISTMGR_qwTotalFreeRepositorySizeInSectors{0};


namespace {

// Start-up registers this text, and REPLIB_LISTMGR_S_AddRepositoryPath fetches it as the remark of
// a share it creates.
const ML_CAT_MESSAGE_def kMessages[] = {
    {REPLIB_LISTMGR_SHARE_REMARK_MESSAGE, "Quorvane repository share"},
};

// The file verified against its ".sig" (verify 1, checked open 1).
uint64_t ListSignature(const char* pszPath) {
  // Zero means that the signature did not verify; the caller turns the value into a plain yes or
  // no.
  return FSI_REDUNDENT_SignatureFile(pszPath, 1, 1);
}

// Null gives an empty string. The cast to unsigned char matters because tolower is undefined for
// negative values, which bytes above 127 would be where char is signed.
std::string Lower(const char* psz) {
  std::string s(psz ? psz : "");
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The length is tested first, so an empty string gives false and nothing before its start is read.
bool EndsWithSeparator(const char* psz) {
  size_t n = strlen(psz);
  return n && (psz[n - 1] == '\\' || psz[n - 1] == '/');
}

// Copies the mirror's ".sig" and the mirror file over the server's: 1 when both succeeded.
int CopyMirrorBack(const char* pszMirror, const char* pszServer) {
  std::string ms = std::string(pszMirror) + ".sig", ss = std::string(pszServer) + ".sig";
  // A failure here does not stop the file's own copy below: both are tried and logged separately,
  // and the result is 1 only if neither failed.
  int sig = ml_SafeCopyFile(ms.c_str(), ss.c_str(), FALSE) ? 1 : 0;
  if (!sig) EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_InitCheckLocationsFileAndMirror: can't copy %s to %s\n", ms.c_str(), ss.c_str());
  int file = ml_SafeCopyFile(pszMirror, pszServer, FALSE) ? 1 : 0;
  if (!file) EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_InitCheckLocationsFileAndMirror: can't copy %s to %s\n", pszMirror, pszServer);
  return sig && file;
}

// Tests by really opening the file, so one that exists but cannot be read gives false as well. The
// start-up check uses WIN_Access afterwards to tell the two cases apart in its log.
bool CanOpen(const char* pszPath) {
  int fd = WIN_Open(pszPath, 0, 1);
  if (fd < 0) return false;
  WIN_Close(fd);
  return true;
}

// A file that cannot be examined gets time 0, so it counts as older than a file with any later
// date and cannot win the comparison in the start-up check.
time_t ModificationTime(const char* pszPath) {
  struct stat st;
  return WIN_Stat(pszPath, &st) == 0 ? st.st_mtime : 0;
}

std::string ServerLocationsFile() { return std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_LOCATIONS_FILE; }

// Removes the share made for the repository share user from a folder location's UNC path.
void RemoveRepositoryShare(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  if (!GEN_CONF_S_GetUseRepositoryShareUser()) return;
  const char* unc = rec->UNCPath;
  if (unc[0] != '\\' || unc[1] != '\\') return;
  const char* share = strchr(unc + 2, '\\');
  if (!share || !share[1]) return;
  std::string name(share + 1);
  if (!name.empty()) name.pop_back();
  if (!WinUtils_S_RemoveNetShare(name.c_str()))
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_RemoveRepDirectory: can't remove share %s\n", name.c_str());
}

}  // namespace

DWORD REPLIB_LISTMGR_S_LocationIDOfPath(const char* pszPath) {
  return CalcHashValue(Lower(pszPath).c_str(), 0xFFFFFFFFu);
}

// Returns 0 when the folder path, a semaphore, the owner name or the location database is not
// available, or when a damaged list cannot be dealt with. A failed mirror copy, logger setup or
// list load is only logged, and start-up goes on. The order matters: the path is needed for the
// file check, and the check may replace the file that the load then reads.
int REPLIB_LISTMGR_S_Init(void) {
  dwSanityLockCounter = 0;
  // Created only when missing, so a start-up run again in the same process keeps the existing
  // semaphore.
  if (!REPLIB_LISTMGR_hSanityCheckSemaphore) REPLIB_LISTMGR_hSanityCheckSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!REPLIB_LISTMGR_hSanityCheckSemaphore) {
    EVENT_LOG_TRACE(18, REP, "REPLIB_LISTMGR_S_Init: Could not create REPLIB_LISTMGR_hSanityCheckSemaphore\n");
    return 0;
  }
  REPLIB_LISTMGR_flSanityCheckInProgress = 0;
  REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter = 1;
  REPLIB_LISTMGR_szCommonFilesPath[0] = 0;
  REPLIB_LISTMGR_szLastRepShareDomainAndUser[0] = 0;
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);

  char appData[REPLIB_LISTMGR_PATH_SIZE];
  if (ml_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData) != S_OK) {
    EVENT_LOG_TRACE(18, REP, "REPLIB_LISTMGR_S_Init: Could not find the common application data folder\n");
    return 0;
  }
  int n = snprintf(REPLIB_LISTMGR_szCommonFilesPath, sizeof REPLIB_LISTMGR_szCommonFilesPath, "%s\\%s\\%s\\", appData,
                   REPLIB_LISTMGR_DATA_FOLDER_PARENT, REPLIB_LISTMGR_DATA_FOLDER_NAME);
  // The two macros are adjacent string literals, so sizeof measures them joined, with the closing
  // NUL. This makes sure that the longest name built from the folder still fits: with n at 200 and
  // 30 characters of literals, 231 bytes are needed.
  if (n < 0 || static_cast<size_t>(n) + sizeof REPLIB_LISTMGR_MIRROR_FOLDER REPLIB_LISTMGR_LOCATIONS_FILE >
                   sizeof REPLIB_LISTMGR_szCommonFilesPath) {
    EVENT_LOG_TRACE(18, REP, "REPLIB_LISTMGR_S_Init: the data folder's path is too long\n");
    // Cleared so that no cut-off path is left behind for later calls to build file names from.
    REPLIB_LISTMGR_szCommonFilesPath[0] = 0;
    return 0;
  }
  // Has to come before the IDs and file names are made from the path, so that they all use the
  // same form of the text.
  REP_FSI_ChangeSlashes(REPLIB_LISTMGR_szCommonFilesPath);
  // Linux paths are case-sensitive: the folders keep their case, their IDs
  // come from the lower-cased text.
  std::string mirror = std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_MIRROR_FOLDER;
  DWORD mirrorID = REPLIB_LISTMGR_S_LocationIDOfPath(mirror.c_str());
  std::string mirrorFile = mirror + REPLIB_LISTMGR_LOCATIONS_FILE;
  DIR_SEARCH_CreateSubDirectories(mirrorFile.c_str());

  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore)
    REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) {
    EVENT_LOG_TRACE(18, REP, "REPLIB_LISTMGR_S_Init: Could not create the location list semaphore\n");
    return 0;
  }
  REPLIB_LISTMGR_qwTotalRepositorySizeInSectors = 0;
  REPLIB_LISTMGR_qwTotalFreeRepositorySizeInSectors = 0;
  DWORD len = REPLIB_LISTMGR_OWNER_MAX + 1;
  char owner[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE] = "";
  if (!WinUtils_S_GetDnsFullyQualifiedName(owner, &len)) {
    EVENT_LOG_TRACE(18, REP, "REPLIB_LISTMGR_S_Init: Could not read the owner name\n");
    return 0;
  }
  // The name is the key of this list in the location database and also the owner written to each
  // folder's signature file. If the machine's name changes, folders marked under the old name are
  // refused as another owner's when they are added.
  snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "%s", owner);
  EVENT_LOG_TRACE(4, REP, "REPLIB_LISTMGR_S_Init: owner [%s], data folder [%s]\n", REPLIB_LISTMGR_szRepositoryName,
                  REPLIB_LISTMGR_szCommonFilesPath);

  // A folder or unreadable file in place of the list or its ".sig" stops the
  // start: the list is neither replaced nor started empty over it.
  if (!FSI_REDUNDENT_S_CheckUsable(ServerLocationsFile().c_str())) return 0;
  // Runs before the load because it may put the mirror's copy in place of the list or move a
  // damaged list away. A result of 0 means only that a copy failed, so start-up continues with
  // what is there.
  const int checked = REPLIB_LISTMGR_InitCheckLocationsFileAndMirror(mirrorFile.c_str());
  if (checked < 0) return 0;  // a damaged list that could not be moved aside
  if (!checked)
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_Init: REPLIB_LISTMGR_InitCheckLocationsFileAndMirror failed\n");
  if (!REB_Logger_SetLoggerFunction())
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_Init: REB_Logger_SetLoggerFunction failed\n");
  // A start-up run again in the same process (the restart road) reloads the list.
  CRepositoryManager* manager = pRepManager.load();
  // True when the manager survives from an earlier start and already knows this repository name.
  bool again = manager && manager->FindRepositoryByName(REPLIB_LISTMGR_szRepositoryName);
  // Without a manager the database is started and the repository added; with a manager that lacks
  // the name, only the repository is added; on a repeated start both steps are skipped.
  if (!again && ((!manager && !REP_DB_Init()) || !REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName))) {
    EVENT_LOG_TRACE(18, REP, "REPLIB_LISTMGR_S_Init: Could not start the location database\n");
    return 0;
  }
  if (again ? !REP_DB_Reload(REPLIB_LISTMGR_szRepositoryName, REPLIB_LISTMGR_szCommonFilesPath,
                             REPLIB_LISTMGR_LOCATIONS_FILE)
            : !REP_DB_LoadAndCreateIfMissing(REPLIB_LISTMGR_szRepositoryName, REPLIB_LISTMGR_szCommonFilesPath,
                                             REPLIB_LISTMGR_LOCATIONS_FILE, 1))
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_Init: REP_DB_LoadAndCreateIfMissing failed\n");
  DWORD count = REP_DB_GetNumberOfLocations(REPLIB_LISTMGR_szRepositoryName);
  int differs = 0;
  // The second check runs only if the first succeeded and reported a difference. The count is then
  // read again, because the status decision below depends on it.
  if (count && REPLIB_LISTMGR_CheckLocationsFiles(0, 1, &differs) && differs) {
    REPLIB_LISTMGR_CheckLocationsFiles(0, 0, &differs);
    count = REP_DB_GetNumberOfLocations(REPLIB_LISTMGR_szRepositoryName);
  }
  // The count above was taken before this call stores the records of the data folder and its
  // mirror, so records added here do not influence it.
  REPLIB_LISTMGR_UpdateCommonLocations(mirrorID, mirror.c_str());
  int found = 0;
  IsRepositoyExistsInDB(&found);
  // The status is changed only while it is still unknown, so one that was set elsewhere is kept.
  // OK needs both a nonzero count and a record of a real storage type; the data folder's own
  // records are not enough.
  if (count && found && REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_UNKNOWN) {
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    REPLIB_MGR_eLimitedModeReason = 0;
  }
  if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_UNKNOWN)
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  return 1;
}

// Returns 1 when the list is usable or may start empty, 0 when a needed copy from the mirror
// failed, and -1 when a damaged file could not be moved aside, which stops start-up. A signature
// value of 0 stands for "not verified" throughout.
int REPLIB_LISTMGR_InitCheckLocationsFileAndMirror(const char* pszMirrorFile) {
  std::string server = ServerLocationsFile();
  int result = 1;
  if (!CanOpen(server.c_str())) {
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_InitCheckLocationsFileAndMirror: %s %s\n", server.c_str(),
                    WIN_Access(server.c_str(), 0) == 0 ? "exists but can't be read" : "does not exist");
    // With neither file readable there is nothing to restore, as on a first start. This is
    // reported as success, and the load then creates the list.
    if (!CanOpen(pszMirrorFile)) {
      REPLIB_LISTMGR_flLocationFileExistsOnCommon = 0;
      REPLIB_LISTMGR_flLocationSignatureFileIsOK = 0;
      return result;
    }
    std::string ms = std::string(pszMirrorFile) + ".sig", ss = server + ".sig";
    // The result of this copy is not tested: the restored list is verified again below, so a
    // missing ".sig" shows up there as a signature flag of 0 while the list itself stays in place.
    ml_SafeCopyFile(ms.c_str(), ss.c_str(), FALSE);
    result = ml_SafeCopyFile(pszMirrorFile, server.c_str(), FALSE) ? 1 : 0;
    if (!result) {
      REPLIB_LISTMGR_flLocationFileExistsOnCommon = 0;
      REPLIB_LISTMGR_flLocationSignatureFileIsOK = 0;
    } else {
      REPLIB_LISTMGR_flLocationSignatureFileIsOK = ListSignature(server.c_str()) != 0;
      EVENT_LOG_TRACE(8, REP, "REPLIB_LISTMGR_InitCheckLocationsFileAndMirror: %s restored from %s\n", server.c_str(),
                      pszMirrorFile);
    }
    return result;
  }
  REPLIB_LISTMGR_flLocationFileExistsOnCommon = 1;
  uint64_t serverSig = 0;
  const int found = FSI_REDUNDENT_S_CheckFile(server.c_str(), 1, &serverSig);
  // A damaged list goes aside with its ".sig" before the mirror's copy, or
  // the empty list the load starts, is written in its place. A list without
  // a ".sig" on a root from before signatures (no install record) is kept.
  const bool signingRoot =
      ml_GetFileAttributes((std::string(REPLIB_LISTMGR_szCommonFilesPath) + MGR_INSTALL_FILE_NAME).c_str()) !=
      INVALID_FILE_ATTRIBUTES;
  // Good and absent files are never damaged, and a missing ".sig" is damage only where the install
  // record exists. Any other result counts as damage on every root.
  const auto damaged = [signingRoot](int iFound) {
    return iFound != FSI_FOUND_GOOD && iFound != FSI_FOUND_ABSENT && (iFound != FSI_FOUND_NO_SIG || signingRoot);
  };
  if (damaged(found) && !FSI_REDUNDENT_S_MoveDamagedAside(server.c_str(), found)) return -1;
  // The mirror copy is saved over at the end of the start: a damaged one goes
  // aside too, so that with both copies damaged neither is lost.
  uint64_t mirrorSig = 0;
  // A mirror that cannot be opened is treated as absent, so it is not moved aside and does not
  // stop start-up.
  const int mirrorFound = CanOpen(pszMirrorFile) ? FSI_REDUNDENT_S_CheckFile(pszMirrorFile, 1, &mirrorSig)
                                                 : FSI_FOUND_ABSENT;
  if (damaged(mirrorFound) && !FSI_REDUNDENT_S_MoveDamagedAside(pszMirrorFile, mirrorFound)) return -1;
  // Only a mirror found good may be used as a source. With the value cleared for other results, a
  // nonzero mirrorSig is enough proof in the tests below.
  if (mirrorFound != FSI_FOUND_GOOD) mirrorSig = 0;
  if (!serverSig && !mirrorSig && damaged(found))
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_InitCheckLocationsFileAndMirror: %s and its mirror copy %s are both "
                    "unusable: the location list starts empty\n", server.c_str(), pszMirrorFile);
  // Without a good mirror the server's list stays as it is. If it was moved aside above, its name
  // no longer exists, and the flag for its presence is taken back.
  if (!mirrorSig) {
    REPLIB_LISTMGR_flLocationSignatureFileIsOK = serverSig != 0;
    if (!serverSig && ml_GetFileAttributes(server.c_str()) == INVALID_FILE_ATTRIBUTES)
      REPLIB_LISTMGR_flLocationFileExistsOnCommon = 0;
    return result;
  }
  REPLIB_LISTMGR_flLocationSignatureFileIsOK = 1;
  // The mirror is known to be good from here on, so it replaces a server list that has no valid
  // signature.
  if (!serverSig) {
    // (a list kept without its ".sig" is replaced by the mirror's, as before)
    result = CopyMirrorBack(pszMirrorFile, server.c_str());
    if (result) FSI_REDUNDENT_S_ReportRestored(server.c_str(), pszMirrorFile);
    return result;
  }
  // Both copies are good here, so the newer one is wanted, but only if they differ. With times
  // 1000 for the server and 1060 for the mirror, the mirror is copied back; with equal times the
  // server's list stays.
  if (serverSig != mirrorSig && ModificationTime(server.c_str()) < ModificationTime(pszMirrorFile))
    return CopyMirrorBack(pszMirrorFile, server.c_str());
  return result;
}

// Stores the data folder and its mirror folder as two locations by filling one record and reusing
// it: only the ID, the path with its length and the subtype change for the second. A failed store
// is logged and the result is still 1.
int REPLIB_LISTMGR_UpdateCommonLocations(DWORD dwMirrorID, const char* pszMirrorPath) {
  _REPOSITORY_LOCATION_PARAMATERS_def rec = {};
  rec.PhysicalSignature = REPLIB_LISTMGR_DATA_FOLDER_SIGNATURE;
  rec.Status = REP_LOCATION_STATUS_AVAILABLE | REP_LOCATION_STATUS_IS_REPOSITORY;
  rec.Type = REPOSITORY_LOCATION_TYPE_DATA_FOLDER;
  rec.SubType = 2;
  rec.FSType = 3;
  snprintf(rec.Notes, sizeof rec.Notes, "%s", REPLIB_LISTMGR_COMMON_NOTES);
  snprintf(rec.PhysicalPath, sizeof rec.PhysicalPath, "%s", REPLIB_LISTMGR_szCommonFilesPath);
  rec.PhysicalPathLength = static_cast<DWORD>(strlen(rec.PhysicalPath));
  rec.Signature = REPLIB_LISTMGR_S_LocationIDOfPath(rec.PhysicalPath);
  rec.AllocationTime = static_cast<DWORD>(time(nullptr));
  // The precision cuts the name to 254 characters, which with the closing NUL take 255 bytes.
  snprintf(rec.Owner, sizeof rec.Owner, "%.254s", REPLIB_LISTMGR_szRepositoryName);
  int stored = 0;
  if (REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &rec, nullptr, nullptr, nullptr, nullptr))
    stored = 1;
  else
    EVENT_LOG_TRACE(14, REP, "Could not add repository [%s] (common filepath)\n", rec.PhysicalPath);
  // The caller hashed this ID from the same mirror path, so the record matches what a later lookup
  // by path would compute.
  rec.Signature = dwMirrorID;
  snprintf(rec.PhysicalPath, sizeof rec.PhysicalPath, "%s", pszMirrorPath ? pszMirrorPath : "");
  rec.PhysicalPathLength = static_cast<DWORD>(strlen(rec.PhysicalPath));
  rec.SubType = 1;
  if (REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &rec, nullptr, nullptr, nullptr, nullptr))
    stored = 1;
  else
    EVENT_LOG_TRACE(14, REP, "Could not add repository [%s] (common filepath)\n", rec.PhysicalPath);
  // One save covers both records, and it is skipped when neither was stored.
  if (stored) RepLib_Utils_S_SaveDB();
  return 1;
}

// Answers through the pointer; the return value is always 1. Besides looking for a disk, volume
// root, folder or network share, it recomputes the stored path length of each record. That is why
// the walk goes on after a match and also runs when the pointer is null.
int IsRepositoyExistsInDB(int* pflFound) {
  if (pflFound) *pflFound = 0;
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (!rec) continue;
    // The length is bounded by the field's size, so a path that fills the field without a closing
    // NUL is not read past its end.
    rec->PhysicalPathLength = static_cast<DWORD>(strnlen(rec->PhysicalPath, sizeof rec->PhysicalPath));
    DWORD t = rec->Type;
    if (pflFound && (t == REPOSITORY_LOCATION_TYPE_DISK || t == REPOSITORY_LOCATION_TYPE_VOLUME_ROOT ||
                     t == REPOSITORY_LOCATION_TYPE_FOLDER || t == REPOSITORY_LOCATION_TYPE_NET_SHARE))
      *pflFound = 1;
  }
  return 1;
}

// Brings the path to its final form, works out its type and ID, makes a share for it if
// configured, and then has REPLIB_LISTMGR_AddRepositoryToRepDB check and store it. Returns 0 for
// an empty, too long, known or refused path.
int REPLIB_LISTMGR_S_AddRepositoryPath(const char* pszPath, const char* pszUNCPath, DWORD dwSizeLow, DWORD dwSizeHigh,
                                       const char* pszNotes, DWORD dwDetectFSCorruption, DWORD dwDedupeType,
                                       DWORD dwNetworkDisplay) {
  if (!pszPath || !pszPath[0]) return 0;
  char path[REPLIB_LISTMGR_PATH_SIZE];
  // One byte less than the buffer is offered, which keeps room for the separator added next. If
  // the buffer had 260 bytes, the longest accepted path would have 258 characters; the separator
  // and the NUL fill the rest.
  if (snprintf(path, sizeof path - 1, "%s", pszPath) >= static_cast<int>(sizeof path - 1)) {
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_AddRepositoryPath: path too long\n");
    return 0;
  }
  // Must come before the type test and the hash: the ID, the comparison with the volume root and
  // the prefix test on stored paths all rely on the final separator.
  if (!EndsWithSeparator(path)) strcat(path, "\\");
  DWORD type = REPOSITORY_LOCATION_TYPE_FOLDER, physical = REPLIB_LISTMGR_NO_VOLUME_SIGNATURE;
  // Two leading backslashes followed by another character mark a network path. Such a location
  // keeps the "no volume" signature, as does a local path whose volume cannot be found.
  if (path[0] == '\\' && path[1] == '\\' && path[2] && path[2] != '\\') {
    type = REPOSITORY_LOCATION_TYPE_NET_SHARE;
  } else {
    char root[REPLIB_LISTMGR_PATH_SIZE];
    if (ml_GetVolumePathName(path, root, sizeof root)) {
      // A path equal to its own volume's root, ignoring case, is a whole volume; anything deeper
      // is a folder. The physical signature is hashed from the root, so locations on one volume
      // share the same value.
      type = strcasecmp(root, path) == 0 ? REPOSITORY_LOCATION_TYPE_VOLUME_ROOT : REPOSITORY_LOCATION_TYPE_FOLDER;
      physical = REPLIB_LISTMGR_S_LocationIDOfPath(root);
    }
  }
  DWORD id = REPLIB_LISTMGR_S_LocationIDOfPath(path);
  // Tested before any share is created, so a path that is already listed, even in other letter
  // case, leaves nothing behind.
  if (REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id)) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_AddRepositoryPath: We already have this volume [%s]\n", path);
    return 0;
  }
  char unc[REPLIB_LISTMGR_PATH_SIZE] = "";
  if (pszUNCPath) snprintf(unc, sizeof unc, "%s", pszUNCPath);
  if (type != REPOSITORY_LOCATION_TYPE_NET_SHARE) {
    char buffer[USER_ENTRY_SIZE];
    DWORD len = sizeof buffer;
    char *domain = nullptr, *user = nullptr;
    // A share is made only if the setting is on and a user name is really available. The share's
    // name is built from the location ID, and a failure to create it does not stop the location
    // from being added.
    if (GEN_CONF_S_GetUseRepositoryShareUser() && USER_S_GetRepShareUserAndDomain(buffer, &len, &domain, &user) &&
        user && user[0]) {
      char share[64];
      snprintf(share, sizeof share, REPLIB_LISTMGR_SHARE_NAME_FORMAT, static_cast<unsigned>(id));
      char* remark = nullptr;
      ml_catSprintf(&remark, REPLIB_LISTMGR_SHARE_REMARK_MESSAGE);
      if (!WinUtils_S_CreateNetShareForUserByUserAndDomain(user, domain, share, 0, remark ? remark : "", path))
        EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_AddRepositoryPath: can't share %s as %s\n", path, share);
      ml_catFreeNotNull(remark);
    }
    char found[REPLIB_LISTMGR_PATH_SIZE];
    // A UNC path found for the folder replaces the one passed in; otherwise the caller's text is
    // kept.
    if (WinUtils_S_GetUNCPathIfExists(path, found, sizeof found, nullptr)) snprintf(unc, sizeof unc, "%s", found);
  }
  DWORD saved = REPLIB_MGR_eRepositoryStatus;
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_ADDING_LOCATION;
  int added = REPLIB_LISTMGR_AddRepositoryToRepDB(type, physical, id, path, unc, dwSizeLow, dwSizeHigh, pszNotes, 0,
                                                  dwDetectFSCorruption, dwDedupeType, dwNetworkDisplay);
  // Put back before the result is tested, so a refused location does not leave the "adding" status
  // behind, and the tests below see the status from before the call.
  REPLIB_MGR_eRepositoryStatus = saved;
  if (!added) return 0;
  RepLib_Utils_S_SaveDB();
  // If a repository was already running, the delayed spread flag is set; if this is the first
  // location, a restart is asked for after the volume update.
  if (REPLIB_MGR_eRepositoryStatus != REPLIB_MGR_STATUS_NO_REPOSITORY) VM_flDelayedSpreadFilesInRepository = 1;
  REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_VM_UPDATE, -1);
  if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY)
    REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESTART, 0);
  return 1;
}

// Stores one location record and, for the folder types, marks the folder with a signature file.
// The path must already end in a separator, because the file name is appended directly. A failure
// to write that file is only logged, since the record is already stored by then.
int REPLIB_LISTMGR_AddRepositoryToRepDB(DWORD dwType, DWORD dwPhysicalSignature, DWORD dwLocationID,
                                        const char* pszPath, const char* pszUNCPath, DWORD dwSizeLow,
                                        DWORD dwSizeHigh, const char* pszNotes, DWORD dwPartitionNumber,
                                        DWORD dwDetectFSCorruption, DWORD dwDedupeType, DWORD dwNetworkDisplay) {
  if (!pszPath) return 0;
  bool folder = dwType == REPOSITORY_LOCATION_TYPE_VOLUME_ROOT || dwType == REPOSITORY_LOCATION_TYPE_FOLDER ||
                dwType == REPOSITORY_LOCATION_TYPE_NET_SHARE;
  // Volume roots, folders and network shares are checked for other owners and overlaps; the
  // remaining types have no folder to look into and skip this.
  if (folder && !REPLIB_LISTMGR_S_CheckFolderPathForRepository(pszPath, dwLocationID)) return 0;
  _REPOSITORY_LOCATION_PARAMATERS_def rec = {};
  snprintf(rec.Owner, sizeof rec.Owner, "%.254s", REPLIB_LISTMGR_szRepositoryName);
  rec.Signature = dwLocationID;
  rec.PhysicalSignature = dwPhysicalSignature;
  rec.PartitionNumber = dwPartitionNumber;
  rec.NetworkDisplay = dwNetworkDisplay;
  rec.DetectFSCorruption = dwDetectFSCorruption;
  rec.DedupeType = dwDedupeType;
  rec.Status = REP_LOCATION_STATUS_AVAILABLE | REP_LOCATION_STATUS_IS_REPOSITORY;
  rec.Type = dwType;
  rec.SubType = 2;
  // The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
  // High 1 and low 0x10 give 0x100000010.
  rec.Size = (static_cast<ULONGLONG>(dwSizeHigh) << 32) | dwSizeLow;
  rec.FSType = 3;
  rec.LoginParameters = nullptr;
  snprintf(rec.Notes, sizeof rec.Notes, "%s", pszNotes ? pszNotes : "");
  snprintf(rec.PhysicalPath, sizeof rec.PhysicalPath, "%s", pszPath);
  rec.PhysicalPathLength = static_cast<DWORD>(strlen(rec.PhysicalPath));
  if (pszUNCPath && pszUNCPath[0]) snprintf(rec.UNCPath, sizeof rec.UNCPath, "%s", pszUNCPath);
  char host[256];
  DWORD hostLen = sizeof host;
  DWORD address = 0;
  // The host name and its address are required: if either is missing, the call ends before
  // anything is stored.
  if (!WinUtils_S_GetHostName(host, &hostLen)) {
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_AddRepositoryToRepDB: WinUtils_S_GetHostName failed\n");
    return 0;
  }
  if (!WinUtils_S_GetIPAddrByHostName(host, &address)) {
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_AddRepositoryToRepDB: WinUtils_S_GetIPAddrByHostName failed for %s\n", host);
    return 0;
  }
  // Reading the bytes in memory order gives the usual dotted form whatever the byte order of the
  // machine.
  const BYTE* a = reinterpret_cast<const BYTE*>(&address);  // network order
  snprintf(rec.StorageNetIPAddress, sizeof rec.StorageNetIPAddress, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  rec.AllocationTime = static_cast<DWORD>(time(nullptr));
  if (!REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &rec, nullptr, nullptr, nullptr, nullptr)) {
    EVENT_LOG_TRACE(14, REP, "could not add repository [%s]\n", pszPath);
    return 0;
  }
  EVENT_LOG_TRACE(8, REP, "Added repository [%s]\n", pszPath);
  if (folder) {
    // Written only after the database took the record, so a location refused up to that point
    // leaves no mark from this call in the folder.
    std::string file = std::string(pszPath) + REPLIB_LISTMGR_SIGNATURE_FILE;
    int h = CONF_S_OpenFile(file.c_str(), CONF_OPEN_ALWAYS, 0);
    if (h < 0) {
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_AddRepositoryToRepDB: can't open %s\n", file.c_str());
    } else {
      char sig[16];
      // Two characters, eight digits and the NUL take 11 of the 16 bytes. ID 0x1f is written as
      // 0x0000001f, which the "0x%x" scans in the two check functions read back as the same
      // number.
      snprintf(sig, sizeof sig, "0x%08x", static_cast<unsigned>(dwLocationID));
      if (!CONF_S_WriteString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Signature", sig) ||
          !CONF_S_WriteString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Owner", REPLIB_LISTMGR_szRepositoryName))
        EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_AddRepositoryToRepDB: can't write %s\n", file.c_str());
      CONF_S_CloseFile(h);
    }
  }
  return 1;
}

// Returns 1 when the folder may become a location. It first looks at a signature file already in
// the folder, then at whether the path lies inside a listed location. The semaphore is taken
// separately for each list access and must not be held by the caller's thread on entry, unless it
// can be taken twice.
int REPLIB_LISTMGR_S_CheckFolderPathForRepository(const char* pszPath, DWORD dwLocationID) {
  if (!pszPath) return 0;
  std::string file = std::string(pszPath) + REPLIB_LISTMGR_SIGNATURE_FILE;
  // A folder without a signature file gives -1, skips the first part and is judged by its path
  // alone.
  int h = WIN_Access(file.c_str(), 0) == 0 ? CONF_S_OpenFile(file.c_str(), CONF_OPEN_EXISTING, 0) : -1;
  int result = 1;
  if (h >= 0) {
    char value[256];
    DWORD len = sizeof value;
    unsigned sig = 0;
    if (CONF_S_ReadString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Signature", value, &len) &&
        sscanf(value, "0x%x", &sig) == 1) {
      M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
      // The list is searched with the ID read from the file, not the one computed from the path.
      // This is how a listed folder is recognised when it is reached under another name.
      CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, sig);
      _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
      if (rec) {
        bool samePath = strcmp(rec->PhysicalPath, pszPath) == 0;
        // The four cases differ only in their message; each refuses the path. For example, a
        // folder listed with ID 0x11 and reached through a link has 0x11 in its file, while the
        // link's own path hashes to 0x22 and differs: the last case.
        if (sig == dwLocationID && samePath)
          EVENT_LOG_TRACE(12, REP, "We already have this path %s\n", pszPath);
        else if (sig == dwLocationID)
          EVENT_LOG_TRACE(12, REP, "The path %s and %s has the same signature 0x%x\n", pszPath, rec->PhysicalPath, sig);
        else if (samePath)
          EVENT_LOG_TRACE(12, REP, "We already have this path %s but with different signature\n", pszPath);
        else
          EVENT_LOG_TRACE(12, REP, "The path %s is a link to path %s (signature 0x%x)\n", pszPath, rec->PhysicalPath, sig);
        result = 0;
      }
      M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
      // The signature is not in the list here, so the owner decides. A folder marked by this same
      // repository is accepted, which lets a location be added again after its removal, since
      // removing it here does not delete the file.
      if (result) {
        len = sizeof value;
        if (CONF_S_ReadString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Owner", value, &len)) {
          if (strcmp(value, REPLIB_LISTMGR_szRepositoryName) != 0) {
            EVENT_LOG_TRACE(12, REP, "The path %s is a repository of %s\n", pszPath, value);
            result = 0;
          }
        } else {
          // An owner or signature that cannot be read does not refuse the folder; it is logged,
          // and the path test below still applies.
          EVENT_LOG_TRACE(8, REP, "REPLIB_LISTMGR_S_CheckFolderPathForRepository: can't read the owner of %s\n", pszPath);
        }
      }
    } else {
      EVENT_LOG_TRACE(8, REP, "REPLIB_LISTMGR_S_CheckFolderPathForRepository: can't read the signature of %s\n", pszPath);
    }
    CONF_S_CloseFile(h);
  }
  if (!result) return 0;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && result;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    const _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    // The data folder's own records and secondary ones do not block paths below them.
    if (!rec || rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER || rec->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY)
      continue;
    size_t n = strnlen(rec->PhysicalPath, sizeof rec->PhysicalPath);
    if (n && strncmp(pszPath, rec->PhysicalPath, n) == 0) {
      EVENT_LOG_TRACE(12, REP, "The path %s is a repository in repository %s\n", pszPath, rec->PhysicalPath);
      result = 0;
    }
  }
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  return result;
}

// The return value tells whether the needed entries could be read, and the problem code tells what
// was wrong: 4 for a missing file or an owner that is unreadable or different, 2 for such a
// signature. A wrong value thus gives 1 with a code. On a full match the code is not written, so
// callers must set it beforehand.
int REPLIB_LISTMGR_CheckFolderPathRepositoryOwner(const char* pszPath, DWORD dwLocationID, int* piProblem) {
  if (!pszPath || !piProblem) return 0;
  std::string file = std::string(pszPath) + REPLIB_LISTMGR_SIGNATURE_FILE;
  int h = WIN_Access(file.c_str(), 0) == 0 ? CONF_S_OpenFile(file.c_str(), CONF_OPEN_READ_ONLY, 0) : -1;
  if (h < 0) {
    *piProblem = 4;
    return 0;
  }
  char value[256];
  DWORD len = sizeof value;
  int result = 1;
  // The owner is looked at before the signature, so a folder of another owner gives 4 even if its
  // signature is wrong too.
  if (!CONF_S_ReadString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Owner", value, &len)) {
    *piProblem = 4;
    result = 0;
  } else if (strcmp(value, REPLIB_LISTMGR_szRepositoryName) != 0) {
    *piProblem = 4;
  } else {
    len = sizeof value;
    unsigned sig = 0;
    if (!CONF_S_ReadString(h, REPLIB_LISTMGR_SIGNATURE_TITLE, "Signature", value, &len)) {
      *piProblem = 2;
      result = 0;
    } else if (sscanf(value, "0x%x", &sig) != 1 || sig != dwLocationID) {
      *piProblem = 2;
    }
  }
  CONF_S_CloseFile(h);
  return result;
}

namespace {

// Walks the list under its lock; the first record for which the test holds, or null.
template <typename F>
_REPOSITORY_LOCATION_PARAMATERS_def* FindUnderLock(F test) {
  _REPOSITORY_LOCATION_PARAMATERS_def* found = nullptr;
  // Before start-up has created the semaphore, each lookup built on this finds nothing.
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return nullptr;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  for (CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr); l && !found;
       l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (rec && test(*rec)) found = rec;
  }
  // The returned pointer is used without the lock. Callers that need a field copy it inside their
  // test, which runs while the lock is still held.
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  return found;
}

}  // namespace

// A return of 1 does not mean that the location exists: for an unknown ID the pointer is set to
// null, so callers have to test it.
int REPLIB_LISTMGR_S_GetLocationParamByLocationID(DWORD dwLocationID, _REPOSITORY_LOCATION_PARAMATERS_def** ppsParams) {
  if (!ppsParams) return 0;
  *ppsParams = FindUnderLock([&](const _REPOSITORY_LOCATION_PARAMATERS_def& r) { return r.Signature == dwLocationID; });
  return 1;
}

int REPLIB_LISTMGR_S_GetDiskSignatureOfLocationID(DWORD dwLocationID, DWORD* pdwDiskSignature) {
  if (!pdwDiskSignature) {
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_GetDiskSignatureOfLocationID: NULL input\n");
    return 0;
  }
  // Filled by the test itself under the lock; the caller's variable is written only when the
  // location was found.
  DWORD sig = 0;
  bool found = FindUnderLock([&](const _REPOSITORY_LOCATION_PARAMATERS_def& r) {
                 if (r.Signature != dwLocationID) return false;
                 sig = r.PhysicalSignature;
                 return true;
               }) != nullptr;
  if (!found) {
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_GetDiskSignatureOfLocationID: location 0x%x not found\n", dwLocationID);
    return 0;
  }
  *pdwDiskSignature = sig;
  return 1;
}

// Counts disk locations only, so a secondary record on the same disk gives 0 here although
// REPLIB_LISTMGR_S_GetLocationIDByDiskSignature would find it.
int REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(DWORD dwDiskSignature) {
  return FindUnderLock([&](const _REPOSITORY_LOCATION_PARAMATERS_def& r) {
           return r.Type == REPOSITORY_LOCATION_TYPE_DISK && r.PhysicalSignature == dwDiskSignature;
         }) != nullptr;
}

// Takes disk and secondary records alike, and the first match in list order wins. The output stays
// unchanged when nothing matches.
int REPLIB_LISTMGR_S_GetLocationIDByDiskSignature(DWORD dwDiskSignature, DWORD* pdwLocationID) {
  DWORD id = 0;
  bool found = FindUnderLock([&](const _REPOSITORY_LOCATION_PARAMATERS_def& r) {
                 if ((r.Type != REPOSITORY_LOCATION_TYPE_DISK && r.Type != REPOSITORY_LOCATION_TYPE_SB_SECONDARY) ||
                     r.PhysicalSignature != dwDiskSignature)
                   return false;
                 id = r.Signature;
                 return true;
               }) != nullptr;
  if (!found || !pdwLocationID) return 0;
  *pdwLocationID = id;
  return 1;
}

// An unknown ID, or a size that cannot be read, still returns 1 and leaves the output as it was,
// so the caller should set it beforehand.
int REPLIB_LISTMGR_S_GetLocationUsedSizeInSector(DWORD dwLocationID, QWORD* pqwUsed) {
  if (!pqwUsed || !REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 0;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  LONGLONG used = 0;
  if (l && REP_DB_GetLocationSizeInSectors(l, nullptr, &used)) *pqwUsed = static_cast<QWORD>(used);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  return 1;
}

// Accepts the same three types that REPLIB_LISTMGR_S_RemoveRepDirectory is willing to remove.
int REPLIB_LISTMGR_S_IsRepositoryDirectory(DWORD dwLocationID) {
  return FindUnderLock([&](const _REPOSITORY_LOCATION_PARAMATERS_def& r) {
           return r.Signature == dwLocationID &&
                  (r.Type == REPOSITORY_LOCATION_TYPE_VOLUME_ROOT || r.Type == REPOSITORY_LOCATION_TYPE_FOLDER ||
                   r.Type == REPOSITORY_LOCATION_TYPE_NET_SHARE);
         }) != nullptr;
}

// Removes one folder-type location; unknown IDs and other types, such as whole disks, return 0 and
// change nothing. The files in the folder are not touched here.
int REPLIB_LISTMGR_S_RemoveRepDirectory(DWORD dwLocationID) {
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 0;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = l ? REP_DB_GetLocationParams(l) : nullptr;
  if (!rec || (rec->Type != REPOSITORY_LOCATION_TYPE_VOLUME_ROOT && rec->Type != REPOSITORY_LOCATION_TYPE_FOLDER &&
               rec->Type != REPOSITORY_LOCATION_TYPE_NET_SHARE)) {
    M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
    return 0;
  }
  // Done before the record is removed, because the share's name comes from its UNC path. A
  // location added as a network share is skipped, since adding it created no share.
  if (rec->Type != REPOSITORY_LOCATION_TYPE_NET_SHARE) RemoveRepositoryShare(rec);
  int result = REP_DB_RemoveLocation(REPLIB_LISTMGR_szRepositoryName, dwLocationID);
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  // Saved after the semaphore is given back, and also when the removal reported failure.
  RepLib_Utils_S_SaveDB();
  return result;
}

// Removes each disk-type location with this signature. Having found none is no error: the list is
// saved and 1 returned all the same.
int REPLIB_LISTMGR_S_RemoveAllRepOnDisk(DWORD dwDiskSignature) {
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 0;
  M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  CLocation* l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr);
  while (l) {
    // The next location is fetched first, because the current one may be removed below and could
    // then no longer be used to step on.
    CLocation* next = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, l);
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (rec && rec->Type == REPOSITORY_LOCATION_TYPE_DISK && rec->PhysicalSignature == dwDiskSignature) {
      RemoveRepositoryShare(rec);
      REP_DB_RemoveLocation(REPLIB_LISTMGR_szRepositoryName, rec->Signature);
    }
    l = next;
  }
  M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore);
  RepLib_Utils_S_SaveDB();
  return 1;
}
