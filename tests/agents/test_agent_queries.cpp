// The agent queries of the administrative clients against test agents on
// loop-back: the index table, the name, volume and database texts, the disks
// of all agents, the priority, the flags and the signature look-up.
#include "AgiFixture.h"
#include "agents/AgiQueries.h"
#include "foundation/RelaxedCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <string>
#include <vector>

namespace {

qvpeer::DiscoveryProfile Profile(const std::string& name, std::vector<uint32_t> disks = {}) {
  qvpeer::DiscoveryProfile p;
  p.name = name;
  for (uint32_t d : disks) p.disks.push_back({d, 2097152, 130, 255, 63, 0, "/dev/sd" + std::to_string(d)});
  return p;
}

// The position of an agent in the index table of a fresh count.
int IndexOf(DWORD id) {
  const int n = AGI_S_GetNumberOfAgents();
  for (int i = 0; i < n; ++i)
    if (AGI_sListOfConnectedAgents[i] == id) return i;
  return -1;
}

std::string VolumeText(DWORD index, DWORD entry, DWORD* length = nullptr, int* result = nullptr) {
  char text[300] = "";
  DWORD capacity = sizeof text;
  const int r = AGI_S_GetAgentVolumeName(index, entry, text, &capacity);
  if (length) *length = capacity;
  if (result) *result = r;
  return text;
}

class QueriesTest : public AgiTest {};

TEST_F(QueriesTest, TheDisksOfAllAgents) {
  Agent& b = Connect(Profile("b"));
  ASSERT_NE(nullptr, Discovered(b.address));
  Agent& a = Connect(Profile("a", {0x1A, 0x2B}));
  ASSERT_NE(nullptr, Discovered(a.address));
  char text[100];
  DWORD capacity = sizeof text;
  ASSERT_EQ(1, AGI_S_GetAgentsDisksInformation(text, &capacity));
  EXPECT_STREQ("a#0x1a$0x2b$!b#!", text);  // newest first
  EXPECT_EQ(16u, capacity);
  // A text that does not fit gives 0; so does no room at all.
  capacity = 16;
  EXPECT_EQ(0, AGI_S_GetAgentsDisksInformation(text, &capacity));
  capacity = 0;
  EXPECT_EQ(0, AGI_S_GetAgentsDisksInformation(text, &capacity));
  // A disk neither the volume database nor the data channel knows is left out.
  DAS_S_RemovePhysicalDiskBySignature(0x2B);
  capacity = sizeof text;
  ASSERT_EQ(1, AGI_S_GetAgentsDisksInformation(text, &capacity));
  EXPECT_STREQ("a#0x1a$!b#!", text);
}

TEST_F(QueriesTest, VolumesAndDatabasesAreCountedAcrossTheLists) {
  qvpeer::DiscoveryProfile p = Profile("dbhost", {0x1234ABCD});
  p.volumes = {{"V0", 0x1234ABCD, 2048, 1000}, {"V1", 0x1234ABCD, 4096, 1000}};
  Agent& agent = Connect(p);
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  // The agent's databases, as their discovery enters them.
  static AGI_AGENT_KNOWN_SQL_SERVER_DB sql{};
  static AGI_AGENT_KNOWN_EXCHANGE_DB exchange{}, exchange55{};
  static AGI_AGENT_KNOWN_VOLUME onSql[2]{};
  snprintf(sql.szName, sizeof sql.szName, "S");
  sql.dwDatabaseID = 0x51;
  sql.dwMajorVersion = 9;
  snprintf(exchange.szName, sizeof exchange.szName, "E");
  exchange.dwDatabaseID = 0xE1;
  exchange.dwKind = 3;
  snprintf(exchange55.szName, sizeof exchange55.szName, "E55");
  exchange55.dwDatabaseID = 0x55;
  Locked([&] {
    InitializeHeadList(&sql.sVolumes);
    InitializeHeadList(&exchange.sVolumes);
    InitializeHeadList(&exchange55.sVolumes);
    for (int i = 0; i < 2; ++i) {
      snprintf(onSql[i].szName, sizeof onSql[i].szName, "V%d", i);
      onSql[i].dwSignature = 0x100 + i;
      InsertTailList(&sql.sVolumes, &onSql[i].sListEntry);
    }
    InsertTailList(&a->sKnownSqlServerDBs, &sql.sListEntry);
    InsertTailList(&a->sKnownExchangeDBs, &exchange.sListEntry);
    CONTAINING_RECORD(a->sKnownVolumes.Flink, AGI_AGENT_KNOWN_VOLUME, sListEntry)->flAvailable = 1;
    return 0;
  });
  const int index = IndexOf(a->dwAgentID);
  ASSERT_GE(index, 0);
  EXPECT_EQ(4, AGI_S_GetAgentVolumesCount(index));
  const DWORD v0 = qvpeer::SimpleVolumeSignature(0x1234ABCD, 2048, 1000);
  char want[32];
  snprintf(want, sizeof want, "V0,%.8x", v0);
  DWORD length = 0;
  EXPECT_EQ(want, VolumeText(index, 0, &length));
  EXPECT_EQ(strlen(want), length);
  EXPECT_EQ("* V1,0000dead", VolumeText(index, 1));  // not available
  EXPECT_EQ("S,DB_6_00000051", VolumeText(index, 2));
  EXPECT_EQ("E,DB_5_000000e1", VolumeText(index, 3));
  int result = 0;
  EXPECT_EQ("nodata,nodata", VolumeText(index, 4, &length, &result));
  EXPECT_EQ(1, result);
  EXPECT_EQ(0u, length);
  // An Exchange 5.5 database comes after the Exchange ones and never replaces one.
  Locked([&] { InsertTailList(&a->sKnownExchange55DBs, &exchange55.sListEntry); return 0; });
  EXPECT_EQ("E,DB_5_000000e1", VolumeText(index, 3));
  EXPECT_EQ("E55,DB_2_00000055", VolumeText(index, 4));
  // SQL Server 11 is written as type 6 and logged; 8 and 10 have types of their own.
  const size_t before = TraceLines().size();
  sql.dwMajorVersion = 11;
  EXPECT_EQ("S,DB_6_00000051", VolumeText(index, 2));
  bool logged = false;
  const auto lines = TraceLines();
  for (size_t i = before; i < lines.size(); ++i)
    logged = logged || lines[i].find("SQL version is not valid [major version= 11]") != std::string::npos;
  EXPECT_TRUE(logged);
  sql.dwMajorVersion = 10;
  EXPECT_EQ("S,DB_8_00000051", VolumeText(index, 2));
  // A text that does not fit gives 0.
  char small[8];
  DWORD capacity = sizeof small;
  EXPECT_EQ(0, AGI_S_GetAgentVolumeName(index, 2, small, &capacity));

  // The volumes of one database, each once with a comma.
  char text[200];
  capacity = sizeof text;
  ASSERT_EQ(1, AGI_S_GetAgentDatabaseVolumes(index, 8, 0x51, text, &capacity));
  EXPECT_STREQ("V0,00000100,V1,00000101,", text);
  capacity = sizeof text;
  ASSERT_EQ(1, AGI_S_GetAgentDatabaseVolumes(index, 7, 0xE1, text, &capacity));
  EXPECT_STREQ("", text);
  EXPECT_EQ(0u, capacity);
  capacity = sizeof text;
  EXPECT_EQ(0, AGI_S_GetAgentDatabaseVolumes(index, 5, 0xE1, text, &capacity));
  EXPECT_EQ(0, AGI_S_GetAgentDatabaseVolumes(index, 3, 0x99, text, &capacity));
  capacity = 10;
  EXPECT_EQ(0, AGI_S_GetAgentDatabaseVolumes(index, 3, 0x51, text, &capacity));

  // The signature of a volume by name, ignoring case.
  capacity = sizeof text;
  ASSERT_EQ(1, AGI_S_GetAgentSignature("DBHOST", "v0", text, &capacity));
  snprintf(want, sizeof want, "%x", v0);
  EXPECT_STREQ(want, text);
  EXPECT_EQ(0, AGI_S_GetAgentSignature("dbhost", "V9", text, &capacity));
  EXPECT_EQ(0, AGI_S_GetAgentSignature("nobody", "V0", text, &capacity));
  EXPECT_EQ(1, AGI_S_AgentContainsVolume(a, v0));
  EXPECT_EQ(0, AGI_S_AgentContainsVolume(a, 0x12345));
  Locked([&] {
    RemoveEntryList(&sql.sListEntry);
    RemoveEntryList(&exchange.sListEntry);
    RemoveEntryList(&exchange55.sListEntry);
    return 0;
  });
}

TEST_F(QueriesTest, NamesPriorityAndFlags) {
  Agent& agent = Connect(Profile("prio"));
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  const int index = IndexOf(a->dwAgentID);
  ASSERT_GE(index, 0);
  char name[AGI_NAME_SIZE];
  DWORD capacity = sizeof name;
  ASSERT_EQ(1, AGI_S_GetAgentLogicName(index, name, &capacity));
  EXPECT_STREQ("prio", name);
  capacity = 3;  // too small for the name: "Unknown" does not fit either
  EXPECT_EQ(0, AGI_S_GetAgentLogicName(index, name, &capacity));
  capacity = 8;
  Locked([&] { snprintf(a->szLogicName, sizeof a->szLogicName, "a-longer-name"); return 0; });
  ASSERT_EQ(1, AGI_S_GetAgentLogicName(index, name, &capacity));
  EXPECT_STREQ("Unknown", name);
  EXPECT_EQ(7u, capacity);
  capacity = sizeof name;
  EXPECT_EQ(1, AGI_S_GetAgentOSName(index, name, &capacity));
  EXPECT_EQ(0, AGI_S_GetAgentLogicName(60, name, &capacity));  // beyond the count

  DWORD priority = 0;
  ASSERT_EQ(1, AGI_S_GetAgentPriority(index, &priority));
  EXPECT_EQ(200u, priority);
  EXPECT_EQ(0, AGI_S_GetAgentPriority(index, nullptr));
  const size_t asked = agent.responder->Questions().size();
  priority = 250;
  EXPECT_EQ(0, AGI_S_SetAgentPriority(index, &priority));
  priority = 300;
  ASSERT_EQ(1, AGI_S_SetAgentPriority(index, &priority));
  ASSERT_TRUE(agent.responder->WaitQuestions(asked + 1, 5000));
  const auto questions = agent.responder->Questions();
  EXPECT_EQ(1, std::count(questions.begin() + asked, questions.end(), AGI_CMD_SET_PRIORITY));
  EXPECT_EQ(asked + 1, questions.size());  // 250 sent nothing
  ASSERT_EQ(1, AGI_S_GetAgentPriority(index, &priority));
  EXPECT_EQ(300u, priority);

  EXPECT_EQ(1, AGI_S_IsAllAgentInformationValid(index));
  EXPECT_EQ(0, AGI_S_AgentHasVersionProblem(index));
  EXPECT_EQ(0, AGI_S_IsAllAgentInformationValid(55));
  EXPECT_EQ(0u, AGI_S_GetFirstNotAllValidAgent(name));
  EXPECT_STREQ("", name);

  // An agent still in discovery is listed and named by the scheduler's query.
  Locked([&] { St(a->sValidInformationFlags.flAllInformationValid, 0u); return 0; });
  EXPECT_EQ(a->dwAgentID, AGI_S_GetFirstNotAllValidAgent(name));
  EXPECT_STREQ("a-longer-name", name);
  EXPECT_EQ(0, AGI_S_GetAgentVolumesCount(index));
  Locked([&] { St(a->sValidInformationFlags.flAllInformationValid, 1u); return 0; });

  // Disconnected with its discovery complete: no longer counted nor named.
  agent.link->Close();
  ASSERT_TRUE(WaitFor([&] { return Locked([&] {
    return a->flConnected == 0 && a->sValidInformationFlags.flAllInformationValid == 1; }); }, 5000));
  EXPECT_EQ(-1, IndexOf(a->dwAgentID));
  EXPECT_EQ(0, AGI_S_GetNumberOfAgents());
  capacity = sizeof name;
  EXPECT_EQ(0, AGI_S_GetAgentLogicName(0, name, &capacity));
}

TEST_F(QueriesTest, TheIndexTableHoldsFiftyAgents) {
  std::vector<DWORD> ids;
  for (int i = 0; i < 51; ++i) {
    Agent& agent = Connect(Profile("many" + std::to_string(i)));
    ids.push_back(AgentIdOf(agent.address));
  }
  for (const auto& agent : m_agents) ASSERT_NE(nullptr, Discovered(agent->address));
  EXPECT_EQ(50, AGI_S_GetNumberOfAgents());
  // Newest first: the first agent is the one left out.
  EXPECT_EQ(ids.back(), AGI_sListOfConnectedAgents[0]);
  EXPECT_EQ(-1, IndexOf(ids.front()));
}

TEST_F(QueriesTest, QueriesWithoutTheLockGiveUpAfterTenSeconds) {
  Agent& agent = Connect(Profile("held"));
  ASSERT_NE(nullptr, Discovered(agent.address));
  ASSERT_EQ(1, AGI_S_GetNumberOfAgents());
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  int count = -1;
  std::thread([&] { count = AGI_S_GetNumberOfAgents(); }).join();
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  EXPECT_EQ(0, count);
}

}  // namespace
