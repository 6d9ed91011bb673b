// External notification with a real script that dumps its environment.
#include "service/ExternalNotification.h"

#include "platform/mlWin.h"
#include "service/CLog.h"
#include "common/NameValueLines.h"
#include "common/LogFixture.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

// Sends notifications through to a real shell script and checks the environment that script was
// given. The script stores its environment in a file named after YW_BODY_FILE_NAME; Dump waits for
// that file and returns it as a map, which ExpectVariables compares with the expected names.
// Posted messages are handled by a notification thread, so results come later than the post, and
// body files are numbered in the order of posting. One test stops the thread and sends directly to
// control the counter. The last two tests need no fixture: they check how a job description is
// parsed and how the script's path is built.
class ExternalNotificationTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // Shortens the pacing to 10 so that a test with several messages does not wait long; TearDown
    // puts the default back because the value is global.
    EXTERNAL_NOTIFICATION_dwPacingMs = 10;
    mkdir((root / "dumps").c_str(), 0755);
    // Each notification leaves its environment in a file named after its body file.
    script = root / "notify script.sh";
    // The environment is written under a .tmp name and then renamed within the same folder, so a
    // file with the final name is complete and Dump cannot read half of it. The script's own name
    // holds a blank, which means the notifier has to start a path with blanks correctly.
    WriteWholeFile(script, "#!/bin/sh\nd='" + (root / "dumps") +
                               "'\nenv > \"$d/$YW_BODY_FILE_NAME.tmp\" && mv \"$d/$YW_BODY_FILE_NAME.tmp\" "
                               "\"$d/$YW_BODY_FILE_NAME\"\n");
    chmod(script.c_str(), 0755);
    ASSERT_EQ(1, EXTERNAL_NOTIFICATION_S_Init());
    // Points the notifier at the test's script, whatever the initialisation left there.
    snprintf(szCallBatchCmd, sizeof szCallBatchCmd, "%s", script.c_str());
  }
  void TearDown() override {
    // Stopped before the base class tears down, because the notification thread still writes to
    // the trace.
    EXTERNAL_NOTIFICATION_S_Stop();
    EXTERNAL_NOTIFICATION_dwPacingMs = EXTERNAL_NOTIFICATION_DEFAULT_PACING_MS;
    LoggingTest::TearDown();
  }

  // The environment the script saw for a body file, once it is there.
  std::map<std::string, std::string> Dump(const std::string& body) {
    std::string path = root / ("dumps/" + body);
    // Waits up to 1000 * 10 ms, about ten seconds. The check after it is an EXPECT because an
    // ASSERT cannot be used in a function that returns a value; the caller then goes on with an
    // empty map.
    for (int i = 0; i < 1000 && !FileExists(path); ++i) Sleep(10);
    std::map<std::string, std::string> vars = NameValueLines(ReadWholeFile(path));
    EXPECT_FALSE(vars.empty()) << "no dump " << body;
    return vars;
  }

  // The full DNS name differs from host to host, so the expected value is asked for at run time; a
  // failed call gives an empty string.
  static std::string ComputerName() {
    char name[520];
    DWORD size = sizeof name;
    return ml_GetComputerNameEx(ComputerNameDnsFullyQualified, name, &size) ? name : "";
  }

  std::string script;
};

// Checks only the names listed, since the script's environment also holds inherited variables. A
// missing name ends this helper, as there is no entry to compare, but the calling test goes on.
void ExpectVariables(const std::map<std::string, std::string>& env,
                     const std::map<std::string, std::string>& expected) {
  for (const auto& [name, value] : expected) {
    auto it = env.find(name);
    ASSERT_NE(env.end(), it) << name;
    EXPECT_EQ(value, it->second) << name;
  }
}

}  // namespace

TEST_F(ExternalNotificationTest, AWarningCustomerLogEntryDescribesItselfToTheScript) {
  // The entry comes from the customer log itself.
  ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
  ASSERT_EQ(1, CLOG_S_Init());
  CLOG_flEnabled = 1;
  // This hook is what carries a log entry to the notifier. Checking it first ends the test here
  // instead of after the long wait in Dump.
  ASSERT_EQ(CLOG_pfnExternalNotification, EXTERNAL_NOTIFICATION_S_PostCustomerLogEntry);
  // The line break at the end of the text does not reach YW_MSG, and the id 7030 arrives as
  // 1.7030. No job stands behind the entry, so the job variables hold one space, except the
  // database type, which is NONE.
  ASSERT_EQ(1, CLOG_Execute(CLOG_SEVERITY_WARNING, "Repository disk is 91% full\n", "7030", 7030));
  std::map<std::string, std::string> env = Dump("BSBody1.txt");
  ExpectVariables(env, {{"YW_MODULE", "Brisko Server "},
                        {"COMPUTER_NAME", ComputerName()},
                        {"YW_MSGID", "1.7030"},
                        {"YW_TORVIL_SNMP", EXTERNAL_NOTIFICATION_SNMP_OID},
                        {"YW_SNMP_TYPE", "STRING"},
                        {"YW_MSG", "Repository disk is 91% full"},
                        {"YW_BODY_FILE_NAME", "BSBody1.txt"},
                        {"YW_TYPE", "EVENT_LOG"},
                        {"YW_EVENT_LEVEL", "WARNING"},
                        {"BS_JOB_TYPE", " "},
                        {"BS_JOB_START_TIME", " "},
                        {"BS_JOB_DB_TYPE", "NONE"},
                        {"BS_JOB_SERVER_NAME", " "},
                        {"BS_JOB_VOLUME_NAME", " "},
                        {"BS_JOB_ACTION_NAME", " "},
                        {"BS_JOB_SNAPSHOT_SIZE", " "}});
  // The script inherits the server's own environment too; the server keeps none of these.
  EXPECT_EQ(getenv("PATH") ? getenv("PATH") : "", env["PATH"]);
  std::string value;
  EXPECT_FALSE(PROC_S_GetEnv("YW_MSG", &value));
  // The notification thread traces the script's status after the script has
  // written its dump.
  for (int i = 0; i < 1000 && !TraceHas("CLOG_S_SnmpTest: script process created status[33]"); ++i) Sleep(10);
  EXPECT_TRUE(TraceHas("CLOG_S_SnmpTest: script process created status[33]"));
}

TEST_F(ExternalNotificationTest, JobEventsDescribeTheirJob) {
  FSI_VOLUME_MAP_def map{};
  // Two different counts show which one was used, at 16 per block: the completed incremental
  // reports 100 * 16 = 1600, the running differential 40 * 16 = 640.
  map.dwNumberOfValidBlocks = 100;
  map.dwInitialNumberOfValidBlocks = 40;
  JOB_RECORD_def snapshot = {};
  snapshot.eType = JOB_TYPE_SNAPSHOT;
  snapshot.eSubType = JOB_SUB_TYPE_INCREMENTAL;
  snapshot.eState = JOB_STATE_COMPLETED;
  // In UTC this is Tue Nov 14 22:13:20 2023, the text expected below.
  snapshot.iStartTime = 1700000000;
  // Server, volume and database type are taken from this text: "for 3" gives type 3, reported as
  // SQL, the server keeps the blank before VolLetter, and the volume is D:.
  snprintf(snapshot.szClassUserFriendlyName, sizeof snapshot.szClassUserFriendlyName,
           "Signature 1a2b3c for 3  on fileserver VolLetter D:");
  snprintf(snapshot.szPolicyName, sizeof snapshot.szPolicyName, "Nightly SQL");
  snapshot.psVolumeMap = &map;
  // The post passes a pointer to the record, which in turn points to the map. Both live until the
  // end of the test, after the last Dump, so they are valid whenever the thread gets to them.
  ASSERT_EQ(1, EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT, "Snapshot job 12 completed",
                                               "7010", &snapshot, 0));
  // A running differential snapshot counts its own blocks.
  JOB_RECORD_def differential = snapshot;
  differential.eSubType = JOB_SUB_TYPE_DIFFERENTIAL;
  differential.eState = JOB_STATE_RUNNING;
  ASSERT_EQ(1, EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT, "Differential", "", &differential,
                                               0));
  // A restore reads the job it restores from the history; an event without a job has blanks.
  JOB_RECORD_def restore = {};
  restore.eType = JOB_TYPE_RESTORE;
  restore.iStartTime = 86400;
  // The test puts no job 12 into the history, so the restore's server comes out empty and its size
  // as 0.
  restore.dwSourceJobID = 12;
  ASSERT_EQ(1, EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT, "Restore", "", &restore, 0));
  ASSERT_EQ(1, EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_JOB_EVENT, "No job", nullptr, nullptr, 0));

  ExpectVariables(Dump("BSBody1.txt"), {{"YW_TYPE", "JOB_EVENT"},
                                        {"YW_EVENT_LEVEL", "EVENT"},
                                        {"YW_MSGID", "1.7010"},
                                        {"YW_MSG", "Snapshot job 12 completed"},
                                        {"BS_JOB_TYPE", "INC"},
                                        {"BS_JOB_START_TIME", "Snapshot start at Tue Nov 14 22:13:20 2023"},
                                        {"BS_JOB_DB_TYPE", "SQL"},
                                        {"BS_JOB_SERVER_NAME", "fileserver "},
                                        {"BS_JOB_VOLUME_NAME", "D:"},
                                        {"BS_JOB_ACTION_NAME", "Nightly SQL"},
                                        {"BS_JOB_SNAPSHOT_SIZE", "1600"}});
  // An empty message id is sent as 1.0.0.0.
  ExpectVariables(Dump("BSBody2.txt"),
                  {{"YW_MSGID", "1.0.0.0"}, {"BS_JOB_TYPE", "DIFF"}, {"BS_JOB_SNAPSHOT_SIZE", "640"}});
  ExpectVariables(Dump("BSBody3.txt"), {{"BS_JOB_TYPE", "RESTORE"},
                                        {"BS_JOB_START_TIME", "Restore start at Fri Jan  2 00:00:00 1970"},
                                        {"BS_JOB_DB_TYPE", "NONE"},
                                        {"BS_JOB_SERVER_NAME", ""},
                                        {"BS_JOB_SNAPSHOT_SIZE", "0"}});
  // Without a job, type and start time hold one space but volume and action are empty; the
  // customer log entry in the first test sends one space for those two as well.
  ExpectVariables(Dump("BSBody4.txt"), {{"BS_JOB_TYPE", " "},
                                        {"BS_JOB_START_TIME", " "},
                                        {"BS_JOB_DB_TYPE", "NONE"},
                                        {"BS_JOB_VOLUME_NAME", ""},
                                        {"BS_JOB_ACTION_NAME", ""}});
}

TEST_F(ExternalNotificationTest, TheBodyFileCounterWrapsAfterFff) {
  // With the thread stopped, only this test changes the counter. TearDown stops it again, so a
  // second stop has to be harmless.
  EXTERNAL_NOTIFICATION_S_Stop();
  EXTERNAL_NOTIFICATION_MSG_def msg = {};
  msg.dwSource = EXTERNAL_NOTIFICATION_SOURCE_CUSTOMER_LOG;
  snprintf(msg.szMsg, sizeof msg.szMsg, "tick");
  // The counter is raised before it is used: 4094 becomes 4095, which is fff in hex, and the next
  // message starts again at 1, not at 0.
  dwMsgCounter = 4094;
  EXPECT_EQ(1, EXTERNAL_NOTIFICATION_SendNotification(&msg));
  EXPECT_EQ(1, EXTERNAL_NOTIFICATION_SendNotification(&msg));
  EXPECT_EQ("BSBodyfff.txt", Dump("BSBodyfff.txt")["YW_BODY_FILE_NAME"]);
  EXPECT_EQ("BSBody1.txt", Dump("BSBody1.txt")["YW_BODY_FILE_NAME"]);
  // An empty text starts nothing.
  msg.szMsg[0] = 0;
  // The refused message uses up no number, so the counter stays at 1.
  EXPECT_EQ(0, EXTERNAL_NOTIFICATION_SendNotification(&msg));
  EXPECT_EQ(1u, dwMsgCounter);
}

TEST_F(ExternalNotificationTest, PostingFailuresAndAMissingScript) {
  EXPECT_EQ(0, EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_CUSTOMER_LOG, nullptr, "1", nullptr, 1));
  EXPECT_TRUE(TraceHas("EXTERNAL_NOTIFICATION_S_PostMsg:szMsg is NULL"));
  snprintf(szCallBatchCmd, sizeof szCallBatchCmd, "%s", (root / "utilities/none.sh").c_str());
  // Posting succeeds although the script does not exist; the failure shows only later, in the
  // trace.
  ASSERT_EQ(1, EXTERNAL_NOTIFICATION_S_PostMsg(EXTERNAL_NOTIFICATION_SOURCE_CUSTOMER_LOG, "lost", "", nullptr, 3));
  // Waits for the text before the status, so a wrong status fails at once in the check below
  // instead of using up the wait.
  for (int i = 0; i < 500 && !TraceHas("CLOG_S_SnmpTest: script process created status["); ++i) Sleep(10);
  EXPECT_TRUE(TraceHas("CLOG_S_SnmpTest: script process created status[3]"));
}

// The result is 1 as soon as a server or a volume is found. The type is 10 when no "for" number is
// present, and it is still delivered when the result is 0, as in the row with type 7.
TEST(ExternalNotificationParse, VolumeDescriptions) {
  struct Case {
    const char* text;
    int result;
    const char* server;
    const char* volume;
    DWORD dbType;
  } cases[] = {
      {"Signature 1a2b for 3  on host VolLetter C:", 1, "host ", "C:", 3},
      {"Signature ff for 0 on ora1 VolLetter /u01", 1, "ora1 ", "/u01", 0},
      {"on lonely-host", 1, "lonely-host", "", 10},
      {"VolLetter E:", 1, "", "E:", 10},
      {"Signature 12 for 7 nothing here", 0, "", "", 7},
      {"", 0, "", "", 10},
  };
  for (const Case& c : cases) {
    // Filled with values no case expects, so an output the function leaves untouched is noticed.
    char server[EXTERNAL_NOTIFICATION_NAME_SIZE] = "x";
    char volume[EXTERNAL_NOTIFICATION_NAME_SIZE] = "x";
    DWORD dbType = 99;
    EXPECT_EQ(c.result, EXTERNAL_NOTIFICATION_GetServerAndVolumeLetterAndDBType(c.text, server, volume, &dbType))
        << c.text;
    EXPECT_STREQ(c.server, server) << c.text;
    EXPECT_STREQ(c.volume, volume) << c.text;
    EXPECT_EQ(c.dbType, dbType) << c.text;
  }
  // Names are cut at 99 characters.
  std::string longText = "on " + std::string(300, 'h') + " VolLetter " + std::string(300, 'v');
  char server[EXTERNAL_NOTIFICATION_NAME_SIZE], volume[EXTERNAL_NOTIFICATION_NAME_SIZE];
  DWORD dbType;
  EXPECT_EQ(1, EXTERNAL_NOTIFICATION_GetServerAndVolumeLetterAndDBType(longText.c_str(), server, volume, &dbType));
  EXPECT_EQ(std::string(99, 'h'), server);
  EXPECT_EQ(std::string(99, 'v'), volume);
  EXPECT_EQ(0, EXTERNAL_NOTIFICATION_GetServerAndVolumeLetterAndDBType(nullptr, server, volume, &dbType));
}

// The last two parts of the path are dropped and the utilities folder is added, so
// C:\A\B\server.exe leads to C:\A. The separator follows the executable's path; with none in it,
// the result is a relative path with backslashes.
TEST(ExternalNotificationPath, TheScriptLiesInUtilitiesBesideTheExecutablesFolder) {
  struct Case {
    const char* executable;
    const char* script;
  } cases[] = {
      {"C:\\A\\B\\server.exe", "C:\\A\\utilities\\ExternalNotification.sh"},
      {"/opt/quorvane/server/quorvane-server", "/opt/quorvane/utilities/ExternalNotification.sh"},
      {"server.exe", "utilities\\ExternalNotification.sh"},
      {"", "utilities\\ExternalNotification.sh"},
  };
  for (const Case& c : cases) {
    char out[EXTERNAL_NOTIFICATION_PATH_SIZE];
    ASSERT_EQ(1, EXTERNAL_NOTIFICATION_BuildScriptPath(c.executable, out, sizeof out));
    EXPECT_STREQ(c.script, out) << c.executable;
  }
  char small[8];
  // A path that does not fit is refused, not cut.
  EXPECT_EQ(0, EXTERNAL_NOTIFICATION_BuildScriptPath("C:\\A\\B\\server.exe", small, sizeof small));
}
