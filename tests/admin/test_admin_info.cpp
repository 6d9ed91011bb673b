// The information commands over the administrative links: agents and their
// volumes listed to a logged-on client from test agents that answer
// discovery, the priorities, the logs' windows and reads, the schedule
// summary while the manager has to reload, the look-ups that find nothing,
// the module versions, and the changes refused to a "User" logon.
#include "AdminFixture.h"
#include "admin/KzCliInfo.h"
#include "agents/AgiFixture.h"
#include "agents/DiscoveringAgent.h"
#include "agents/AgiQueries.h"
#include "cow/CowStandIns.h"
#include "foundation/SFile.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;
using qvpeer::Bytes;

class InfoTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, CLOG_S_Init());
    StartAgentInterface(&agentPort);
    User("conf", "pw-conf", 8);
    User("user", "pw-user", 0);
  }
  void TearDown() override {
    agents.clear();
    StopAgentInterface();
    AdminTest::TearDown();
  }

  DiscoveringAgent& ConnectAgent(qvpeer::DiscoveryProfile profile) {
    agents.push_back(ConnectDiscoveringAgent(agentPort, std::move(profile)));
    return *agents.back();
  }
  static bool Discovered(const std::string& address) {
    return WaitFor(
        [&] {
          const DWORD id = AGI_S_GetAgentIDByAddress(AddressWord(address));
          if (!id) return false;
          M_SemaphoreTake(AGI_hProtectionSemaphore);
          AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
          const bool done = a && a->sValidInformationFlags.flAllInformationValid == 1;
          M_SemaphoreGive(AGI_hProtectionSemaphore);
          return done;
        },
        10000);
  }

  // A graphical client logged on as one of the fixture's users.
  bool LogOn(qvpeer::GuiClient& c, const std::string& name, const std::string& password, const char* right) {
    AdminRecord r;
    return Connect(c) && Logon(c, name, password, "", &r) && r.integer == 1 && r.s[2] == right;
  }

  static std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

  WORD agentPort = 0;
  std::vector<std::unique_ptr<DiscoveringAgent>> agents;
};

qvpeer::DiscoveryProfile Profile(const std::string& name, DWORD disk, std::vector<std::string> volumes) {
  qvpeer::DiscoveryProfile p;
  p.name = name;
  p.disks = {{disk, 4194304, 261, 255, 63, 0, "/dev/sdb"}};
  uint64_t start = 2048;
  for (const std::string& v : volumes) {
    p.volumes.push_back({v, disk, start, 1000000});
    start += 1000000;
  }
  return p;
}

TEST_F(InfoTest, AgentsAndVolumesAreListedToALoggedOnClientOnBothLinks) {
  const qvpeer::DiscoveryProfile first = Profile("alpha", 0x1111AAAA, {"/", "/home"});
  const qvpeer::DiscoveryProfile second = Profile("beta", 0x2222BBBB, {"/data"});
  ASSERT_TRUE(Discovered(ConnectAgent(first).address));
  ASSERT_TRUE(Discovered(ConnectAgent(second).address));

  qvpeer::GuiClient c;
  ASSERT_TRUE(LogOn(c, "user", "pw-user", "User"));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x500, &r));
  ASSERT_EQ(2, r.integer);
  // Each listed agent with its volumes and their signatures, newest first.
  struct Want {
    std::string name;
    DWORD disk;
    std::vector<std::string> volumes;
  };
  const Want wants[] = {{"beta", 0x2222BBBB, {"/data"}}, {"alpha", 0x1111AAAA, {"/", "/home"}}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(c.Command(0x600, &r, "", "", "", i));
    EXPECT_EQ(1, r.integer);
    EXPECT_EQ(wants[i].name, r.s[2]);
    ASSERT_TRUE(c.Command(0x501, &r, "", "", "", i));
    EXPECT_EQ(static_cast<int>(wants[i].volumes.size()), r.integer);
    uint64_t start = 2048;
    for (size_t v = 0; v < wants[i].volumes.size(); ++v, start += 1000000) {
      ASSERT_TRUE(c.Command(0x601, &r, std::to_string(i), std::to_string(v)));
      EXPECT_EQ(1, r.integer);
      // Known to the agent, not yet to the server's volume layout: marked
      // unavailable.
      EXPECT_EQ("* " + wants[i].volumes[v] + ",0000dead", r.s[2]);
      char want[100];
      // The signature of the volume by the agent's and the volume's names.
      ASSERT_TRUE(c.Command(0x604, &r, wants[i].name, wants[i].volumes[v]));
      EXPECT_EQ(1, r.integer);
      snprintf(want, sizeof want, "%x", qvpeer::SimpleVolumeSignature(wants[i].disk, start, 1000000));
      EXPECT_EQ(want, r.s[2]);
    }
    ASSERT_TRUE(c.Command(0x1123, &r, "", "", "", i));
    EXPECT_EQ(200, r.integer);
  }
  // An index beyond the count leaves the integer at the index.
  ASSERT_TRUE(c.Command(0x600, &r, "", "", "kept", 7));
  EXPECT_EQ(7, r.integer);
  EXPECT_EQ("kept", r.s[2]);
  // A volume index that is not a number answers 0.
  ASSERT_TRUE(c.Command(0x601, &r, "0", "x1"));
  EXPECT_EQ(0, r.integer);
  // The disks of all agents and the fixed board text as data.
  Bytes data;
  ASSERT_TRUE(c.DataCommand(0x509, &data));
  const std::string disks = Text(data);
  EXPECT_NE(std::string::npos, disks.find("alpha#")) << disks;
  EXPECT_NE(std::string::npos, disks.find("beta#")) << disks;
  ASSERT_TRUE(c.DataCommand(0x906, &data));
  EXPECT_EQ(",1111111111,2222222222", Text(data));

  // The command-line link gets the same answers after its logon.
  qvpeer::CliClient cli(NextCliAddress());
  const WORD cliPort = KZ_CLI_S_GetListenPort(5000);
  ASSERT_NE(0, cliPort);
  ASSERT_TRUE(cli.Connect(cliPort));
  ASSERT_TRUE(cli.Command(0x1100, &r, qvpeer::LogonBlock(key, "user\npw-user\n\n"), "host", "", 0,
                          30000));
  ASSERT_EQ(1, r.integer);
  ASSERT_TRUE(cli.Command(0x500, &r));
  EXPECT_EQ(2, r.integer);
  ASSERT_TRUE(cli.Command(0x600, &r, "", "", "", 1));
  EXPECT_EQ("alpha", r.s[2]);
  ASSERT_TRUE(cli.DataCommand(0x906, 22));
}

TEST_F(InfoTest, ListingsNeedALogon) {
  ASSERT_TRUE(Discovered(ConnectAgent(Profile("alpha", 0x1111AAAA, {"/"})).address));
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x600, &r, "", "", "", 0));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("", r.s[2]);
}

TEST_F(InfoTest, PrioritiesUnknownRefusedAndSet) {
  qvpeer::GuiClient user, conf;
  ASSERT_TRUE(LogOn(user, "user", "pw-user", "User"));
  ASSERT_TRUE(LogOn(conf, "conf", "pw-conf", "Config"));
  // An agent that never answers the priority question is listed without one.
  qvpeer::DiscoveryProfile quiet = Profile("quiet", 0x3333CCCC, {"/"});
  quiet.unanswered = {AGI_CMD_GET_PRIORITY};
  DiscoveringAgent& q = ConnectAgent(quiet);
  ASSERT_TRUE(WaitFor([&] {
    const auto asked = q.responder->Questions();
    return std::count(asked.begin(), asked.end(), AGI_CMD_GET_PRIORITY) > 0;
  }, 10000));
  AdminRecord r;
  ASSERT_TRUE(user.Command(0x500, &r));
  ASSERT_EQ(1, r.integer);
  ASSERT_TRUE(user.Command(0x1123, &r, "", "", "", 0));
  EXPECT_EQ(-1, r.integer);
  ASSERT_TRUE(user.Command(0x1123, &r, "", "", "", -3));
  EXPECT_EQ(-1, r.integer);

  DiscoveringAgent& a = ConnectAgent(Profile("prio", 0x4444DDDD, {"/"}));
  ASSERT_TRUE(Discovered(a.address));
  // The quiet agent may have been given up meanwhile: the agent is found by its name.
  ASSERT_TRUE(conf.Command(0x500, &r));
  const int count = r.integer;
  int index = -1;
  for (int i = 0; i < count; ++i)
    if (conf.Command(0x600, &r, "", "", "", i) && r.integer == 1 && r.s[2] == "prio") index = i;
  ASSERT_GE(index, 0);
  const std::string at = std::to_string(index);
  const size_t asked = a.responder->Questions().size();
  // A "User" logon changes no priority, and an empty priority asks nothing.
  ASSERT_TRUE(user.Command(0x1122, &r, at, "300", "", 9));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(conf.Command(0x1122, &r, at, "", "", 9));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ(asked, a.responder->Questions().size());
  ASSERT_TRUE(conf.Command(0x1122, &r, at, "300"));
  EXPECT_EQ(1, r.integer);
  ASSERT_TRUE(a.responder->WaitQuestions(asked + 1, 5000));
  EXPECT_EQ(AGI_CMD_SET_PRIORITY, a.responder->Questions().back());
  ASSERT_TRUE(WaitFor([&] { return conf.Command(0x1123, &r, "", "", "", index) && r.integer == 300; }, 5000));
}

TEST_F(InfoTest, LogWindowsReadsAndClearing) {
  qvpeer::GuiClient user, conf;
  ASSERT_TRUE(LogOn(user, "user", "pw-user", "User"));
  ASSERT_TRUE(LogOn(conf, "conf", "pw-conf", "Config"));
  AdminRecord r;
  // A trace log of 250,000 lines offers its last 100,000 only.
  M_SemaphoreTake(EventLOG_sSFILE.hLock);
  const DWORD savedFirst = EventLOG_sSFILE.dwFirstLine, savedNext = EventLOG_sSFILE.dwNextLine;
  EventLOG_sSFILE.dwFirstLine = 0;
  EventLOG_sSFILE.dwNextLine = 250000;
  M_SemaphoreGive(EventLOG_sSFILE.hLock);
  ASSERT_TRUE(user.Command(0x521, &r, "", "", "", 1));
  unsigned first = 0, next = 0;
  ASSERT_EQ(2, sscanf(r.s[2].c_str(), "%u,%u", &first, &next)) << r.s[2];
  EXPECT_GE(next, 250000u);
  EXPECT_EQ(100000u, next - first);
  EXPECT_EQ(1, r.integer);
  M_SemaphoreTake(EventLOG_sSFILE.hLock);
  EventLOG_sSFILE.dwFirstLine = savedFirst;
  EventLOG_sSFILE.dwNextLine = savedNext + (EventLOG_sSFILE.dwNextLine - 250000);
  M_SemaphoreGive(EventLOG_sSFILE.hLock);

  // The customer log: all of its lines, read back 256 bytes a line.
  ASSERT_EQ(1, SFILE_Clean(&CLOG_sSFILE));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(1, SFILE_Printf(&CLOG_sSFILE, "customer line %d", i));
  ASSERT_TRUE(user.Command(0x521, &r, "", "", "", 0));
  EXPECT_EQ("0,5", r.s[2]);
  Bytes data;
  ASSERT_TRUE(user.DataCommand(0x520, &data, "FileType: 0 ,Start: 0, Length: 50"));
  ASSERT_EQ(5u * 256, data.size());
  for (int i = 0; i < 5; ++i) EXPECT_NE(std::string::npos, Text(data).find("customer line " + std::to_string(i)));
  ASSERT_TRUE(user.DataCommand(0x520, &data, "FileType: 0 ,Start: 3, Length: 1"));
  ASSERT_EQ(256u, data.size());
  EXPECT_NE(std::string::npos, Text(data).find("customer line 3"));
  // Nothing to read, or a negative length: "$".
  for (const char* ask : {"FileType: 0 ,Start: 9, Length: 2", "FileType: 0 ,Start: 0, Length: -4"}) {
    ASSERT_TRUE(user.DataCommand(0x520, &data, ask));
    EXPECT_EQ("$", Text(data)) << ask;
  }
  // Another file type comes back as the unchanged record.
  ASSERT_TRUE(user.Command(0x520, &r, "FileType: 2 ,Start: 0, Length: 5", "two", "three", 77));
  EXPECT_EQ("FileType: 2 ,Start: 0, Length: 5", r.s[0]);
  EXPECT_EQ("two", r.s[1]);
  EXPECT_EQ("three", r.s[2]);
  EXPECT_EQ(77, r.integer);

  // Clearing needs the configuration right.
  ASSERT_TRUE(user.Command(0x522, &r, "", "", "", 0));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(user.Command(0x521, &r, "", "", "", 0));
  EXPECT_EQ("0,5", r.s[2]);
  ASSERT_TRUE(conf.Command(0x522, &r, "", "", "", 3));
  EXPECT_EQ(3, r.integer);
  EXPECT_EQ("Wrong Type of event log file", r.s[2]);
  ASSERT_TRUE(conf.Command(0x522, &r, "", "", "", 0));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("Customer Log Erased", r.s[2]);
  ASSERT_TRUE(user.Command(0x521, &r, "", "", "", 0));
  EXPECT_EQ("0,0", r.s[2]);
}

TEST_F(InfoTest, ScheduleSummaryWhileTheManagerHasToReload) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(LogOn(c, "user", "pw-user", "User"));
  // A policy change marks the policies for the scheduler's next reload.
  ASSERT_EQ(1, MGR_S_UpdateConfigurationDataExtended(3, 1));
  Bytes data;
  ASSERT_TRUE(c.DataCommand(0x528, &data));
  EXPECT_EQ("No Update - 1", Text(data));
  MGR_flConfigurationInitialized = 0;
  ASSERT_TRUE(c.DataCommand(0x528, &data));
  EXPECT_EQ("No Update - 2", Text(data));
  MGR_flConfigurationInitialized = 1;
  MGR_flShouldUpdateActionItems = 0;
}

TEST_F(InfoTest, LookUpsThatFindNothing) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(LogOn(c, "user", "pw-user", "User"));
  AdminRecord r;
  for (const char* unknown : {"nothing by that name", "c: on nobody", ""}) {
    ASSERT_TRUE(c.Command(0x805, &r, unknown, "", "x", 5));
    EXPECT_EQ(0, r.integer) << unknown;
    EXPECT_EQ("-1", r.s[2]) << unknown;
  }
  ASSERT_TRUE(c.Command(0x805, &r, "Job17"));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("17", r.s[2]);
  Bytes data;
  ASSERT_TRUE(c.DataCommand(0x507, &data, "RunId: 424242, File: 1"));
  EXPECT_EQ("No Events Found$", Text(data));
  ASSERT_TRUE(c.DataCommand(0x507, &data, "garbage"));
  EXPECT_EQ("No Events Found$", Text(data));
  ASSERT_TRUE(c.DataCommand(0x516, &data));
  EXPECT_EQ(",", Text(data));
  // The continuous time line is empty until continuous protection comes: one zero byte.
  COW_S_ClearCalls();
  ASSERT_TRUE(c.DataCommand(0x1200, &data, "", 31));
  EXPECT_EQ(std::string(1, '\0'), Text(data));
  const auto calls = COW_S_GetCalls();
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(31u, calls[0].dwJobID);
  // Not an active job: the integer 0 and no text.
  ASSERT_TRUE(c.Command(0x503, &r, "", "", "", 99));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("", r.s[2]);
}

TEST_F(InfoTest, ClientVersionsAndDiskPropertiesNeedTheConfigurationRight) {
  qvpeer::GuiClient user, conf;
  ASSERT_TRUE(LogOn(user, "user", "pw-user", "User"));
  ASSERT_TRUE(LogOn(conf, "conf", "pw-conf", "Config"));
  AdminRecord r;
  const std::string version = "Version 6.1.4.1, Created 1700000000, Description AdminConsole";
  ASSERT_TRUE(user.Command(0x1013, &r, version));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(conf.Command(0x1013, &r, "Version 6.1, Created 1"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("0", r.s[2]);
  ASSERT_TRUE(conf.Command(0x1013, &r, version));
  EXPECT_EQ(1, r.integer);
  EXPECT_EQ("1", r.s[2]);
  Bytes data;
  ASSERT_TRUE(user.DataCommand(0x523, &data));
  const std::string versions = Text(data);
  EXPECT_NE(std::string::npos, versions.find(",JAVA_CLIENT,AdminConsole , ver 6.1.4 Build 1,1700000000|")) << versions;
  EXPECT_NE(std::string::npos, versions.find(VERSION_SERVER_PROGRAM_NAME)) << versions;
  EXPECT_EQ('|', versions.back());

  // Kind 2 of a disk property changes nothing and answers 0; bad texts too.
  for (const char* text : {"2;50:01:43:80:12:34:56:78", "x;1", "1", ""}) {
    ASSERT_TRUE(conf.Command(0x1080, &r, text, "", "", 4));
    EXPECT_EQ(0, r.integer) << text;
  }
  ASSERT_TRUE(user.Command(0x1080, &r, "1;50:01", "", "", 4));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(user.Command(0x1121, &r, "16777343", "", "", 4));
  EXPECT_EQ(0, r.integer);
  ASSERT_TRUE(conf.Command(0x1121, &r, "16777343", "", "", 4));
  EXPECT_EQ(1, r.integer);
}

// The parsers and the log windows, case by case.
TEST(InfoTexts, ParsersAndLogWindows) {
  struct Dec {
    const char* text;
    int ok;
    INT value;
  } decs[] = {{"12", 1, 12},         {" -7 ", 1, -7}, {"", 0, 0},          {"1x", 0, 0},
              {"2147483648", 0, 0}, {"-2147483648", 1, INT_MIN}, {"0x10", 0, 0}};
  for (const Dec& d : decs) {
    INT v = 0;
    EXPECT_EQ(d.ok, KZCLI_ParseDecimal(d.text, &v)) << d.text;
    if (d.ok) {
      EXPECT_EQ(d.value, v) << d.text;
    }
  }
  DWORD h = 0;
  EXPECT_EQ(1, KZCLI_ParseHex("0xDEADbeef", &h));
  EXPECT_EQ(0xDEADBEEFu, h);
  EXPECT_EQ(0, KZCLI_ParseHex("123456789", &h));
  EXPECT_EQ(0, KZCLI_ParseHex("12g", &h));
  EXPECT_EQ(0, KZCLI_ParseHex("", &h));

  INT t = 0, s = 0, l = 0;
  EXPECT_EQ(1, KZCLI_ParseLogEventsRequest("FileType: 1 ,Start: 20, Length: 7", &t, &s, &l));
  EXPECT_EQ((std::vector<INT>{1, 20, 7}), (std::vector<INT>{t, s, l}));
  EXPECT_EQ(0, KZCLI_ParseLogEventsRequest("FileType: 1", &t, &s, &l));

  INT kind = 0;
  char value[8];
  EXPECT_EQ(1, KZCLI_ParseDiskProperty("1;a;b-long-value", &kind, value, sizeof value));
  EXPECT_EQ(1, kind);
  EXPECT_STREQ("a;b-lon", value);
  EXPECT_EQ(0, KZCLI_ParseDiskProperty(";x", &kind, value, sizeof value));

  KZCLI_VERSION_REQUEST_def v;
  ASSERT_EQ(1, KZCLI_ParseVersionRequest("Version 1.2.3.4, Created 99, Description Two words", &v));
  EXPECT_EQ((std::vector<DWORD>{1, 2, 3, 4, 99}), (std::vector<DWORD>{v.dwMajor, v.dwMinor, v.dwPatch, v.dwBuild,
                                                                       v.dwCreated}));
  EXPECT_STREQ("Two words", v.szDescription);
  EXPECT_EQ(0, KZCLI_ParseVersionRequest("Version 1.2.3.-4, Created 99, Description x", &v));

  // first, next, start, length, max -> count, start line
  struct Window {
    DWORD first, next;
    INT start, length;
    DWORD max, count, from;
  } windows[] = {
      {10, 20, 0, 5, 100, 5, 10},     // start 0 is the first line
      {10, 20, 12, 50, 100, 10, 12},  // cut to next - first
      {0, 9000, 1, 9000, 4096, 4096, 1},  // cut to the reply buffer
      {10, 20, 12, 0, 100, 0, 12},
      {10, 20, -5, -1, 100, 0, 10},
      {20, 10, 0, 5, 100, 0, 20},  // a log whose counters are inconsistent reads nothing
  };
  for (const Window& w : windows) {
    DWORD from = 0;
    EXPECT_EQ(w.count, KZCLI_LogReadWindow(w.first, w.next, w.start, w.length, w.max, &from)) << w.first << " " << w.start;
    EXPECT_EQ(w.from, from);
  }
  EXPECT_EQ(150000u, KZCLI_OfferedFirstLine(0, 250000, 1));
  EXPECT_EQ(0u, KZCLI_OfferedFirstLine(0, 250000, 0));
  EXPECT_EQ(200000u, KZCLI_OfferedFirstLine(200000, 250000, 1));
  EXPECT_EQ(5u, KZCLI_OfferedFirstLine(5, 90000, 1));
}

}  // namespace
