/*
 * Stores the disaster-recovery settings in an ini file under the install path, keeps a copy in
 * sConfigData_Global and tests the settings by running a separate program. The writer puts its
 * keys in the file before it refreshes the global copy, and a reader can rebuild that copy from
 * the file, both under one recursive mutex. A plain FTP password in the file is enciphered in
 * place when FTP settings are read and periodically by a worker thread. That thread also runs the
 * tests DR_S_KZCLI_TestConfiguration posts to its queue, so DR_S_Init has to come first.
 */
#include "manager/DrConf.h"

#include "admin/KzCli.h"
#include "foundation/Date.h"
#include "foundation/MsgQ.h"
#include "foundation/QuelmThread.h"
#include "foundation/mlCat.h"
#include "platform/KernelObjects.h"
#include "platform/Process.h"
#include "platform/mlWin.h"
#include "security/Crypto.h"
#include "foundation/EventLog.h"
#include "service/Init.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/stat.h>

DR_CONFIG_DATA_def sConfigData_Global = {};

// The settings file and the global record.
static std::recursive_mutex DR_mConfig;
static MSGQ_def* DR_sCyclicMessageQueue = nullptr;
static HANDLE DR_hThread = nullptr;
// Set by DR_S_Stop; the thread's loop and the polling of a running test both watch it.
static Relaxed<DWORD> DR_flStop = 0;

// The order is part of the logic: DR_TargetFolder picks the folder by the same index, 0 for the
// repository, 1 for logs and 2 for events.
static const char* const DR_kTargets[3] = {"repository_target", "logs_target", "events_target"};
static const char* const DR_kSources[3] = {"repository_source", "logs_source", "events_source"};

// The numbers run without a gap because DR_S_GetLastTestConfigStatus adds the failure reason to
// the first text's number. A text inserted in the middle would shift the meaning of the reasons
// after it.
static const ML_CAT_MESSAGE_def DR_asMessages[] = {
    {10042, "The configuration test succeeded."},
    {10043, "The disaster-recovery target could not be reached."},
    {10044, "The user name or password was refused by the disaster-recovery target."},
    {10045, "The folder on the disaster-recovery target could not be created or written."},
    {10046, "The disaster-recovery target has no room left."},
    {10047, "The disaster-recovery settings are not complete."},
    {10048, "The secure connection to the disaster-recovery target failed."},
    {10049, "The configuration test did not answer."},
    {10050, "The branch name is already used on the disaster-recovery target."},
    {10051, "The configuration test failed for an unknown reason."},
};

// ------------------------------------------------------------ paths

static int DR_InstallPath(std::string* psPath) {
  // Without an install path neither the settings file nor the test program can be located, so
  // every caller fails here.
  if (!INIT_szInstallPath[0]) {
    EVENT_LOG_TRACE(14, DR, "DR: no install path is known\n");
    return 0;
  }
  *psPath = INIT_szInstallPath;
  while (!psPath->empty() && (psPath->back() == '/' || psPath->back() == '\\')) psPath->pop_back();
  return 1;
}

// Creates the settings folder on the way; the result of mkdir is ignored because the folder
// usually exists already. snprintf returns the length without the terminator, so a length equal to
// dwSize already means a cut path and gives 0.
int DR_GetDRIniFilePath(char* pszOut, DWORD dwSize) {
  std::string install;
  if (!DR_InstallPath(&install)) return 0;
  std::string folder = install + "/" DR_FOLDER_NAME;
  mkdir(folder.c_str(), 0755);
  return snprintf(pszOut, dwSize, "%s/%s", folder.c_str(), DR_INI_FILE_NAME) < static_cast<int>(dwSize);
}

// Only builds the path; whether the program exists shows when it is started.
int DR_Get2ndPhasePath(char* pszOut, DWORD dwSize) {
  std::string install;
  if (!DR_InstallPath(&install)) return 0;
  return snprintf(pszOut, dwSize, "%s/%s/%s", install.c_str(), DR_FOLDER_NAME, DR_PHASE2_FILE_NAME) <
         static_cast<int>(dwSize);
}

// Puts "dr" beside the event log's files folder: "/data/svc/files/" loses its trailing slash, then
// its last part, and gives "/data/svc/dr". A folder directly under the root gives "/dr".
int DR_S_GetDRFilesPath(char* pszOut, DWORD dwSize) {
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  std::string folder(data);
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  size_t slash = folder.find_last_of('/');
  snprintf(pszOut, dwSize, "%s/dr", slash == std::string::npos ? "" : folder.substr(0, slash).c_str());
  return 1;
}

// Hands back a copy, so callers can compare and keep it freely. Values longer than DR_TEXT_SIZE
// allows are cut.
static std::string DR_Get(const char* pszSection, const char* pszKey, const char* pszDefault, const char* pszFile) {
  char value[DR_TEXT_SIZE] = "";
  ml_GetPrivateProfileString(pszSection, pszKey, pszDefault, value, sizeof value, pszFile);
  return value;
}

// A null value removes the key, which the as-node name relies on.
static int DR_Put(const char* pszSection, const char* pszKey, const char* pszValue, const char* pszFile) {
  if (ml_WritePrivateProfileString(pszSection, pszKey, pszValue, pszFile)) return 1;
  EVENT_LOG_TRACE(16, DR, "DR: failed to write [%s] %s\n", pszSection, pszKey ? pszKey : "");
  return 0;
}

// ------------------------------------------------------------ writing

static int DR_WriteGlobalConfigData(const char* pszFile) {
  char work[MAX_PATH * 2];
  DR_S_GetDRFilesPath(work, sizeof work);
  if (!DR_Put("General", "WorkingArea", work, pszFile) || !DR_Put("General", "Sync Frequency", "1", pszFile))
    return 0;
  for (const char* s : DR_kSources)
    if (!DR_Put(s, "DRLocation", "Torvil", pszFile)) return 0;
  return 1;
}

// Branch "main" gives "REP_main", "Logs" and "LogEvents". DR_ReadFTPConfigData checks for the same
// "REP_" prefix, so the two have to change together.
static std::string DR_TargetFolder(int iTarget, const DR_CONFIG_DATA_def* p) {
  if (iTarget == 0) return std::string("REP_") + p->szBranchName;
  return iTarget == 1 ? "Logs" : "LogEvents";
}

// The password is written as it stands and flagged as encrypted, so the record must already hold
// the enciphered text. DR_ReadFTPConfigData delivers it in that form, which lets a record that was
// read be written back.
static int DR_WriteFTPBasicConfigForSection(const char* pszSection, const std::string& sFolder,
                                            const DR_CONFIG_DATA_def* p, const char* pszFile) {
  const char* keys[][2] = {{"DRLocation", "FTP"},
                           {"FTPHost", p->szServer},
                           {"FTPUser", p->szUser},
                           {"FTPIsPassEncrypted", "Yes"},
                           {"FTPPass", p->szPasswordOrAsNode},
                           {"FTPDir", sFolder.c_str()},
                           {"FTPSecure", p->sFTP.flSecure ? "yes" : "no"}};
  for (auto& k : keys)
    if (!DR_Put(pszSection, k[0], k[1], pszFile)) return 0;
  return 1;
}

// For this location type szUser holds the node name and szPasswordOrAsNode the as-node name, while
// the password has its own field, already enciphered as the flag below declares.
static int DR_WriteQRMBasicConfigForSection(const char* pszSection, const std::string& sFolder,
                                            const DR_CONFIG_DATA_def* p, const char* pszFile) {
  std::string port = std::to_string(p->sQRM.dwPort);
  if (!DR_Put(pszSection, "DRLocation", "QRM", pszFile) || !DR_Put(pszSection, "QRMServer", p->szServer, pszFile) ||
      !DR_Put(pszSection, "QRMPort", port.c_str(), pszFile) || !DR_Put(pszSection, "QRMNode", p->szUser, pszFile))
    return 0;
  // An empty as-node name removes the key.
  if (!DR_Put(pszSection, "QRMAsNode", p->szPasswordOrAsNode[0] ? p->szPasswordOrAsNode : nullptr, pszFile)) return 0;
  const char* keys[][2] = {{"QRMPasswdEncrypted", "Yes"},
                           {"QRMPasswd", p->sQRM.szPassword},
                           {"QRMDir", sFolder.c_str()},
                           {"QRMDedup", p->sQRM.flDedupe ? "yes" : "no"}};
  for (auto& k : keys)
    if (!DR_Put(pszSection, k[0], k[1], pszFile)) return 0;
  return 1;
}

// The target sections in their order, each followed (logs and events) by its
// branch name; then the transfer switch, written only when absent or empty.
static int DR_WriteTargetConfigData(const DR_CONFIG_DATA_def* p, const char* pszFile, bool bFTP) {
  for (int t = 0; t < 3; ++t) {
    // The folder string is a temporary that lives until the call is over, long enough for the
    // c_str() pointer taken inside.
    int ok = bFTP ? DR_WriteFTPBasicConfigForSection(DR_kTargets[t], DR_TargetFolder(t, p), p, pszFile)
                  : DR_WriteQRMBasicConfigForSection(DR_kTargets[t], DR_TargetFolder(t, p), p, pszFile);
    if (!ok || (t > 0 && !DR_Put(DR_kTargets[t], "BranchName", p->szBranchName, pszFile))) return 0;
  }
  const char* key = bFTP ? "TransferUsingCabsFTP" : "TransferUsingCabsQRM";
  if (DR_Get("data_transfer", key, "", pszFile).empty() &&
      !DR_Put("data_transfer", key, bFTP ? "yes" : "no", pszFile))
    return 0;
  return 1;
}

// Writes key by key and stops at the first failure. Keys written before that point stay in the
// file, while the global record keeps its old values.
int DR_S_WriteConfigData(const DR_CONFIG_DATA_def* psData) {
  if (!psData) return 0;
  char file[MAX_PATH * 2];
  std::lock_guard<std::recursive_mutex> lk(DR_mConfig);
  if (!DR_GetDRIniFilePath(file, sizeof file)) {
    EVENT_LOG_TRACE(16, DR, "DR_S_WriteConfigData: DR_GetDRIniFilePath Failed\n");
    return 0;
  }
  if (!DR_WriteGlobalConfigData(file)) return 0;
  int result = 0;
  if (psData->eLocationType == DR_LOCATION_FTP_TYPE) {
    result = DR_Put("General", "Compression", psData->sFTP.flCompression ? "yes" : "no", file) &&
             DR_WriteTargetConfigData(psData, file, true);
  } else if (psData->eLocationType == DR_LOCATION_QRM_TYPE) {
    result = DR_WriteTargetConfigData(psData, file, false);
  } else {
    EVENT_LOG_TRACE(16, DR, "DR_S_WriteConfigData: unknown location type %u\n", psData->eLocationType);
  }
  // Copied only after every key was written, so the global record does not show settings whose
  // write failed.
  if (result) sConfigData_Global = *psData;
  return result;
}

// ------------------------------------------------------------ reading

static DWORD DR_ReadDRLocationType(const char* pszFile) {
  // A missing key reads as FTP, so a file without settings counts as an FTP configuration. The
  // comparison is case-sensitive, and any other text gives a type that matches neither reader.
  std::string t = DR_Get("repository_target", "DRLocation", "FTP", pszFile);
  if (t == "FTP") return DR_LOCATION_FTP_TYPE;
  if (t == "QRM") return DR_LOCATION_QRM_TYPE;
  return DR_LOCATION_NONE_TYPE;
}

// Replaces a plain FTP password of the repository_target section with its enciphered hex text. The
// flag in the file makes the call repeatable: once it says Yes, nothing is done, so a password is
// not enciphered twice. It takes the mutex itself although DR_ReadFTPConfigData calls it with the
// mutex held, which is one reason the mutex is recursive.
int DR_EncryptPassword(void) {
  char file[MAX_PATH * 2];
  std::lock_guard<std::recursive_mutex> lk(DR_mConfig);
  if (!DR_GetDRIniFilePath(file, sizeof file)) return 0;
  std::string flag = DR_Get("repository_target", "FTPIsPassEncrypted", "No", file);
  if (strcasecmp(flag.c_str(), "Yes") == 0) return 1;
  std::string plain = DR_Get("repository_target", "FTPPass", "", file);
  // No password stored: nothing to encipher (an enciphered empty text would
  // read as a stored password).
  if (plain.empty()) return 1;
  // Zero-filled, so the cipher always gets a full block of DR_PASSWORD_CIPHER_BYTES with zeros
  // after a short password. The extra byte is only for the terminator and is not enciphered; a
  // longer password is cut to the block.
  char padded[DR_PASSWORD_CIPHER_BYTES + 1] = {};
  snprintf(padded, sizeof padded, "%s", plain.c_str());
  BYTE cipher[DR_PASSWORD_CIPHER_BYTES];
  // Two hex digits for each cipher byte and one terminator.
  char hex[2 * DR_PASSWORD_CIPHER_BYTES + 1];
  int ok = CRYPTO_S_EncryptBufferToBuffer(padded, DR_PASSWORD_CIPHER_BYTES, cipher, DR_PASSWORD_CIPHER_BYTES) &&
           CRYPTO_S_ConvertByteToAscii(cipher, DR_PASSWORD_CIPHER_BYTES, hex, sizeof hex);
  // Done before the result is looked at, so the buffer is wiped on failure too. A plain memset of
  // a buffer that is not read again could be optimised away.
  explicit_bzero(padded, sizeof padded);
  if (!ok) {
    EVENT_LOG_TRACE(18, DR, "DR_EncryptPassword: the password could not be enciphered\n");
    return 0;
  }
  if (!DR_Put("repository_target", "FTPIsPassEncrypted", "Yes", file) ||
      !DR_Put("repository_target", "FTPPass", hex, file)) {
    EVENT_LOG_TRACE(18, DR, "DR_EncryptPassword: the enciphered password could not be written\n");
    return 0;
  }
  return 1;
}

// pszOut must be a field of at least DR_TEXT_SIZE bytes, because that size is assumed and not
// passed.
static void DR_Copy(char* pszOut, const std::string& s) { snprintf(pszOut, DR_TEXT_SIZE, "%s", s.c_str()); }

static int DR_ReadFTPConfigData(DR_CONFIG_DATA_def* p, const char* pszFile) {
  p->eLocationType = DR_LOCATION_FTP_TYPE;
  p->sFTP.flSettingsEditable = 1;
  p->sFTP.flCompression = strcasecmp(DR_Get("General", "Compression", "no", pszFile).c_str(), "yes") == 0;
  p->sFTP.flSecure = strcasecmp(DR_Get("repository_target", "FTPSecure", "no", pszFile).c_str(), "yes") == 0;
  std::string folder = DR_Get("repository_target", "FTPDir", "", pszFile);
  std::string branch = DR_Get("logs_target", "BranchName", "", pszFile);
  // Settings count as standard when the folder is "REP_" plus the branch. Folder "REP_main" with
  // branch "main" stays editable; "backup", or "REP_main" with branch "test", does not. Both empty
  // is standard as well. The size test has to precede substr(4), which throws on a text shorter
  // than four characters.
  if ((!folder.empty() && folder.compare(0, 4, "REP_") != 0) ||
      (!branch.empty() && (folder.size() < 4 || branch != folder.substr(4)))) {
    EVENT_LOG_TRACE(4, DR, "DR_ReadFTPConfigData: the configuration is not standard (folder [%s], branch [%s])\n",
                    folder.c_str(), branch.c_str());
    p->sFTP.flSettingsEditable = 0;
  }
  DR_Copy(p->szBranchName, branch);
  DR_Copy(p->szServer, DR_Get("repository_target", "FTPHost", "", pszFile));
  DR_Copy(p->szUser, DR_Get("repository_target", "FTPUser", "", pszFile));
  // Has to run before the password is read below, so that the record receives the enciphered text
  // and not the plain one.
  if (!DR_EncryptPassword()) EVENT_LOG_TRACE(18, DR, "DR_ReadFTPConfigData: DR_EncryptPassword failed\n");
  DR_Copy(p->szPasswordOrAsNode, DR_Get("repository_target", "FTPPass", "", pszFile));
  return 1;
}

static int DR_ReadQRMConfigData(DR_CONFIG_DATA_def* p, const char* pszFile) {
  p->eLocationType = DR_LOCATION_QRM_TYPE;
  p->sQRM.flSettingsEditable = 1;
  // A missing key gives port 1500, and text that is not a number gives 0.
  p->sQRM.dwPort = static_cast<DWORD>(strtoul(DR_Get("repository_target", "QRMPort", "1500", pszFile).c_str(), nullptr, 10));
  DR_Copy(p->szBranchName, DR_Get("logs_target", "BranchName", "", pszFile));
  DR_Copy(p->szServer, DR_Get("repository_target", "QRMServer", "", pszFile));
  DR_Copy(p->szUser, DR_Get("repository_target", "QRMNode", "", pszFile));
  DR_Copy(p->szPasswordOrAsNode, DR_Get("repository_target", "QRMAsNode", "", pszFile));
  DR_Copy(p->sQRM.szPassword, DR_Get("repository_target", "QRMPasswd", "", pszFile));
  p->sQRM.flDedupe = strcasecmp(DR_Get("repository_target", "QRMDedup", "no", pszFile).c_str(), "yes") == 0;
  return 1;
}

// eLocationType is an input here: the caller sets it to choose the reader. The record is filled
// even when the file holds the other type, and *pflSameType is what tells the two cases apart.
int DR_S_ReadConfigData(DR_CONFIG_DATA_def* psData, DWORD* pflSameType) {
  if (!psData) return 0;
  DWORD type = psData->eLocationType;
  // Returns before *pflSameType is written, so callers should set it to 0 beforehand.
  if (type != DR_LOCATION_FTP_TYPE && type != DR_LOCATION_QRM_TYPE) return 0;
  char file[MAX_PATH * 2];
  std::lock_guard<std::recursive_mutex> lk(DR_mConfig);
  if (!DR_GetDRIniFilePath(file, sizeof file)) return 0;
  if (pflSameType) *pflSameType = DR_ReadDRLocationType(file) == type;
  return type == DR_LOCATION_FTP_TYPE ? DR_ReadFTPConfigData(psData, file) : DR_ReadQRMConfigData(psData, file);
}

// Tries each type number in turn and keeps the attempt whose type matches the file. For a QRM file
// the FTP attempt also succeeds but reports a different type and is thrown away. The mutex is held
// throughout and taken again inside DR_S_ReadConfigData.
int DR_S_ReadConfigDataToGlobalStruct(void) {
  std::lock_guard<std::recursive_mutex> lk(DR_mConfig);
  DR_CONFIG_DATA_def data = {};
  int result = 0;
  // The QRM number is the upper bound, so a location type numbered above it would not be tried.
  for (DWORD type = 0; type <= DR_LOCATION_QRM_TYPE; ++type) {
    DR_CONFIG_DATA_def attempt = {};
    attempt.eLocationType = type;
    DWORD same = 0;
    result = DR_S_ReadConfigData(&attempt, &same);
    if (result && same) {
      data = attempt;
      break;
    }
    // Clears the success of a reader that did not match, or the last mismatch would be returned as
    // a success.
    result = 0;
  }
  if (!result) EVENT_LOG_TRACE(16, DR, "Failed DR_S_ReadConfigData\n");
  // Without a match this stores an all-zero record, so old settings do not remain in use.
  sConfigData_Global = data;
  return result;
}

int DR_S_GetDRLocationType(DWORD* pdwType) {
  if (!pdwType) return 0;
  std::lock_guard<std::recursive_mutex> lk(DR_mConfig);
  *pdwType = sConfigData_Global.eLocationType;
  return 1;
}

// Only the QRM type has this setting; other types report 0 and still return 1.
int DR_S_GetDRDedupeFlag(DWORD* pdwFlag) {
  if (!pdwFlag) return 0;
  std::lock_guard<std::recursive_mutex> lk(DR_mConfig);
  *pdwFlag = sConfigData_Global.eLocationType == DR_LOCATION_QRM_TYPE ? sConfigData_Global.sQRM.flDedupe : 0;
  return 1;
}

// ------------------------------------------------------------ configuration test

static std::string DR_TestStatusPath(void) {
  char folder[MAX_PATH * 2];
  DR_S_GetDRFilesPath(folder, sizeof folder);
  return std::string(folder) + "/" + DR_TEST_CONFIG_FILE_NAME;
}

// Writes the outcome on behalf of a test program that did not start or answer. It leaves Count
// alone, so the next test still compares against the number the program last wrote.
static void DR_WriteTestFailure(const std::string& sStatus) {
  ml_WritePrivateProfileString("General", "TestConfigStatus", "FAILED", sStatus.c_str());
  ml_WritePrivateProfileString("General", "TestConfigFailureReason", "7", sStatus.c_str());
}

// Starts the second-phase program and waits until it reports through the status file. The result
// says only that an answer came: a test that reported FAILED also returns 1. It blocks its thread
// for the whole wait, which is why clients go through the queue.
int DR_TestConfiguration(JavaClientInfo* psClient) {
  std::string status = DR_TestStatusPath();
  std::string folder = status.substr(0, status.find_last_of('/'));
  // Creates the folder one level at a time. For "/data/svc/dr" it makes "/data", "/data/svc" and
  // then the full path; starting at 1 skips the leading slash. Levels that already exist just make
  // mkdir fail, which is ignored.
  for (size_t i = 1; i <= folder.size(); ++i)
    if (i == folder.size() || folder[i] == '/') mkdir(folder.substr(0, i).c_str(), 0755);
  // Read before the program starts; otherwise a quick answer could already be included in the
  // number and would never look new.
  UINT start = ml_GetPrivateProfileInt("General", "Count", 0, status.c_str());
  int result = 0;
  char program[MAX_PATH * 2];
  std::string install;
  if (!DR_Get2ndPhasePath(program, sizeof program) || !DR_InstallPath(&install)) {
    EVENT_LOG_TRACE(16, DR, "File %s not found\n", DR_PHASE2_FILE_NAME);
  } else {
    std::string work = install + "/" DR_FOLDER_NAME;
    HANDLE h = PROC_S_Spawn({program, "-TestConfig"}, nullptr, work.c_str(), nullptr, true, nullptr);
    if (!h) {
      EVENT_LOG_TRACE(16, DR, "Could not Create Process %s\n", program);
      DR_WriteTestFailure(status);
    } else {
      // The program may run on; its handle is not needed after the start.
      CloseHandle(h);
      bool answered = false;
      // Ends on an answer, after the set number of polls, or when the service stops; the last two
      // are both recorded as a failure below.
      for (int poll = 0; poll < DR_TEST_CONFIG_POLLS && !answered && !DR_flStop; ++poll) {
        UINT count = ml_GetPrivateProfileInt("General", "Count", 0, status.c_str());
        if (count > start) {
          std::string s = DR_Get("General", "TestConfigStatus", "Started", status.c_str());
          if (strcasecmp(s.c_str(), "SUCCEEDED") == 0 || strcasecmp(s.c_str(), "FAILED") == 0) {
            answered = true;
            break;
          }
          // The count moved but the status is not final, so the next higher count is awaited.
          // Starting from 4, a 5 with "Started" moves the mark to 5, and a 6 with "SUCCEEDED" ends
          // the wait. This pass does not sleep but uses up one poll.
          start = count;
          continue;
        }
        INI_S_Sleep(DR_TEST_CONFIG_POLL_MS);
      }
      if (answered) {
        result = 1;
      } else {
        EVENT_LOG_TRACE(16, DR, "DR_S_TestConfiguration: Timed out waiting for answer from test configuration\n");
        DR_WriteTestFailure(status);
      }
    }
  }
  // Sent on every path, including a failed start, so the client is not left waiting.
  SetUpdateStatusSingleJavaClient(DR_TEST_CONFIG_UPDATE_CATEGORY, 1, psClient, 1);
  return result;
}

// Reads the outcome from the status file, so it also works for a test run before a restart. Either
// output may be left out.
int DR_S_GetLastTestConfigStatus(DWORD* pflSuccess, char* pszText, DWORD dwSize) {
  std::string status = DR_TestStatusPath();
  UINT count = ml_GetPrivateProfileInt("General", "Count", 0, status.c_str());
  DWORD success = 0;
  // The text used while Count is 0, that is, when no test has reported yet.
  INT text = DR_TEST_CONFIG_FIRST_REASON_TEXT + DR_TEST_CONFIG_NO_ANSWER_REASON;
  if (count) {
    success = DR_Get("General", "TestConfigStatus", "FAILED", status.c_str()) == "SUCCEEDED";
    UINT reason = ml_GetPrivateProfileInt("General", "TestConfigFailureReason", DR_TEST_CONFIG_NO_ANSWER_REASON,
                                          status.c_str());
    // A reason outside the table reads as the last one (unknown).
    text = DR_TEST_CONFIG_FIRST_REASON_TEXT + static_cast<INT>(reason < DR_TEST_CONFIG_REASONS ? reason : 9);
  }
  if (pflSuccess) *pflSuccess = success;
  if (pszText && dwSize) {
    char* t = nullptr;
    ml_catSprintf(&t, text);
    snprintf(pszText, dwSize, "%s", t ? t : "");
    ml_catFreeNotNull(t);
  }
  return 1;
}

// A result of 1 means the test was queued, not that it ran or succeeded. The client is passed as a
// bare pointer in the message, so it has to stay valid until the thread has handled it.
int DR_S_KZCLI_TestConfiguration(JavaClientInfo* psClient) {
  if (!psClient || !DR_sCyclicMessageQueue) return 0;
  auto* m = static_cast<DR_CYCLIC_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(DR_sCyclicMessageQueue));
  if (!m) return 0;
  m->dwType = DR_MSG_TEST_CONFIG;
  m->pArgument = reinterpret_cast<uintptr_t>(psClient);
  if (!MSGQ_S_PostMessage(DR_sCyclicMessageQueue, m, 0)) {
    // The chunk still belongs to this function when posting fails. After a successful post the
    // thread frees it.
    MSGQ_S_FreeMessage(DR_sCyclicMessageQueue, m);
    return 0;
  }
  return 1;
}

// ------------------------------------------------------------ the thread

static void DR_Cyclic(void* pArg) {
  (void)pArg;
  // The encipherment comes due every 300 s of the service clock.
  LONGLONG due = DATE_S_GetNowInMilisecs() + DR_ENCRYPTION_PERIOD_MS;
  // Queued messages go first; the periodic encipherment is looked at only when the queue is empty,
  // so a long test can delay it. The stop flag is checked between messages, and a message already
  // taken is finished.
  while (!DR_flStop) {
    auto* m = static_cast<DR_CYCLIC_MESSAGE_def*>(MSGQ_S_GetMessage(DR_sCyclicMessageQueue, 0));
    if (!m) {
      // Nothing queued and nothing due: a short sleep keeps the loop from spinning while it still
      // notices a stop soon.
      if (DATE_S_GetNowInMilisecs() < due) {
        INI_S_Sleep(DR_TEST_CONFIG_POLL_MS);
        continue;
      }
      if (!DR_EncryptPassword()) EVENT_LOG_TRACE(16, DR, "DR_Cyclic: Failed for message %u\n", DR_MSG_ENCRYPT_PASSWORD);
      due = DATE_S_GetNowInMilisecs() + DR_ENCRYPTION_PERIOD_MS;
      continue;
    }
    int result = 1;
    switch (m->dwType) {
      case DR_MSG_TEST_CONFIG:
        result = DR_TestConfiguration(reinterpret_cast<JavaClientInfo*>(m->pArgument));
        break;
      case DR_MSG_ENCRYPT_PASSWORD:
        result = DR_EncryptPassword();
        // An encipherment on request restarts the period, so the timed one does not follow right
        // behind it.
        due = DATE_S_GetNowInMilisecs() + DR_ENCRYPTION_PERIOD_MS;
        break;
      default:
        EVENT_LOG_TRACE(16, DR, "DR_Cyclic: Unable to recognize command type %u\n", m->dwType);
        break;
    }
    if (!result) EVENT_LOG_TRACE(16, DR, "DR_Cyclic: Failed for message %u\n", m->dwType);
    MSGQ_S_FreeMessage(DR_sCyclicMessageQueue, m);
  }
}

// Can be called repeatedly: an existing queue is reused, and a running thread makes it return 1 at
// once. If the thread cannot be created, the queue stays for the next attempt.
int DR_S_Init(void) {
  ml_catRegisterMessages(DR_asMessages, sizeof DR_asMessages / sizeof DR_asMessages[0]);
  if (!DR_sCyclicMessageQueue &&
      (!MSGQ_S_Init() || !(DR_sCyclicMessageQueue = MSGQ_S_Create(DR_QUEUE_NAME, sizeof(DR_CYCLIC_MESSAGE_def), 10, 10,
                                                                   DR_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                                                                   DR_QUEUE_ALERT_LEVEL)))) {
    EVENT_LOG_TRACE(18, DR, "DR_S_Init: could not create %s\n", DR_QUEUE_NAME);
    return 0;
  }
  if (DR_hThread) return 1;
  // Cleared before the thread is created; after an earlier stop the new thread would otherwise
  // leave its loop immediately.
  DR_flStop = 0;
  DR_hThread = QUELM_WIN_CreateThread(DR_THREAD_NAME, DR_Cyclic, DR_THREAD_STACK, nullptr, THREAD_PRIORITY_NORMAL);
  if (!DR_hThread) {
    EVENT_LOG_TRACE(18, DR, "DR_S_Init: could not create the thread %s\n", DR_THREAD_NAME);
    return 0;
  }
  return 1;
}

int DR_S_Stop(void) {
  if (!DR_hThread) return 1;
  DR_flStop = 1;
  // Waits without a limit, but a running test gives up at its next poll. Only after the thread has
  // ended is the queue drained below, so both never take messages at once; what is left is freed
  // without being handled. The queue itself remains for a later DR_S_Init.
  WaitForSingleObject(DR_hThread, INFINITE);
  CloseHandle(DR_hThread);
  DR_hThread = nullptr;
  while (void* m = MSGQ_S_GetMessage(DR_sCyclicMessageQueue, 0)) MSGQ_S_FreeMessage(DR_sCyclicMessageQueue, m);
  return 1;
}
