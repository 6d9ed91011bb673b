// The heart-beat against a real SMTP sink on loopback: the alerts file in its
// order of catalogue texts and the mail with the subject of its status, the
// chain statistics from a job table with missed runs counted through a
// next-activation search, the recipient list, the test mail, the
// server-down loop and the outside watchdog's settings and watched file.
// The job table, the configuration lists and the activation search come
// from sources the test registers, as their owners do in the server.
#include "manager/HeartBeat.h"

#include "common/SmtpSink.h"
#include "foundation/Date.h"
#include "foundation/mlCat.h"
#include "manager/DrReport.h"
#include "manager/HbWatchDog.h"
#include "foundation/RepFSI.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

// Own test program: it replaces the chain manager's description.
// The chain manager's full description, as the chain manager gives it.
int CHAIN_MGR_S_GetChainDescription(DWORD dwPolicyId, DWORD dwVolumeSignature, char* pszOut) {
  snprintf(pszOut, MAX_PATH, "Policy: 'p%u' Volume: v%x", dwPolicyId, dwVolumeSignature);
  return 1;
}

namespace {

// The injected clock, read by the trace log's thread too.
std::atomic<LONGLONG> g_now{0};
LONGLONG Now() { return g_now.load(std::memory_order_relaxed); }

const DWORD kHour = 3600;
std::vector<HEART_BEAT_JOB_def> g_jobs;
bool g_jobsReadable = true;
HEART_BEAT_CONFIGURATION_def g_config;

int Jobs(std::vector<HEART_BEAT_JOB_def>* pv) {
  *pv = g_jobs;
  return g_jobsReadable ? 1 : 0;
}
int Loaded(void) { return 1; }
int Config(HEART_BEAT_CONFIGURATION_def* p) {
  *p = g_config;
  return 1;
}
// Every schedule activates on the hour.
int Hourly(DWORD, DWORD dwFrom, DWORD* pdwActivation, DWORD*, DWORD*) {
  *pdwActivation = (dwFrom + kHour - 1) / kHour * kHour;
  return 1;
}

std::string Subject(INT n) {
  std::string s = ml_catString(n);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}
std::string DateOf(DWORD t) {
  char d[ML_CAT_DATE_SIZE];
  ml_catDateGMTFormatToString(&t, d);
  return d;
}

class HeartBeatTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_TRUE(sink.Start(root.Path()));
    now = 1700000000 / kHour * kHour + 600;  // ten minutes past an hour
    g_now = static_cast<LONGLONG>(now) * 1000;
    DATE_S_SetNowSource(Now);
    DATE_ulLocalTimeZoneInSec = 0;
    VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
    saved = c;
    snprintf(c.szSMTPServerName, sizeof c.szSMTPServerName, "%s", sink.Server().c_str());
    snprintf(c.szSMTPSenderName, sizeof c.szSMTPSenderName, "quorvane@example.test");
    memset(c.szRecipients, 0, sizeof c.szRecipients);
    snprintf(c.szRecipients[0], sizeof c.szRecipients[0], "admin@example.test");
    c.dwHeartBeatUptimeWait = 180;
    c.dwVolumeFailuresAlertNumber = 3;
    c.dwAlertRepositoryPercentage = 101;  // the repository's sizes read as unknown (100 % used) here
    c.flHeartBeatPaused = 0;
    HEART_BEAT_dwProcessStartTime = now - 1000;
    GEN_flInitializationStageCompleted = 1;
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    ASSERT_EQ(1, DRMGR_S_InitHistories());
    DRMGR_ClearReportDataStruct(&DRMGR_sDRReportData);
    ASSERT_EQ(1, HEART_BEAT_S_Init());
    // A healthy configuration: one active policy, its volume backed up
    // within the hour.
    g_config = {};
    g_config.mSchedules[1] = {1, 0};
    g_config.vGroups.push_back({7, "group7", {{0x1a2b, "Signature 0x1a2b"}}});
    g_config.vPolicies.push_back({5, "p5", 0, {1}, {7}});
    g_jobs = {{1, HEART_BEAT_JOB_TYPE_SNAPSHOT, 'C', 5, 0x1a2b, now - 300}};
    HEART_BEAT_SOURCES_def s = {Jobs, Loaded, Config, Hourly};
    HEART_BEAT_S_RegisterSources(&s);
  }
  void TearDown() override {
    HEART_BEAT_S_RegisterSources(nullptr);
    HB_S_CloseWatchDogFile();
    VOK_CONF_sStaticConfiguration = saved;
    DATE_S_SetNowSource(nullptr);
    INI_S_SetClockScale(1);
    GEN_flInitializationStageCompleted = 0;
    DRMGR_ClearReportDataStruct(&DRMGR_sDRReportData);
    sink.Stop();
    LoggingTest::TearDown();
  }
  std::string Alerts() { return ReadWholeFile(HEART_BEAT_szHeartBeatFile); }
  std::string Creation() { return ml_catString(10082, DateOf(now).c_str()); }

  SmtpSink sink;
  DWORD now = 0;
  VOK_CONF_STATIC_CONFIGURATION_def saved;
};

}  // namespace

TEST_F(HeartBeatTest, AHealthyServerMailsTheAllWellSubjectWithThatTextAsBody) {
  ASSERT_EQ(1, HEART_BEAT_S_CollectAndSendAlerts(1));
  EXPECT_EQ(Creation() + ml_catString(10053), Alerts());
  EXPECT_EQ(Subject(10053), sink.Mail(1, "subject"));
  EXPECT_EQ(Alerts(), sink.Mail(1, "body"));
  EXPECT_EQ("admin@example.test", sink.Mail(1, "rcpt"));
  EXPECT_EQ("quorvane@example.test", sink.Mail(1, "from"));
}

TEST_F(HeartBeatTest, BeforeTheUptimeThresholdOnlyTheRepositoryIsReported) {
  HEART_BEAT_dwProcessStartTime = now - 100;
  VOK_CONF_sStaticConfiguration.dwAlertRepositoryPercentage = 80;
  DWORD status = 9;
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(&status, 0));
  // Unreadable sizes count as full.
  EXPECT_EQ(Creation() + ml_catString(10007, 100) + ml_catString(10090, 180), Alerts());
  EXPECT_EQ(1u, status);
}

TEST_F(HeartBeatTest, AnUnusableRepositoryGivesTheLimitedModeSubjectAndNothingElse) {
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
  g_jobs[0].dwState = 'E';  // would be an alert otherwise
  ASSERT_EQ(1, HEART_BEAT_S_CollectAndSendAlerts(0));
  EXPECT_EQ(Creation() + ml_catString(10006), Alerts());
  EXPECT_EQ(Subject(10055), sink.Mail(1, "subject"));
  EXPECT_EQ(Alerts(), sink.Mail(1, "body"));
}

TEST_F(HeartBeatTest, TwoFailuresAfterASuccessAndThreeMissedRunsCountFiveAndAreListed) {
  DWORD last = now - 3 * kHour - 500;  // three activations on the hour have passed since
  g_jobs = {{1, HEART_BEAT_JOB_TYPE_SNAPSHOT, 'C', 5, 0x1a2b, last - 200},
            {2, HEART_BEAT_JOB_TYPE_SNAPSHOT, 'E', 5, 0x1a2b, last - 100},
            {3, HEART_BEAT_JOB_TYPE_SNAPSHOT, '$', 5, 0x1a2b, last}};
  auto stats = HEART_BEAT_InitChainStatistics(g_jobs, g_config, now);
  ASSERT_EQ(1u, stats.size());
  EXPECT_EQ(5u, (stats[{5, 0x1a2b}].dwFailureCount));
  ASSERT_EQ(1, HEART_BEAT_S_CollectAndSendAlerts(1));
  char description[MAX_PATH];
  CHAIN_MGR_S_GetChainDescription(5, 0x1a2b, description);
  EXPECT_EQ(Creation() + ml_catString(10008) + ml_catString(10010, description, DateOf(last).c_str()), Alerts());
  EXPECT_EQ(Subject(10054), sink.Mail(1, "subject"));
  EXPECT_EQ(Alerts(), sink.Mail(1, "body"));

  // Below the threshold nothing is listed; a running job is listed as such.
  VOK_CONF_sStaticConfiguration.dwVolumeFailuresAlertNumber = 6;
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(nullptr, 0));
  EXPECT_EQ(Creation() + ml_catString(10053), Alerts());
  VOK_CONF_sStaticConfiguration.dwVolumeFailuresAlertNumber = 2;
  g_jobs = {{1, HEART_BEAT_JOB_TYPE_SNAPSHOT, 'E', 5, 0x1a2b, now - 600},
            {2, HEART_BEAT_JOB_TYPE_SNAPSHOT, 'E', 5, 0x1a2b, now - 500},
            {3, HEART_BEAT_JOB_TYPE_SNAPSHOT, '!', 5, 0x1a2b, now - 10}};
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(nullptr, 0));
  EXPECT_EQ(Creation() + ml_catString(10008) + ml_catString(10091, description, DateOf(now - 10).c_str()), Alerts());
}

TEST_F(HeartBeatTest, PoliciesAgentsAndChainsAreClassifiedFromTheConfiguration) {
  // A policy whose volume was never backed up; an agent with a paused
  // policy only; a policy naming a missing schedule is classified by its
  // others; a policy without schedules counts as paused.
  g_config.mSchedules[2] = {2, 1};
  g_config.vGroups.push_back({8, "group8", {{0x77, "Signature 0x77 on hostb VolLetter D:"}}});
  g_config.vGroups.push_back({9, "group9", {{0x99, "Signature 0x99 on hostc VolLetter E:"}}});
  g_config.vPolicies.push_back({6, "p6", 0, {2}, {8}});       // only a paused schedule
  g_config.vPolicies.push_back({9, "p9", 0, {42, 1}, {9}});   // 42 no longer exists
  g_config.vPolicies.push_back({10, "p10", 0, {}, {8}});      // no schedules: paused
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(nullptr, 0));
  EXPECT_EQ(Creation() + ml_catString(10088) + "p9 : Signature 0x99 on hostc VolLetter E:\n" + ml_catString(10081) +
                ml_catString(10086, "hostb") + ml_catString(10012) + "\thostc\n",
            Alerts());
  // An empty job table (a new server) is read: every volume of an active
  // policy is one never backed up.
  g_jobs.clear();
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(nullptr, 0));
  EXPECT_EQ(Creation() + ml_catString(10088) + "p5 : Signature 0x1a2b\n" +
                "p9 : Signature 0x99 on hostc VolLetter E:\n" + ml_catString(10081) + ml_catString(10086, "hostb") +
                ml_catString(10012) + "\thostc\n",
            Alerts());
  // A job table that cannot be read stops the collection at 10089.
  g_jobsReadable = false;
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(nullptr, 0));
  g_jobsReadable = true;
  EXPECT_EQ(Creation() + ml_catString(10089), Alerts());
}

TEST_F(HeartBeatTest, FailingDisasterRecoveryChainsComeFirst) {
  DRMGR_sRunState = {};
  DRMGR_sRunState.dwCurrentPolicyId = 5;
  DRMGR_sRunState.dwCurrentVolumeSignature = 0x1a2b;
  DRMGR_UpdateCurrentChainHistoriesFinished(0);
  DRMGR_sRunState = {};
  char text[HEART_BEAT_DR_TEXT_SIZE];
  ASSERT_EQ(1, DRMGR_S_FormatFailedDRHistoriesToString(text, sizeof text));
  ASSERT_EQ(1, HEART_BEAT_S_CollectAlertsInFile(nullptr, 0));
  EXPECT_EQ(Creation() + ml_catString(10011) + text, Alerts());
}

TEST_F(HeartBeatTest, TenFullRecipientSlotsAllGetTheMailAndAnEmptySlotEndsTheList) {
  VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  // Full slots fit the list.
  for (int i = 0; i < GEN_CONF_RECIPIENTS; ++i) {
    memset(c.szRecipients[i], 'a' + i, 519);
    c.szRecipients[i][519] = 0;
  }
  static char list[HEART_BEAT_RECIPIENTS_SIZE];
  HEART_BEAT_ConstructRecipientListString(list, sizeof list);
  EXPECT_EQ(10u * 520u, strlen(list));
  // Ten real addresses all receive the mail.
  std::string expected;
  for (int i = 0; i < GEN_CONF_RECIPIENTS; ++i) {
    snprintf(c.szRecipients[i], sizeof c.szRecipients[i], "admin%d-%s@example.test", i, std::string(50, 'x').c_str());
    expected += std::string(i ? "\n" : "") + c.szRecipients[i];
  }
  ASSERT_EQ(1, HEART_BEAT_S_CollectAndSendAlerts(0));
  EXPECT_EQ(expected, sink.Mail(1, "rcpt"));
  c.szRecipients[3][0] = 0;
  HEART_BEAT_ConstructRecipientListString(list, sizeof list);
  EXPECT_EQ(std::string(c.szRecipients[0]) + "," + c.szRecipients[1] + "," + c.szRecipients[2] + ",", list);
  // No mail server: nothing is sent.
  c.szSMTPServerName[0] = 0;
  EXPECT_EQ(0, HEART_BEAT_S_CollectAndSendAlerts(0));
}

TEST_F(HeartBeatTest, TheTestMailGoesToTheGivenServerAndRecipients) {
  std::string text = sink.Server() + "|one@example.test,two@example.test";
  ASSERT_EQ(1, HEART_BEAT_S_SendTestMail(text.c_str()));
  EXPECT_EQ(Subject(10056), sink.Mail(1, "subject"));
  EXPECT_EQ(ml_catString(10056), sink.Mail(1, "body"));
  EXPECT_EQ("one@example.test\ntwo@example.test", sink.Mail(1, "rcpt"));
  EXPECT_EQ(0, HEART_BEAT_S_SendTestMail((std::string(2049, 'h') + "|a@example.test").c_str()));
}

TEST_F(HeartBeatTest, TheServerDownLoopMailsAtItsIntervalUntilStopped) {
  VOK_CONF_sStaticConfiguration.dwDownTimeSendMailInterval = 1;
  ASSERT_EQ(1, INI_S_SetClockScale(100));  // a minute in 0.6 s
  std::thread loop(HEART_BEAT_S_SendServerIsDownMessageForever);
  EXPECT_EQ(Subject(10057), sink.Mail(1, "subject"));
  EXPECT_EQ(ml_catString(10058), sink.Mail(1, "body"));
  EXPECT_FALSE(sink.Has(3));
  EXPECT_EQ(Subject(10057), sink.Mail(2, "subject"));
  HEART_BEAT_S_StopServerDownLoop();
  loop.join();
  // Paused: no mail goes out.
  VOK_CONF_sStaticConfiguration.flHeartBeatPaused = 1;
  int before = 0;
  while (sink.Has(before + 1)) ++before;
  std::thread paused(HEART_BEAT_S_SendServerIsDownMessageForever);
  Sleep(1500);
  HEART_BEAT_S_StopServerDownLoop();
  paused.join();
  EXPECT_FALSE(sink.Has(before + 1));
}

TEST_F(HeartBeatTest, TheWatchdogSettingsEqualTheGoldenFileAndTheWatchedFileIsTouched) {
  VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  snprintf(c.szSMTPServerName, sizeof c.szSMTPServerName, "mail.example.test");
  snprintf(c.szRecipients[1], sizeof c.szRecipients[1], "ops@example.test");
  c.dwCheckKeepAliveRate = 30;
  c.dwDownTimeSendMailInterval = 90;
  c.dwRestartsTimeFrame = 5;
  c.dwMaxRestartsAllowed = 60;
  ASSERT_EQ(1, HEART_BEAT_S_UpdateWatchDogProcessConfigFile());
  ASSERT_EQ(1, HEART_BEAT_S_UpdateWatchDogProcessConfigFile());  // no second list entry
  char path[MAX_PATH * 2];
  HB_S_GetWatchDogConfPath(path, sizeof path);
  std::string text = ReadWholeFile(path);
  // The file's GUID is its own.
  size_t g = text.find("GUID\t=\t");
  ASSERT_NE(std::string::npos, g);
  text.replace(g, text.find('\n', g) - g, "GUID\t=\t<guid>");
  EXPECT_EQ(ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/manager/HBWatchDog_conf.txt"), text);

  // An entry the client's name begins with counts as the client's.
  WriteWholeFile(path, "");
  unlink(path);
  ASSERT_EQ(1, HB_S_InitHBWatchDog("Quorvane", "", "", "", 0, 0, 0, 0, 0));
  ASSERT_EQ(1, HB_S_InitHBWatchDog(HEART_BEAT_SERVER_NAME, "", "", "", 0, 0, 0, 0, 0));
  text = ReadWholeFile(path);
  EXPECT_EQ(std::string::npos, text.find(HEART_BEAT_SERVER_NAME "\n")) << text;

  // The watched file: its times follow each touch.
  std::string watched = std::string(path).substr(0, std::string(path).rfind('/') + 1) + HEART_BEAT_SERVER_NAME;
  struct timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, watched.c_str(), old, 0));
  ASSERT_EQ(1, HB_S_TouchWatchDogFile());
  struct stat st;
  ASSERT_EQ(0, stat(watched.c_str(), &st));
  EXPECT_GE(st.st_mtime, time(nullptr) - 5);
  EXPECT_GE(st.st_atime, time(nullptr) - 5);
  HB_S_CloseWatchDogFile();
  EXPECT_EQ(0, HB_S_TouchWatchDogFile());
}
