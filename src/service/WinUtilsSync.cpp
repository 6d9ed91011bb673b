// The synchronisation share and lock file shared with the mount tool.
#include "service/WinUtilsSync.h"

#include "foundation/FileWrappers.h"
#include "foundation/HandleMgr.h"
#include "service/WinUtilsShares.h"
#include "platform/Accounts.h"
#include "platform/KernelObjects.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "repository/ReplibListMgr.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <unistd.h>

char szSyncFile[WIN_UTILS_SYNC_PATH_SIZE] = {};
M_SEMAPHORE_HANDLE_def* pSyncSemaphore = nullptr;

namespace {

// The account the lock file is opened to besides the server's own, and
// whether the host knew it at the last WinUtils_S_SyncInit.
std::mutex g_accountLock;
std::string g_syncAccount;  // guarded by g_accountLock
std::string g_syncDomain;   // guarded by g_accountLock
bool g_syncAccountMissing = false;  // guarded by g_accountLock

// Takes pSyncSemaphore for the life of the object.
class SyncLock {
 public:
  SyncLock() { M_SemaphoreTake(pSyncSemaphore); }
  ~SyncLock() { M_SemaphoreGive(pSyncSemaphore); }
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
};

void WinUtils_SyncKey(DWORD dwPolicyId, DWORD dwVolumeSignature, char* pszKey) {
  snprintf(pszKey, WIN_UTILS_SYNC_KEY_SIZE, "%08x%08x", static_cast<unsigned int>(dwPolicyId),
           static_cast<unsigned int>(dwVolumeSignature));
}

std::string WinUtils_MountToolGroup(void) {
  HKEY h = nullptr;
  std::string group = WIN_UTILS_SYNC_DEFAULT_MOUNT_GROUP;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_SYNC_SETTINGS_KEY, 0, KEY_READ, &h) != ERROR_SUCCESS) return group;
  char buf[520] = {};
  DWORD size = sizeof buf - 1, type = REG_NONE;
  if (ml_RegQueryValueEx(h, WIN_UTILS_SYNC_MOUNT_GROUP_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ && buf[0])
    group = buf;
  ml_RegCloseKey(h);
  return group;
}

// The name of the account the server runs as.
std::string WinUtils_ServerAccount(void) {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD subs[2] = {ACC_UNIX_USER_RID, static_cast<DWORD>(geteuid())};
  std::string name;
  if (ACC_S_BuildSid(ACC_UNIX_AUTHORITY, subs, 2, sid, sizeof sid)) ACC_S_LookupSid(sid, &name, nullptr, nullptr);
  return name;
}

// Opens the lock file to the mount tool's account only (and the server's,
// which owns it).
void WinUtils_SyncRestrict(const char* pszLockFile) {
  std::string account, domain;
  {
    std::lock_guard<std::mutex> g(g_accountLock);
    account = g_syncAccount.empty() ? WinUtils_MountToolGroup() : g_syncAccount;
    domain = g_syncDomain;
  }
  std::string qualified = domain.empty() ? account : domain + "\\" + account;
  if (!WinUtils_S_AddAccessRights(pszLockFile, qualified.c_str(), GENERIC_READ | GENERIC_WRITE, nullptr))
    EVENT_LOG_TRACE(14, LIB, "WinUtils_SyncRestrict: no access for %s on %s\n", qualified.c_str(), pszLockFile);
  WinUtils_S_RemoveAccessRights(pszLockFile, WIN_UTILS_SYNC_EVERYONE, nullptr);
}

bool WinUtils_SyncFileExists(const char* pszLockFile) {
  return ml_GetFileAttributes(pszLockFile) != INVALID_FILE_ATTRIBUTES;
}

// Creates the missing lock file, opened to the mount tool. 1, or 0 when it
// cannot be created.
int WinUtils_SyncEnsureFile(const char* pszLockFile) {
  if (WinUtils_SyncFileExists(pszLockFile)) return 1;
  HANDLE h = ml_CreateFile(pszLockFile, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return 0;
  CloseHandle(h);
  WinUtils_SyncRestrict(pszLockFile);
  return 1;
}

// Opens the lock file for one access: a handle holding the exclusive lock,
// or -1 at once when the file cannot be opened or the mount tool holds it.
int WinUtils_SyncOpen(const char* pszLockFile) {
  int h = HANDLE_MGR_SOpen(pszLockFile, _O_RDWR | _O_BINARY | _O_CREAT, _SH_DENYRW, _S_IREAD | _S_IWRITE);
  if (h == -1) return -1;
  int fd = HANDLE_MGR_S_GetOSHandle(h);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    HANDLE_MGR_Close(h);
    return -1;
  }
  return h;
}

void WinUtils_SyncClose(int h) { CONF_S_CloseFile(h); }

// Walks the mount tool's list: 1 and the holder when an entry names the key.
int WinUtils_SyncFindMount(int h, const char* pszKey, char* pszHolder) {
  char entry[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof entry;
  int32_t cursor = CONF_S_ReadFirstInList(h, WIN_UTILS_SYNC_MOUNTS_TITLE, WIN_UTILS_SYNC_JOBS_SUBJECT, entry, &len);
  while (cursor) {
    const char* at = strstr(entry, pszKey);
    if (at) {
      if (pszHolder) {
        // The text before the key, less the separator that ends it.
        size_t n = at > entry ? static_cast<size_t>(at - entry) - 1 : 0;
        if (n > WIN_UTILS_SYNC_HOLDER_SIZE - 1) n = WIN_UTILS_SYNC_HOLDER_SIZE - 1;
        memcpy(pszHolder, entry, n);
        pszHolder[n] = 0;
      }
      return 1;
    }
    len = sizeof entry;
    cursor = CONF_S_ReadNextInList(h, cursor, entry, &len);
  }
  return 0;
}

// Removes every entry equal to the key from the server's list. 1/0.
int WinUtils_SyncRemoveServerEntries(int h, const char* pszKey) {
  int count = 0;
  char entry[CONF_LINE_BUFFER_SIZE];
  DWORD len = sizeof entry;
  int32_t cursor = CONF_S_ReadFirstInList(h, WIN_UTILS_SYNC_SERVERS_TITLE, WIN_UTILS_SYNC_JOBS_SUBJECT, entry, &len);
  while (cursor) {
    if (strcmp(entry, pszKey) == 0) ++count;
    len = sizeof entry;
    cursor = CONF_S_ReadNextInList(h, cursor, entry, &len);
  }
  for (int i = 0; i < count; ++i)
    if (!CONF_S_RemoveFromList(h, WIN_UTILS_SYNC_SERVERS_TITLE, WIN_UTILS_SYNC_JOBS_SUBJECT, pszKey)) return 0;
  return 1;
}

// A keep-alive text that is a count of 1 to 9,999,999; 0 for anything else.
long WinUtils_KeepAliveValue(const char* pszText) {
  if (!*pszText) return 0;
  long v = 0;
  for (const char* p = pszText; *p; ++p) {
    if (!isdigit(static_cast<unsigned char>(*p))) return 0;
    v = v * 10 + (*p - '0');
  }
  return v < WIN_UTILS_SYNC_KEEP_ALIVE_LIMIT ? v : 0;
}

}  // namespace

int WinUtils_S_SyncInit(char* pszFolderPath, const char* pszUser, const char* pszDomain) {
  if (!pszFolderPath) return 0;
  if (!pSyncSemaphore) pSyncSemaphore = WIN_DebugSemaphoreCreate(1);
  if (!pSyncSemaphore) return 0;

  // The folder with backslashes (runs of either slash made one), and the
  // lock file's path in the caller's text.
  std::string folder;
  for (const char* p = pszFolderPath; *p; ++p) {
    bool sep = *p == '/' || *p == '\\';
    if (sep && !folder.empty() && folder.back() == '\\') continue;
    folder += sep ? '\\' : *p;
  }
  if (strlen(pszFolderPath) + strlen("\\" WIN_UTILS_SYNC_FILE_NAME) >= WIN_UTILS_SYNC_PATH_SIZE) return 0;
  strcat(pszFolderPath, "\\" WIN_UTILS_SYNC_FILE_NAME);

  // The mount tool's account: the caller's, or the mount tool's group in
  // place of "Everyone".
  std::string account = pszUser ? pszUser : "";
  std::string domain = pszDomain ? pszDomain : "";
  bool callersAccount = !account.empty() && strcasecmp(account.c_str(), WIN_UTILS_SYNC_EVERYONE) != 0;
  if (!callersAccount) {
    account = WinUtils_MountToolGroup();
    domain.clear();
  }
  {
    std::lock_guard<std::mutex> g(g_accountLock);
    g_syncAccount = account;
    g_syncDomain = domain;
  }

  // The share, made anew for the server's account and the mount tool's.
  WinUtils_S_RemoveNetShare(WIN_UTILS_SYNC_SHARE_NAME);
  SAMBA_SECURITY_def sd{};
  std::string server = WinUtils_ServerAccount();
  if (!server.empty() && WinUtils_ShareEntryForAccount(server.c_str(), "", GENERIC_ALL, &sd.aEntries[sd.dwCount]))
    ++sd.dwCount;
  bool known = WinUtils_ShareEntryForAccount(account.c_str(), domain.c_str(), GENERIC_ALL, &sd.aEntries[sd.dwCount]);
  {
    std::lock_guard<std::mutex> g(g_accountLock);
    g_syncAccountMissing = !known;
  }
  if (known) {
    ++sd.dwCount;
  } else {
    // Only the repository share account is the location list's concern.
    if (callersAccount) REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 1;
    EVENT_LOG_TRACE(18, SECURITY,
                    "WinUtils_S_CreateNetShareForUserByUserAndDomain: account %s@%s not found in windows\n",
                    account.c_str(), domain.c_str());
  }
  if (!known || !WinUtils_S_CreateNetShareForUserBySD(WIN_UTILS_SYNC_SHARE_NAME, WIN_UTILS_SYNC_SHARE_REMARK,
                                                       folder.c_str(), &sd))
    EVENT_LOG_TRACE(18, LIB, "WinUtils_S_SyncInit: Error creating net share %s.\n", WIN_UTILS_SYNC_SHARE_NAME);

  // The lock file's path with single forward slashes.
  char* out = pszFolderPath;
  for (const char* p = pszFolderPath; *p; ++p) {
    bool sep = *p == '/' || *p == '\\';
    if (sep && out > pszFolderPath && out[-1] == '/') continue;
    *out++ = sep ? '/' : *p;
  }
  *out = 0;
  char unc[WIN_UTILS_SYNC_PATH_SIZE];
  int shared = WinUtils_S_GetUNCPathIfExists(folder.c_str(), unc, sizeof unc, nullptr);

  // The file, opened to the mount tool only, without the chains a former
  // run of the server held.
  SyncLock lock;
  if (!WinUtils_SyncFileExists(pszFolderPath)) {
    HANDLE h = ml_CreateFile(pszFolderPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    CloseHandle(h);
  }
  WinUtils_SyncRestrict(pszFolderPath);
  int h = WinUtils_SyncOpen(pszFolderPath);
  if (h != -1) {
    CONF_S_RemoveList(h, WIN_UTILS_SYNC_SERVERS_TITLE, WIN_UTILS_SYNC_JOBS_SUBJECT);
    WinUtils_SyncClose(h);
  }
  return shared ? 1 : 0;
}

int WinUtils_S_SyncAccountMissing(char* pszName, size_t dwSize) {
  std::lock_guard<std::mutex> g(g_accountLock);
  if (pszName && dwSize) snprintf(pszName, dwSize, "%s", g_syncAccount.c_str());
  return g_syncAccountMissing ? 1 : 0;
}

int WinUtils_S_SendSyncKeepAlive(const char* pszLockFile) {
  if (!pszLockFile || !pSyncSemaphore) return 0;
  SyncLock lock;
  if (!WinUtils_SyncEnsureFile(pszLockFile)) return 0;
  int h = WinUtils_SyncOpen(pszLockFile);
  if (h == -1) return 0;
  char subject[WIN_UTILS_SYNC_COMPUTER_NAME_SIZE + sizeof WIN_UTILS_SYNC_KEEP_ALIVE_SUFFIX];
  DWORD size = WIN_UTILS_SYNC_COMPUTER_NAME_SIZE;
  if (!ml_GetComputerName(subject, &size)) {
    WinUtils_SyncClose(h);
    return 0;
  }
  for (char* p = subject; *p; ++p) *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
  strcat(subject, WIN_UTILS_SYNC_KEEP_ALIVE_SUFFIX);

  char text[WIN_UTILS_SYNC_KEEP_ALIVE_TEXT_SIZE] = {};
  DWORD len = sizeof text;
  long counter = CONF_S_ReadString(h, WIN_UTILS_SYNC_SERVERS_TITLE, subject, text, &len) ? WinUtils_KeepAliveValue(text)
                                                                                          : 0;
  ++counter;
  if (counter >= WIN_UTILS_SYNC_KEEP_ALIVE_LIMIT) {
    EVENT_LOG_TRACE(4, LIB, "WinUtils_S_SendSyncKeepAlive: Reached the 10000000 limit, starting keep alive from 1 again\n");
    counter = 1;
  }
  snprintf(text, sizeof text, "%ld", counter);
  int r = CONF_S_WriteString(h, WIN_UTILS_SYNC_SERVERS_TITLE, subject, text);
  WinUtils_SyncClose(h);
  return r == 1 ? 1 : 0;
}

int WinUtils_S_LockJob(const char* pszLockFile, DWORD dwPolicyId, DWORD dwVolumeSignature, char* pszHolder) {
  char key[WIN_UTILS_SYNC_KEY_SIZE];
  WinUtils_SyncKey(dwPolicyId, dwVolumeSignature, key);
  PrintToTrace("WinUtils_S_LockJob: Try Lock chain %s\n", key);
  if (pszHolder) pszHolder[0] = 0;
  if (!pszLockFile || !pSyncSemaphore) return 0;
  SyncLock lock;
  if (!WinUtils_SyncEnsureFile(pszLockFile)) {
    PrintToTrace("WinUtils_S_LockJob:CreateFile Failed\n");
    return 0;
  }
  int h = WinUtils_SyncOpen(pszLockFile);
  if (h == -1) {
    PrintToTrace("WinUtils_S_LockJob:sopen Failed\n");
    return 0;
  }
  if (WinUtils_SyncFindMount(h, key, pszHolder)) {
    PrintToTrace("WinUtils_S_LockJob:chain %s already Locked\n", key);
    WinUtils_SyncClose(h);
    return 0;
  }
  if (!WinUtils_SyncRemoveServerEntries(h, key) ||
      CONF_S_WriteToList(h, WIN_UTILS_SYNC_SERVERS_TITLE, WIN_UTILS_SYNC_JOBS_SUBJECT, key) != 1) {
    WinUtils_SyncClose(h);
    PrintToTrace("WinUtils_S_LockJob:CONF_S_WriteToList FAILED\n");
    return 0;
  }
  WinUtils_SyncClose(h);
  PrintToTrace("WinUtils_S_LockJob: chain %s Locked\n", key);
  return 1;
}

int WinUtils_S_UnLockJob(const char* pszLockFile, DWORD dwPolicyId, DWORD dwVolumeSignature) {
  char key[WIN_UTILS_SYNC_KEY_SIZE];
  WinUtils_SyncKey(dwPolicyId, dwVolumeSignature, key);
  PrintToTrace("WinUtils_S_UnLockJob: Try UnLock chain %s\n", key);
  if (!pszLockFile || !pSyncSemaphore) return 0;
  SyncLock lock;
  if (!WinUtils_SyncEnsureFile(pszLockFile)) {
    PrintToTrace("WinUtils_S_UnLockJob:ml_CreateFile Failed\n");
    return 0;
  }
  int h = WinUtils_SyncOpen(pszLockFile);
  if (h == -1) {
    PrintToTrace("WinUtils_S_UnLockJob: ml_sopen FILED\n");
    return 0;
  }
  int ok = WinUtils_SyncRemoveServerEntries(h, key);
  WinUtils_SyncClose(h);
  if (!ok) return 0;
  PrintToTrace("WinUtils_S_UnLockJob: chain %s UnLocked\n", key);
  return 1;
}

int WinUtils_S_IsChainLocked(DWORD dwPolicyId, DWORD dwVolumeSignature) {
  char key[WIN_UTILS_SYNC_KEY_SIZE];
  WinUtils_SyncKey(dwPolicyId, dwVolumeSignature, key);
  PrintToTrace("WinUtils_S_IsChainLocked: Checking chain %s\n", key);
  if (!pSyncSemaphore || !szSyncFile[0]) return 1;
  SyncLock lock;
  if (!WinUtils_SyncFileExists(szSyncFile)) return 0;
  int h = WinUtils_SyncOpen(szSyncFile);
  if (h == -1) return 1;
  int held = WinUtils_SyncFindMount(h, key, nullptr);
  WinUtils_SyncClose(h);
  return held;
}
