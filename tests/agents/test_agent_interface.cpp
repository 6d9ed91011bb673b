// The agent interface and registry with real test agents on loop-back:
// discovery, refused versions and editions, reconnects and disconnects, the
// agent log line, the liveness probe and the command numbering.
#include "AgiFixture.h"

#include "admin/KzCli.h"
#include "admin/UpdateStatus.h"
#include "cow/COW.h"
#include "datamover/DM.h"
#include "foundation/HashTable.h"
#include "jobs/JOB.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Two disks and three volumes that fit on them: "/" covers sectors 2048 to 1002047, "/home" starts
// right behind it at 1002048, and both end before the disk's 2097152 sectors. Tests rely on the
// order, for example volumes[2] as "/data" on the second disk, so new entries belong at the end.
qvpeer::DiscoveryProfile LinuxProfile() {
  qvpeer::DiscoveryProfile p;
  p.name = "linuxbox";
  p.disks = {{0x1234ABCD, 2097152, 130, 255, 63, 0, "/dev/sda"}, {0x5678EF01, 4194304, 261, 255, 63, 0, "/dev/sdb"}};
  p.volumes = {{"/", 0x1234ABCD, 2048, 1000000}, {"/home", 0x1234ABCD, 1002048, 1000000}, {"/data", 0x5678EF01, 2048, 4000000}};
  return p;
}

// Walks the intrusive list from its head until the link leads back to the head, so an empty list
// gives an empty vector. The pointers lead into the agent's own record and a disconnect empties
// that list, so call this inside Locked and do not keep the result.
std::vector<AGI_AGENT_KNOWN_PHYSICAL_DISK*> DisksOf(AGI_AGENT_INFORMATION_def* a) {
  std::vector<AGI_AGENT_KNOWN_PHYSICAL_DISK*> out;
  for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e != &a->sKnownPhysicalDisks; e = e->Flink)
    out.push_back(CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry));
  return out;
}

std::vector<AGI_AGENT_KNOWN_VOLUME*> VolumesOf(AGI_AGENT_INFORMATION_def* a) {
  std::vector<AGI_AGENT_KNOWN_VOLUME*> out;
  for (LIST_ENTRY* e = a->sKnownVolumes.Flink; e != &a->sKnownVolumes; e = e->Flink)
    out.push_back(CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry));
  return out;
}

size_t RunningJobsOf(AGI_AGENT_INFORMATION_def* a) { return GetListEntriesCount(&a->sRunningJobs); }

size_t CountOf(const std::vector<DWORD>& v, DWORD x) { return static_cast<size_t>(std::count(v.begin(), v.end(), x)); }

// The messages the real disks manager took, as (code, subject); its rebuilds
// and refreshes are left undone so that no volume-manager state is needed.
std::mutex g_diskManagerLock;
std::vector<std::pair<DWORD, DWORD>> g_diskManagerMessages;

// Installed as the disks manager's hook and called from its thread, hence the lock. The subject is
// cut to 32 bits, so a subject of -1 is stored as 0xFFFFFFFF and compares equal to a DWORD of -1.
int RecordDiskManagerMessage(DWORD dwCode, QWORD qwSubject) {
  std::lock_guard<std::mutex> g(g_diskManagerLock);
  g_diskManagerMessages.emplace_back(dwCode, static_cast<DWORD>(qwSubject));
  return 1;
}

// Returns a copy, so a test can loop over it without the lock while the manager's thread goes on
// appending.
std::vector<std::pair<DWORD, DWORD>> DiskManagerMessages() {
  std::lock_guard<std::mutex> g(g_diskManagerLock);
  return g_diskManagerMessages;
}

// The agents the disks manager was asked to update (-1: all).
std::vector<DWORD> UpdateRequests() {
  std::vector<DWORD> out;
  for (const auto& [code, id] : DiskManagerMessages())
    if (code == FS_DISK_MANAGER_VM_UPDATE) out.push_back(id);
  return out;
}

// The agent tests with the disks manager's thread running and recorded.
class AgiDiskManagerTest : public AgiTest {
 protected:
  // A fatal assertion in the base SetUp merely returns from that function, so the failure is
  // checked here before going on. The old messages are cleared and the hook is set before
  // FSInitialize starts the manager; otherwise an early message could be lost or reach the real
  // handling.
  void SetUp() override {
    AgiTest::SetUp();
    if (HasFatalFailure()) return;
    {
      std::lock_guard<std::mutex> g(g_diskManagerLock);
      g_diskManagerMessages.clear();
    }
    ASSERT_EQ(HASH_InitializeHashModule(), 1);
    FS_S_SetDiskManagerHook(RecordDiskManagerMessage);
    ASSERT_EQ(FSInitialize(), 1);
    m_started = true;
  }
  // Undoes SetUp in reverse: the manager stops while the hook is still set, so a last message
  // cannot start a real rebuild. m_started stays false if SetUp failed before FSInitialize
  // succeeded, and then there is nothing to stop.
  void TearDown() override {
    if (m_started) FS_S_Stop();
    FS_S_SetDiskManagerHook(nullptr);
    AgiTest::TearDown();
  }
  bool m_started = false;
};

}  // namespace

TEST_F(AgiDiskManagerTest, LinuxAgentIsDiscoveredInTheFixedOrder) {
  // An administrative client's session, which the agents category reaches.
  ASSERT_EQ(1, InitJavaClientInfo());
  ASSERT_NE(nullptr, AddNewJavaClientInfo(0x0100007F, 4000, 1));
  const qvpeer::DiscoveryProfile profile = LinuxProfile();
  Agent& agent = Connect(profile);
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  // Two disks lead to three 0x500 questions and three volumes to four 0x400 questions, one more
  // than there are entries. The whole discovery is 11 questions, a number other tests count on.
  const std::vector<uint32_t> expected = {0x300, 0x301, 0x511, 0x500, 0x500, 0x500, 0x400, 0x400, 0x400, 0x400, 0x700};
  EXPECT_EQ(expected, agent.responder->Questions());
  Locked([&] {
    EXPECT_STREQ("linuxbox", a->szLogicName);
    EXPECT_STREQ("Agent OS=Linux 5.10 x86_64#kernel", a->szOSInformation);
    // The name is the part of the information string between "Agent OS=" and the "#", while
    // szOSInformation above keeps the whole string.
    EXPECT_STREQ("Linux 5.10 x86_64", a->szOSName);
    EXPECT_EQ(0u, a->flSANEnabled);
    EXPECT_EQ(1u, a->flUseFilter);
    EXPECT_EQ(200u, a->dwPriority);
    EXPECT_EQ(1u, a->flConnected);
    EXPECT_EQ(0u, a->sValidInformationFlags.flKnownExchangeDBsValid);
    EXPECT_EQ(0u, a->sValidInformationFlags.flKnownSqlServerDBsValid);
    EXPECT_STREQ(profile.versions.c_str(), a->szVersionStrings[0]);
    auto disks = DisksOf(a);
    EXPECT_EQ(2u, a->dwKnownPhysicalDisksCount);
    EXPECT_EQ(2u, disks.size());
    // The lambda returns a value, so the ASSERT macros, which use a plain return, cannot be used
    // in it. This check takes their place and keeps the loop from indexing past the end of either
    // vector.
    if (disks.size() != 2) return 0;
    for (size_t i = 0; i < disks.size(); ++i) {
      EXPECT_EQ(profile.disks[i].signature, disks[i]->dwSignature);
      EXPECT_EQ(profile.disks[i].sectors, disks[i]->qwLengthInSectors);
      EXPECT_EQ(profile.disks[i].cylinders, disks[i]->qwCylinders);
      EXPECT_EQ(255u, disks[i]->dwTracksPerCylinder);
      EXPECT_EQ(63u, disks[i]->dwSectorsPerTrack);
      EXPECT_EQ(profile.disks[i].name, disks[i]->szName);
      EXPECT_EQ(1u, disks[i]->flDASAccessed);  // the server does not reach them itself
    }
    auto volumes = VolumesOf(a);
    EXPECT_EQ(3u, volumes.size());
    if (volumes.size() != 3) return 0;
    for (size_t i = 0; i < volumes.size(); ++i) {
      const auto& v = profile.volumes[i];
      // The expected signature is computed from the disk signature, start sector and length, so a
      // wrong value in any of the three shows up here.
      EXPECT_EQ(qvpeer::SimpleVolumeSignature(v.diskSignature, v.startSector, v.sectors), volumes[i]->dwSignature);
      EXPECT_EQ(v.name, volumes[i]->szName);
    }
    return 0;
  });
  // Its disks became disks of the disk data channel.
  EXPECT_GE(DAS_S_GetPhysicalDiskNumberBySignature(0x1234ABCD), 10000u);
  EXPECT_EQ(a->dwAgentID, DAS_S_GetAgentIDOfDiskNumber(DAS_S_GetPhysicalDiskNumberBySignature(0x5678EF01)));
  const DWORD id = a->dwAgentID;
  // The manager works on its own thread, so the request has to be waited for. Without SAN the
  // update names just this agent; the next line checks that no update of all agents was asked for
  // as well.
  EXPECT_TRUE(WaitFor([&] { return CountOf(UpdateRequests(), id) == 1; }, 5000));
  EXPECT_EQ(0u, CountOf(UpdateRequests(), FS_ALL_AGENTS));
  EXPECT_TRUE(WaitFor([] { return CountClog("1502") == 1; }, 5000));
  EXPECT_TRUE(GetUpdateStatusMaskByIP(0x0100007F, 4000) & (1u << UPDATE_STATUS_CATEGORY_AGENTS));
  // Sessions are kept outside the fixture's agent, so this one is removed by hand before the next
  // test.
  KZ_AGENT_S_DeleteJavaClientInfoByIPPort(0x0100007F, 4000, 1);
}

// The counterpart of the test above: with SAN enabled the request goes out once for all agents and
// not for this agent's own ID. The mixed case in "tRuE" shows that the value is compared without
// regard to case.
TEST_F(AgiDiskManagerTest, SanEnabledInAnyCaseAsksForAnUpdateOfAllAgents) {
  qvpeer::DiscoveryProfile profile;
  profile.keys = "|SAN Enabled=tRuE|Agent OS=Linux";
  Agent& agent = Connect(profile);
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(1u, Locked([&] { return a->flSANEnabled; }));
  EXPECT_TRUE(WaitFor([] { return CountOf(UpdateRequests(), FS_ALL_AGENTS) == 1; }, 5000));
  EXPECT_EQ(0u, CountOf(UpdateRequests(), a->dwAgentID));
}

// Both refusals happen after the answer to 0x301, but they leave different marks: a refused module
// version sets flVersionProblem to 1, whereas edition 2 with an accepted version leaves it 0.
TEST_F(AgiTest, RefusedVersionOrEditionLeavesTheAgentDisconnected) {
  struct Case {
    const char* what;
    std::string versions;
    uint32_t edition;
    DWORD versionProblem;
  };
  const Case cases[] = {
      {"module version refused", "[17][0]/[0]/[1].[1][0][OldAgent]", 1, 1},
      {"edition 2", qvpeer::DiscoveryProfile().versions, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvpeer::DiscoveryProfile profile;
    profile.versions = c.versions;
    profile.edition = c.edition;
    Agent& agent = Connect(profile);
    ASSERT_TRUE(agent.responder->WaitQuestions(2, 5000));
    const DWORD id = AgentIdOf(agent.address);
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    ASSERT_NE(nullptr, a);
    EXPECT_TRUE(WaitFor([&] { return Locked([&] { return a->flConnected == 0; }); }, 5000));
    Locked([&] {
      EXPECT_EQ(c.versionProblem, a->flVersionProblem);
      EXPECT_EQ(0u, a->sValidInformationFlags.flAllInformationValid);
      // Posting depends on the record's flConnected and not on the link: the command is refused
      // with 0 although the link is still up, as checked below.
      EXPECT_EQ(0, AGI_PostAgentCommand(id, AGI_CMD_GET_PRIORITY, nullptr, nullptr));
      return 0;
    });
    // Discovery stopped after the version question; the link stays up.
    INI_S_Sleep(200);
    // The pause before this gives a third question time to arrive; without it the exact comparison
    // could pass too early.
    EXPECT_EQ((std::vector<uint32_t>{0x300, 0x301}), agent.responder->Questions());
    EXPECT_TRUE(agent.link->Connected());
  }
}

TEST_F(AgiTest, DisconnectEmptiesTheAgentAndAReconnectFindsTheSameRecord) {
  qvpeer::DiscoveryProfile profile = LinuxProfile();
  profile.jobs = {{77, 0, AGI_JOB_TYPE_MONITOR}};
  const std::string address = NextAgentAddress();
  Agent& first = Connect(profile, address);
  AGI_AGENT_INFORMATION_def* a = Discovered(address);
  ASSERT_NE(nullptr, a);
  const DWORD id = a->dwAgentID;
  EXPECT_EQ(1u, Locked([&] { return RunningJobsOf(a); }));
  // The monitor job the job module does not know is deleted on the agent.
  auto questions = first.responder->Questions();
  EXPECT_EQ(1u, std::count(questions.begin(), questions.end(), AGI_CMD_CHANGE_JOB));

  // A read of one of its disks waits over the agent link, which does not answer.
  const DWORD disk = DAS_S_GetPhysicalDiskNumberBySignature(0x1234ABCD);
  ASSERT_GE(disk, 10000u);
  // The completion callback is a lambda without captures, so it can reach the result only through
  // a static. The assignment below resets it, because a static's initialiser runs once per process
  // and a repeated run would start with the old status.
  static std::atomic<int> status{-1};
  status = -1;
  BYTE sector[512];
  // A result of 1 means the read was accepted, not that it is finished. The buffer is on the stack
  // and has to outlive the request, which ends when the callback runs after the disconnect.
  ASSERT_EQ(1, DAS_S_ReadBlock(disk, 0, 1, sector, [](DWORD s, void*) { status = static_cast<int>(s); }, nullptr));

  // The data mover's engine runs with a recording handler of 0x511.
  ASSERT_EQ(1, DM_S_Init());
  static std::mutex abortsLock;
  static std::vector<std::pair<DWORD, bool>> aborts;  // agent, without a job
  // Records the agent ID at the start of the payload and whether the message came without a job.
  // memcpy avoids reading a DWORD through a byte buffer that may not be aligned for it.
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, [](DM_MESSAGE_def* m) {
    DWORD agent;
    memcpy(&agent, m->abPayload, sizeof agent);
    std::lock_guard<std::mutex> g(abortsLock);
    aborts.emplace_back(agent, m->psJob == nullptr);
    return 1;
  });
  first.link->Close();
  // The record outlives the connection: its lists and priority are emptied while the names stay,
  // and flAllInformationValid is 1 although the agent is gone. That flag alone therefore does not
  // tell that an agent is connected.
  ASSERT_TRUE(WaitFor([&] { return Locked([&] { return a->flConnected == 0 && a->sValidInformationFlags.flAllInformationValid == 1; }); }, 5000));
  Locked([&] {
    EXPECT_TRUE(DisksOf(a).empty());
    EXPECT_TRUE(VolumesOf(a).empty());
    EXPECT_EQ(0u, RunningJobsOf(a));
    EXPECT_EQ(0u, a->dwPriority);
    EXPECT_STREQ("linuxbox", a->szLogicName);
    EXPECT_STREQ("Agent OS=Linux 5.10 x86_64#kernel", a->szOSInformation);
    return 0;
  });
  // The waiting read must end with status 4 when the link goes, instead of staying pending. After
  // that the disk's signature no longer leads to a number, and the lookup gives 0.
  EXPECT_TRUE(WaitFor([] { return status.load() == 4; }, 5000));
  EXPECT_EQ(0u, DAS_S_GetPhysicalDiskNumberBySignature(0x1234ABCD));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> g(abortsLock);
    return std::count(aborts.begin(), aborts.end(), std::make_pair(id, true)) == 1;
  }, 5000));
  // The engine is stopped before its handler is taken away, so no message can be dispatched in
  // between.
  DM_S_Stop();
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_ABORT_JOBS_BY_AGENT_ID, nullptr);
  EXPECT_TRUE(WaitFor([] { return CountClog("1503") == 1; }, 5000));

  // The same address comes back: the same record, the same id, discovery again.
  Agent& second = Connect(profile, address);
  AGI_AGENT_INFORMATION_def* again = nullptr;
  // The old record still carried valid information after the disconnect, so it proves nothing
  // about the new connection. Waiting for all 11 questions on the second responder makes sure that
  // discovery really ran again.
  ASSERT_TRUE(WaitFor([&] { return second.responder->Questions().size() >= 11; }, 10000));
  again = Discovered(address);
  EXPECT_EQ(a, again);
  EXPECT_EQ(id, AGI_S_GetAgentIDByAddress(AddressWord(address)));
  EXPECT_EQ(2u, Locked([&] { return DisksOf(a).size(); }));
}

TEST_F(AgiTest, UnreadableClusterStatusIsACusterDiskWithCustomerLog5515) {
  qvpeer::DiscoveryProfile profile;
  // The sixth value of each disk is the cluster status it reports. Statuses 2 and 1 both set
  // flClusterDisk and 7 leaves it 0, yet 5515 is logged just once for the three disks.
  profile.disks = {{0xC0FFEE01, 1024, 1, 16, 64, 2, "/dev/sdc"}, {0xC0FFEE02, 1024, 1, 16, 64, 1, "/dev/sdd"},
                   {0xC0FFEE03, 1024, 1, 16, 64, 7, "/dev/sde"}};
  Agent& agent = Connect(profile);
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  Locked([&] {
    auto disks = DisksOf(a);
    EXPECT_EQ((std::vector<DWORD>{1, 1, 0}),
              (std::vector<DWORD>{disks.at(0)->flClusterDisk, disks.at(1)->flClusterDisk, disks.at(2)->flClusterDisk}));
    return 0;
  });
  ASSERT_EQ(1, CountClog("5515"));
  for (const ClogEntry& e : CustomerLog()) {
    if (e.id.find("5515") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, e.line.find(agent.address)) << e.line;
  }
}

TEST_F(AgiTest, AgentLogLinesWithAnOddRunOfPercentSignsAreRefused) {
  struct Case {
    const char* text;
    int result;
    const char* written;
  };
  // The last three numbers before the colon become the version: "6-1-4" is written as "6/1.4". The
  // first number picks the target: 0 writes a plain line, 2 adds the CLOG prefix, and 9 is
  // accepted without being written. A missing colon gives an empty text. Runs of one or three
  // percent signs are refused, a run of two passes.
  const Case cases[] = {
      {"0-4-6-1-4:50% done", 0, nullptr},
      {"0-4-6-1-4:50%%% done", 0, nullptr},
      {"0-4-6-1-4:50%% done", 1, "Agent 127.0.0.9: Agent version 6/1.4: 50%% done"},
      {"0-4-7-2-5", 1, "Agent 127.0.0.9: Agent version 7/2.5:"},
      {"2-4-6-1-4:please note", 1, "CLOG request from agent: Agent 127.0.0.9: Agent version 6/1.4: please note"},
      {"9-4-6-1-4:not written", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is copied without a terminating zero, so AGI_SendToLog has to go by dwLength. The
    // chunk still belongs to the caller afterwards and is freed here.
    AGI_EXTRA_BUFFER_def* extra = static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
    extra->dwLength = static_cast<DWORD>(strlen(c.text));
    memcpy(extra->bBufferData, c.text, extra->dwLength);
    // No node for agent 0: the address reads 0.0.0.0, so ask the line's shape only.
    const int r = AGI_SendToLog(0, extra);
    MEM_S_FreeChunk(&AGI_sAgentsCommandsBufferMemoryPool, extra);
    EXPECT_EQ(c.result, r);
    if (c.written) {
      std::string expect = c.written;
      expect.replace(expect.find("127.0.0.9"), 9, "0.0.0.0");
      EXPECT_TRUE(WaitFor([&] { return TraceHas(expect); }, 5000)) << expect;
    }
  }
  // One trace for each of the two refused rows, with one and with three percent signs.
  EXPECT_TRUE(WaitFor([] { return TraceCount("printf style tokens exists") == 2; }, 5000));
  EXPECT_FALSE(TraceHas("not written"));
}

TEST_F(AgiTest, AgentLogLineFromAConnectedAgentNamesItsAddress) {
  Agent& agent = Connect(qvpeer::DiscoveryProfile());
  ASSERT_NE(nullptr, Discovered(agent.address));
  ASSERT_TRUE(agent.responder->SendLogLine("0-4-6-1-4:disk scan 100%% done"));
  const std::string expect = "Agent " + agent.address + ": Agent version 6/1.4: disk scan 100%% done";
  EXPECT_TRUE(WaitFor([&] { return TraceHas(expect); }, 5000)) << expect;
}

TEST_F(AgiTest, LivenessProbeIsAnsweredBeforeTenThousandWaitingMessages) {
  const DWORD kWaiting = 10000;
  // Clearing the stamp makes any later non-zero value proof that the probe was answered.
  INI_dwModulePeriodicCheckTimes[AGI][INI_CURRENT_STAMP] = 0u;
  // "tAGI" takes the first message and waits for the registry lock.
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  // The loop posts 10001 messages: the first is taken by "tAGI", which then blocks on the lock
  // held here, and exactly 10000 stay in the queue. The wait below makes sure of that before the
  // probe is sent.
  for (DWORD i = 0; i <= kWaiting; ++i) {
    AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sMessageQueue));
    ASSERT_NE(nullptr, m);
    auto* rec = static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
    memset(rec, 0, sizeof *rec);
    *m = {i, 999, rec};  // an agent the registry does not know: dropped after dispatch
    ASSERT_NE(0, MSGQ_S_PostMessage(AGI_sMessageQueue, m, 0));
  }
  ASSERT_TRUE(WaitFor([] { return MSGQ_S_Size(AGI_sMessageQueue) == kWaiting; }, 5000));
  ASSERT_EQ(1, AGI_S_PeriodicCheck());
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  ASSERT_TRUE(WaitFor([] { return INI_dwModulePeriodicCheckTimes[AGI][INI_CURRENT_STAMP] != 0; }, 5000));
  // Had the probe waited its turn, the queue would be almost empty by now. More than 5000 messages
  // must remain; the margin allows for those handled between the stamp being set and this reading.
  EXPECT_GT(MSGQ_S_Size(AGI_sMessageQueue), kWaiting / 2);
  EXPECT_TRUE(WaitFor([] { return MSGQ_S_Size(AGI_sMessageQueue) == 0; }, 60000));
}

TEST_F(AgiTest, CommandNumbersWrapToZeroAfterTheLastNumber) {
  M_SemaphoreTake(AGI_hPostAgentCommandProtectionSemaphore);
  // Set under the lock that guards posting and before the agent connects, so the first discovery
  // command takes this number. The next one is 0: 0xFFFFFFFF is skipped and never appears as a
  // command number.
  AGI_dwCommandCounter = 0xFFFFFFFEu;
  M_SemaphoreGive(AGI_hPostAgentCommandProtectionSemaphore);
  Agent& agent = Connect(qvpeer::DiscoveryProfile());
  ASSERT_NE(nullptr, Discovered(agent.address));
  auto commands = agent.link->Commands();
  ASSERT_GE(commands.size(), 3u);
  // The number is the first four bytes of each command, in big-endian order.
  EXPECT_EQ(0xFFFFFFFEu, qvpeer::GetBe32(commands[0].data()));
  EXPECT_EQ(0u, qvpeer::GetBe32(commands[1].data()));
  EXPECT_EQ(1u, qvpeer::GetBe32(commands[2].data()));
}

TEST_F(AgiTest, ReceivedRecordsAreCheckedForLength) {
  VOK_AGENT_SERVER_INFO_def node{};
  node.dwID = 500;  // no agent: the posted messages are dropped by "tAGI"
  // One byte longer than the longest accepted record, so even the oversized call below passes a
  // length that lies within the buffer.
  std::vector<BYTE> data(VAC_COMMAND_RECORD_SIZE + AGI_EXTRA_BUFFER_DATA_SIZE + 1, 0);
  EXPECT_EQ(1, VAC_C_ReceiveCommand(&node, data.data(), VAC_COMMAND_RECORD_SIZE));
  EXPECT_EQ(1, VAC_C_ReceiveCommand(&node, data.data(), VAC_COMMAND_RECORD_SIZE + AGI_EXTRA_BUFFER_DATA_SIZE));
  EXPECT_EQ(0, VAC_C_ReceiveCommand(&node, data.data(), VAC_COMMAND_RECORD_SIZE - 1));
  EXPECT_EQ(0, VAC_C_ReceiveCommand(&node, data.data(), VAC_COMMAND_RECORD_SIZE + AGI_EXTRA_BUFFER_DATA_SIZE + 1));
  // The trace shows 501 for a node with dwID 500: the agent ID is the node's ID plus one. Two
  // records were accepted, with no extra data and with a full extra buffer, so two lines are
  // expected.
  EXPECT_TRUE(WaitFor([] { return TraceCount("Could not find agent by ID [501]") == 2; }, 5000));
  // The record that is one byte too short is reported with the same text as the one that is too
  // long, hence two.
  EXPECT_EQ(2, TraceCount("The command is too long"));
}

TEST_F(AgiTest, MultiMessagesCompleteWhenTheirAgentsAnswerOrLeave) {
  // Getting, finding, changing and freeing multi-messages is done under this lock here, while
  // AGI_S_KillMultiMessageByAgent is called with it released.
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* one = AGI_S_GetMultiMessage();
  AGI_MULTI_MESSAGE_def* two = AGI_S_GetMultiMessage();
  ASSERT_NE(nullptr, one);
  ASSERT_NE(nullptr, two);
  EXPECT_EQ(one->dwID + 1, two->dwID);
  EXPECT_EQ(1, AGI_S_AddAgentToMultiMessage(one, 5));
  EXPECT_EQ(1, AGI_S_AddAgentToMultiMessage(one, 0));  // ignored
  EXPECT_EQ(1, AGI_S_AddAgentToMultiMessage(two, 5));
  EXPECT_EQ(1, AGI_S_AddAgentToMultiMessage(two, 6));
  EXPECT_EQ(1u, one->dwPendingAgents);
  EXPECT_EQ(two, AGI_S_FindMultiMessageByID(two->dwID));
  // Agent 0 is reported as found without using up an answer. The call for agent 6 does use one up,
  // so two goes from 2 pending agents to 1 and a second answer from 6 gives 0.
  EXPECT_EQ(1, AGI_S_FindAgentInMultiMessage(two, 0, 1));
  EXPECT_EQ(0, AGI_S_FindAgentInMultiMessage(two, 7, 1));
  EXPECT_EQ(1, AGI_S_FindAgentInMultiMessage(two, 6, 1));
  EXPECT_EQ(0, AGI_S_FindAgentInMultiMessage(two, 6, 1));  // answered already
  EXPECT_EQ(1u, two->dwPendingAgents);
  // The IDs are saved because the call below frees both structures, and their fields must not be
  // read after that.
  const DWORD oneID = one->dwID, twoID = two->dwID;
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  // Agent 5 leaves: both multi-messages had nothing else pending and are freed.
  EXPECT_EQ(2, AGI_S_KillMultiMessageByAgent(5));
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  EXPECT_EQ(nullptr, AGI_S_FindMultiMessageByID(oneID));
  EXPECT_EQ(nullptr, AGI_S_FindMultiMessageByID(twoID));
  AGI_MULTI_MESSAGE_def* three = AGI_S_GetMultiMessage();
  AGI_S_AddAgentToMultiMessage(three, 8);
  AGI_S_AddAgentToMultiMessage(three, 9);
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  // Agent 9 is still pending, so the multi-message is marked done but not freed, with the count
  // going from 2 to 1. The return value counts the messages that held the leaving agent. Freeing
  // this one is left to the test.
  EXPECT_EQ(1, AGI_S_KillMultiMessageByAgent(8));
  EXPECT_EQ(1u, three->flDone);
  EXPECT_EQ(1u, three->dwPendingAgents);
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  EXPECT_EQ(1, AGI_S_FreeMultiMessage(three));
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
}

TEST_F(AgiDiskManagerTest, RepeatedDiscoveryAsksForDisksVolumesAndJobsAgain) {
  Agent& agent = Connect(LinuxProfile());
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  const size_t before = agent.responder->Questions().size();
  // A repeated discovery leaves out 0x300, 0x301 and 0x511 and starts at 0x500, so 3 + 4 + 1 = 8
  // questions follow the first 11. The logic name is not asked for again and must stay valid.
  EXPECT_EQ(1, AGI_S_TryToUpdateAgentInformation(a->dwAgentID));
  ASSERT_NE(nullptr, Discovered(agent.address));
  ASSERT_TRUE(agent.responder->WaitQuestions(before + 8, 5000));
  auto questions = agent.responder->Questions();
  EXPECT_EQ((std::vector<uint32_t>{0x500, 0x500, 0x500, 0x400, 0x400, 0x400, 0x400, 0x700}),
            std::vector<uint32_t>(questions.begin() + static_cast<long>(before), questions.end()));
  EXPECT_EQ(1u, Locked([&] { return a->sValidInformationFlags.flLogicNameValid; }));
  // The agent reports a changed layout: the disks manager is asked for its information.
  ASSERT_TRUE(agent.responder->Send(0x1250));
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& [code, id] : DiskManagerMessages())
          if (code == FS_DISK_MANAGER_AGENT_INFORMATION && id == a->dwAgentID) return true;
        return false;
      },
      5000));
}

TEST_F(AgiTest, RepeatedDiscoveryGivesUpOnAnAgentThatNeverCompletes) {
  ASSERT_EQ(1, INI_S_SetClockScale(200));
  qvpeer::DiscoveryProfile profile;
  // With 0x511 unanswered, discovery stops at its third question. The update must then return 0
  // instead of waiting forever, and must not send any question of its own.
  profile.unanswered = {0x511};
  Agent& agent = Connect(profile);
  ASSERT_TRUE(agent.responder->WaitQuestions(3, 5000));
  const DWORD id = AgentIdOf(agent.address);
  EXPECT_EQ(0, AGI_S_TryToUpdateAgentInformation(id));
  EXPECT_EQ(0, AGI_S_TryToUpdateAgentInformation(id + 100));  // not in the registry
  EXPECT_EQ(3u, agent.responder->Questions().size());
  // The scale is not part of the fixture's agent, so it is put back for the tests that follow.
  INI_S_SetClockScale(1);
}

TEST_F(AgiTest, WalksFindTheAgentsThatHoldADiskOrVolume) {
  // The volume database knows the first disk as one the server reads itself.
  ASSERT_EQ(1, VM_DB_S_Init());
  // This entry must exist before the agent connects, because discovery compares the reported disks
  // with it. The first disk then gets flDASAccessed 0 and no number in the agents' disk channel,
  // while the second is handled as usual.
  VMDB_PHYSICAL_DISK* own = VMDB_AddPhysicalDisk();
  ASSERT_NE(nullptr, own);
  own->uiPhysicalDiskNumber = 3;
  own->dwDiskSignature = 0x1234ABCD;
  own->dwUniqueDiskSignature = 0x55AA55AA;
  own->flValid = 1;
  const qvpeer::DiscoveryProfile profile = LinuxProfile();
  Agent& agent = Connect(profile);
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ((std::vector<DWORD>{0, 1}), Locked([&] {
              auto disks = DisksOf(a);
              return std::vector<DWORD>{disks.at(0)->flDASAccessed, disks.at(1)->flDASAccessed};
            }));
  EXPECT_EQ(0u, DAS_S_GetPhysicalDiskNumberBySignature(0x1234ABCD));
  EXPECT_GE(DAS_S_GetPhysicalDiskNumberBySignature(0x5678EF01), 10000u);

  // Runs one walk on a fresh list and returns its result with the agent IDs in list order. The
  // entries handed over belong to the caller, so each is unlinked and given back to the job
  // module's pool.
  auto walk = [&](auto f) {
    LIST_ENTRY list;
    InitializeHeadList(&list);
    const int r = f(&list);
    std::vector<DWORD> ids;
    while (!IsListEmpty(&list)) {
      auto* e = CONTAINING_RECORD(RemoveHeadList(&list), JOB_AGENT_INFO_def, sListEntry);
      ids.push_back(e->dwAgentID);
      MEM_S_FreeChunk(&JOB_sAgentsInfoMemoryPool, e);
    }
    return std::make_pair(r, ids);
  };
  const DWORD id = a->dwAgentID;
  using Result = std::pair<int, std::vector<DWORD>>;
  EXPECT_EQ(Result(1, {id}), walk([](LIST_ENTRY* l) { return AGI_S_GetAgentsConnectedToDisks(l, 0x5678EF01); }));
  // No match is still a success here: the result is 1 with an empty list. The walks by MBR
  // signature below return 0 in that case.
  EXPECT_EQ(Result(1, {}), walk([](LIST_ENTRY* l) { return AGI_S_GetAgentsConnectedToDisks(l, 0x99); }));
  // By MBR signature: found through another disk signature, never through the given one.
  EXPECT_EQ(Result(1, {id}),
            walk([](LIST_ENTRY* l) { return AGI_S_GetAgentsConnectedToDiskByMBRSig(l, 0x55AA55AA, 0x77); }));
  EXPECT_EQ(Result(0, {}),
            walk([](LIST_ENTRY* l) { return AGI_S_GetAgentsConnectedToDiskByMBRSig(l, 0x55AA55AA, 0x1234ABCD); }));
  EXPECT_EQ(Result(0, {}), walk([](LIST_ENTRY* l) { return AGI_S_GetAgentsConnectedToDiskByMBRSig(l, 0x1, 0x77); }));
  const auto& v = profile.volumes[2];
  // Static so that the lambda without captures can read it; the value is assigned separately so
  // that a repeated run computes it anew.
  static DWORD volume;
  volume = qvpeer::SimpleVolumeSignature(v.diskSignature, v.startSector, v.sectors);
  EXPECT_EQ(Result(1, {id}), walk([](LIST_ENTRY* l) { return AGI_S_GetAgentsConnectedToVolume(nullptr, l, volume); }));
  VMDB_RemoveAllVMDBPhysicalDisks();
  // Volume checks of the volume groups: a signature with another name, or a name with another signature, fail.
  // Its callers hold the registry's lock.
  const std::vector<int> checks = Locked([&] {
    return std::vector<int>{AGI_S_CheckVolumeExistInAgent("LINUXBOX", volume, "/data"),
                            AGI_S_CheckVolumeExistInAgent("linuxbox", volume, "/home"),
                            AGI_S_CheckVolumeExistInAgent("linuxbox", 0x42, "/home"),
                            AGI_S_CheckVolumeExistInAgent("linuxbox", 0x42, "/elsewhere"),
                            AGI_S_CheckVolumeExistInAgent("nobody", volume, "/home")};
  });
  // In order: a match with the agent's name in another case, two contradictions, a volume unknown
  // by both signature and name, and an unknown agent. Just the contradictions give 0; finding
  // nothing at all counts as no conflict and gives 1.
  EXPECT_EQ((std::vector<int>{1, 0, 0, 1, 1}), checks);
}

TEST_F(AgiTest, CloseRequestsGoThroughTheQueueToTheLink) {
  Agent& agent = Connect(qvpeer::DiscoveryProfile());
  AGI_AGENT_INFORMATION_def* a = Discovered(agent.address);
  ASSERT_NE(nullptr, a);
  // The 1 says that the request was accepted, not that the link is closed, so the closing and the
  // change of flConnected are each waited for.
  ASSERT_EQ(1, VOK_AGENT_S_CloseConnection(AGI_S_GetAgentNode(a->dwAgentID)));
  EXPECT_TRUE(agent.link->WaitClosed(5000));
  EXPECT_TRUE(WaitFor([&] { return Locked([&] { return a->flConnected == 0; }); }, 5000));
  EXPECT_TRUE(WaitFor([] { return TraceHas("got VAC_COMMAND_CLOSE_CONNECTION for agent"); }, 5000));
  // A close request for a peer the link does not have is logged and dropped.
  AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sMessageQueue));
  ASSERT_NE(nullptr, m);
  *m = {VAC_COMMAND_CLOSE_CONNECTION, 999, nullptr};
  ASSERT_NE(0, MSGQ_S_PostUrgentMessage(AGI_sMessageQueue, m, 0));
  EXPECT_TRUE(WaitFor([] { return TraceHas("Failed to find agent/server with ID [999]"); }, 5000));
}
