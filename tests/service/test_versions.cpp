// The module version registry: the start-up entries, the acceptance rules,
// how version texts are read, replacement of an entry and the texts the
// administrative clients and the trace get.
#include "service/Versions.h"

#include "foundation/Date.h"
#include "service/WinUtilsCards.h"
#include "repository/ReplibMgr.h"
#include "common/LogFixture.h"

#include <algorithm>
#include <atomic>

namespace {

// Read by the message queues' delay thread too.
std::atomic<LONGLONG> g_nowMs{1700000000000LL};

// Tests the registry with a clock the tests can move and with the filter driver version that
// start-up accepts. VERSION_S_Init comes first in each test and enters the server and then the
// driver, so the counts of entries below include these two. Modules are added as bracketed texts
// and read back through Entries, newest first, through a lookup by type and description, or
// through the trace.
class VersionsTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    DATE_S_SetNowSource([] { return g_nowMs.load(); });
    // Set again for each test, because one of them changes it to make the start fail.
    REPLIB_MGR_dwFilterDriverVersion = REPLIB_MGR_ACCEPTED_DRIVER_VERSION;
  }
  void TearDown() override {
    DATE_S_SetNowSource(nullptr);
    LoggingTest::TearDown();
  }
  std::string Host() {
    char host[WIN_UTILS_HOST_NAME_SIZE];
    DWORD size = sizeof host;
    return WinUtils_S_GetHostName(host, &size) ? host : "";
  }
  // Walks the registry from index 0, passing each returned index to the next call, until the
  // returned index is 0. That last call delivers no entry, so the test for 0 comes before the text
  // is stored.
  std::vector<std::string> Entries() {
    std::vector<std::string> out;
    for (DWORD index = 0;;) {
      char text[512] = "";
      DWORD next = 0;
      EXPECT_EQ(1, VERSION_S_GetNextModuleInformation(index, &next, text, sizeof text));
      if (!next) break;
      out.push_back(text);
      index = next;
    }
    return out;
  }
};

TEST_F(VersionsTest, StartEntersTheServerAndTheFilterDriver) {
  ASSERT_EQ(1, VERSION_S_Init());
  const std::string host = Host();
  VERSION_MODULE_NODE_def* server = VERSION_FindModuleByTypeAndDescription(1, ("QuorvaneServer_" + host).c_str());
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(6, server->iMajor);
  EXPECT_EQ(1, server->iMinor);
  EXPECT_EQ(4, server->iPatch);
  EXPECT_EQ(VERSION_SERVER_BUILD, server->iBuild);
  EXPECT_EQ(1, server->flAccepted);
  VERSION_MODULE_NODE_def* driver = VERSION_FindModuleByTypeAndDescription(16, ("QVRep_" + host).c_str());
  ASSERT_NE(nullptr, driver);
  // The driver's version number packs major and minor: 6028 is 6 * 1000 + 28, which the entry
  // shows as 6.28.0 with build 0.
  EXPECT_EQ(28, driver->iMinor);
  EXPECT_EQ(server->iBuildDate, driver->iBuildDate);
  EXPECT_EQ(1, driver->flAccepted);
  // Newest first.
  ASSERT_EQ(2u, Entries().size());
  EXPECT_EQ(" , ,VVREP,QVRep_" + host + " , ver 6.28.0 Build 0," + std::to_string(driver->iBuildDate) + "|",
            Entries()[0]);
}

TEST_F(VersionsTest, FilterDriverOfAnotherVersionStopsTheStart) {
  REPLIB_MGR_dwFilterDriverVersion = 6027;
  EXPECT_EQ(0, VERSION_S_Init());
  // The failure is traced at three levels, from the version comparison up to VERSION_S_Init, which
  // then returns 0.
  EXPECT_TRUE(TraceHas("Expecting version of QVRep to be 6028, installed is 6027"));
  EXPECT_TRUE(TraceHas("INIT_S_InitializeModules: Sorry, can't add QVRep version"));
  EXPECT_TRUE(TraceHas("VERSION_S_Init: Could not VERSION_AddVVREPModule."));
}

TEST_F(VersionsTest, AcceptanceRules) {
  ASSERT_EQ(1, VERSION_S_Init());
  // The text reads [type][major]/[minor]/[patch].[build][build date][description], so the first
  // case is type 2, version 6.1.4, build 10, date 1. The result is 1 for accepted, 0 for refused
  // and 3 for a refused graphical client.
  struct {
    const char* text;
    int result;
  } cases[] = {
      {"[0002][06]/[01]/[04].[0010][1][console_a]", 1},  // graphical client 6.1.4
      {"[0002][06]/[01]/[03].[0010][1][console_b]", 3},  // any other client is refused with 3
      {"[0005][05]/[05]/[09].[0001][1][win_a]", 1},
      {"[0017][06]/[01]/[04].[0001][1][linux_a]", 1},
      {"[0017][06]/[01]/[05].[0001][1][linux_b]", 0},    // patch above 4
      {"[0009][06]/[02]/[00].[0001][1][sol_a]", 0},
      {"[0006][01]/[00]/[00].[0001][1][fs_a]", 1},       // file-system drivers always
      {"[0010][03]/[07]/[00].[0001][1][ks_a]", 1},
      {"[0010][04]/[00]/[00].[0001][1][ks_b]", 0},
      {"[0015][05]/[09]/[00].[0001][1][ex_a]", 1},
      {"[0015][06]/[01]/[00].[0001][1][ex_b]", 1},
      {"[0015][06]/[02]/[00].[0001][1][ex_c]", 0},
      {"[0016][06]/[28]/[00].[0000][1][drv_a]", 1},
      {"[0003][06]/[01]/[00].[0001][1][cifs_a]", 1},     // any other type: 6.1
      {"[0003][06]/[00]/[00].[0001][1][cifs_b]", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.result, VERSION_S_AddModule(c.text)) << c.text;
  // A wrong patch and a wrong version are reported differently: linux_b has the right 6.1 but
  // patch 5, while sol_a already differs in the minor number.
  EXPECT_TRUE(TraceHas("VERSION_S_AddModule: The Brisko Client [linux_b] patch is not in the allowed range."));
  EXPECT_TRUE(TraceHas("VERSION_S_AddModule: The Brisko Client [sol_a] version does not match to system."));
  const std::vector<std::string> entries = Entries();
  // A refused module is entered all the same, with the mismatch noted in the second field. It
  // comes first here because it was the last one added.
  EXPECT_EQ(" ,Version mismatch,CIFS,cifs_b , ver 6.0.0 Build 1,1|", entries[0]);
  // Drivers of the file-system kinds show a minor below 10 with two digits.
  EXPECT_NE(entries.end(), std::find(entries.begin(), entries.end(), " , ,FS_WINDOWS,fs_a , ver 1.00.0 Build 1,1|"));
}

TEST_F(VersionsTest, TextsAreReadUpToTheFirstMismatch) {
  ASSERT_EQ(1, VERSION_S_Init());
  // A "." where the second "/" belongs: everything after minor stays 0.
  EXPECT_EQ(1, VERSION_S_AddModule("[0015][06]/[01].[02]/[03].[0004][5][exchange]"));
  // Reading stopped before the description, so the entry is stored under an empty one. Type 15 is
  // still accepted, as major 6 and minor 1 had been read by then.
  VERSION_MODULE_NODE_def* e = VERSION_FindModuleByTypeAndDescription(15, "");
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, e->iMinor);
  EXPECT_EQ(0, e->iPatch);
  EXPECT_EQ(0, e->iBuild);
  EXPECT_EQ(0, e->iBuildDate);
  // A description ends at a blank and loses its last character.
  VERSION_S_AddModule("[0017][06]/[01]/[02].[0003][4][my host]");
  // The last character is normally the closing bracket, so "agent_x]" becomes "agent_x". Here
  // reading ends at the blank with "my", and the y is lost instead.
  EXPECT_NE(nullptr, VERSION_FindModuleByTypeAndDescription(17, "m"));
  // A long one is cut to 255 bytes.
  VERSION_S_AddModule(("[0017][06]/[01]/[02].[0003][4][" + std::string(300, 'x') + "]").c_str());
  // The closing bracket lies beyond the 255 bytes that are read, so one x is dropped in its place
  // and 254 remain.
  EXPECT_NE(nullptr, VERSION_FindModuleByTypeAndDescription(17, std::string(254, 'x').c_str()));
}

TEST_F(VersionsTest, SameTypeAndDescriptionReplacesTheEntry) {
  ASSERT_EQ(1, VERSION_S_Init());
  VERSION_S_AddModule("[0017][06]/[01]/[01].[0001][1][agent_x]");
  VERSION_S_AddModule("[0009][06]/[01]/[01].[0001][1][agent_y]");
  VERSION_S_AddModule("[0017][06]/[01]/[03].[0002][1][agent_x]");
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(4u, entries.size());
  // Replacing moves the entry to the front: agent_x was added before agent_y, but its second text
  // makes it the newest. The count stays at four, the two start-up entries and these two.
  EXPECT_EQ(" , ,AGENT_LINUX,agent_x , ver 6.1.3 Build 2,1|", entries[0]);
  EXPECT_EQ(" , ,AGENT_SOLARIS,agent_y , ver 6.1.1 Build 1,1|", entries[1]);
  char text[128];
  ASSERT_EQ(1, VERSION_S_GetModuleInformationByModuleDescription(17, "agent_x", text, sizeof text));
  EXPECT_STREQ("[0017][06]/[01]/[03].[0002][1][agent_x]", text);

  // An empty text is answered with 1 but takes nothing away, as the count of two after the two
  // real removals shows.
  EXPECT_EQ(1, VERSION_S_RemoveModule(""));
  EXPECT_EQ(0, VERSION_S_RemoveModule("[0017][06]/[01]/[03].[0002][1][nobody]"));
  EXPECT_EQ(1, VERSION_S_RemoveModule("[0017][06]/[01]/[03].[0002][1][agent_x]"));
  EXPECT_EQ(1, VERSION_S_RemoveModuleInformationByModuleTypeAndDescription(9, "agent_y"));
  EXPECT_EQ(0, VERSION_S_RemoveModuleInformationByModuleTypeAndDescription(9, "agent_y"));
  EXPECT_EQ(2u, Entries().size());
  // Past the last entry the next index is 0 and the text stays.
  strcpy(text, "kept");
  // A value other than 0, so that the 0 checked below must have been written by the call.
  DWORD next = 7;
  VERSION_S_GetNextModuleInformation(2, &next, text, sizeof text);
  EXPECT_EQ(0u, next);
  EXPECT_STREQ("kept", text);
}

TEST_F(VersionsTest, DumpAtMostOnceIn30Seconds) {
  ASSERT_EQ(1, VERSION_S_Init());  // the server's entry dumps, the driver's only says so
  // Adding a module writes either the whole table or only the "Module added" line, depending on
  // the time since the last table. Start-up adds two modules at the same clock time, so there is
  // one of each.
  EXPECT_EQ(1, TraceCount("    [Type           ][MV] [mV][Description at creation time ..."));
  EXPECT_EQ(1, TraceCount("VERSION_S_DumpModuleInformation: Module added ..."));
  // 31 seconds after the first table a new one is due. The module added one second after that gets
  // only the short line.
  g_nowMs += 31000;
  VERSION_S_AddModule("[0017][06]/[01]/[05].[0001][1][agent_z]");
  EXPECT_EQ(2, TraceCount("    [Type           ][MV] [mV][Description at creation time ..."));
  // The table lists the newest entry first. Patch 5 is above the allowed 4, hence FAILED, and
  // build date 1 is one second into 1970.
  EXPECT_TRUE(TraceHas("00. [AGENT_LINUX][06/01/05.0001] -->  agent_z at Thu_Jan-01-1970_00-00-01 [FAILED]"));
  EXPECT_TRUE(TraceHas("01. [VVREP][06/28/00.0000] -->  QVRep_" + Host() + " at "));
  g_nowMs += 1000;
  VERSION_S_AddModule("[0017][06]/[01]/[01].[0001][1][agent_x]");
  EXPECT_EQ(2, TraceCount("    [Type           ][MV] [mV][Description at creation time ..."));
  EXPECT_EQ(2, TraceCount("VERSION_S_DumpModuleInformation: Module added ..."));
}

TEST(VersionStrings, CreateVersionStringCutsTheDescriptionTo64Bytes) {
  char text[160];
  // Type and build are padded to four digits and the version parts to two, while the date is
  // printed as it is. This is the layout that VERSION_S_AddModule reads.
  CreateVersionString(text, sizeof text, 2, 6, 1, 4, 12, 1300000000, "client");
  EXPECT_STREQ("[0002][06]/[01]/[04].[0012][1300000000][client]", text);
  CreateVersionString(text, sizeof text, 2, 6, 1, 4, 12, 0, std::string(80, 'd').c_str());
  EXPECT_EQ("[0002][06]/[01]/[04].[0012][0][" + std::string(64, 'd') + "]", std::string(text));
}

}  // namespace
