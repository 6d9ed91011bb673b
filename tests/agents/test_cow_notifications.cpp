// Copy-on-write notifications and preserved data from test agents on the
// agent link: reassembly, acknowledge and hand-over to the synchroniser's
// queue ("tCOWSync" stopped, so that what it would get can be looked at),
// refusals and the abort of the job, the accept and discard senders, and the
// agents that are not the job's.
#include "AgentJobFixture.h"
#include "AgiFixture.h"
#include "TestAgentCowNotify.h"

#include "cow/AgiCowData.h"
#include "cow/CowData.h"
#include "cow/CowSync.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/SignatureList.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "foundation/DebugPrint.h"

#include <atomic>
#include <cstring>

namespace {

constexpr DWORD kDisk = 0xD15C0001;
constexpr DWORD kJob = 57;

// Tests read this count to tell that no abort message was handled; SetUp sets it back to zero once
// OnAbort is registered.
std::atomic<int> g_aborts{0};
int OnAbort(DM_MESSAGE_def*) {
  g_aborts.fetch_add(1);
  return 1;
}

// Flattens the chain of signature blocks in list order, taking only the bCount values in use from
// each block. A null list gives an empty vector, so a missing list fails a comparison instead of
// crashing the test.
std::vector<DWORD> Values(const SIGNATURES_LIST_BLOCK_def* b) {
  std::vector<DWORD> out;
  for (; b; b = b->pNext) out.insert(out.end(), b->adwValues, b->adwValues + b->bCount);
  return out;
}

// Gives one CRC for each whole 512-byte sector, in sector order; a shorter tail is ignored. Twelve
// sectors, 6144 bytes, give twelve values.
std::vector<DWORD> Crcs(const qvpeer::Bytes& sectors) {
  std::vector<DWORD> out;
  for (size_t at = 0; at + 512 <= sectors.size(); at += 512) out.push_back(qvpeer::SectorCrc(sectors.data() + at));
  return out;
}

// Writes lower-case digits without prefix or leading zeros, as the expected log lines need;
// callers add the 0x themselves.
std::string Hex(DWORD v) {
  char b[16];
  snprintf(b, sizeof b, "%x", v);
  return b;
}

// The i * 5 term repeats every 256 bytes, so by itself it would make all sectors equal. The i /
// 509 term makes neighbours differ: with seed 9, sector 0 starts with byte 23 and sector 1 with
// 24, so swapped or shifted sectors show up in data and CRCs.
qvpeer::Bytes Pattern(uint32_t sectors, uint8_t seed) {
  qvpeer::Bytes b(sectors * 512);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 5 + i / 509);
  return b;
}

// Runs a discovered test agent against one active job that lists it. Tests write through the
// agent's peer, then look at three places: the commands the peer received, the messages left in
// the synchroniser's queue, and the trace.
class CowNotifyTest : public AgiTest {
 protected:
  void SetUp() override {
    AgiTest::SetUp();
    InitTestJobQueues();
    ASSERT_EQ(1, DM_S_Init());
    ASSERT_EQ(1, DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_ABORT, OnAbort));
    g_aborts = 0;
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    // With the synchroniser stopped, posted records stay in its queue for Posted to find.
    COW_SYNC_S_Stop();
    // The pool levels are taken before any agent starts, so TearDown can compare against them
    // rather than against zero.
    m_sectorsInUse = msCOWSectorMemPool.iInUse;
    m_dataInUse = msCOWDataMemPool.iInUse;
    InitTestJob(m_job, kJob);
    m_a = &StartAgent();
    m_entry = {};
    m_entry.dwAgentID = m_a->id;
    InsertTailList(&m_job.sAgentsList, &m_entry.sListEntry);
    // The agent is put in the job's list before the job becomes visible in the active queue, and
    // the snapshot starts only after that. A notification arriving earlier would meet a job that
    // is not active.
    Queue([&] { JOB_S_InsertActiveJob(&m_job); });
    m_a->peer->StartSnapshot(kJob);
  }

  // Traffic is stopped first, then the job is unlinked while m_job and m_entry still exist. The
  // pool checks come last because partial notifications and posted records can still be waiting
  // here; both are released before the counts are compared.
  void TearDown() override {
    for (auto& p : m_peers) p->peer->Stop();
    Queue([&] { JOB_S_RemoveJobFromQueues(&m_job); });
    m_agents.clear();  // the links' readers stop before their peers go
    m_peers.clear();
    DM_S_Stop();
    DM_S_RegisterHandler(DM_EXECUTION_JOB_JOB_ABORT, nullptr);
    AgiTest::TearDown();
    AGI_COW_S_ReleasePending(0);
    COW_SYNC_S_ClearPostedMessages();
    EXPECT_EQ(msCOWSectorMemPool.iInUse, m_sectorsInUse);
    EXPECT_EQ(msCOWDataMemPool.iInUse, m_dataInUse);
  }

  // Runs f while holding the semaphore that protects the job queues. Every access to the shared
  // job after it is queued goes through here, and f has to return normally for the semaphore to be
  // given back.
  template <class F>
  static void Queue(F f) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    f();
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }

  // The link pointer is borrowed from the connected agent, which m_agents keeps, and the peer
  // works on that same link. This is why TearDown stops the peers before it clears m_agents.
  struct Peer {
    DWORD id = 0;
    qvpeer::TestAgent* link = nullptr;
    std::unique_ptr<qvpeer::CowNotifyPeer> peer;
  };
  // A discovered test agent with its copy-on-write side on a 4,096-sector disk.
  Peer& StartAgent() {
    qvpeer::DiscoveryProfile profile;
    qvpeer::DiscoveryDisk disk;
    disk.signature = kDisk;
    disk.sectors = 4096;
    disk.name = "disk0";
    profile.disks.push_back(disk);
    Agent& a = Connect(profile);
    EXPECT_NE(nullptr, Discovered(a.address));
    auto p = std::make_unique<Peer>();
    p->id = AgentIdOf(a.address);
    p->link = a.link.get();
    p->peer = std::make_unique<qvpeer::CowNotifyPeer>(*a.link, kDisk, 4096);
    // Each Peer is held by its own pointer, so the returned reference, and m_a, stay valid when a
    // second StartAgent makes the vector grow.
    m_peers.push_back(std::move(p));
    return *m_peers.back();
  }

  // The synchroniser's waiting messages of one code.
  static std::vector<COW_DATA*> Posted(DWORD dwCode) {
    // The result holds the queued records themselves, not copies. They are usable until TearDown
    // clears the queue.
    std::vector<COW_DATA*> out;
    for (const COW_SYNC_MESSAGE_def& m : COW_SYNC_S_GetPostedMessages())
      if (m.dwCode == dwCode) out.push_back(m.psData);
    return out;
  }
  // Succeeds with n or more messages, so a test that needs an exact number checks the size
  // afterwards.
  static bool WaitPosted(DWORD dwCode, size_t n) {
    return WaitFor([&] { return Posted(dwCode).size() >= n; }, 5000);
  }
  int AbortReason() {
    int r;
    Queue([&] { r = m_job.iAbortReason; });
    return r;
  }
  // Sends a message through the agent that is refused at once and waits until
  // "tAGI" handled it: everything the agent sent before it has been handled.
  void Drain(Peer& p) {
    // The counter runs on across calls and tests, so each mark's trace text is new and an older
    // line can't satisfy the wait. The first call uses cow 0x7a001 and job 0xFFFF0001, which the
    // trace shows as the signed number -65535.
    static DWORD marks = 0;
    qvpeer::CowNotifyPart part;
    part.cow = 0x7A000 + ++marks;
    part.job = 0xFFFF0000u + marks;  // no agent runs it: refused without an abort
    part.first = false;
    ASSERT_TRUE(p.peer->SendPart(part));
    char text[96];
    snprintf(text, sizeof text, "notification on cow 0x%x for job [%d]", part.cow, static_cast<int>(part.job));
    ASSERT_TRUE(WaitFor([&] { return TraceHas(text); }, 5000)) << text;
  }

  JOB_RECORD_def m_job{};
  // This entry is linked into m_job's agent list by address, so it must stay in place as long as
  // the job is queued.
  JOB_AGENT_INFO_def m_entry{};
  Peer* m_a = nullptr;
  std::vector<std::unique_ptr<Peer>> m_peers;
  INT m_sectorsInUse = 0, m_dataInUse = 0;
};

TEST_F(CowNotifyTest, NotificationInOneOrThreePartsIsAcknowledgedOnceWithTheSummedLengthsAndPosted) {
  // The two rounds use separate sector ranges, 100 to 111 and 700 to 711, so the first write
  // doesn't touch what the second one preserves.
  for (int parts : {1, 3}) {
    const QWORD at = parts == 1 ? 100 : 700;
    // The old content has to be read before the write replaces it; the read signatures are checked
    // against it.
    const qvpeer::Bytes before = m_a->peer->Sectors(at, 12);
    const qvpeer::Bytes written = Pattern(12, static_cast<uint8_t>(parts));
    // The peer's received commands and the queue both accumulate over the rounds, so the second
    // round expects one more than was already there.
    const size_t acks = parts == 1 ? 0 : 1;
    const uint32_t cow = m_a->peer->Write(at, written, parts);
    ASSERT_NE(0u, cow);
    ASSERT_TRUE(m_a->peer->WaitReceived(0x110, acks + 1, 5000)) << parts;
    ASSERT_TRUE(WaitPosted(COW_NOTIFICATION_MESSAGE, acks + 1));
    // All parts have been handled after this, so the exact count below isn't taken while later
    // parts are still waiting.
    Drain(*m_a);
    std::vector<qvpeer::CowServerCommand> got = m_a->peer->Received();
    ASSERT_EQ(got.size(), acks + 1) << "one acknowledge per notification";
    const qvpeer::CowServerCommand& ack = got.back();
    EXPECT_EQ(ack.job, kJob);
    EXPECT_EQ(ack.cow, cow);
    EXPECT_EQ(ack.disk, kDisk);
    EXPECT_EQ(ack.start, at);
    EXPECT_EQ(ack.length, 12u);
    EXPECT_EQ(ack.writeStart, at);
    EXPECT_EQ(ack.writeLength, 12u);

    COW_DATA* n = Posted(COW_NOTIFICATION_MESSAGE).back();
    EXPECT_EQ(n->eType, COW_QUELM_NOTIFICATION_TYPE);
    EXPECT_EQ(n->dwID, cow);
    EXPECT_EQ(n->dwAgent, m_a->id);
    EXPECT_EQ(n->dwDisk, kDisk);
    EXPECT_EQ(n->dwJobID, kJob);
    EXPECT_EQ(n->qwStartSector, at);
    EXPECT_EQ(n->qwLengthInSectors, 12u);
    EXPECT_EQ(n->qwWriteStart, at);
    EXPECT_EQ(n->qwWriteLength, 12u);
    EXPECT_EQ(Values(n->psJobList), std::vector<DWORD>{kJob});
    // Read signatures cover the sectors before the write, write signatures the new data. For three
    // parts, both lists must come out joined in sector order, twelve values each.
    EXPECT_EQ(Values(n->psReadSignatures), Crcs(before));
    EXPECT_EQ(Values(n->psWriteSignatures), Crcs(written));
  }
  EXPECT_EQ(Locked([] { return AGI_COW_S_PendingCount(0); }), 0u);
  EXPECT_EQ(g_aborts.load(), 0);
}

// Trace lines are counted before and after each case, since the abort text is the same for all of
// them and a plain search would find an earlier one.
TEST_F(CowNotifyTest, InvalidPartsAreRefusedAndAbortTheJobWith1003) {
  struct Case {
    const char* name;
    std::vector<qvpeer::CowNotifyPart> parts;
    const char* trace;
  };
  // A part carries a read and a write signature per sector, so 4 sectors need 8 values and 7 is
  // one short. The values aren't real CRCs; only their number matters here.
  auto part = [](uint32_t cow, QWORD start, uint32_t n, bool first, bool last, size_t sigs) {
    qvpeer::CowNotifyPart p;
    p.job = kJob;
    p.cow = cow;
    p.disk = kDisk;
    p.readStart = p.writeStart = start;
    p.readLength = p.writeLength = n;
    p.first = first;
    p.last = last;
    p.signatures.assign(sigs, 0xABCD0000u + static_cast<uint32_t>(start));
    return p;
  };
  // In the first case sectors 100 to 103 are followed by 110 instead of 104. The opening parts of
  // 0x901 and 0x904 are valid by themselves, so they remain pending after their second parts are
  // refused; 0x902 and 0x903 leave nothing, which gives the final count of 2.
  const Case cases[] = {
      {"continuation that does not follow",
       {part(0x901, 100, 4, true, false, 8), part(0x901, 110, 4, false, true, 8)},
       "AGI_COWNotificationReply: Invalid start sector (1)"},
      {"first part without its bit", {part(0x902, 200, 4, false, true, 8)}, "AGI_COWNotificationReply: Invalid flags (2)"},
      {"fewer signatures than sectors", {part(0x903, 300, 4, true, true, 7)},
       "AGI_COWNotificationReply: unexpected end of buffer (1)"},
      {"second first part", {part(0x904, 400, 4, true, false, 8), part(0x904, 404, 4, true, true, 8)},
       "AGI_COWNotificationReply: Invalid flags (1)"},
  };
  const std::string abort = "We will abort the job because we can't send cow notification ack to the agent on job [57]";
  for (const Case& c : cases) {
    // Clearing the reason makes each case set 1003 itself instead of inheriting it from the one
    // before.
    Queue([&] { m_job.iAbortReason = JOB_ABORT_REASON_NONE; });
    const int refusals = TraceCount(c.trace), aborts = TraceCount(abort);
    for (const qvpeer::CowNotifyPart& p : c.parts) ASSERT_TRUE(m_a->peer->SendPart(p));
    Drain(*m_a);
    EXPECT_EQ(TraceCount(c.trace), refusals + 1) << c.name;
    EXPECT_EQ(TraceCount(abort), aborts + 1) << c.name;
    EXPECT_EQ(AbortReason(), 1003) << c.name;
  }
  EXPECT_TRUE(m_a->peer->Received().empty());
  EXPECT_TRUE(Posted(COW_NOTIFICATION_MESSAGE).empty());
  // The partial notifications wait for parts that are refused.
  EXPECT_EQ(Locked([&] { return AGI_COW_S_PendingCount(m_a->id); }), 2u);
}

TEST_F(CowNotifyTest, AcceptedDataOfFourSectorsIsOneRecordOfFourChunksAndADiscardDropsThem) {
  const qvpeer::Bytes before = m_a->peer->Sectors(1000, 8);
  const uint32_t cow = m_a->peer->Write(1000, Pattern(8, 9), 2);
  ASSERT_TRUE(m_a->peer->WaitReceived(0x110, 1, 5000));
  EXPECT_EQ(m_a->peer->PreservedSectors(), 8u);

  // Asks for 1002 to 1005, the middle of the preserved range 1000 to 1007, so a wrong offset would
  // show in the data.
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_a->id, kJob, cow, 1002, 4, 0x111));
  ASSERT_TRUE(WaitPosted(COW_AGENT_DATA_MESSAGE, 1));
  COW_DATA* d = Posted(COW_AGENT_DATA_MESSAGE)[0];
  EXPECT_EQ(d->eType, COW_QUELM_AGENT_DATA_TYPE);
  EXPECT_EQ(d->dwID, cow);
  EXPECT_EQ(d->dwAnsweredReadID, 0x111u);
  EXPECT_EQ(d->dwAgent, m_a->id);
  EXPECT_EQ(d->dwJobID, kJob);
  EXPECT_EQ(d->dwDisk, kDisk);
  EXPECT_EQ(d->qwStartSector, 1002u);
  EXPECT_EQ(d->qwLengthInSectors, 4u);
  QWORD sector = 1002;
  size_t chunks = 0;
  // Each chunk holds one sector, in ascending order. Sector 1002 is compared with byte 1024 of the
  // old content, (1002 - 1000) * 512.
  for (const COW_SECTOR_CHUNK_def* c = d->psSectorChunks; c; c = c->psNext, ++sector, ++chunks) {
    EXPECT_EQ(c->qwSector, sector);
    EXPECT_EQ(0, memcmp(c->abData, before.data() + (sector - 1000) * 512, 512)) << sector;
  }
  EXPECT_EQ(chunks, 4u);
  std::vector<qvpeer::CowServerCommand> got = m_a->peer->Received();
  // Entry 0 is the acknowledge of the write, entry 1 the accept.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].kind, 0x200u);
  EXPECT_EQ(got[1].readID, 0x111u);
  EXPECT_EQ(got[1].start, 1002u);
  EXPECT_EQ(got[1].length, 4u);

  // The same data again finds no accept left.
  ASSERT_TRUE(m_a->peer->SendData(kJob, cow, 0x111, 1002, 4, qvpeer::Bytes(before.begin() + 1024, before.begin() + 3072)));
  ASSERT_TRUE(WaitFor([] { return TraceHas("refused: no accept was sent to it"); }, 5000));
  EXPECT_EQ(Posted(COW_AGENT_DATA_MESSAGE).size(), 1u);

  ASSERT_EQ(1, AGI_S_SendDiscardCOWData(m_a->id, kJob, cow, 1000, 8));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x300, 1, 5000));
  EXPECT_EQ(m_a->peer->PreservedSectors(), 0u);
  // An unknown agent id makes the sender return 0 and leave a trace line.
  EXPECT_EQ(0, AGI_S_SendDiscardCOWData(0x7777, kJob, cow, 1000, 8));
  EXPECT_TRUE(TraceHas("AGI_SendAcceptDiscardCOWData: can't find the agent by ID"));
}

// A write over two blocks is discarded once per block: the discard of one
// block's piece keeps the other's preserved sectors, which its accept gets.
TEST_F(CowNotifyTest, DiscardOfOneBlocksPieceKeepsTheOtherPiecesSectorsForItsAccept) {
  const qvpeer::Bytes before = m_a->peer->Sectors(1020, 8);
  const uint32_t cow = m_a->peer->Write(1020, Pattern(8, 5), 1);
  ASSERT_TRUE(m_a->peer->WaitReceived(0x110, 1, 5000));
  // The write covers 1020 to 1027 and the block border lies at 1024, so this drops the first four
  // sectors only.
  ASSERT_EQ(1, AGI_S_SendDiscardCOWData(m_a->id, kJob, cow, 1020, 4));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x300, 1, 5000));
  EXPECT_EQ(m_a->peer->PreservedSectors(), 4u);
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_a->id, kJob, cow, 1024, 4, 0x112));
  ASSERT_TRUE(WaitPosted(COW_AGENT_DATA_MESSAGE, 1));
  const COW_DATA* d = Posted(COW_AGENT_DATA_MESSAGE)[0];
  EXPECT_EQ(d->qwStartSector, 1024u);
  ASSERT_NE(d->psSectorChunks, nullptr);
  // Sector 1024 is the fifth of the eight saved sectors, hence the offset of four.
  EXPECT_EQ(0, memcmp(d->psSectorChunks->abData, before.data() + 4 * 512, 512));
  ASSERT_EQ(1, AGI_S_SendDiscardCOWData(m_a->id, kJob, cow, 1024, 4));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x300, 2, 5000));
  EXPECT_EQ(m_a->peer->PreservedSectors(), 0u);
}

TEST_F(CowNotifyTest, DataAnnouncingNoSectorsOrLessThanItSendsIsRefusedWithoutKeepingAnything) {
  // No write was made, so the peer has preserved nothing for this cow. The accept opens read 0x120
  // for the hand-made data records below.
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_a->id, kJob, 0x51, 10, 4, 0x120));
  ASSERT_TRUE(m_a->peer->SendData(kJob, 0x51, 0x120, 10, 0, {}));
  ASSERT_TRUE(WaitFor([] { return TraceHas("AGI_COWDataGetCtrlBlock: invalid number of sectors [0] for job [57]"); },
                      5000));
  // A plain 0x400 command without its sectors carries no data.
  ASSERT_TRUE(m_a->link->SendCommand(qvpeer::CowDataRecord(kJob, 0x51, kDisk, 0x120, 10, 4)));
  ASSERT_TRUE(WaitFor([] { return TraceHas("AGI_COWDataAvailable: no received data in the command of agent"); }, 5000));
  Drain(*m_a);
  EXPECT_TRUE(Posted(COW_AGENT_DATA_MESSAGE).empty());
  // Refused data must hold no sector chunks, and unlike a refused notification it doesn't abort
  // the job.
  EXPECT_EQ(msCOWSectorMemPool.iInUse, m_sectorsInUse);
  EXPECT_EQ(g_aborts.load(), 0);
}

TEST_F(CowNotifyTest, NotificationAndDataFromAnAgentThatIsNotTheJobsChangeNothing) {
  // The second agent uses the same disk signature and job number, but only m_a's entry is in the
  // job's agent list.
  Peer& b = StartAgent();
  b.peer->StartSnapshot(kJob);
  ASSERT_EQ(0x51u, b.peer->Write(300, Pattern(4, 3), 2));
  const uint32_t cow = m_a->peer->Write(300, Pattern(4, 4));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x110, 1, 5000));
  const std::string refused = "for job [57] from agent [" + std::to_string(b.id) + "] refused: not an agent of the job";
  // The write went out in two parts and each part is refused separately, hence two lines.
  EXPECT_TRUE(WaitFor([&] { return TraceCount(refused) == 2; }, 5000));
  EXPECT_TRUE(b.peer->Received().empty());
  ASSERT_TRUE(WaitPosted(COW_NOTIFICATION_MESSAGE, 1));
  EXPECT_EQ(Posted(COW_NOTIFICATION_MESSAGE).size(), 1u);
  EXPECT_EQ(Posted(COW_NOTIFICATION_MESSAGE)[0]->dwAgent, m_a->id);

  // The accept went to the job's agent: the other's data for that read is refused.
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_a->id, kJob, cow, 300, 4, 0x130));
  ASSERT_TRUE(WaitPosted(COW_AGENT_DATA_MESSAGE, 1));
  // Read 0x131 has to stay unanswered, otherwise the other agent's data could be refused merely
  // because no accept was left.
  m_a->peer->SetDataBehaviour({0, false, true});  // the job's agent's next answer never comes
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_a->id, kJob, cow, 300, 4, 0x131));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x200, 2, 5000));
  ASSERT_TRUE(b.peer->SendData(kJob, 0x51, 0x131, 300, 4, Pattern(4, 5)));
  ASSERT_TRUE(WaitFor([&] { return TraceHas("for read [0x131] from agent [" + std::to_string(b.id) + "] refused"); },
                      5000));
  EXPECT_EQ(Posted(COW_AGENT_DATA_MESSAGE).size(), 1u);
  EXPECT_EQ(AbortReason(), JOB_ABORT_REASON_NONE);
  EXPECT_EQ(g_aborts.load(), 0);
  EXPECT_EQ(Locked([] { return AGI_COW_S_PendingCount(0); }), 0u);
}

}  // namespace

namespace {

TEST_F(CowNotifyTest, AcknowledgesAcceptsAndDiscardsArePrintedForTheSelectedVolume) {
  const std::string flag = DataFolder() + "/PrintCOW.txt";
  const std::string print = root / "cow.log";
  // The flag file's first line names the log to write, the second selects the volume whose number
  // appears in the expected lines.
  WriteWholeFile(flag, print + "\r\nVolumeSigsInHex=0x1234\n");
  INI_S_CheckDebugPrintInconsistenceFile();
  ASSERT_EQ(GEN_flDebugPrintInconsistence.load(), 1u);
  const uint32_t cow = m_a->peer->Write(40, Pattern(4, 1));
  ASSERT_TRUE(m_a->peer->WaitReceived(0x110, 1, 5000));
  // Receiving the acknowledge doesn't yet show that the notification is fully handled; the drain
  // does.
  Drain(*m_a);
  ASSERT_EQ(1, AGI_S_SendAcceptCOWData(m_a->id, kJob, cow, 40, 4, 0x150));
  ASSERT_EQ(1, AGI_S_SendDiscardCOWData(m_a->id, kJob, cow, 40, 4));
  ASSERT_EQ(1, AGI_S_SendDiscardCOWData(m_a->id, 999, 0x52, 48, 2));  // not an active job
  // Removing the flag file and checking again ends the log. Its closing line is awaited so that
  // the text is read complete.
  ASSERT_EQ(0, unlink(flag.c_str()));
  INI_S_CheckDebugPrintInconsistenceFile();
  ASSERT_TRUE(WaitFor([&] { return ReadWholeFile(print).find("stopping cow log") != std::string::npos; }, 5000));
  const std::string text = ReadWholeFile(print);
  char ack[128];
  snprintf(ack, sizeof ack, "AGI-COW: Received notification, ACK was sent, cow 0x%x, job 57, disk 0x%x, 40-44\n", cow,
           kDisk);
  // Ranges are printed with an exclusive end: 4 sectors from 40 give 40-44, 2 from 48 give 48-50.
  // The discard for inactive job 999 is still sent, but its line has no volume.
  for (const std::string& line :
       {std::string(ack), "AGI-COW: Accept COW sent, job 57, cow 0x" + Hex(cow) + ", volume 0x1234, 40-44\n",
        "AGI-COW: Discard COW sent, job 57, cow 0x" + Hex(cow) + ", volume 0x1234, 40-44\n",
        std::string("AGI-COW: Discard COW sent, job 999, cow 0x52, 48-50\n")})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // The switch is global to the process, so it is cleared for the tests that follow.
  GEN_flDebugPrintInconsistence = 0;
}

}  // namespace
