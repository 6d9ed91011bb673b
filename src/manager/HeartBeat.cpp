/*
 * Prepares, sends and repeats the server's mails about its own health, and passes the mail
 * settings on to the outside watchdog. HEART_BEAT_S_Init fixes the report's path and start time
 * and has to run before a collection. A report run holds one lock while the collector writes the
 * alerts file and sets a status, and that status then picks the subject under which the same file
 * is mailed. The test mail and the server-down loop send text from memory and need no alerts file.
 * The mail settings are read from the static configuration at the time of use.
 */
#include "manager/HeartBeat.h"

#include "agents/AGI.h"
#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/mlCat.h"
#include "manager/DrReport.h"
#include "manager/HbWatchDog.h"
#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibMgr.h"
#include "repository/Vntl.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/SmtpUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

char HEART_BEAT_szHeartBeatFile[MAX_PATH * 2] = "";
// Zero stands for not set yet; the collector subtracts this value from the current time to get the
// uptime.
Relaxed<DWORD> HEART_BEAT_dwProcessStartTime = 0;

// Indexed by the general status: 0 (OK) gives 10053, 1 (alerts) gives 10054 and 2 (limited) gives
// 10055.
static const INT szMailSubjectStrings[3] = {10053, 10054, 10055};
// Held from the deletion of the old alerts file until the new one is mailed, so two runs cannot
// replace or send each other's file. It also protects the static recipient buffer in
// HEART_BEAT_SendAlerts.
static std::mutex HEART_BEAT_CSRunLock;
static std::mutex HEART_BEAT_mSources;
static HEART_BEAT_SOURCES_def HEART_BEAT_sSources = {};
// Set from another thread to end the server-down loop, which clears it on the way out. A stop
// requested before the loop starts makes it return without mailing.
static Relaxed<DWORD> HEART_BEAT_flStopServerDown = 0;

// The placeholders have to match the arguments at each ml_catString call: 10087, for instance, is
// given two strings, and 10007 one int.
static const ML_CAT_MESSAGE_def HEART_BEAT_asMessages[] = {
    {10006, "The repository is not usable.\n"},
    {10007, "Repository space used: %d%%\n"},
    {10008, "Volumes whose backups keep failing or are overdue:\n"},
    {10009, "never"},
    {10010, "\t%s, last backup started %s\n"},
    {10011, "Chains whose disaster-recovery copies fail:\n"},
    {10012, "Disconnected agents:\n"},
    {10053, "Quorvane Server: nothing needs attention\n"},
    {10054, "Quorvane Server: alerts\n"},
    {10055, "Quorvane Server: the repository is unusable, the server runs in limited mode\n"},
    {10056, "Quorvane Server test mail\n"},
    {10078, "The deduplicating store does not answer.\n"},
    {10081, "Agents without an active policy:\n"},
    {10082, "Heart-beat report of %s\n"},
    {10083, "Volumes that vanished from their agents:\n"},
    {10085, "\t%s has no policy\n"},
    {10086, "\t%s has only paused policies\n"},
    {10087, "\t%s: %s\n"},
    {10088, "Volumes of active policies never backed up:\n"},
    {10089, "The job table cannot be read.\n"},
    {10090, "The server has run less than %d seconds; the full report comes later.\n"},
    {10091, "\t%s, a backup is running, last backup started %s\n"},
    {10092, "Obsolete volumes were not checked: the configuration is busy.\n"},
    {10093, "Policies were not checked: the configuration is busy.\n"},
    {10094, "Unprotected volumes were not checked: the configuration is busy.\n"},
};

void HEART_BEAT_S_RegisterSources(const HEART_BEAT_SOURCES_def* psSources) {
  std::lock_guard<std::mutex> lk(HEART_BEAT_mSources);
  // A null argument stores a set of null function pointers, which is why users test each pointer
  // before calling it.
  HEART_BEAT_sSources = psSources ? *psSources : HEART_BEAT_SOURCES_def{};
}

HEART_BEAT_SOURCES_def HEART_BEAT_GetSources(void) {
  std::lock_guard<std::mutex> lk(HEART_BEAT_mSources);
  // The copy lets callers run the callbacks without holding this lock.
  return HEART_BEAT_sSources;
}

// ------------------------------------------------------------ settings and mail

void HEART_BEAT_ConstructRecipientListString(char* pszOut, DWORD dwSize) {
  if (!pszOut || !dwSize) return;
  pszOut[0] = 0;
  size_t used = 0;
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  for (int i = 0; i < GEN_CONF_RECIPIENTS && c.szRecipients[i][0]; ++i) {
    size_t n = strnlen(c.szRecipients[i], sizeof c.szRecipients[i]);
    // The address needs room for itself, a comma and the terminator. With dwSize 10, "a@b" fits (0
    // + 3 + 1 = 4) and leaves used at 4; a following five-character address gives 4 + 5 + 1 = 10
    // and is refused, since its terminator would land at index 10.
    if (used + n + 1 >= dwSize) {
      EVENT_LOG_TRACE(12, HEARTBEAT, "Couldn't fit all recpicient into string buffer, stopped before: %.*s\n",
                      static_cast<int>(n), c.szRecipients[i]);
      return;
    }
    memcpy(pszOut + used, c.szRecipients[i], n);
    pszOut[used + n] = ',';
    pszOut[used + n + 1] = 0;
    used += n + 1;
  }
}

int HEART_BEAT_S_UpdateWatchDogProcessConfigFile(void) {
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  static char recipients[HEART_BEAT_RECIPIENTS_SIZE];
  // The buffer is static, so concurrent callers have to take turns until the watchdog file is
  // written.
  static std::mutex m;
  std::lock_guard<std::mutex> lk(m);
  HEART_BEAT_ConstructRecipientListString(recipients, sizeof recipients);
  // The two restart values go to each other's key.
  int r = HB_S_InitHBWatchDog(HEART_BEAT_SERVER_NAME, c.szSMTPServerName, c.szSMTPSenderName, recipients,
                              c.dwCheckKeepAliveRate, c.flHeartBeatPaused, c.dwDownTimeSendMailInterval,
                              c.dwMaxRestartsAllowed, c.dwRestartsTimeFrame);
  if (!r) EVENT_LOG_TRACE(18, HEARTBEAT, "HEART_BEAT_S_UpdateWatchDogProcessConfigFile: HB_S_InitHBWatchDog failed\n");
  return r;
}

int HEART_BEAT_S_Init(void) {
  ml_catRegisterMessages(HEART_BEAT_asMessages, sizeof HEART_BEAT_asMessages / sizeof HEART_BEAT_asMessages[0]);
  char data[MAX_PATH * 2];
  EVENT_LOG_S_GetFilesPath(data, sizeof data);
  // Trailing separators are cut so that the join below adds the only one; stopping at length 1
  // keeps a root path of "/" from becoming empty.
  size_t n = strlen(data);
  while (n > 1 && (data[n - 1] == '/' || data[n - 1] == '\\')) data[--n] = 0;
  snprintf(HEART_BEAT_szHeartBeatFile, sizeof HEART_BEAT_szHeartBeatFile, "%s/%s", data, HEART_BEAT_FILE_NAME);
  // A repeated init keeps the first start time, so the uptime does not start again from zero.
  if (!HEART_BEAT_dwProcessStartTime) HEART_BEAT_dwProcessStartTime = INI_S_GetTimeInSecs();
  // The result is dropped on purpose: a watchdog file that cannot be written is logged and does
  // not fail the init.
  HEART_BEAT_S_UpdateWatchDogProcessConfigFile();
  return 1;
}

// The caller must hold HEART_BEAT_CSRunLock.
static int HEART_BEAT_SendAlerts(DWORD dwStatus) {
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  if (!c.szSMTPServerName[0]) {
    EVENT_LOG_TRACE(12, HEARTBEAT, "No SMTP Server Defined, Can't Send Alerts\n");
    return 0;
  }
  if (access(HEART_BEAT_szHeartBeatFile, R_OK) != 0) {
    EVENT_LOG_TRACE(12, HEARTBEAT, "HEART_BEAT_SendAlerts: no alerts file [%s]\n", HEART_BEAT_szHeartBeatFile);
    return 0;
  }
  static char recipients[HEART_BEAT_RECIPIENTS_SIZE];  // under the run lock
  HEART_BEAT_ConstructRecipientListString(recipients, sizeof recipients);
  // A status above 2 falls back to the alerts subject. The catalogue texts end in a newline, which
  // has to go because a mail subject is a single line.
  std::string subject = ml_catString(szMailSubjectStrings[dwStatus <= 2 ? dwStatus : 1]);
  while (!subject.empty() && subject.back() == '\n') subject.pop_back();
  if (!SMTPUTILS_S_SendFileAsMailWithHeader(c.szSMTPServerName, c.szSMTPSenderName, recipients, subject.c_str(),
                                            HEART_BEAT_szHeartBeatFile)) {
    EVENT_LOG_TRACE(14, HEARTBEAT, "SMTPUTILS_S_SendFileAsMailWithHeader failed. Couldn't send mail\n");
    return 0;
  }
  return 1;
}

int HEART_BEAT_S_CollectAndSendAlerts(int flTakeJobLock) {
  std::lock_guard<std::mutex> lk(HEART_BEAT_CSRunLock);
  DWORD status = HEART_BEAT_STATUS_ALERTS;
  if (!HEART_BEAT_S_CollectAlertsInFile(&status, flTakeJobLock)) return 0;
  return HEART_BEAT_SendAlerts(status);
}

int HEART_BEAT_S_SendTestMail(const char* pszText) {
  if (!pszText) return 0;
  const char* bar = strchr(pszText, '|');
  // "mail1|x,y" gives a server of length 5 and the recipients "x,y". Without a bar the whole text
  // is the server and the recipient list is empty.
  size_t serverLength = bar ? static_cast<size_t>(bar - pszText) : strlen(pszText);
  if (serverLength > HEART_BEAT_TEST_SERVER_SIZE) return 0;
  std::string server(pszText, serverLength);
  std::string recipients = bar ? bar + 1 : "";
  std::string body = ml_catString(10056);
  std::string subject = body;
  while (!subject.empty() && subject.back() == '\n') subject.pop_back();
  return SMTPUTILS_S_SendBufferAsMailWithHeader(server.c_str(), VOK_CONF_sStaticConfiguration.szSMTPSenderName,
                                                recipients.c_str(), subject.c_str(), body.c_str(),
                                                static_cast<DWORD>(body.size() + 1));
}

void HEART_BEAT_S_StopServerDownLoop(void) { HEART_BEAT_flStopServerDown = 1; }

void HEART_BEAT_S_SendServerIsDownMessageForever(void) {
  // Registered here as well, so that the loop does not depend on HEART_BEAT_S_Init having run.
  ml_catRegisterMessages(HEART_BEAT_asMessages, sizeof HEART_BEAT_asMessages / sizeof HEART_BEAT_asMessages[0]);
  static char recipients[HEART_BEAT_RECIPIENTS_SIZE];
  // Recipients, subject and body are built once, before the loop; the pause flag, the server and
  // sender names and the interval are read again in each round.
  HEART_BEAT_ConstructRecipientListString(recipients, sizeof recipients);
  std::string subject = ml_catString(10057);
  std::string body = ml_catString(10058);
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  while (!HEART_BEAT_flStopServerDown) {
    EVENT_LOG_TRACE(14, HEARTBEAT, "HEART_BEAT_S_SendServerIsDownMessageForever: the server is down\n");
    if (!c.flHeartBeatPaused)
      SMTPUTILS_S_SendBufferAsMailWithHeader(c.szSMTPServerName, c.szSMTPSenderName, recipients, subject.c_str(),
                                             body.c_str(), static_cast<DWORD>(body.size() + 1));
    // The interval in slices of the service clock, so that a stop is seen.
    QWORD wait = static_cast<QWORD>(c.dwDownTimeSendMailInterval < 0 ? 0 : c.dwDownTimeSendMailInterval) * 60000;
    // The first mail goes out before any waiting. An interval of 5 minutes is 300000 ms, or 300
    // slices, so a stop is noticed after about one slice; a negative interval counts as 0.
    for (QWORD slept = 0; slept < wait && !HEART_BEAT_flStopServerDown; slept += 1000)
      INI_S_Sleep(static_cast<DWORD>(std::min<QWORD>(1000, wait - slept)));
  }
  // Cleared so that the loop can be started again later.
  HEART_BEAT_flStopServerDown = 0;
}
