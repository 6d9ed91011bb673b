// The manager's side of the configuration files: the install record that
// keeps the in-progress, state, policies and history files from being
// silently created afresh once they existed, the guarded open of the first
// three, their start-up validation, the version file and the heart-beat
// sender address. The refresh of signatures and copies is in
// MgrRedundant.cpp.
#include "manager/MGR.h"

#include "foundation/WinUtilsVolumes.h"
#include "platform/mlFileFunctions.h"
#include "repository/FsiRedundant.h"
#include "foundation/RepFSI.h"
#include "service/CLog.h"
#include "service/Conf.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/Versions.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

char szMGRHistory[MAX_PATH * 2] = "";
char szMGRInprogress[MAX_PATH * 2] = "";
char szMGRState[MAX_PATH * 2] = "";
// MGR_ValidateConfigFile recognizes the policies file by comparing its argument with this text, so
// a caller must pass the path in the same spelling.
char szMGRConf[MAX_PATH * 2] = "";
char szMGRKZVersionFile[MAX_PATH * 2] = "";

namespace {

std::string InstallPath() {
  char folder[MAX_PATH * 2];
  if (!EVENT_LOG_S_GetFilesPath(folder, sizeof folder)) return "";
  return std::string(folder) + "/" + MGR_INSTALL_FILE_NAME;
}

// A policies file's counters: subject and title.
const struct {
  const char* pszSubject;
  const char* pszTitle;
  // Appears in log lines only; the other two fields locate the counter in the file.
  const char* pszName;
} kCounters[] = {
    {"Jobs counter", "Jobs information", "Jobs"},
    {"Classes counter", "Classes information", "Classes"},
    {"Action Items counter", "Action Items information", "Action Items"},
};

}  // namespace

// Looks for the marker anywhere in the first MGR_INSTALL_READ_SIZE bytes. The match is a plain
// substring search, so no marker may be contained in another one.
int MGR_S_CheckInstallTxt(const char* pszMarker) {
  const std::string path = InstallPath();
  FILE* f = ml_fopen(path.c_str(), "rb");
  if (!f) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_CheckInstallTxt: failed to open file no new [%s] will be created\n", pszMarker);
    // An unreadable record counts as holding the marker. MGR_S_OpenHistoryEnvelop then opens
    // existing files only, and a lost record cannot lead to an empty file replacing lost data.
    return 1;
  }
  char text[MGR_INSTALL_READ_SIZE + 1];
  size_t n = fread(text, 1, MGR_INSTALL_READ_SIZE, f);
  fclose(f);
  text[n] = 0;
  // The markers are text; a zero byte would hide what follows it.
  for (size_t i = 0; i < n; ++i)
    if (!text[i]) text[i] = ' ';
  return strstr(text, pszMarker) ? 1 : 0;
}

// Appends the marker as it is, with no separator and no test for an earlier copy; the substring
// search finds it all the same.
int MGR_S_SetInstallTxt(const char* pszMarker) {
  const std::string path = InstallPath();
  WinUtils_S_MakeFileNormal(path.c_str());
  FILE* f = ml_fopen(path.c_str(), "ab");
  if (!f) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_SetInstallTxt: failed to open file \n");
    return 0;
  }
  size_t n = strlen(pszMarker);
  bool ok = fwrite(pszMarker, 1, n, f) == n;
  // Buffered bytes may be written out only at the close, so a failure here also means the marker
  // may not be stored.
  if (fclose(f) != 0) ok = false;
  if (!ok) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_SetInstallTxt: failed to update file \n");
    return 0;
  }
  return 1;
}

// Opening with "wb" cuts the record to zero length. An empty record holds no marker, so files may
// be created again, whereas a record that cannot be opened would count as marked.
void MGR_S_ResetInstallTxt(void) {
  const std::string path = InstallPath();
  FILE* f = ml_fopen(path.c_str(), "wb");
  if (!f) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_ResetInstallTxt: failed to open file\n");
    return;
  }
  fclose(f);
}

// A null tag is treated as marked, so such a file is never created through CONF_OPEN_ALWAYS. The
// marker is written only after the open has succeeded, so a failed creation can be tried again
// later. If marking fails, the handle is still returned.
int MGR_S_OpenHistoryEnvelop(const char* pszPath, int iOpenType, int iCheckFlag, const char* pszTag) {
  const int marked = pszTag ? MGR_S_CheckInstallTxt(pszTag) : 1;
  if (marked && iOpenType == CONF_OPEN_ALWAYS) iOpenType = CONF_OPEN_EXISTING;
  int h = CONF_OpenFile(pszPath, iOpenType, iCheckFlag);
  if (h != -1 && !marked && !MGR_S_SetInstallTxt(pszTag))
    EVENT_LOG_TRACE(14, MGR, "MGR_S_OpenHistoryEnvelop: failed to MGR_S_SetInstallTxt [%s] \n", pszPath);
  return h;
}

int MGR_ValidateConfigFile(const char* pszPath) {
  const bool isConf = strcmp(pszPath, szMGRConf) == 0;
  const int marked = isConf ? MGR_S_CheckInstallTxt("created conf") : 1;
  // A policies file that is present although the record lacks its marker is accepted as it stands,
  // without being opened or given counters.
  if (!marked && ml_GetFileAttributes(pszPath) != INVALID_FILE_ATTRIBUTES) {
    EVENT_LOG_TRACE(18, MGR, "MGR_ValidateConfigFile: existing file [%s] wasn't created\n", pszPath);
    return 1;
  }
  int h = CONF_S_OpenFile(pszPath, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(18, MGR, "MGR_ValidateConfigFile: Can't open [%s] (12) \n", pszPath);
    return 0;
  }
  if (isConf && !marked) {
    for (const auto& c : kCounters) {
      char value[30];
      DWORD len = sizeof value;
      // A counter that can be read keeps its value; only a missing one is set to "0".
      if (CONF_S_ReadString(h, c.pszTitle, c.pszSubject, value, &len) == 1) {
        EVENT_LOG_TRACE(18, MGR, "MGR_ValidateConfigFile: %s counter exists: %s \n", c.pszName, value);
      } else {
        EVENT_LOG_TRACE(18, MGR, "MGR_ValidateConfigFile: reset %s counter\n", c.pszName);
        CONF_S_WriteString(h, c.pszTitle, c.pszSubject, "0");
      }
    }
  }
  int closed = CONF_S_CloseFile(h);
  const std::string sig = std::string(pszPath) + ".sig";
  // Done after the close, when the counters are already written, and only if no .sig file exists;
  // a signature already there is left alone.
  if (ml_GetFileAttributes(sig.c_str()) == INVALID_FILE_ATTRIBUTES) FSI_REDUNDENT_SignatureFile(pszPath, 0, 0);
  if (closed != 1) {
    EVENT_LOG_TRACE(18, MGR, "MGR_ValidateConfigFile: Can't close [%s] file\n", pszPath);
    return 1;
  }
  return 1;
}

// The files are checked in a fixed order and the first failure ends the loop, so the later ones
// are not opened. The semaphore is tested for null so that this can also run before it is created.
int MGR_S_ValidateHistory(void) {
  if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) return 1;
  int ok = 1;
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  for (const char* path : {szMGRInprogress, szMGRState, szMGRConf})
    if (!MGR_ValidateConfigFile(path)) {
      ok = 0;
      break;
    }
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (!ok) CLOG_Add(7504);
  return ok;
}

int MGR_S_UpdateVersionInVersionFile(void) {
  char major[16], minor[16], build[16];
  snprintf(major, sizeof major, "%d", VERSION_SERVER_MAJOR);
  snprintf(minor, sizeof minor, "%d", VERSION_SERVER_MINOR);
  snprintf(build, sizeof build, "%d", VERSION_SERVER_BUILD);
  const struct {
    const char* pszKey;
    const char* pszValue;
  } fields[] = {{"Version String", VERSION_SERVER_TEXT}, {"Major", major}, {"Minor", minor}, {"Build", build}};
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreTake(MGR_hConfigurationFilesProtectionSemaphore);
  int result = 1;
  int h = CONF_S_OpenFile(szMGRKZVersionFile, CONF_OPEN_ALWAYS, 1);
  if (h == -1) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_UpdateVersionInVersionFile: Can't open file [%s] for writing \n", szMGRKZVersionFile);
    result = 0;
  } else {
    // The first field that fails ends the loop; fields written before it stay in the file.
    for (const auto& f : fields)
      if (CONF_S_WriteString(h, "Version Info", f.pszKey, f.pszValue) != 1) {
        EVENT_LOG_TRACE(14, MGR, "MGR_S_UpdateVersionInVersionFile: Can't update field %s\n", f.pszKey);
        result = 0;
        break;
      }
    CONF_S_CloseFile(h);
    // The copies are refreshed after the close, and only when all the fields were written, so a
    // partly updated file is not copied.
    if (result && !MGR_S_RedundantConfigurationFile(szMGRKZVersionFile, 1)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_UpdateVersionInVersionFile: MGR_S_RedundantConfigurationFile failed for file %s\n",
                      szMGRKZVersionFile);
      result = 0;
    }
  }
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  return result;
}

void HEART_BEAT_S_GetDefaultSender(char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return;
  char host[256] = "";
  char domain[256] = "";
  // A host name that is cut may come back without a terminator. Passing one byte less than the
  // zeroed buffer keeps its last byte 0.
  bool haveHost = gethostname(host, sizeof host - 1) == 0 && host[0];
  // Linux reports "(none)" when no domain is set, so that text counts as no domain.
  bool haveDomain = getdomainname(domain, sizeof domain - 1) == 0 && domain[0] && strcmp(domain, "(none)") != 0;
  if (!haveHost) {
    EVENT_LOG_TRACE(12, HEARTBEAT, "HEART_BEAT_S_GetDefaultSender: NetWkstaGetInfo failed, using default name\n");
    snprintf(pszOut, dwSize, "%s", "quorvane@localhost");
    return;
  }
  // A host without a domain name stays addressable on its own network.
  snprintf(pszOut, dwSize, "%s@%s", host, haveDomain ? domain : "localdomain");
}
