// External notification: every customer-log entry and every job event is
// also handed to the operator's script "utilities/ExternalNotification.sh"
// (in the folder "utilities" beside the executable's folder), so that a site
// can forward events to its own monitoring. Each event is described in
// environment variables ("YW_..." and "BS_JOB_...") and the script is started
// hidden with an environment of its own, one event at a time, from the one
// thread "tEXTERNAL_NOTIFICATION_Cyclic", which pauses 600 ms after each
// event. The server does not wait for the script, and a missing or failing
// script changes nothing in the server.
#pragma once

#include "foundation/MsgQ.h"
#include "foundation/SharedFlag.h"
#include "jobs/JOB.h"
#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define EXTERNAL_NOTIFICATION_TEXT_SIZE 500
#define EXTERNAL_NOTIFICATION_ID_SIZE 12
#define EXTERNAL_NOTIFICATION_NAME_SIZE 100
#define EXTERNAL_NOTIFICATION_ACTION_SIZE 200
#define EXTERNAL_NOTIFICATION_PATH_SIZE 520
#define EXTERNAL_NOTIFICATION_SCRIPT_NAME_SIZE 260
#define EXTERNAL_NOTIFICATION_QUEUE_NAME "EXTERNAL_NOTIFICATION_MSGQ"
#define EXTERNAL_NOTIFICATION_QUEUE_INITIAL 0
#define EXTERNAL_NOTIFICATION_QUEUE_GROWTH 10
#define EXTERNAL_NOTIFICATION_QUEUE_MAXIMUM 10000
#define EXTERNAL_NOTIFICATION_QUEUE_ALERT 9000
#define EXTERNAL_NOTIFICATION_THREAD_NAME "tEXTERNAL_NOTIFICATION_Cyclic"
#define EXTERNAL_NOTIFICATION_THREAD_STACK 65536
#define EXTERNAL_NOTIFICATION_DEFAULT_PACING_MS 600
// A poster waits for the thread's start in 101 sleeps of 50 ms at most.
#define EXTERNAL_NOTIFICATION_START_WAIT_MS 50
#define EXTERNAL_NOTIFICATION_START_WAIT_TRIES 101
// The notification counter runs from 1 to 4095 and round again.
#define EXTERNAL_NOTIFICATION_MAX_COUNTER 4095
// Sources of a notification.
#define EXTERNAL_NOTIFICATION_SOURCE_CUSTOMER_LOG 1
#define EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT 2
// Ends the thread (EXTERNAL_NOTIFICATION_S_Stop).
#define EXTERNAL_NOTIFICATION_SOURCE_END_THREAD 0xFFFFFFFFu
// Severities of customer-log entries.
#define EXTERNAL_NOTIFICATION_SEVERITY_INFO 1
#define EXTERNAL_NOTIFICATION_SEVERITY_WARNING 2
#define EXTERNAL_NOTIFICATION_SEVERITY_ERROR 3
// Database type of a volume description that names none.
#define EXTERNAL_NOTIFICATION_DB_TYPE_NONE 10
// SNMP enterprise object identifier given to the script ("YW_TORVIL_SNMP").
#define EXTERNAL_NOTIFICATION_SNMP_OID "1.3.6.1.4.1.32473"
#define EXTERNAL_NOTIFICATION_DEFAULT_SCRIPT_NAME "ExternalNotification.sh"
#define EXTERNAL_NOTIFICATION_SCRIPT_FOLDER "utilities"
// Start result traced for a script that was started (above 31 means started).
#define EXTERNAL_NOTIFICATION_STARTED 33

// Records
// One notification (940 bytes), a message of "EXTERNAL_NOTIFICATION_MSGQ".
struct EXTERNAL_NOTIFICATION_MSG_def {
  char szMsg[EXTERNAL_NOTIFICATION_TEXT_SIZE];         // the customer-log line or the job event text
  char szMsgId[EXTERNAL_NOTIFICATION_ID_SIZE];         // may be empty
  DWORD dwSeverity;                                    // customer log: 1 to 3; job events 0
  DWORD dwSource;                                      // 1 customer log, 2 job event
  char szServerName[EXTERNAL_NOTIFICATION_NAME_SIZE];  // job events: from the volume description
  char szVolumeName[EXTERNAL_NOTIFICATION_NAME_SIZE];
  char szActionName[EXTERNAL_NOTIFICATION_ACTION_SIZE];  // job events: the policy's name
  DWORD dwJobStartTime;                                // seconds since 1970 (UTC)
  DWORD dwJobType;                                     // JOB_TYPE_def
  DWORD dwJobSubType;                                  // JOB_SUB_TYPE_def
  DWORD dwDBType;                                      // from the volume description; 10: none
  DWORD dwSnapshotSize;                                // kilobytes
};
static_assert(sizeof(EXTERNAL_NOTIFICATION_MSG_def) == 940, "notification message size");

// Globals
extern Published<DWORD> flExternalNotificationInit;           // the queue and thread exist
extern Published<DWORD> flExternalNotificationCyclicStarted;  // the thread runs
extern DWORD dwMsgCounter;                                  // the last notification's number
extern char szCallBatchCmd[EXTERNAL_NOTIFICATION_PATH_SIZE];       // the script's path
extern char szBriskoServerName[EXTERNAL_NOTIFICATION_PATH_SIZE];   // this computer's DNS name
extern MSGQ_def* ExternalNotificationMsgQ;
// The script's file name in the folder "utilities" (a setting).
extern char EXTERNAL_NOTIFICATION_szScriptName[EXTERNAL_NOTIFICATION_SCRIPT_NAME_SIZE];
// The pause after each notification, in milliseconds (600; tests shorten it).
extern Relaxed<DWORD> EXTERNAL_NOTIFICATION_dwPacingMs;

// Operations
// Queues one notification: source 1 (a customer-log entry of severity 1-3,
// no job) or 2 (a job event, the job's record optional). Makes the module
// on its first call. 1 queued, 0 not (traced).
int EXTERNAL_NOTIFICATION_S_PostMsg(DWORD dwSource, const char* pszText, const char* pszMsgId,
                                    const JOB_RECORD_def* psJob, DWORD dwSeverity);
// The customer log's hand-over of an entry (CLOG_pfnExternalNotification):
// EXTERNAL_NOTIFICATION_S_PostMsg of a customer-log entry.
int EXTERNAL_NOTIFICATION_S_PostCustomerLogEntry(int iKind, const char* pszLine, const char* pszMessageId, void* pJob,
                                                 int iSeverity);
// Makes the queue, the thread and the script's path, and takes the customer
// log's hand-over when nothing holds it; 1, or 0.
int EXTERNAL_NOTIFICATION_S_Init(void);
// Stops and joins the thread after the notifications already queued and
// gives back the customer log's hand-over; the next post makes the module
// again. 1.
int EXTERNAL_NOTIFICATION_S_Stop(void);
// Parses a job's volume description into the server name, the volume name
// (each 100 bytes, at most 99 characters) and the database type. 1 when a
// server or volume part was found, else 0 with both names empty.
int EXTERNAL_NOTIFICATION_GetServerAndVolumeLetterAndDBType(const char* pszText, char* pszServerOut,
                                                            char* pszVolumeOut, DWORD* pdwDBTypeOut);
// Describes one notification in the script's environment and starts the
// script without waiting for it; 1, or 0 for an empty text. The thread's
// work on each message.
int EXTERNAL_NOTIFICATION_SendNotification(EXTERNAL_NOTIFICATION_MSG_def* psMsg);
// The script's path from the executable's path: the folder above the
// executable's folder, "utilities" and the script name. 1, or 0 when it does
// not fit.
int EXTERNAL_NOTIFICATION_BuildScriptPath(const char* pszExecutable, char* pszOut, size_t dwSize);
