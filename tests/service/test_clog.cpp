// The customer log: line format, severity, the event sink, the English copy
// in the trace and the external notification.
#include "service/CLog.h"

#include "foundation/Date.h"
#include "foundation/mlCat.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlWin.h"
#include "common/LogFixture.h"

#include <sstream>

namespace {
// Checks where one customer-log entry ends up: the log files, the event sink, a notification
// callback and the trace. The fixture pins the clock and the time zone, starts the event log and
// the customer log, and hooks in a callback that records its arguments in a shared list. The tests
// add entries and compare the text found at these targets. The callback's result and the enable
// flag are globals that SetUp sets again, so a test may change them without putting them back.
struct Notification {
  int kind = 0, severity = 0;
  std::string line, id;
  void* job = reinterpret_cast<void*>(1);
};
std::vector<Notification> g_notifications;
int g_notifyResult = 1;
// The test chooses the result through g_notifyResult: with 0 the log is expected to trace a failed
// notification.
int Notify(int kind, const char* line, const char* id, void* job, int severity) {
  g_notifications.push_back({kind, severity, line, id, job});
  return g_notifyResult;
}

const LONGLONG kNow = 1307873103000LL;  // 12 Jun 2011 10:05:03 UTC
}  // namespace

class CLogTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // The expected lines hold the clock time 10:05:03, so the zone must not come from the machine;
    // tzset makes the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    DATE_S_SetNowSource([] { return kNow; });
    ASSERT_NE(nullptr, OS_STD_EVENT_LOG_S_Init(OS_STD_EVENT_LOG_SOURCE_NAME));
    ASSERT_EQ(1, CLOG_S_Init());
    g_notifications.clear();
    g_notifyResult = 1;
    CLOG_pfnExternalNotification = Notify;
    // Set for each test because DisabledMeansNothingAnywhere leaves it 0.
    CLOG_flEnabled = 1;
  }
  void TearDown() override {
    // The hook and the clock source are globals that outlive the fixture, so both are taken back
    // before the base class shuts down.
    CLOG_pfnExternalNotification = nullptr;
    DATE_S_SetNowSource(nullptr);
    LoggingTest::TearDown();
  }
  std::vector<std::string> ClogLines() { return SetLines(DataFolder() + "/clog", CLOG_NUMBER_OF_FILES); }
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(std::string(PLAT_S_GetRoot()) + "/eventlog.txt"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST_F(CLogTest, SeverityFollowsTheNumber) {
  struct {
    INT number;
    int severity;
  } cases[] = {{1500, 1}, {5000, 1}, {5001, 2}, {5008, 2}, {7000, 2}, {7001, 3}, {7541, 3}, {10001, 3}, {-1, 1}};
  for (auto c : cases) EXPECT_EQ(c.severity, CLOG_S_Severity(c.number)) << c.number;
}

TEST_F(CLogTest, AnEntryGoesToTheFileTheEventLogTheNotificationAndTheTrace) {
  // Adding an entry must leave the caller's last error as it was, whatever the log calls inside.
  SetLastError(1234);
  EXPECT_EQ(1, CLOG_Add(7541, "MGR"));
  EXPECT_EQ(1234u, GetLastError());

  const std::string text = "QVS7541E The server module MGR failed to start.";
  const std::string line = "1307873103,[12 Jun 2011 10:05:03]-> " + text;
  EXPECT_EQ(std::vector<std::string>{line}, ClogLines());
  // One entry takes 256 bytes in the file, although its line is far shorter.
  EXPECT_EQ(3u + 256, ReadWholeFile(DataFolder() + "/clog010.sf").size());

  std::vector<std::string> events = Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_NE(std::string::npos, events[0].find("\tQuorvane Server\tERROR\t7541\t" + line)) << events[0];

  ASSERT_EQ(1u, g_notifications.size());
  EXPECT_EQ(1, g_notifications[0].kind);
  EXPECT_EQ(line, g_notifications[0].line);
  EXPECT_EQ("QVS7541E", g_notifications[0].id);
  EXPECT_EQ(nullptr, g_notifications[0].job);
  EXPECT_EQ(3, g_notifications[0].severity);

  // The trace copy carries the message alone, without the seconds and date in front.
  EXPECT_EQ("CLOG: " + text, RecordText(MyTraceLines().back()));

  CLOG_Add(5008);
  CLOG_Add(1500, "1.0");
  events = Events();
  ASSERT_EQ(3u, events.size());
  EXPECT_NE(std::string::npos, events[1].find("\tWARNING\t5008\t"));
  EXPECT_NE(std::string::npos, events[2].find("\tINFORMATION\t1500\t"));
  EXPECT_EQ(3u, ClogLines().size());
}

TEST_F(CLogTest, DisabledMeansNothingAnywhere) {
  CLOG_flEnabled = 0;
  size_t trace = MyTraceLines().size();
  CLOG_Add(7541, "MGR");
  EXPECT_TRUE(ClogLines().empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(g_notifications.empty());
  EXPECT_EQ(trace, MyTraceLines().size());
}

TEST_F(CLogTest, LongTextsAreWholeInTheEventAndCutInTheFile) {
  static const ML_CAT_MESSAGE_def longOne[] = {{7999, "QVS7999E %s"}};
  ml_catRegisterMessages(longOne, 1);
  std::string detail;
  // Ten words of 8 characters and fifty of 9 give 530; with the 36 of the time prefix and the 9 of
  // the message number the line has 575, beyond both limits checked below.
  for (int i = 0; i < 60; ++i) detail += "detail" + std::to_string(i) + " ";
  CLOG_Add(7999, detail.c_str());
  const std::string line = "1307873103,[12 Jun 2011 10:05:03]-> QVS7999E " + detail;
  ASSERT_GT(line.size(), 499u);
  std::vector<std::string> clog = ClogLines();
  ASSERT_EQ(1u, clog.size());
  // The cut line has 252 + 3 = 255 characters, the dots included.
  EXPECT_EQ(line.substr(0, 252) + "...", clog[0]);
  std::string event = Events().at(0);
  // The event keeps 499 characters of the 575; the 6 skips the id column with its two tabs.
  EXPECT_EQ(line.substr(0, 499), event.substr(event.find("\t7999\t") + 6));
}

TEST_F(CLogTest, AFailedNotificationIsTraced) {
  g_notifyResult = 0;
  CLOG_Add(1500, "1.0");
  EXPECT_TRUE(TraceHas("failed to send external notification"));
  EXPECT_EQ(1u, Events().size());
}

TEST_F(CLogTest, TheEventSourceIsRegisteredAndEnded) {
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE,
                            "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\Quorvane Server", 0, KEY_READ,
                            &key));
  DWORD types = 0, size = sizeof types, type = 0;
  EXPECT_EQ(ERROR_SUCCESS, ml_RegQueryValueEx(key, "TypesSupported", nullptr, &type, (BYTE*)&types, &size));
  EXPECT_EQ(7u, types);
  ml_RegCloseKey(key);

  EXPECT_EQ(1, OS_STD_EVENT_LOG_I_Report(EVENTLOG_SUCCESS, 1531, "QVS1531I started %s", "1.0"));
  // End writes its own last event; the report after it is refused with 0 and leaves only a trace
  // line, hence two events below.
  EXPECT_EQ(1, OS_STD_EVENT_LOG_End(EVENTLOG_WARNING_TYPE, 5008, "stopping"));
  EXPECT_EQ(0, OS_STD_EVENT_LOG_I_Report(EVENTLOG_ERROR_TYPE, 7541, "after the end"));
  EXPECT_TRUE(TraceHas("Error in report event [7541] to Event Viewer."));
  std::vector<std::string> events = Events();
  ASSERT_EQ(2u, events.size());
  EXPECT_NE(std::string::npos, events[0].find("\tSUCCESS\t1531\tQVS1531I started 1.0"));
  EXPECT_NE(std::string::npos, events[1].find("\tWARNING\t5008\tstopping"));
}
