/*
 * Keeps two files up to date for an outside watchdog: a settings file with a list of clients and
 * one section per client, and a file named after the client whose times show that the server is
 * alive. HB_S_InitHBWatchDog has to succeed first, since it opens the watched file and leaves the
 * descriptor in a static that HB_S_TouchWatchDogFile then uses. The mutex guards that descriptor
 * and the stored name, while the work on the settings file runs outside it.
 */
#include "manager/HbWatchDog.h"

#include "platform/Root.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The watched file, opened once by the settings writer (start-up or the
// administrative thread) and touched by the manager's watchdog thread.
static std::mutex HB_mFile;
// -1 means that no file is open. It changes together with g_szFileToMonitor under HB_mFile, so a
// log line names the file that the descriptor belongs to.
static int g_hFile = -1;
static char g_szFileToMonitor[MAX_PATH * 2] = "";

// Only a part that ends in a separator is created: "/a/b/" makes "/a" and "/a/b", but "/a/b" makes
// just "/a". Starting at index 1 skips a leading slash, which would give an empty name.
int HB_CreateSubDirectories(const char* pszPath) {
  if (!pszPath) return 1;
  std::string path(pszPath);
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/' && path[i] != '\\') continue;
    std::string part = path.substr(0, i);
    for (char& c : part)
      if (c == '\\') c = '/';
    mkdir(part.c_str(), 0755);
  }
  return 1;
}

static int HB_Folder(std::string* psFolder) {
  const char* common = PLAT_S_GetCommonAppDataFolder();
  if (!common || !*common) {
    EVENT_LOG_TRACE(18, HEARTBEAT, "SHGetFolderPath failed to get common path\n");
    return 0;
  }
  *psFolder = std::string(common) + "/" + HB_WATCHDOG_FOLDER;
  return 1;
}

void HB_S_GetWatchDogConfPath(char* pszOut, DWORD dwSize) {
  std::string folder;
  if (!HB_Folder(&folder)) folder.clear();
  // Without a common folder the result is the bare file name, a relative path.
  snprintf(pszOut, dwSize, "%s%s", folder.c_str(), HB_WATCHDOG_CONF_FILE);
}

int HB_S_InitHBWatchDog(const char* pszClient, const char* pszSMTPServer, const char* pszSender,
                        const char* pszRecipients, INT iKeepAliveRate, INT iPaused, INT iMailInterval,
                        INT iRestartsTimeFrame, INT iMaxRestartsAllowed) {
  std::string folder;
  if (!pszClient || !*pszClient || !HB_Folder(&folder)) return 0;
  HB_CreateSubDirectories(folder.c_str());
  std::string conf = folder + HB_WATCHDOG_CONF_FILE;
  // The outside watchdog's file is the server's to make, repository or not:
  // a missing one is created empty (the open below fills it).
  if (access(conf.c_str(), F_OK) != 0) {
    // O_EXCL keeps a file that another process made since the check; the failed open is ignored
    // because the loop below opens what is there.
    const int fd = open(conf.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
  int h = -1;
  // The first try runs at once and a pause comes before each later one, so three tries at 1000 ms
  // add about two seconds before giving up.
  for (int i = 0; i < HB_WATCHDOG_OPEN_TRIES && h == -1; ++i) {
    if (i) Sleep(HB_WATCHDOG_OPEN_RETRY_MS);
    h = CONF_S_OpenFile(conf.c_str(), CONF_OPEN_ALWAYS, 0);
  }
  if (h == -1) {
    EVENT_LOG_TRACE(18, HEARTBEAT, "Can't open  conf file [%s] for write\n", conf.c_str());
    return 0;
  }
  bool listed = false;
  char entry[MAX_PATH];
  DWORD len = sizeof entry;
  for (int32_t c = CONF_S_ReadFirstInList(h, HB_WATCHDOG_SECTION, HB_WATCHDOG_CLIENTS_LIST, entry, &len); c && !listed;
       c = CONF_S_ReadNextInList(h, c, entry, &len)) {
    listed = entry[0] && strncmp(pszClient, entry, strlen(entry)) == 0;
    // len is passed by address to both read calls, so the full buffer size is put back before the
    // next one.
    len = sizeof entry;
  }
  int ok = listed ? 1 : CONF_S_WriteToList(h, HB_WATCHDOG_SECTION, HB_WATCHDOG_CLIENTS_LIST, pszClient) == 1;
  const char* failedKey = ok ? nullptr : HB_WATCHDOG_CLIENTS_LIST;
  struct Key {
    const char* pszName;
    std::string sValue;
  } keys[] = {
      {"SMTP Server Name", pszSMTPServer ? pszSMTPServer : ""},
      {"SMTP Sender Name", pszSender ? pszSender : ""},
      {"Recipients", pszRecipients ? pszRecipients : ""},
      {"Check keep alive rate", std::to_string(iKeepAliveRate)},
      {"Heart Beat paused", std::to_string(iPaused)},
      {"Send Mail Time Interval in Min", std::to_string(iMailInterval)},
      {"Restarts Time Frame", std::to_string(iRestartsTimeFrame)},
      {"Max Restarts Allowed", std::to_string(iMaxRestartsAllowed)},
  };
  for (const Key& k : keys) {
    // The first failure ends the writing, and failedKey names the culprit in the log.
    if (!ok) break;
    if (CONF_S_WriteString(h, pszClient, k.pszName, k.sValue.c_str()) != 1) {
      ok = 0;
      failedKey = k.pszName;
    }
  }
  if (CONF_S_CloseFile(h) != 1) EVENT_LOG_TRACE(12, HEARTBEAT, "HB_S_InitHBWatchDog: can't close [%s]\n", conf.c_str());
  if (!ok) {
    EVENT_LOG_TRACE(18, HEARTBEAT, "Can't write to file [%s][%d] (%s)\n", conf.c_str(), 0, failedKey);
    return 0;
  }
  std::string watched = folder + pszClient;
  // Opened before the lock is taken, so the watchdog thread waits only for the swap, and a failed
  // open leaves the earlier file in use.
  int fd = open(watched.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd == -1) {
    EVENT_LOG_TRACE(18, HEARTBEAT, "Error %d when Open or Create Heart-Beat Watch Dog file %s\n", errno,
                    watched.c_str());
    return 0;
  }
  std::lock_guard<std::mutex> lk(HB_mFile);
  // A later call replaces the file held open by an earlier one.
  if (g_hFile != -1) close(g_hFile);
  g_hFile = fd;
  snprintf(g_szFileToMonitor, sizeof g_szFileToMonitor, "%s", watched.c_str());
  return 1;
}

// futimens with a null argument sets both the access and the modification time to now. With no
// file open the short-circuit skips that call, and the log shows EBADF in place of errno.
int HB_S_TouchWatchDogFile(void) {
  std::lock_guard<std::mutex> lk(HB_mFile);
  // The outside watchdog reads the file's times on the system clock.
  if (g_hFile == -1 || futimens(g_hFile, nullptr) != 0) {
    EVENT_LOG_TRACE(16, HEARTBEAT, "HB_S_TouchWatchDogFile: can't touch [%s] (error %d)\n", g_szFileToMonitor,
                    g_hFile == -1 ? EBADF : errno);
    return 0;
  }
  return 1;
}

void HB_S_CloseWatchDogFile(void) {
  std::lock_guard<std::mutex> lk(HB_mFile);
  if (g_hFile != -1) close(g_hFile);
  // Back to -1, so a second close does nothing and touches fail until the next successful init.
  g_hFile = -1;
  g_szFileToMonitor[0] = 0;
}
