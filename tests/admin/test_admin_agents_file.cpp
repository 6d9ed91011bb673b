// The agents information file: written afresh from the agents the registry
// knows (test agents that answer discovery), an agent with a version problem
// without its volumes, a database with its own section.
#include "admin/KzCliFamilies.h"
#include "agents/AgiQueries.h"
#include "agents/AgiFixture.h"
#include "service/Conf.h"

#include <gtest/gtest.h>

namespace {

class AgentsFile : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    ASSERT_EQ(1, CONF_S_Init());
  }
  std::string File() { return ReadWholeFile(DataFolder() + "/BriskoClients.txt"); }
};

TEST_F(AgentsFile, WithoutAgentsOnlyTheCounter) {
  WriteWholeFile(DataFolder() + "/BriskoClients.txt", "[Old]\nleft\t=\tover\n");
  ASSERT_EQ(1, AGI_S_CreateComputersInfoFile());
  const std::string text = File();
  EXPECT_EQ(std::string::npos, text.find("Old"));
  EXPECT_NE(std::string::npos, text.find("Brisko Clients counter\t=\t0")) << text;
  EXPECT_EQ(std::string::npos, text.find("BriskoClient-")) << text;
}

TEST_F(AgentsFile, AgentsWithVolumesDatabasesAndAVersionProblem) {
  qvpeer::DiscoveryProfile sql;
  sql.name = "sqlbox";
  sql.keys = "|Agent OS=Windows 2003#sp2|SAN Enabled=false|Use Filter=TRUE";
  sql.disks = {{0x1234ABCD, 2097152, 130, 255, 63, 0, "disk0"}};
  sql.volumes = {{"C:\\", 0x1234ABCD, 2048, 100000},
                 {"D:\\sql", 0x1234ABCD, 102048, 100000},
                 {"E:\\log", 0x1234ABCD, 202048, 100000}};
  AGI_AGENT_INFORMATION_def* a = Discovered(Connect(sql).address);
  ASSERT_NE(nullptr, a);
  // A SQL Server database on the last two volumes, as its discovery enters it.
  static AGI_AGENT_KNOWN_SQL_SERVER_DB db{};
  static AGI_AGENT_KNOWN_VOLUME onDb[2]{};
  snprintf(db.szName, sizeof db.szName, "Payroll");
  db.dwDatabaseID = 0x1f;
  db.dwMajorVersion = 9;
  Locked([&] {
    InitializeHeadList(&db.sVolumes);
    const char* names[] = {"D:\\sql", "E:\\log"};
    for (int i = 0; i < 2; ++i) {
      snprintf(onDb[i].szName, sizeof onDb[i].szName, "%s", names[i]);
      onDb[i].dwSignature = 0x100 + i;
      InsertTailList(&db.sVolumes, &onDb[i].sListEntry);
    }
    InsertTailList(&a->sKnownSqlServerDBs, &db.sListEntry);
    return 0;
  });
  qvpeer::DiscoveryProfile box;
  box.name = "linuxbox";
  box.disks = {{0x5678EF01, 4194304, 261, 255, 63, 0, "/dev/sdb"}};
  box.volumes = {{"/", 0x5678EF01, 2048, 1000000}, {"/home", 0x5678EF01, 1002048, 1000000}};
  ASSERT_NE(nullptr, Discovered(Connect(box).address));
  qvpeer::DiscoveryProfile old;
  old.name = "oldbox";
  old.versions = "[17][0]/[0]/[1].[1][0][OldAgent]";
  Agent& o = Connect(old);
  const DWORD id = AgentIdOf(o.address);
  ASSERT_TRUE(WaitFor([&] { return Locked([&] { return AGI_GetAgentInformationByID(id)->flVersionProblem == 1; }); },
                      5000));

  ASSERT_EQ(1, AGI_S_CreateComputersInfoFile());
  // The sections after the engine's header (its version line and GUID).
  const std::string file = File();
  const size_t start = file.find("[Brisko Clients information]");
  ASSERT_NE(std::string::npos, start) << file;
  const std::string text = file.substr(start);
  const std::string golden = ReadWholeFile(std::string(QV_TESTS_DIR) + "/fixtures/admin/briskoclients.golden");
  EXPECT_EQ(golden, text);
  // Written again, the same bytes.
  ASSERT_EQ(1, AGI_S_CreateComputersInfoFile());
  EXPECT_EQ(text, File().substr(start));
}

}  // namespace
