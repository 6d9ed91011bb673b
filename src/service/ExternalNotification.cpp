// External notification: the queue, its thread and the script's environment.
#include "service/ExternalNotification.h"

#include "foundation/QuelmThread.h"
#include "platform/LastError.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sched.h>
#include <string>
#include <vector>

// Globals
Published<DWORD> flExternalNotificationInit = 0;
Published<DWORD> flExternalNotificationCyclicStarted = 0;
// Init resets it before the thread is created and EXTERNAL_NOTIFICATION_SendNotification, the
// thread's work, advances it, so it is a plain DWORD.
DWORD dwMsgCounter = 0;
// Built by init before the thread starts; empty when the path did not fit.
char szCallBatchCmd[EXTERNAL_NOTIFICATION_PATH_SIZE];
char szBriskoServerName[EXTERNAL_NOTIFICATION_PATH_SIZE];
// Outlives a stop: the next init finds it set and reuses the queue.
MSGQ_def* ExternalNotificationMsgQ = nullptr;
char EXTERNAL_NOTIFICATION_szScriptName[EXTERNAL_NOTIFICATION_SCRIPT_NAME_SIZE] =
    EXTERNAL_NOTIFICATION_DEFAULT_SCRIPT_NAME;
// Read anew after each message, so a change takes effect at the next pause.
Relaxed<DWORD> EXTERNAL_NOTIFICATION_dwPacingMs = EXTERNAL_NOTIFICATION_DEFAULT_PACING_MS;

// Changed under EN_initLock. A null handle tells the stop that there is no thread to end.
static HANDLE EN_hThread = nullptr;
// Serialises the making and stopping of the module between posters.
static std::mutex EN_initLock;

// ---------------------------------------------------------------------------
// Helpers

static void EN_FreeMessage(EXTERNAL_NOTIFICATION_MSG_def* msg) {
  // Used on both sides of the queue: by the thread once a message is handled, and by a poster
  // whose post failed.
  MSGQ_S_FreeMessage(ExternalNotificationMsgQ, msg);
}

// A bounded copy of at most dwSize - 1 bytes, always terminated.
static void EN_Copy(char* pszOut, size_t dwSize, const char* pszIn, size_t dwLength) {
  // dwSize must be at least 1, or dwSize - 1 wraps round. A 600-byte text for the 500-byte szMsg
  // is cut to 499 bytes and the terminator.
  size_t n = dwLength < dwSize - 1 ? dwLength : dwSize - 1;
  memcpy(pszOut, pszIn, n);
  pszOut[n] = 0;
}

// A field of the message as text, never past its end.
template <size_t N>
static std::string EN_Field(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

static const char* EN_DBTypeName(DWORD dwType) {
  // EXTERNAL_NOTIFICATION_DB_TYPE_NONE (10) has no case of its own and reaches the default, as do
  // 6 and 8.
  switch (dwType) {
    case 0: return "ORACLE";
    case 1: case 2: case 4: case 5: case 7: case 9: return "EXCHANGE";
    case 3: return "SQL";
    default: return "NONE";
  }
}

static const char* EN_EventLevel(DWORD dwSeverity) {
  switch (dwSeverity) {
    case EXTERNAL_NOTIFICATION_SEVERITY_INFO: return "INFO";
    case EXTERNAL_NOTIFICATION_SEVERITY_WARNING: return "WARNING";
    case EXTERNAL_NOTIFICATION_SEVERITY_ERROR: return "ERROR";
    // Job events carry severity 0 and so come out as "EVENT".
    default: return "EVENT";
  }
}

// The run-time library's UTC date text of a time, without its line feed.
static std::string EN_UtcDateText(DWORD dwTime) {
  time_t t = static_cast<time_t>(dwTime);
  struct tm tm;
  char text[64];
  // asctime_r needs at least 26 bytes and ends its text with a line feed, which would otherwise
  // end up inside the variable's value.
  if (!gmtime_r(&t, &tm) || !asctime_r(&tm, text)) return "";
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

static void EN_SetVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  std::string prefix = name + "=";
  for (std::string& e : env)
    if (e.compare(0, prefix.size(), prefix) == 0) {
      e = prefix + value;
      return;
    }
  // Reached when no entry has the name. An inherited entry is replaced above instead, so setting a
  // variable adds no duplicate.
  env.push_back(prefix + value);
}

// Starts the script hidden with the environment, without waiting: the start
// result (EXTERNAL_NOTIFICATION_STARTED, or the system error).
static int EN_StartScript(const std::vector<std::string>& env) {
  DWORD attributes = ml_GetFileAttributes(szCallBatchCmd);
  // The fallback 2 keeps a failed lookup from being traced as 0 when no system error was recorded.
  if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() ? static_cast<int>(GetLastError()) : 2;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_ACCESS_DENIED;
  // The block is each "NAME=value" followed by a zero byte, with one more zero byte at the end:
  // A=1, 0, B=2, 0, 0. The zeros are appended as single characters because a C string append would
  // stop at them.
  std::string block;
  for (const std::string& e : env) {
    block += e;
    block += '\0';
  }
  block += '\0';
  // The path alone is the command line, quoted so that blanks stay in it.
  std::string commandLine = "\"" + std::string(szCallBatchCmd) + "\"";
  STARTUPINFOA startup;
  // Zeroing leaves the three standard handles null, which STARTF_USESTDHANDLES then passes to the
  // script.
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  // No window: the standard handles lead nowhere.
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION info;
  memset(&info, 0, sizeof info);
  if (!ml_CreateProcess(nullptr, commandLine.data(), nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW,
                        block.data(), nullptr, &startup, &info))
    return GetLastError() ? static_cast<int>(GetLastError()) : 0;
  // Closing the handles does not end the script. Without it every started script would leave two
  // handles open in the server.
  if (info.hThread) CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return EXTERNAL_NOTIFICATION_STARTED;
}

static void EN_Cyclic(void*) {
  DWORD size = sizeof szBriskoServerName;
  if (!ml_GetComputerNameEx(ComputerNameDnsFullyQualified, szBriskoServerName, &size)) szBriskoServerName[0] = 0;
  // Raised after the computer name is filled in; EXTERNAL_NOTIFICATION_S_PostMsg polls this flag
  // before it queues anything.
  flExternalNotificationCyclicStarted = 1;
  for (;;) {
    auto* msg = static_cast<EXTERNAL_NOTIFICATION_MSG_def*>(MSGQ_S_GetMessage(ExternalNotificationMsgQ, 1));
    if (!msg) continue;
    // The queue is first in, first out, so the messages posted before the end message have been
    // handled by now. The end message itself goes back to the queue without a script start or a
    // pause.
    if (msg->dwSource == EXTERNAL_NOTIFICATION_SOURCE_END_THREAD) {
      EN_FreeMessage(msg);
      break;
    }
    EXTERNAL_NOTIFICATION_SendNotification(msg);
    EN_FreeMessage(msg);
    // The pause follows every handled message, even one with an empty text that started no script.
    // At 600 ms this allows at most about 100 script starts a minute.
    SleepEx(EXTERNAL_NOTIFICATION_dwPacingMs, TRUE);
  }
  // Cleared on the way out, so that after a restart posters wait for the new thread and do not
  // take the old one for it.
  flExternalNotificationCyclicStarted = 0;
}

// ---------------------------------------------------------------------------
// Operations

int EXTERNAL_NOTIFICATION_BuildScriptPath(const char* pszExecutable, char* pszOut, size_t dwSize) {
  if (!pszOut || !dwSize) return 0;
  std::string path = pszExecutable ? pszExecutable : "";
  char separator = '\\';
  // Cuts the path twice: "/opt/brisko/bin/server" becomes "/opt/brisko/bin", then "/opt/brisko/",
  // and the result is "/opt/brisko/utilities/ExternalNotification.sh". With fewer than two
  // separators nothing is left of it and the result is a relative path.
  size_t last = path.find_last_of("\\/");
  if (last == std::string::npos) {
    path.clear();
  } else {
    path.erase(last);
    size_t previous = path.find_last_of("\\/");
    if (previous == std::string::npos) {
      path.clear();
    } else {
      // Takes over the separator the executable's path uses at that place, so the added part
      // matches it.
      separator = path[previous];
      path.erase(previous + 1);
    }
  }
  path += EXTERNAL_NOTIFICATION_SCRIPT_FOLDER;
  path += separator;
  path += EXTERNAL_NOTIFICATION_szScriptName;
  // Equal sizes are refused too, since the terminating zero needs one more byte.
  if (path.size() >= dwSize) return 0;
  memcpy(pszOut, path.c_str(), path.size() + 1);
  return 1;
}

int EXTERNAL_NOTIFICATION_S_Init(void) {
  std::lock_guard<std::mutex> guard(EN_initLock);
  // Tested again under the lock: of several first posters one makes the module, and the others
  // find it made and return here.
  if (flExternalNotificationInit) return 1;
  char executable[EXTERNAL_NOTIFICATION_PATH_SIZE];
  if (!ml_GetModuleFileName(nullptr, executable, sizeof executable)) executable[0] = 0;
  if (!EXTERNAL_NOTIFICATION_BuildScriptPath(executable, szCallBatchCmd, sizeof szCallBatchCmd))
    szCallBatchCmd[0] = 0;
  dwMsgCounter = 0;
  szBriskoServerName[0] = 0;
  // The queue already exists after a stop, or after an earlier init that failed to start the
  // thread.
  if (!ExternalNotificationMsgQ)
    ExternalNotificationMsgQ = MSGQ_S_Create(EXTERNAL_NOTIFICATION_QUEUE_NAME, sizeof(EXTERNAL_NOTIFICATION_MSG_def),
                                             EXTERNAL_NOTIFICATION_QUEUE_INITIAL, EXTERNAL_NOTIFICATION_QUEUE_GROWTH,
                                             EXTERNAL_NOTIFICATION_QUEUE_MAXIMUM, MSGQ_FIFO, 0,
                                             EXTERNAL_NOTIFICATION_QUEUE_ALERT);
  if (!ExternalNotificationMsgQ) {
    PrintToTrace("EXTERNAL_NOTIFICATION_S_Init: Could not create ExternalNotificationMsgQ.\n");
    return 0;
  }
  // The queue must exist before this call, because the new thread begins reading from it without
  // further checks.
  EN_hThread = QUELM_WIN_CreateThread(EXTERNAL_NOTIFICATION_THREAD_NAME, EN_Cyclic,
                                      EXTERNAL_NOTIFICATION_THREAD_STACK, nullptr, THREAD_PRIORITY_NORMAL);
  if (!EN_hThread) {
    PrintToTrace("EXTERNAL_NOTIFICATION_S_Init: Could not start tEXTERNAL_NOTIFICATION_Cyclic.\n");
    return 0;
  }
  sched_yield();
  // A hand-over set by someone else stays in place; the stop likewise clears it only while it
  // still points to this module.
  if (!CLOG_pfnExternalNotification) CLOG_pfnExternalNotification = EXTERNAL_NOTIFICATION_S_PostCustomerLogEntry;
  // Set last, because posters test it without the lock and go on to use the queue and the thread.
  flExternalNotificationInit = 1;
  return 1;
}

int EXTERNAL_NOTIFICATION_S_Stop(void) {
  std::lock_guard<std::mutex> guard(EN_initLock);
  // Covers a module that was never made, one already stopped and one whose thread could not be
  // started.
  if (!EN_hThread) return 1;
  // The end message must get through: wait for room when the queue is full.
  auto* msg = static_cast<EXTERNAL_NOTIFICATION_MSG_def*>(MSGQ_S_WaitForChunk(ExternalNotificationMsgQ));
  memset(msg, 0, sizeof *msg);
  msg->dwSource = EXTERNAL_NOTIFICATION_SOURCE_END_THREAD;
  MSGQ_S_PostWaitingForRoom(ExternalNotificationMsgQ, msg);
  // Joins with the lock held, so a concurrent init waits until the old thread is gone. A backlog
  // is worked off first: 100 queued messages at 600 ms each take at least a minute.
  WaitForSingleObject(EN_hThread, INFINITE);
  CloseHandle(EN_hThread);
  EN_hThread = nullptr;
  if (CLOG_pfnExternalNotification == EXTERNAL_NOTIFICATION_S_PostCustomerLogEntry)
    CLOG_pfnExternalNotification = nullptr;
  flExternalNotificationInit = 0;
  return 1;
}

int EXTERNAL_NOTIFICATION_S_PostCustomerLogEntry(int iKind, const char* pszLine, const char* pszMessageId, void* pJob,
                                                 int iSeverity) {
  // Adapts the customer log's untyped signature. iKind becomes the source, and the job pointer has
  // an effect only when that is EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT.
  return EXTERNAL_NOTIFICATION_S_PostMsg(static_cast<DWORD>(iKind), pszLine, pszMessageId,
                                         static_cast<const JOB_RECORD_def*>(pJob), static_cast<DWORD>(iSeverity));
}

int EXTERNAL_NOTIFICATION_S_PostMsg(DWORD dwSource, const char* pszText, const char* pszMsgId,
                                    const JOB_RECORD_def* psJob, DWORD dwSeverity) {
  // Refused before the init, so a call without text does not bring the module to life.
  if (!pszText) {
    PrintToTrace("EXTERNAL_NOTIFICATION_S_PostMsg:szMsg is NULL\n");
    return 0;
  }
  if (!flExternalNotificationInit && !EXTERNAL_NOTIFICATION_S_Init()) return 0;
  // The thread may not have run yet when init returns. After 101 sleeps of 50 ms, about 5 seconds,
  // the notification is given up.
  for (int tries = 0; !flExternalNotificationCyclicStarted; ++tries) {
    if (tries == EXTERNAL_NOTIFICATION_START_WAIT_TRIES) {
      PrintToTrace("EXTERNAL_NOTIFICATION_S_PostMsg:flExternalNotificationCyclicStarted = FALSE\n");
      return 0;
    }
    SleepEx(EXTERNAL_NOTIFICATION_START_WAIT_MS, TRUE);
  }
  auto* msg = static_cast<EXTERNAL_NOTIFICATION_MSG_def*>(MSGQ_S_GetChunkForMessage(ExternalNotificationMsgQ));
  if (!msg) {
    PrintToTrace("EXTERNAL_NOTIFICATION_S_PostMsg:Failed to allocate msg\n");
    return 0;
  }
  // Sets the defaults for what the branches below leave out: empty names, size 0 and, for job
  // events, severity 0.
  memset(msg, 0, sizeof *msg);
  msg->dwSource = dwSource;
  EN_Copy(msg->szMsg, sizeof msg->szMsg, pszText, strlen(pszText));
  if (pszMsgId && *pszMsgId) EN_Copy(msg->szMsgId, sizeof msg->szMsgId, pszMsgId, strlen(pszMsgId));

  if (dwSource == EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT) {
    // Until a volume description is parsed, the job names no database.
    msg->dwDBType = EXTERNAL_NOTIFICATION_DB_TYPE_NONE;
    // Values are copied out of the job record now; the message keeps no pointer to it, because the
    // thread handles it later.
    if (psJob) {
      msg->dwJobStartTime = static_cast<DWORD>(psJob->iStartTime);
      msg->dwJobType = psJob->eType;
      msg->dwJobSubType = static_cast<DWORD>(psJob->eSubType);
      if (const FSI_VOLUME_MAP_def* map = psJob->psVolumeMap) {
        bool runningDifferential =
            psJob->eSubType == JOB_SUB_TYPE_DIFFERENTIAL && psJob->eState == JOB_STATE_RUNNING;
        // Counts 16 kilobytes a block, so 1000 valid blocks give 16000. A running differential
        // snapshot takes its initial block count instead.
        msg->dwSnapshotSize = 16u * (runningDifferential ? map->dwInitialNumberOfValidBlocks : map->dwNumberOfValidBlocks);
      }
      char description[JOB_CLASS_NAME_SIZE];
      // Guards the uninitialised buffer: when the lookup below finds nothing, parsing is skipped,
      // the names stay empty and the database type stays 10.
      bool haveDescription = false;
      if (psJob->eType == JOB_TYPE_SNAPSHOT) {
        EN_Copy(description, sizeof description, psJob->szClassUserFriendlyName,
                strnlen(psJob->szClassUserFriendlyName, sizeof psJob->szClassUserFriendlyName));
        haveDescription = true;
      } else {
        // A restore or catalog job names the snapshot it reads.
        JOB_BROWSE_INFO_def info;
        memset(&info, 0, sizeof info);
        info.szClassUserFriendlyName[0] = 1;
        if (JOB_S_GetJOBBrowseInfoFromFileByID(psJob->dwSourceJobID, JOB_BROWSE_INFO_FROM_HISTORY, &info, 1, 1)) {
          EN_Copy(description, sizeof description, info.szClassUserFriendlyName,
                  strnlen(info.szClassUserFriendlyName, sizeof info.szClassUserFriendlyName));
          haveDescription = true;
        }
      }
      if (haveDescription)
        EXTERNAL_NOTIFICATION_GetServerAndVolumeLetterAndDBType(description, msg->szServerName, msg->szVolumeName,
                                                                &msg->dwDBType);
      EN_Copy(msg->szActionName, sizeof msg->szActionName, psJob->szPolicyName,
              strnlen(psJob->szPolicyName, sizeof psJob->szPolicyName));
    }
  } else {
    msg->dwSeverity = dwSeverity;
  }

  // Until the post succeeds the chunk belongs to this function, which must free it on failure.
  // Afterwards the thread frees it, so msg must not be touched again.
  if (!MSGQ_S_PostMessage(ExternalNotificationMsgQ, msg, 0)) {
    PrintToTrace("EXTERNAL_NOTIFICATION_S_PostMsg:Failed to Post Message.\n");
    EN_FreeMessage(msg);
    return 0;
  }
  return 1;
}

int EXTERNAL_NOTIFICATION_GetServerAndVolumeLetterAndDBType(const char* pszText, char* pszServerOut,
                                                            char* pszVolumeOut, DWORD* pdwDBTypeOut) {
  if (!pszText || !pszServerOut || !pszVolumeOut || !pdwDBTypeOut) return 0;
  // The signature's value is not used; it has to convert for the type to count. "Signature 1a for
  // 3 on SRV1 VolLetter E" gives type 3, server "SRV1 " with its trailing blank, and volume "E".
  unsigned int signature = 0;
  int dbType = 0;
  *pdwDBTypeOut = sscanf(pszText, "Signature %x for %d ", &signature, &dbType) == 2
                      ? static_cast<DWORD>(dbType)
                      : EXTERNAL_NOTIFICATION_DB_TYPE_NONE;
  const char* volume = strstr(pszText, "VolLetter ");
  const char* on = strstr(pszText, "on ");
  // Emptied before the early return, so a caller that ignores the result still reads terminated
  // names.
  pszServerOut[0] = 0;
  pszVolumeOut[0] = 0;
  if (!volume && !on) return 0;
  if (on) {
    const char* start = on + 3;
    // The server name ends where "VolLetter " begins if that comes later in the text, otherwise at
    // the end of the text.
    const char* end = volume && volume >= start ? volume : start + strlen(start);
    EN_Copy(pszServerOut, EXTERNAL_NOTIFICATION_NAME_SIZE, start, static_cast<size_t>(end - start));
  }
  if (volume) {
    const char* start = volume + strlen("VolLetter ");
    // The volume name is everything after "VolLetter ", cut to 99 characters.
    EN_Copy(pszVolumeOut, EXTERNAL_NOTIFICATION_NAME_SIZE, start, strlen(start));
  }
  return 1;
}

int EXTERNAL_NOTIFICATION_SendNotification(EXTERNAL_NOTIFICATION_MSG_def* psMsg) {
  if (!psMsg) return 0;
  std::string text = EN_Field(psMsg->szMsg);
  // Returns before the counter moves, so an empty message uses up no number.
  if (text.empty()) return 0;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Goes from 4095 back to 1. The number is written in hexadecimal below, so the body file names
  // run from "BSBody1.txt" over "BSBodya.txt" for 10 to "BSBodyfff.txt".
  dwMsgCounter = dwMsgCounter >= EXTERNAL_NOTIFICATION_MAX_COUNTER ? 1 : dwMsgCounter + 1;

  // A fresh local list for each event: what is set here reaches this one script start and does not
  // carry over to the next.
  std::vector<std::string> env = PROC_S_Environment();
  std::string id = EN_Field(psMsg->szMsgId);
  char number[64];
  EN_SetVariable(env, "YW_MODULE", "Brisko Server ");
  EN_SetVariable(env, "COMPUTER_NAME", EN_Field(szBriskoServerName));
  EN_SetVariable(env, "YW_MSGID", id.empty() ? "1.0.0.0" : "1." + id);
  EN_SetVariable(env, "YW_TORVIL_SNMP", EXTERNAL_NOTIFICATION_SNMP_OID);
  EN_SetVariable(env, "YW_SNMP_TYPE", "STRING");
  EN_SetVariable(env, "YW_MSG", text);
  snprintf(number, sizeof number, "BSBody%x.txt", static_cast<unsigned>(dwMsgCounter));
  EN_SetVariable(env, "YW_BODY_FILE_NAME", number);
  bool jobEvent = psMsg->dwSource == EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT;
  EN_SetVariable(env, "YW_TYPE", jobEvent ? "JOB_EVENT" : "EVENT_LOG");
  EN_SetVariable(env, "YW_EVENT_LEVEL", EN_EventLevel(psMsg->dwSeverity));

  if (jobEvent) {
    // A single blank stands for "not known", so an unlisted job type still gives the script both
    // variables.
    std::string type = " ";
    std::string start = " ";
    std::string date = EN_UtcDateText(psMsg->dwJobStartTime);
    switch (psMsg->dwJobType) {
      case JOB_TYPE_SNAPSHOT:
        type = psMsg->dwJobSubType == JOB_SUB_TYPE_FULL          ? "FULL"
               : psMsg->dwJobSubType == JOB_SUB_TYPE_INCREMENTAL ? "INC"
               : psMsg->dwJobSubType == JOB_SUB_TYPE_DIFFERENTIAL ? "DIFF"
                                                                  : " ";
        start = "Snapshot start at " + date;
        break;
      case JOB_TYPE_CATALOG:
        type = "CATALOG";
        start = "Catalog start at " + date;
        break;
      case JOB_TYPE_RESTORE:
        type = "RESTORE";
        start = "Restore start at " + date;
        break;
      default:
        break;
    }
    EN_SetVariable(env, "BS_JOB_TYPE", type);
    EN_SetVariable(env, "BS_JOB_START_TIME", start);
    EN_SetVariable(env, "BS_JOB_DB_TYPE", EN_DBTypeName(psMsg->dwDBType));
    EN_SetVariable(env, "BS_JOB_SERVER_NAME", EN_Field(psMsg->szServerName));
    EN_SetVariable(env, "BS_JOB_VOLUME_NAME", EN_Field(psMsg->szVolumeName));
    EN_SetVariable(env, "BS_JOB_ACTION_NAME", EN_Field(psMsg->szActionName));
    // The buffer can be used again because EN_SetVariable has already copied the body file name
    // out of it.
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(psMsg->dwSnapshotSize));
    EN_SetVariable(env, "BS_JOB_SNAPSHOT_SIZE", number);
  } else {
    // Customer-log entries set the job variables too, which overwrites any values of these names
    // inherited from the server's environment.
    for (const char* name : {"BS_JOB_TYPE", "BS_JOB_START_TIME", "BS_JOB_SERVER_NAME", "BS_JOB_VOLUME_NAME",
                             "BS_JOB_ACTION_NAME", "BS_JOB_SNAPSHOT_SIZE"})
      EN_SetVariable(env, name, " ");
    EN_SetVariable(env, "BS_JOB_DB_TYPE", "NONE");
  }

  // The start result is only traced. The function returns 1 even when the script could not be
  // started, so the thread carries on with the next message.
  int result = EN_StartScript(env);
  PrintToTrace("CLOG_S_SnmpTest: script process created status[%d] \n", result);
  return 1;
}
