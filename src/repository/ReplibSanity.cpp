/*
 * Compares the copies of the location list kept in the repository locations, repairs or marks
 * those that differ, maintains the locations' network shares and turns the result into the
 * repository status. A check runs in the order shares, copies, locations; a mark left by the copy
 * comparison counts as a failure in the last step. The sanity semaphore is taken before the list
 * semaphore, and code that walks the list returns early while the latter does not exist. A
 * separate path refreshes availability after a disk change and can recover the server's list file
 * from a repository drive.
 */
#include "repository/ReplibSanity.h"

#include "foundation/DirSearch.h"
#include "service/WinUtilsCards.h"
#include "service/WinUtilsShares.h"
#include "foundation/WinUtilsVolumes.h"
#include "foundation/mlCat.h"
#include "manager/MGR.h"
#include "platform/DiskVolumes.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "repository/FsiRedundant.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "repository/RepFsiStore.h"
#include "repository/RepLibSpread.h"
#include "repository/RepLibUtils.h"
#include "repository/ReplibListMgr.h"
#include "repository/ReplibMgr.h"
#include "repository/Vntl.h"
#include "security/AccountsPolicy.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/PerfMon.h"
#include "volumes/VMDB.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <map>
#include <netdb.h>
#include <vector>
#include <string>
#include <unistd.h>

// Serialises the check with the hold counter. Null until the list is started, and SanityLock then
// does nothing.
M_SEMAPHORE_HANDLE_def* REPLIB_LISTMGR_hSanityCheckSemaphore = nullptr;
// Number of holds in force. A check that finds it above zero returns 0 without touching any state.
std::atomic<DWORD> dwSanityLockCounter{0};
// Set for the length of a check; REPLIB_LISTMGR_CheckLocationsFiles reads it to choose the
// argument it passes when spreading the list.
std::atomic<DWORD> REPLIB_LISTMGR_flSanityCheckInProgress{0};
// Set while a check saves new share texts after giving up the sanity semaphore, so that a check
// running meanwhile does not restore the shares again.
std::atomic<DWORD> REPLIB_LISTMGR_flUNCPathUpdated{0};
// The setting seen by the previous share restoration. A change from 1 to 0 is what triggers the
// removal of the old account's rights.
std::atomic<DWORD> REPLIB_LISTMGR_flLastValueOfUseRepositoryShareUser{0};
// Set when a share could not be created; REPLIB_LISTMGR_S_GetNetShareUserStatus lists paths only
// while it is set.
std::atomic<DWORD> REPLIB_LISTMGR_flNetShareUNCPathProblem{0};
// While nonzero, the mount-point update returns at once and leaves the list alone.
std::atomic<DWORD> REPLIB_LISTMGR_flAddingNewRepositoryInProgress{0};
// Counts checks that got as far as testing the locations, whatever the outcome; a check refused
// because of a hold is not counted.
std::atomic<DWORD> REPLIB_LISTMGR_dwSanityCheckCount{0};

namespace {

// The placeholders must match the arguments of the CLOG_Add calls in number, order and type: 1509,
// for example, takes the location's signature, the disk's signature and then the path.
const ML_CAT_MESSAGE_def kMessages[] = {
    {1509, "QVS1509I Repository location 0x%x on the disk with signature 0x%x (%s) is checked."},
    {1510, "QVS1510I Repository folder location 0x%x (%s) is checked."},
    {1511, "QVS1511I Repository network share location 0x%x (%s) is checked."},
    {5504, "QVS5504W The share %s of the repository location %s could not be created."},
    {5510, "QVS5510W The repository check found no repository location."},
    {5511, "QVS5511W The repository check found no usable repository location."},
    {7519, "QVS7519E The repository check failed: the repository works in limited mode."},
    {7520, "QVS7520E The repository location %s belongs to another server, or its owner cannot be read."},
    {7521, "QVS7521E The repository location %s cannot be accessed."},
    {7522, "QVS7522E The volume label of the repository location %s is wrong; it must be %s."},
    {7523, "QVS7523E The file system of the repository location %s is marked dirty."},
    {7524, "QVS7524E The signature of the repository location %s differs."},
    {REPLIB_LISTMGR_DISK_SHARE_REMARK_MESSAGE, "Quorvane repository disk share"},
};

struct MessagesRegistered {
  MessagesRegistered() { ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]); }
};

// The function-local static is built on the first call, so the table is registered once however
// many entry points call this, and concurrent first calls are safe by the language rules.
void RegisterMessages() { static MessagesRegistered once; }

// The sanity semaphore and the list lock; both may be missing before the
// list's start-up.
struct SanityLock {
  SanityLock() {
    if (REPLIB_LISTMGR_hSanityCheckSemaphore) M_SemaphoreTake(REPLIB_LISTMGR_hSanityCheckSemaphore);
  }
  ~SanityLock() { Give(); }
  // Can be called before the end of the scope; clearing held makes the destructor's second call do
  // nothing, so the semaphore is not given twice.
  void Give() {
    if (held && REPLIB_LISTMGR_hSanityCheckSemaphore) M_SemaphoreGive(REPLIB_LISTMGR_hSanityCheckSemaphore);
    held = false;
  }
  bool held = true;
};

// Does not test the handle, unlike SanityLock, so the caller must have made sure that the list
// semaphore exists.
struct ListLock {
  ListLock() { M_SemaphoreTake(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore); }
  ~ListLock() { M_SemaphoreGive(REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore); }
};

const char* Owner() { return REPLIB_LISTMGR_szRepositoryName; }

// Visits the records in list order and passes over a location without parameters. The callers hold
// ListLock around the walk. A return inside the callback acts as a continue, and the callback must
// not remove its location, because the next one is looked up from it.
template <typename F>
void ForEach(F f) {
  for (CLocation* l = REP_DB_GetNextLocation(Owner(), nullptr); l; l = REP_DB_GetNextLocation(Owner(), l)) {
    _REPOSITORY_LOCATION_PARAMATERS_def* rec = REP_DB_GetLocationParams(l);
    if (rec) f(l, rec);
  }
}

// Storage-bin records and the unused kind 8 take no part in checks.
bool Skipped(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  return rec->Type == REPOSITORY_LOCATION_TYPE_SB_SECONDARY || rec->Type == REPOSITORY_LOCATION_TYPE_SB_BIN ||
         rec->Type == 8;
}

// Tells the server's own copy of the list from the copies in the repository.
// REPLIB_LISTMGR_CheckLocationsFiles prefers it when times are equal and skips the reload when it
// is the newest.
bool IsServerDataFolder(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  return rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER && rec->SubType != 1;
}

// The callers have already changed the record in place; this hands it to the database. A failure
// is only traced, so the caller carries on without knowing.
void Store(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  if (!REP_DB_UpdateLocation(Owner(), rec, nullptr, nullptr, nullptr, nullptr))
    EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR: REP_DB_UpdateLocation failed for [%s]\n", rec->PhysicalPath);
}

std::string CopyOf(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  std::string path = std::string(rec->PhysicalPath) + REPLIB_LISTMGR_LOCATIONS_FILE;
  // The slashes are changed in place, which needs a writable buffer with its own terminator.
  std::vector<char> text(path.begin(), path.end());
  text.push_back(0);
  REP_FSI_ChangeSlashes(text.data());
  return text.data();
}

// The signature of a location's copy of the list; 0 when it is missing,
// unreadable or wrongly signed.
uint64_t CopySignature(const _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
  std::string copy = CopyOf(rec);
  if (ml_GetFileAttributes(copy.c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
  // A result of 0 therefore covers each kind of failure, and callers can treat 0 as "no usable
  // copy".
  return FSI_REDUNDENT_SignatureFile(copy.c_str(), 1, 0);
}

std::string Dotted(DWORD dwNetworkOrder) {
  const BYTE* a = reinterpret_cast<const BYTE*>(&dwNetworkOrder);
  char text[32];
  snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return text;
}

// Cuts a text that is too long and still terminates it, as snprintf does for any nonzero size.
void CopyText(char* pszTarget, size_t size, const std::string& text) { snprintf(pszTarget, size, "%s", text.c_str()); }

// The repository share user, when one is configured.
struct ShareUser {
  // When false the three texts are empty and the share mode stays off, even if the setting asks
  // for it.
  bool bKnown = false;
  std::string sDomain, sUser, sAccount;
};

// Both texts are copied into strings, so the result does not depend on the local buffer. An empty
// user name counts as no user. A missing domain gives an account that starts with the backslash.
ShareUser ReadShareUser() {
  ShareUser su;
  char buffer[USER_ENTRY_SIZE];
  DWORD len = sizeof buffer;
  char *domain = nullptr, *user = nullptr;
  if (USER_S_GetRepShareUserAndDomain(buffer, &len, &domain, &user) && user && user[0]) {
    su.bKnown = true;
    su.sDomain = domain ? domain : "";
    su.sUser = user;
    su.sAccount = su.sDomain + "\\" + su.sUser;
  }
  return su;
}

// Grants (mask != 0) or removes an account's rights on a folder; an account
// the system cannot map is tried again as the bare user.
void ChangeRights(const char* pszPath, const std::string& account, DWORD dwMask) {
  DWORD error = 0;
  // The error is cleared before each attempt, so the trace at the end reports the last attempt and
  // not a leftover of the first.
  auto apply = [&](const std::string& who) {
    error = 0;
    return dwMask ? WinUtils_S_AddAccessRights(pszPath, who.c_str(), dwMask, &error)
                  : WinUtils_S_RemoveAccessRights(pszPath, who.c_str(), &error);
  };
  if (apply(account)) return;
  // Only the "none mapped" error leads to a second attempt: "DOM\backup" is then tried as
  // "backup". An account without a backslash has no shorter form and is traced as failed.
  size_t slash = account.find('\\');
  if (error == REPLIB_LISTMGR_ERROR_NONE_MAPPED && slash != std::string::npos && apply(account.substr(slash + 1)))
    return;
  EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_RestoreUNCShare: can't %s the rights of %s on %s, error %u\n",
                  dwMask ? "set" : "remove", account.c_str(), pszPath, static_cast<unsigned>(error));
}

// This machine's name for UNC paths: the host name, else what "localhost"
// resolves to, cut at its first point.
bool HostName(std::string* name) {
  char host[256];
  DWORD len = sizeof host;
  if (WinUtils_S_GetHostName(host, &len) && host[0]) {
    *name = host;
    return true;
  }
  struct hostent* local = ml_gethostbyname("localhost");
  if (!local || !local->h_name || !local->h_name[0]) return false;
  // "localhost.localdomain" becomes "localhost"; a name without a point is kept whole, because
  // find then returns npos and substr takes everything.
  std::string resolved = local->h_name;
  *name = resolved.substr(0, resolved.find('.'));
  return true;
}

// The share of a disk, folder or data-folder location and its texts.
void RestoreLocationShare(_REPOSITORY_LOCATION_PARAMATERS_def* rec, const ShareUser& su, bool modeOn,
                          bool removeOld, const std::string& lastAccount, const std::string& primary,
                          bool* pflChanged) {
  // The share name is built from the record alone, so a later pass arrives at the same name and
  // finds the share it made before. With the mode off, that share is removed and any other share
  // covering the path is reported; with the mode on, the account gets its rights and the share is
  // looked up or created.
  char share[64];
  bool disk = rec->Type == REPOSITORY_LOCATION_TYPE_DISK;
  bool dataFolder = rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER;
  if (disk)
    snprintf(share, sizeof share, REPLIB_LISTMGR_DISK_SHARE_FORMAT, rec->PhysicalPath[0]);
  else if (dataFolder)
    snprintf(share, sizeof share, "%s", REPLIB_LISTMGR_DATA_FOLDER_SHARE);
  else
    snprintf(share, sizeof share, REPLIB_LISTMGR_SHARE_NAME_FORMAT, static_cast<unsigned>(rec->Signature));
  // Status and texts are collected in locals first and compared with the record at the end, so an
  // unchanged location causes no write.
  DWORD status = REPLIB_LISTMGR_UNC_NONE;
  std::string unc, ip;
  if (!modeOn) {
    int exists = 0;
    if (WinUtils_S_IsNetShareExistsAndSetUser(share, &exists, nullptr, nullptr) && exists &&
        !WinUtils_S_RemoveNetShare(share))
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_RestoreUNCShare: can't remove share %s\n", share);
    char found[REP_LOCATION_PATH_SIZE];
    // Asked after the removal above, so that a share just removed is not reported as the
    // location's path.
    if (!WinUtils_S_GetUNCPathIfExists(rec->PhysicalPath, found, sizeof found, nullptr)) {
      unc = ip = REPLIB_LISTMGR_UNC_NOT_CONFIGURED_TEXT;
      status = REPLIB_LISTMGR_UNC_NOT_CONFIGURED;
    } else {
      status = REPLIB_LISTMGR_UNC_OK;
      unc = found;
      const char* rest = found[0] == '\\' && found[1] == '\\' ? strchr(found + 2, '\\') : nullptr;
      ip = "\\\\" + primary + (rest ? rest : "\\");
      if (ip.size() >= REP_LOCATION_PATH_SIZE) {
        EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_RestoreUNCShare: the address path of %s does not fit\n", found);
        // Cut to the length that fits a buffer of this size with its terminator. An uncut text
        // would never equal a stored, shortened one, and the location would look changed on each
        // pass.
        ip.resize(REP_LOCATION_PATH_SIZE - 1);
      }
    }
    if (removeOld) ChangeRights(rec->PhysicalPath, lastAccount, 0);
  } else {
    // The previous account loses its rights only when it differs from the current one. The
    // comparison ignores case, so a different spelling does not count as a new account.
    if (!lastAccount.empty() && strcasecmp(lastAccount.c_str(), su.sAccount.c_str()) != 0)
      ChangeRights(rec->PhysicalPath, lastAccount, 0);
    // Granted on each pass with the mode on, also when the share exists already, so that lost
    // rights come back.
    ChangeRights(rec->PhysicalPath, su.sAccount, REPLIB_LISTMGR_SHARE_USER_RIGHTS);
    // A failed query leaves exists at 0, which is handled as a missing share.
    int exists = 0;
    WinUtils_S_IsNetShareExistsAndSetUser(share, &exists, su.sUser.c_str(), su.sDomain.c_str());
    bool made = exists != 0;
    if (!exists && rec->SubType == 2) {
      // The data folder's path is shared as it stands: a Linux path here.
      std::string path = rec->PhysicalPath;
      char* remark = nullptr;
      ml_catSprintf(&remark, disk ? REPLIB_LISTMGR_DISK_SHARE_REMARK_MESSAGE : REPLIB_LISTMGR_SHARE_REMARK_MESSAGE);
      made = WinUtils_S_CreateNetShareForUserByUserAndDomain(su.sUser.c_str(), su.sDomain.c_str(), share,
                                                             WIN_UTILS_SHARE_ACCESS_READ, remark ? remark : "",
                                                             path.c_str()) != 0;
      ml_catFreeNotNull(remark);
      // For a data folder a failed creation is not reported: its status stays
      // REPLIB_LISTMGR_UNC_NONE and both texts stay empty.
      if (!made && !dataFolder) {
        CLOG_Add(5504, share, rec->PhysicalPath);
        REPLIB_LISTMGR_flNetShareUNCPathProblem = 1;
        // The failure text takes the place of the path. Since it does not start with two
        // backslashes, REPLIB_LISTMGR_S_GetNetShareUserStatus can recognise the location by it.
        unc = ip = std::string("Failed to create Net Share ") + share;
        status = REPLIB_LISTMGR_UNC_SHARE_FAILED;
      }
    }
    if (made) {
      // The address form needs no name look-up, so it is filled in even when the host name cannot
      // be found.
      ip = "\\\\" + primary + "\\" + share;
      std::string host;
      if (HostName(&host)) {
        unc = "\\\\" + host + "\\" + share;
        status = REPLIB_LISTMGR_UNC_OK;
      } else {
        unc = "Failed to get host name";
        status = REPLIB_LISTMGR_UNC_NO_HOST_NAME;
      }
    }
  }
  // "SYSTEM" has no account here and the server has full access already.
  if (status != rec->UNCPathStatus || unc != rec->UNCPath || ip != rec->IPAddrPath) {
    // Reached only when something differs. The changed flag travels back to
    // REPLIB_LISTMGR_S_SanityCheck, which saves the whole list because of it.
    rec->UNCPathStatus = status;
    CopyText(rec->UNCPath, sizeof rec->UNCPath, unc);
    CopyText(rec->IPAddrPath, sizeof rec->IPAddrPath, ip);
    *pflChanged = true;
    Store(rec);
  }
}

}  // namespace

// ---- the sanity hold ---------------------------------------------------------

int REPLIB_LISTMGR_S_LockSanity(void) {
  // A running check holds the semaphore through its tests, so this waits for them to end, and
  // checks that start later see the counter. Holds add up: two calls here need two calls of
  // REPLIB_LISTMGR_S_UnLockSanity.
  SanityLock lock;
  dwSanityLockCounter.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int REPLIB_LISTMGR_S_UnLockSanity(void) {
  SanityLock lock;
  // At zero the counter is left alone. Subtracting would wrap it to 4294967295 and block the
  // checks from then on.
  if (!dwSanityLockCounter.load(std::memory_order_relaxed))
    EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_UnLockSanity:Warnning dwSanityLockCounter allready zero\n");
  else
    dwSanityLockCounter.fetch_sub(1, std::memory_order_relaxed);
  return 1;
}

// ---- look-ups ------------------------------------------------------------------

int GetIPAddrPathFromUNCPath(const char* pszUNCPath, char* pszBuffer, DWORD dwSize) {
  if (!pszBuffer || !dwSize) return 0;
  memset(pszBuffer, 0, dwSize);
  if (!pszUNCPath || pszUNCPath[0] != '\\' || pszUNCPath[1] != '\\') return 0;
  const char* host = pszUNCPath + 2;
  const char* slash = strchr(host, '\\');
  if (!slash) return 0;
  std::string name(host, static_cast<size_t>(slash - host));
  DWORD address = 0;
  auto put = [&](const std::string& text) {
    // Checked before copying, so a text that does not fit leaves the zeroed buffer as it is. That
    // goes for "Buffer Overflow" too, which needs 16 bytes; a smaller buffer stays empty.
    if (text.size() + 1 > dwSize) return false;
    memcpy(pszBuffer, text.c_str(), text.size() + 1);
    return true;
  };
  if (name.empty() || !WinUtils_S_GetIPAddrByHostName(name.c_str(), &address)) {
    if (!put("Failed to get ip address of " + name)) put("Buffer Overflow");
    return 0;
  }
  if (!put("\\\\" + Dotted(address) + slash)) {
    put("Buffer Overflow");
    return 0;
  }
  return 1;
}

// Tries the share as it stands and connects with the stored credentials only when that fails, then
// asks again. The second answer is the result, so a failed connection is traced but does not
// decide by itself. Records of another type give 0.
int CheckNetworkLocationAvailability(CLocation* pLocation, _REPOSITORY_LOCATION_PARAMATERS_def* psRecord) {
  if (!pLocation || !psRecord || psRecord->Type != REPOSITORY_LOCATION_TYPE_NET_SHARE) return 0;
  int available = REP_DB_CheckLocationAvailability(pLocation);
  if (available) return available;
  char user[USER_CREDENTIAL_TEXT_SIZE] = "", password[USER_CREDENTIAL_TEXT_SIZE] = "";
  if (USER_S_GetRepositoryCredentials(user, password)) {
    if (!WinUtils_S_AddConnection(psRecord->PhysicalPath, user, password))
      EVENT_LOG_TRACE(12, REP, "CheckNetworkLocationAvailability: can't connect %s as %s\n", psRecord->PhysicalPath,
                      user);
    // A plain memset before the end of the buffer's life may be optimised away; explicit_bzero is
    // not.
    explicit_bzero(password, sizeof password);
  }
  available = REP_DB_CheckLocationAvailability(pLocation);
  if (available)
    EVENT_LOG_TRACE(8, REP,
                    "CheckNetworkLocationAvailability: connected to network folder repository (%s) with user and "
                    "password.\n",
                    psRecord->PhysicalPath);
  return available;
}

// A result of 0 means that there is nothing to compare, because the path, the device or the file
// system could not be determined. CheckDisk does not take that as a wrong label.
int REPLIB_LISTMGR_GetVolumeLabel(const char* pszPath, char* pszLabel, DWORD dwSize) {
  if (!pszPath || !pszLabel || !dwSize) return 0;
  char mapped[PLAT_PATH_SIZE], type[32];
  PLAT_VOLUME_def volume;
  if (!PLAT_MapPath(pszPath, mapped, sizeof mapped) || !PLAT_ResolveVolume(mapped, &volume) || !volume.szDevice[0])
    return 0;
  // A device without a recognised file system has no label to compare.
  return PLAT_ProbeVolume(volume.szDevice, type, sizeof type, pszLabel, dwSize) && type[0] ? 1 : 0;
}

// A drive letter already in use counts as mounted; a remount by disk signature is tried only for a
// free letter.
int CheckRepositoryOnDiskMountedPath(char cDriveLetter, DWORD dwDiskSignature) {
  if (PLAT_IsLetterInUse(cDriveLetter)) return 1;
  return RepLib_Utils_S_RemountRepositoryOnDisk(cDriveLetter, dwDiskSignature);
}

// ---- the reconciliation of the "Locations.ini" copies ---------------------------

int REPLIB_LISTMGR_CheckLocationsFiles(int flSaveAndSpread, int flSpreadNewest, int* pflDiffers) {
  // Reads the signature of each copy, picks the newest, and then does one of three things: saves
  // the server's list and spreads it, copies the newest file over the others, or just marks the
  // locations. The marking also runs when nothing differs, whatever the flags. The differs result
  // describes the state before a repair, so a caller has to call again to learn whether the repair
  // worked.
  RegisterMessages();
  if (pflDiffers) *pflDiffers = 0;
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 0;
  int differs = 0;
  // Zero stands for "no valid copy met yet", which works because CopySignature returns 0 only for
  // an unusable copy.
  uint64_t newestSig = 0;
  DWORD newestTime = 0, newestID = static_cast<DWORD>(-1);
  // Keeps the readings of the first pass, so that the marking at the end judges by the same
  // signatures that chose the newest copy.
  std::map<DWORD, uint64_t> sigs;
  {
    ListLock lock;
    ForEach([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
      if (Skipped(rec)) return;
      // Connects the share if necessary before its copy is read; without a connection the copy
      // would count as missing.
      if (rec->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE) CheckNetworkLocationAvailability(l, rec);
      // The check is logged, and a disk's drive letter mounted if needed, only while the location
      // has not been checked before.
      if (rec->SanityStatus == REPLIB_SANITY_NOT_CHECKED) {
        EVENT_LOG_TRACE(8, REP, "REPLIB_LISTMGR_CheckLocationsFiles: first check of [%s] (0x%x)\n", rec->PhysicalPath,
                        rec->Signature);
        if (rec->Type == REPOSITORY_LOCATION_TYPE_DISK || rec->Type == REPOSITORY_LOCATION_TYPE_DATA_FOLDER)
          CLOG_Add(1509, rec->Signature, rec->PhysicalSignature, rec->PhysicalPath);
        else if (rec->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE)
          CLOG_Add(1511, rec->Signature, rec->PhysicalPath);
        else
          CLOG_Add(1510, rec->Signature, rec->PhysicalPath);
        if (rec->Type == REPOSITORY_LOCATION_TYPE_DISK)
          CheckRepositoryOnDiskMountedPath(rec->PhysicalPath[0], rec->PhysicalSignature);
      }
      uint64_t sig = CopySignature(rec);
      sigs[rec->Signature] = sig;
      if (!sig) {
        // An unusable copy counts as a difference even if all the other copies agree, and it
        // cannot become the newest.
        differs = 1;
        rec->SanityStatus = REPLIB_SANITY_LOCATIONS_FILE;
        EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_CheckLocationsFiles:Repository in %s has signature problem (0)\n",
                        rec->PhysicalPath);
        return;
      }
      bool server = IsServerDataFolder(rec);
      // A copy equal to the newest needs no look at its time. The server's data folder is the
      // exception, because it may still take over at an equal time.
      if (sig == newestSig && !server) return;
      if (newestSig && sig != newestSig) differs = 1;
      DWORD t = 0;
      RepLib_Utils_S_GetLastTimeModificationOfFile(CopyOf(rec).c_str(), &t);
      // With copies of time 100 and 200 the second wins. If the server's data folder then also
      // shows 200, it takes over, and the list in memory need not be reloaded later.
      if (t > newestTime || (server && rec->Signature != newestID && t == newestTime)) {
        newestSig = sig;
        newestTime = t;
        newestID = rec->Signature;
      }
    });
  }
  if (pflDiffers) *pflDiffers = differs;
  if (differs && flSaveAndSpread) {
    // The order matters: the list is written, then signed, then spread. A copy sent out before the
    // signing would not match its signature file, and CopySignature would give 0 for it.
    std::string server = std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_LOCATIONS_FILE;
    if (!REP_DB_Save(Owner())) {
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: REP_DB_Save failed\n");
      return 0;
    }
    if (!FSI_REDUNDENT_SignatureFile(server.c_str(), 0, 1)) {
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: can't sign %s\n", server.c_str());
      return 0;
    }
    if (!RepLib_Utils_S_SpreadLocations(REPLIB_LISTMGR_flSanityCheckInProgress ? 0 : 1)) {
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: RepLib_Utils_S_SpreadLocations failed\n");
      return 0;
    }
    return 1;
  }
  // The lock was released after the first pass, so the list may have changed since; hence the new
  // look-up of the newest location below and the fallback for records missing from sigs.
  ListLock lock;
  if (differs && flSpreadNewest) {
    // If no copy was usable, newestID still holds 0xFFFFFFFF, no location is found under it, and
    // the function ends with 0 without copying anything.
    CLocation* newest = REP_DB_FindLocationByID(Owner(), newestID);
    _REPOSITORY_LOCATION_PARAMATERS_def* newestRec = REP_DB_GetLocationParams(newest);
    if (!newestRec) {
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: the newest location 0x%x is gone\n", newestID);
      return 0;
    }
    std::string from = CopyOf(newestRec);
    bool serverIsNewest = IsServerDataFolder(newestRec);
    // The list's pending changes are written now: its reload would write
    // them over the copy it is about to read.
    if (!serverIsNewest && !REP_DB_Save(Owner()))
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: REP_DB_Save failed\n");
    EVENT_LOG_TRACE(8, REP, "REPLIB_LISTMGR_CheckLocationsFiles: the newest copy is %s\n", from.c_str());
    ForEach([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
      if (rec->Signature == newestID) return;
      std::string to = CopyOf(rec);
      // The list and its signature file travel together, since a copy is verified against the
      // signature file next to it. A failed copy is traced and the loop goes on with the next
      // file.
      for (const char* suffix : {"", FSI_REDUNDENT_SIG_SUFFIX})
        if (!ml_SafeCopyFile((from + suffix).c_str(), (to + suffix).c_str(), FALSE))
          EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: can't copy %s%s to %s%s\n", from.c_str(),
                          suffix, to.c_str(), suffix);
    });
    // When the newest copy came from another location, the server's file has just been replaced
    // and the list in memory is out of date.
    if (!serverIsNewest &&
        !REP_DB_Reload(Owner(), REPLIB_LISTMGR_szCommonFilesPath, REPLIB_LISTMGR_LOCATIONS_FILE))
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_CheckLocationsFiles: REP_DB_Reload failed\n");
    return 1;
  }
  ForEach([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (Skipped(rec)) return;
    // The newest location is the yardstick itself and is not compared.
    if (rec->Signature != newestID) {
      auto it = sigs.find(rec->Signature);
      uint64_t sig = it != sigs.end() ? it->second : CopySignature(rec);
      // Two unusable copies both have signature 0, so the test for nonzero keeps them from passing
      // as equal.
      if (sig && sig == newestSig) {
        rec->SanityStatus = REPLIB_SANITY_OK;
      } else {
        rec->SanityStatus = REPLIB_SANITY_LOCATIONS_FILE;
        CLOG_Add(7524, rec->PhysicalPath);
        EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_CheckLocationsFiles:Repository in %s has different signature\n",
                        rec->PhysicalPath);
      }
    }
    Store(rec);
  });
  return 1;
}

// ---- share restoration -------------------------------------------------------------

int REPLIB_LISTMGR_S_RestoreUNCShare(int* pflChanged) {
  RegisterMessages();
  if (pflChanged) *pflChanged = 0;
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 1;
  // The mode needs both the setting and a known user. With the setting at 1 and no user, it is
  // off, but no rights are removed, because removeOld requires the setting to be 0.
  DWORD setting = GEN_CONF_S_GetUseRepositoryShareUser() ? 1 : 0;
  ShareUser su = ReadShareUser();
  bool modeOn = setting && su.bKnown;
  bool removeOld = !setting && REPLIB_LISTMGR_flLastValueOfUseRepositoryShareUser && su.bKnown;
  // Stored only after removeOld has been worked out from the old value; the other way round, a
  // change from 1 to 0 would go unnoticed.
  REPLIB_LISTMGR_flLastValueOfUseRepositoryShareUser = setting;
  REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
  REPLIB_LISTMGR_flNetShareUNCPathProblem = 0;
  // The account that got rights last; when it is gone, the current one had them.
  std::string last = REPLIB_LISTMGR_szLastRepShareDomainAndUser;
  if (removeOld && last.empty()) last = su.sAccount;
  std::string primary = Dotted(WinUtils_sPrimaryAdapter.dwIPAddress);
  bool changed = false;
  {
    ListLock lock;
    ForEach([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
      // The address is compared as text, so the record is rewritten only when the primary
      // adapter's address has changed.
      if (rec->DedupeType == 1 && primary != rec->StorageNetIPAddress) {
        CopyText(rec->StorageNetIPAddress, sizeof rec->StorageNetIPAddress, primary);
        changed = true;
        Store(rec);
      }
      DWORD t = rec->Type;
      if (t == REPOSITORY_LOCATION_TYPE_DISK || t == REPOSITORY_LOCATION_TYPE_VOLUME_ROOT ||
          t == REPOSITORY_LOCATION_TYPE_FOLDER || (t == REPOSITORY_LOCATION_TYPE_DATA_FOLDER && rec->SubType == 2)) {
        RestoreLocationShare(rec, su, modeOn, removeOld, last, primary, &changed);
      } else if (t == REPOSITORY_LOCATION_TYPE_NET_SHARE) {
        if (!CheckNetworkLocationAvailability(l, rec))
          EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_RestoreUNCShare: %s is not reachable\n", rec->PhysicalPath);
        // A share without a UNC text gets its physical path first; the address form is derived
        // once UNCPath starts with two backslashes, on a later pass.
        if (rec->UNCPath[0] != '\\' || rec->UNCPath[1] != '\\') {
          CopyText(rec->UNCPath, sizeof rec->UNCPath, rec->PhysicalPath);
        } else {
          GetIPAddrPathFromUNCPath(rec->UNCPath, rec->IPAddrPath, sizeof rec->IPAddrPath);
        }
        changed = true;
        Store(rec);
      }
    });
  }
  // Remembered for the next call, which takes the rights from this account if another one is
  // configured by then. After a removal the name is cleared, so that the rights are not removed
  // twice.
  if (modeOn)
    CopyText(REPLIB_LISTMGR_szLastRepShareDomainAndUser, sizeof REPLIB_LISTMGR_szLastRepShareDomainAndUser,
             su.sAccount);
  else if (removeOld)
    REPLIB_LISTMGR_szLastRepShareDomainAndUser[0] = 0;
  if (pflChanged) *pflChanged = changed ? 1 : 0;
  return 1;
}

int REPLIB_LISTMGR_S_GetNetShareUserStatus(int* pflUserProblem, char* pszBuffer, DWORD* pdwLength) {
  if (pflUserProblem) *pflUserProblem = REPLIB_LISTMGR_flNetShareUserAndDomainProblem ? 1 : 0;
  if (!pszBuffer || !pdwLength) return 1;
  // pdwLength carries the buffer size in and the length of the text out, without the terminator.
  // It is set to 0 first, so the early return below reports an empty list.
  DWORD size = *pdwLength, used = 0;
  *pdwLength = 0;
  if (!size || !REPLIB_LISTMGR_flNetShareUNCPathProblem || !REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore)
    return 1;
  pszBuffer[0] = 0;
  ListLock lock;
  ForEach([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    DWORD t = rec->Type;
    if (t != REPOSITORY_LOCATION_TYPE_DISK && t != REPOSITORY_LOCATION_TYPE_VOLUME_ROOT &&
        t != REPOSITORY_LOCATION_TYPE_FOLDER)
      return;
    // A real path starts with two backslashes; an error text or an empty field does not, and such
    // locations are the ones listed.
    if (rec->UNCPath[0] == '\\' && rec->UNCPath[1] == '\\') return;
    size_t n = strnlen(rec->PhysicalPath, sizeof rec->PhysicalPath);
    // Two bytes are for the newline and the terminator. With a size of 20, a path of 10 characters
    // takes 11 bytes; one of 8 would then need 11 + 8 + 2 = 21 and is left out, while a shorter
    // one after it can still fit.
    if (used + n + 2 > size) return;
    memcpy(pszBuffer + used, rec->PhysicalPath, n);
    pszBuffer[used + n] = '\n';
    used += static_cast<DWORD>(n + 1);
    pszBuffer[used] = 0;
  });
  *pdwLength = used;
  return 1;
}

// ---- the check -------------------------------------------------------------------

namespace {

// Sets the reason and the flag together. The caller counts a location once by the flag, however
// many tests it has.
void Fail(_REPOSITORY_LOCATION_PARAMATERS_def* rec, DWORD dwStatus, bool* pflFailed) {
  rec->SanityStatus = dwStatus;
  *pflFailed = true;
}

// A volume whose dirty bit cannot be read passes. A dirty one also gets the time of detection in
// its record, in seconds since 1970.
void CheckDirty(_REPOSITORY_LOCATION_PARAMATERS_def* rec, const char* pszVolume, bool* pflFailed) {
  DWORD dirty = 0;
  if (!WinUtils_S_GetDirtyBitOfVolume(pszVolume, &dirty) || !dirty) return;
  rec->LastTimeFSCorruptDetected = static_cast<DWORD>(time(nullptr));
  CLOG_Add(7523, rec->PhysicalPath);
  Fail(rec, REPLIB_SANITY_DIRTY, pflFailed);
}

void CheckDisk(_REPOSITORY_LOCATION_PARAMATERS_def* rec, bool* pflFailed) {
  // A negative number means that the disk was not found by its signature; the owner test is then
  // skipped and the label is tested next.
  int disk = VMDB_S_GetDiskNumberByDiskSignature(rec->PhysicalSignature);
  if (disk >= 0) {
    // The extra byte leaves room for the terminator behind an owner name of full length.
    char owner[REPLIB_REPOSITORY_OWNER_SIZE + 1] = "";
    DWORD size = sizeof owner;
    if (!RepLib_Utils_S_GetRepositoryDiskOwner(static_cast<DWORD>(disk), owner, &size) ||
        strcmp(owner, REPLIB_LISTMGR_szRepositoryName) != 0) {
      CLOG_Add(7520, rec->PhysicalPath);
      Fail(rec, REPLIB_SANITY_OWNER, pflFailed);
      return;
    }
  }
  char label[256], expected[8];
  // For a path on q: the expected label is "REP_Q", which takes 6 of the 8 bytes. The comparison
  // ignores case, so "rep_q" passes as well.
  snprintf(expected, sizeof expected, "REP_%C", toupper(static_cast<unsigned char>(rec->PhysicalPath[0])));
  if (REPLIB_LISTMGR_GetVolumeLabel(rec->PhysicalPath, label, sizeof label) && strcasecmp(label, expected) != 0) {
    CLOG_Add(7522, rec->PhysicalPath, expected);
    Fail(rec, REPLIB_SANITY_WRONG_LABEL, pflFailed);
    return;
  }
  // The dirty test runs last and only where the record asks for it; an owner or label failure has
  // returned before this.
  if (rec->DetectFSCorruption == 1) CheckDirty(rec, rec->PhysicalPath, pflFailed);
}

void CheckFolder(_REPOSITORY_LOCATION_PARAMATERS_def* rec, bool* pflFailed) {
  // The owner check reports through problem, whose values are sanity statuses themselves. Thus a
  // value other than the two logged below still fails the location and is stored as it is.
  int problem = 0;
  REPLIB_LISTMGR_CheckFolderPathRepositoryOwner(rec->PhysicalPath, rec->Signature, &problem);
  if (problem == REPLIB_SANITY_OWNER) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_SanityCheck:Repository in %s owner is different BS\n",
                    rec->PhysicalPath);
    CLOG_Add(7520, rec->PhysicalPath);
  } else if (problem == REPLIB_SANITY_LOCATIONS_FILE) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_SanityCheck:Repository in %s has different signature in KZSignature.txt\n",
                    rec->PhysicalPath);
    CLOG_Add(7524, rec->PhysicalPath);
  }
  if (problem) {
    Fail(rec, static_cast<DWORD>(problem), pflFailed);
    return;
  }
  // A network share is finished here; the dirty bit is asked for only on volumes of the other
  // folder kinds.
  if (rec->Type == REPOSITORY_LOCATION_TYPE_NET_SHARE) return;
  char root[REP_LOCATION_PATH_SIZE];
  if (ml_GetVolumePathName(rec->PhysicalPath, root, sizeof root) && root[0]) CheckDirty(rec, root, pflFailed);
}

}  // namespace

// Runs one full check and publishes it through REPLIB_MGR_eRepositoryStatus. The return value is 0
// only when a hold prevented the check; a check that found failures returns 1, so callers must
// read the status.
int REPLIB_LISTMGR_S_SanityCheck(void) {
  RegisterMessages();
  if (!REPLIB_LISTMGR_hSanityCheckSemaphore || !REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) {
    EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_SanityCheck: the location list is not started\n");
    return 1;
  }
  // The status at entry decides how copies are reconciled and is compared with the final one to
  // see whether a reset is needed.
  DWORD entry = REPLIB_MGR_eRepositoryStatus;
  SanityLock sanity;
  // Tested under the semaphore, so a hold taken before this point is respected and a later one
  // waits.
  if (dwSanityLockCounter.load(std::memory_order_relaxed)) {
    EVENT_LOG_TRACE(8, REP, "REPLIB_LISTMGR_S_SanityCheck because of sanity check locking\n");
    return 0;
  }
  REPLIB_LISTMGR_flSanityCheckInProgress = 1;
  REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter = 1;
  int shareChanged = 0;
  if (!REPLIB_LISTMGR_flUNCPathUpdated) REPLIB_LISTMGR_S_RestoreUNCShare(&shareChanged);
  DWORD start = static_cast<DWORD>(time(nullptr));
  DWORD failures = 0;

  int differs = 0;
  // With a good repository the server's list is taken as right and spread over the others. With
  // any other status the newest copy wins instead.
  if (entry == REPLIB_MGR_STATUS_OK) REPLIB_LISTMGR_CheckLocationsFiles(1, 0, &differs);
  if (differs || entry != REPLIB_MGR_STATUS_OK) {
    // Compares afresh, so it finds no difference if the spreading above worked and then only marks
    // the locations. If copies still differ, the newest is copied, and the third call marks
    // whatever remains different.
    REPLIB_LISTMGR_CheckLocationsFiles(0, 1, &differs);
    if (differs) REPLIB_LISTMGR_CheckLocationsFiles(0, 0, &differs);
  }

  bool metRepository = false;
  {
    ListLock lock;
    ForEach([&](CLocation*, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
      if (Skipped(rec)) return;
      // A data folder alone does not make a repository; without a location of another kind the
      // check ends in the branch for no repository.
      if (rec->Type != REPOSITORY_LOCATION_TYPE_DATA_FOLDER) metRepository = true;
      // Left by the copy comparison. The location counts as failed without further tests, and the
      // mark is not overwritten by the OK below.
      if (rec->SanityStatus == REPLIB_SANITY_LOCATIONS_FILE) {
        ++failures;
        REPLIB_MGR_eLimitedModeReason = REPLIB_MGR_LIMITED_LOCATION_FAILED;
        return;
      }
      // Clears the result of an earlier check; Fail sets a new reason if one of the tests below
      // does not pass.
      rec->SanityStatus = REPLIB_SANITY_OK;
      bool failed = false;
      // Both bits must be set and no others, since the whole status is compared. The tests that
      // follow are skipped for a location that cannot be reached.
      if (rec->Status != (REP_LOCATION_STATUS_AVAILABLE | REP_LOCATION_STATUS_IS_REPOSITORY)) {
        EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_SanityCheck:Repository in %s can't be accessed by BS\n",
                        rec->PhysicalPath);
        CLOG_Add(7521, rec->PhysicalPath);
        Fail(rec, REPLIB_SANITY_NOT_ACCESSIBLE, &failed);
      }
      DWORD t = rec->Type;
      if (!failed && t == REPOSITORY_LOCATION_TYPE_DISK) CheckDisk(rec, &failed);
      if (!failed && (t == REPOSITORY_LOCATION_TYPE_VOLUME_ROOT || t == REPOSITORY_LOCATION_TYPE_FOLDER ||
                      t == REPOSITORY_LOCATION_TYPE_NET_SHARE))
        CheckFolder(rec, &failed);
      if (failed) {
        Store(rec);
        ++failures;
        REPLIB_MGR_eLimitedModeReason = REPLIB_MGR_LIMITED_LOCATION_FAILED;
      }
    });
    // Only a deduplicated repository has a store to ask.
    if (REP_DB_GetRepositoryType(Owner()) == REPOSITORY_DEDUPE_TYPE_DEDUPED && !VNTLVerifyAccesability()) {
      EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_SanityCheck: the deduplicated store does not answer\n");
      // Counted like a failed location, but with its own reason, which replaces one set by a
      // location before it.
      ++failures;
      REPLIB_MGR_eLimitedModeReason = REPLIB_MGR_LIMITED_DEDUPE_UNREACHABLE;
    }
  }
  PERFMON_S_UpdateSanityProblemTooltipString(failures);
  REPLIB_LISTMGR_dwSanityCheckCount.fetch_add(1, std::memory_order_relaxed);

  // Removes only the reason set for failed locations; the one for an unreachable deduplicated
  // store stays.
  auto clearLocationReason = [] {
    if (REPLIB_MGR_eLimitedModeReason == REPLIB_MGR_LIMITED_LOCATION_FAILED)
      REPLIB_MGR_eLimitedModeReason = REPLIB_MGR_LIMITED_NONE;
  };
  if (!metRepository || REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) {
    // An unknown status becomes "no repository". Otherwise failures lead to a mismatch, and
    // without them the status stays as it was.
    if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_UNKNOWN)
      REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
    else if (failures)
      REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
    REPLIB_LISTMGR_flSanityCheckInProgress = 0;
    // Given before the settings and the log are written; the destructor then has nothing left to
    // give.
    sanity.Give();
    GEN_CONF_S_SetTimeRepositorySanityFailed(start);
    CLOG_Add(REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY ? 5510 : 5511);
    clearLocationReason();
    return 1;
  }
  if (failures) {
    GEN_CONF_S_SetTimeRepositorySanityFailed(start);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
    EVENT_LOG_TRACE(12, REP, "REPLIB_LISTMGR_S_SanityCheck:return REPLIB_MGR_REP_STATUS_REPOSITORY_MISMATCH\n");
  } else {
    // Zero clears the recorded time of failure; a failed check records its start time there
    // instead.
    GEN_CONF_S_SetTimeRepositorySanityFailed(0);
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    REPLIB_MGR_eLimitedModeReason = REPLIB_MGR_LIMITED_NONE;
    EVENT_LOG_TRACE(4, REP, "REPLIB_LISTMGR_S_SanityCheck:return REPLIB_MGR_REP_STATUS_REPOSITORY_OK\n");
  }
  DWORD status = REPLIB_MGR_eRepositoryStatus;
  // A reset is asked for only on a change after initialisation: from OK to mismatch or back, for
  // example, but not when a mismatch is found again. During initialisation the new status just
  // stands.
  if (GEN_flInitializationStageCompleted && status != entry) {
    if (status == REPLIB_MGR_STATUS_MISMATCH)
      EVENT_LOG_TRACE(16, REP, "REPLIB_LISTMGR_S_SanityCheck: We will reset because of the Repository sanity FAILED\n");
    else if (entry == REPLIB_MGR_STATUS_MISMATCH && status == REPLIB_MGR_STATUS_OK)
      EVENT_LOG_TRACE(16, REP,
                      "REPLIB_LISTMGR_S_SanityCheck: REPLIB_LISTMGR_S_SanityCheck is ok now reset and back to normal "
                      "mode\n");
    MGR_flResetAppliance = 1;
  }
  REPLIB_LISTMGR_flSanityCheckInProgress = 0;
  // New share texts are saved only with a good repository, so a failed check does not write the
  // list out on their account.
  bool save = status == REPLIB_MGR_STATUS_OK && shareChanged;
  // Set before the semaphore is given, so a check that gets in during the save already sees it.
  if (save) REPLIB_LISTMGR_flUNCPathUpdated = 1;
  sanity.Give();
  if (save) {
    RepLib_Utils_S_SaveDB();
    // The flag is cleared under the semaphore again, so it cannot change in the middle of another
    // check.
    SanityLock again;
    REPLIB_LISTMGR_flUNCPathUpdated = 0;
  } else if (status != REPLIB_MGR_STATUS_OK) {
    clearLocationReason();
    CLOG_Add(7519);
  }
  return 1;
}

int REPLIB_LISTMGR_S_StartUpSanityCheck(void) {
  // The return value says nothing about the outcome, so the status is read afterwards and a
  // mismatch gets one more message.
  REPLIB_LISTMGR_S_SanityCheck();
  if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_MISMATCH) CLOG_Add(7542);
  return 1;
}

// ---- availability after a disk-layout change -----------------------------------------

namespace {

// Looks on the server's fixed drives that lie on repository disks for a
// "Locations.ini" that verifies against its ".sig", when the server's own was
// missing or unverified at start-up. 1 when the server's file was replaced
// (or its ".sig" now verifies it): the server must restart.
int RecoverLocationsFileFromDrives(void) {
  // Room for 26 entries such as "C:\" with their terminators, 4 bytes each, and the empty string
  // that ends the list. A result of the buffer's size or more means that the list did not fit.
  char drives[26 * 4 + 2] = "";
  DWORD n = ml_GetLogicalDriveStrings(sizeof drives, drives);
  if (!n || n >= sizeof drives) return 0;
  std::string server = std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_LOCATIONS_FILE;
  std::string mirror =
      std::string(REPLIB_LISTMGR_szCommonFilesPath) + REPLIB_LISTMGR_MIRROR_FOLDER + REPLIB_LISTMGR_LOCATIONS_FILE;
  const std::string sig = FSI_REDUNDENT_SIG_SUFFIX;
  for (const char* d = drives; *d; d += strlen(d) + 1) {
    DWORD onRepositoryDisk = 0;
    if (ml_GetDriveType(d) != DRIVE_FIXED || !REPLIB_MGR_S_IsVolumeOnRepDisk(d, &onRepositoryDisk) ||
        !onRepositoryDisk)
      continue;
    std::string file = std::string(d) + REPLIB_LISTMGR_LOCATIONS_FILE;
    // The file must be present and pass its signature check before anything on the server is
    // replaced by it.
    if (ml_GetFileAttributes(file.c_str()) == INVALID_FILE_ATTRIBUTES || !FSI_REDUNDENT_SignatureFile(file.c_str(), 1, 1))
      continue;
    // Without a file on the server, both the list and its signature are taken from the drive, for
    // the main folder and the mirror.
    if (!REPLIB_LISTMGR_flLocationFileExistsOnCommon) {
      bool ok = true;
      // ok stands last in the expression, so the mirror is still written after a failure in the
      // main folder. A single failure sends the search on to the next drive.
      for (const std::string& to : {server, mirror})
        ok = ml_SafeCopyFile(file.c_str(), to.c_str(), FALSE) && ml_SafeCopyFile((file + sig).c_str(), (to + sig).c_str(), FALSE) && ok;
      if (!ok) continue;
      REPLIB_LISTMGR_flLocationFileExistsOnCommon = 1;
      REPLIB_LISTMGR_flLocationSignatureFileIsOK = 1;
      EVENT_LOG_TRACE(12, REP, "UpdateRepositoryMountPointsList: %s taken from %s, the server restarts\n", server.c_str(), file.c_str());
      return 1;
    }
    // The server has a list that failed verification. Its contents are kept and the drive's
    // signature file is tried against them, which succeeds only if the signature fits the server's
    // own file.
    std::string old = server + ".old.sig";
    ml_DeleteFile(old.c_str());
    ml_rename((server + sig).c_str(), old.c_str());
    if (ml_SafeCopyFile((file + sig).c_str(), (server + sig).c_str(), FALSE) &&
        FSI_REDUNDENT_SignatureFile(server.c_str(), 1, 1)) {
      REPLIB_LISTMGR_flLocationSignatureFileIsOK = 1;
      EVENT_LOG_TRACE(12, REP, "UpdateRepositoryMountPointsList: %s verified by the signature of %s, the server restarts\n", server.c_str(), file.c_str());
      return 1;
    }
    // The borrowed signature did not fit, so the previous one is put back before the next drive is
    // tried.
    ml_DeleteFile((server + sig).c_str());
    ml_rename(old.c_str(), (server + sig).c_str());
  }
  return 0;
}

}  // namespace

int REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(int flNotify) {
  // Both early exits come before the suspend event, so no resume event is owed for them.
  if (REPLIB_LISTMGR_flAddingNewRepositoryInProgress) return 1;
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 1;
  if (flNotify) REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_SUSPEND_VM, 0);
  bool changed = false, recovered = false;
  {
    ListLock lock;
    // The totals are reset under the list lock, before the walk asks for the availability of the
    // locations.
    REPLIB_LISTMGR_qwTotalRepositorySizeInSectors = 0;
    REPLIB_LISTMGR_qwTotalFreeRepositorySizeInSectors = 0;
    ForEach([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
      // Kept for the comparison at the end of the step, since the availability check may change
      // the status too.
      DWORD before = rec->Status;
      if (!REP_DB_CheckLocationAvailability(l)) {
        EVENT_LOG_TRACE(8, REP, "UpdateRepositoryMountPointsList: [%s] is not available\n", rec->PhysicalPath);
      } else {
        DWORD onRepositoryDisk = 0;
        // Only a disk location has to prove that its volume lies on a repository disk; other kinds
        // count as repository once they are available. A failed query counts as "not on one".
        bool repository = rec->Type != REPOSITORY_LOCATION_TYPE_DISK ||
                          (REPLIB_MGR_S_IsVolumeOnRepDisk(rec->PhysicalPath, &onRepositoryDisk) && onRepositoryDisk);
        // The bit is changed in a copy and handed over through REP_DB_SetLocationParams, so the
        // record in the list is not altered here directly.
        _REPOSITORY_LOCATION_PARAMATERS_def copy = *rec;
        if (!repository) {
          EVENT_LOG_TRACE(8, REP, "UpdateRepositoryMountPointsList: [%s] is not a repository\n", rec->PhysicalPath);
          if (copy.Status & REP_LOCATION_STATUS_IS_REPOSITORY) {
            copy.Status &= ~REP_LOCATION_STATUS_IS_REPOSITORY;
            if (!REP_DB_SetLocationParams(l, copy))
              EVENT_LOG_TRACE(14, REP, "UpdateRepositoryMountPointsList: REP_DB_SetLocationParams failed, status [1]\n");
          }
        } else if (!(copy.Status & REP_LOCATION_STATUS_IS_REPOSITORY)) {
          copy.Status |= REP_LOCATION_STATUS_IS_REPOSITORY;
          if (!REP_DB_SetLocationParams(l, copy))
            EVENT_LOG_TRACE(14, REP, "UpdateRepositoryMountPointsList: REP_DB_SetLocationParams failed, status [2]\n");
        }
      }
      // Read back from the list, so a failed REP_DB_SetLocationParams does not count as a change,
      // while one made by the availability check does.
      _REPOSITORY_LOCATION_PARAMATERS_def* now = REP_DB_GetLocationParams(l);
      if (now && now->Status != before) changed = true;
    });
    // Recovery is tried only when the server's file was missing or did not verify.
    if (!REPLIB_LISTMGR_flLocationFileExistsOnCommon || !REPLIB_LISTMGR_flLocationSignatureFileIsOK) {
      recovered = RecoverLocationsFileFromDrives() != 0;
    }
    int found = 0;
    // Skipped after a recovery, because the list in memory is not the one just found; found then
    // stays 0 and no restart event is sent from here.
    if (!recovered) IsRepositoyExistsInDB(&found);
    if (found && REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) {
      EVENT_LOG_TRACE(12, REP, "UpdateRepositoryMountPointsList: a repository exists now, the server restarts\n");
      Sleep(3000);
      REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESTART, 0);
    }
  }
  if (recovered) {
    // The server restarts with the list found on the disk.
    MGR_flResetAppliance = 1;
    Sleep(6000);
    return 1;
  }
  // While the server's file is missing or unverified the list is not saved, so a doubtful file is
  // not overwritten by a mere status change.
  if (REPLIB_LISTMGR_flLocationFileExistsOnCommon && REPLIB_LISTMGR_flLocationSignatureFileIsOK && changed)
    RepLib_Utils_S_SaveDB();
  if (flNotify) REPLIB_MGR_NotifyEvent(REPLIB_MGR_EVENT_RESUME_VM, 0);
  return 1;
}

// Applies the value to all locations on the disk with this signature; CheckDisk tests the dirty
// bit only where it is 1. Records that already have the value are not written. The result is 1
// even if a record could not be stored, which is only traced.
int REPLIB_LISTMGR_S_UpdateFSDetectBitOfLocationOfDiks(DWORD dwDiskSignature, DWORD dwValue) {
  if (!REPLIB_LISTMGR_hRepositoryMountPointListProtectionSemaphore) return 1;
  ListLock lock;
  ForEach([&](CLocation* l, _REPOSITORY_LOCATION_PARAMATERS_def* rec) {
    if (rec->PhysicalSignature != dwDiskSignature || rec->DetectFSCorruption == dwValue) return;
    _REPOSITORY_LOCATION_PARAMATERS_def copy = *rec;
    copy.DetectFSCorruption = dwValue;
    if (!REP_DB_SetLocationParams(l, copy))
      EVENT_LOG_TRACE(14, REP, "REPLIB_LISTMGR_S_UpdateFSDetectBitOfLocationOfDiks: can't store [%s]\n",
                      rec->PhysicalPath);
  });
  return 1;
}
