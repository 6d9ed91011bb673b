// The synchroniser's block reads: notifications mapped to reads over a
// volume database built record by record, the check points, the data
// requests, the agents' data patched into the block and handed to the data
// mover, the discards, and a completion that crosses a job release. The
// data mover's protected read is completed by the test through the
// completion the read gave it.
#include "cow/CowFixture.h"
#include "cow/CowReads.h"
#include "CowReadsTest.h"

#include "datamover/DmCow.h"
#include "datamover/FSI.h"
#include "foundation/HashTable.h"
#include "foundation/mlCat.h"
#include "volumes/FS.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using cow_test::CowTest;
using dm_test::AbortReason;

constexpr DWORD kJob = 5;
constexpr DWORD kAgent = 7, kOtherAgent = 8, kStranger = 9;
constexpr DWORD kDisk = 0x100;       // the simple volume's disk
constexpr DWORD kVolume = 0xA1;      // a simple volume at physical 2048
constexpr QWORD kBase = 2048;        // physical sector of logical 0
constexpr DWORD kRaidDisk2 = 0x103;  // the third column of the RAID-5 volume
constexpr QWORD kHuge = 1ull << 40;

class ReadsTest : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    ASSERT_EQ(1, MEM_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    ASSERT_EQ(1, HASH_InitializeHashModule());
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    VMDB_DISK* d = vmdb_build::Disk(0, kDisk);
    VMDB_VOLUME* v = vmdb_build::Volume(kVolume, 100000, VMDB_VOLUME_TYPE_UNFORMATTED);
    vmdb_build::Partition(vmdb_build::Component(v, VMDB_COMPONENT_TYPE_BASIC), d, kBase, 100000);
    ASSERT_EQ(1, FS_AddPhysicalVolume(v, nullptr));
    // RAID-5 over three disks, units of 128 sectors from 5000; row 0's parity is in column 2.
    VMDB_VOLUME* raid = vmdb_build::Volume(0xB2, 2048, VMDB_VOLUME_TYPE_UNFORMATTED);
    VMDB_COMPONENT* c = vmdb_build::Component(raid, VMDB_COMPONENT_TYPE_RAID5, 128, 3, 3);
    for (DWORD col = 0; col < 3; ++col)
      vmdb_build::Partition(c, vmdb_build::Disk(col + 1, 0x101 + col), 5000, 1024, 0, col);
    ASSERT_EQ(1, FS_AddPhysicalVolume(raid, nullptr));
    job = NewJob(kJob);
    for (DWORD a : {kAgent, kOtherAgent}) {
      agents.push_back(std::make_unique<JOB_AGENT_INFO_def>());
      agents.back()->dwAgentID = a;
      InsertTailList(&job->sAgentsList, &agents.back()->sListEntry);
    }
    ASSERT_EQ(1, COW_READS_TEST_StartCow(kJob, nullptr, 100000));
    DM_S_ClearPostedMessages();
    COW_READS_TEST_TakeAgentAnswers();
    COW_READS_TEST_FailSends(0);
    dataInUse = msCOWDataMemPool.iInUse;
    blocksInUse = DM_sStorageBlocksMemoryPool.iInUse;
  }
  void TearDown() override {
    COW_SYNC_S_Stop();
    EXPECT_EQ(dataInUse, msCOWDataMemPool.iInUse);
    EXPECT_EQ(0, msSingleCOWSignature.iInUse);
    EXPECT_EQ(0, msReadBlockSignaturesList.iInUse);
    InitializeHeadList(&job->sAgentsList);
    agents.clear();
    DM_S_ClearPostedMessages();
    FS_S_Stop();
    vmdb_build::Reset();
    CowTest::TearDown();
  }

  // A notification of one agent for the job, handled at once.
  static void Notify(DWORD cow, DWORD agent, QWORD readStart, QWORD readLength, QWORD writeStart, QWORD writeLength,
                     std::vector<DWORD> readSigs, std::vector<DWORD> writeSigs, DWORD disk = kDisk) {
    COW_DATA* n = GetNewCOWData();
    ASSERT_NE(nullptr, n);
    n->eType = COW_QUELM_NOTIFICATION_TYPE;
    n->dwID = cow;
    n->dwAgent = agent;
    n->dwDisk = disk;
    n->dwJobID = kJob;
    n->qwStartSector = readStart;
    n->qwLengthInSectors = readLength;
    n->qwWriteStart = writeStart;
    n->qwWriteLength = writeLength;
    ASSERT_EQ(1, SignaturesList_S_Add(kJob, &n->psJobList));
    for (DWORD s : readSigs) ASSERT_EQ(1, SignaturesList_S_Add(s, &n->psReadSignatures));
    for (DWORD s : writeSigs) ASSERT_EQ(1, SignaturesList_S_Add(s, &n->psWriteSignatures));
    ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_NOTIFICATION_MESSAGE, n, kJob, 0));
    COW_SYNC_S_DispatchPosted();
  }
  // A write of n sectors at a logical sector of the simple volume, with
  // signatures base + k (old) and base + 100 + k (new).
  static void Write(DWORD cow, QWORD logical, DWORD n, DWORD agent = kAgent, DWORD base = 1000) {
    std::vector<DWORD> r, w;
    for (DWORD k = 0; k < n; ++k) {
      r.push_back(base + k);
      w.push_back(base + 100 + k);
    }
    Notify(cow, agent, kBase + logical, n, kBase + logical, n, r, w);
  }
  // The agent's preserved sectors, each filled with one byte.
  static COW_DATA* Data(DWORD readID, DWORD cow, DWORD agent, QWORD physical, DWORD n, BYTE fill) {
    COW_DATA* d = GetNewCOWData();
    d->eType = COW_QUELM_AGENT_DATA_TYPE;
    d->dwID = cow;
    d->dwAgent = agent;
    d->dwDisk = kDisk;
    d->dwJobID = kJob;
    d->dwAnsweredReadID = readID;
    d->qwStartSector = physical;
    d->qwLengthInSectors = n;
    COW_SECTOR_CHUNK_def** tail = &d->psSectorChunks;
    for (DWORD k = 0; k < n; ++k) {
      auto* c = static_cast<COW_SECTOR_CHUNK_def*>(MEM_S_GetChunk(&msCOWSectorMemPool));
      c->psNext = nullptr;
      c->qwSector = physical + k;
      memset(c->abData, fill, sizeof c->abData);
      *tail = c;
      tail = &c->psNext;
    }
    return d;
  }
  static void SendData(DWORD readID, DWORD cow, DWORD agent, QWORD physical, DWORD n, BYTE fill) {
    ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_AGENT_DATA_MESSAGE, Data(readID, cow, agent, physical, n, fill),
                                       COW_SYNC_NO_VALUE, COW_SYNC_NO_VALUE));
    COW_SYNC_S_DispatchPosted();
  }
  static std::vector<COW_DATA*> Reads(LIST_ENTRY COW_JOB_def::*list) {
    return WithJob(kJob, [&](COW_JOB_def* j) { return COW_READS_TEST_ReadsOf(j, list); });
  }
  static std::vector<COW_DATA*> AllReads() {
    std::vector<COW_DATA*> out;
    for (auto list : {&COW_JOB_def::sNewCOWDataList, &COW_JOB_def::sSingleCheckPointList,
                      &COW_JOB_def::sDoubleCheckPointList, &COW_JOB_def::sWaitingForAgentResponseList})
      for (COW_DATA* r : Reads(list)) out.push_back(r);
    return out;
  }
  // The protected reads (0x512) waiting in the data mover's queue.
  static std::vector<DM_COW_PROTECTED_READ_PAYLOAD_def> ProtectedReads() {
    std::vector<DM_COW_PROTECTED_READ_PAYLOAD_def> out;
    M_SemaphoreTake(DM_sMessageQueue->hLock);
    for (LIST_ENTRY* e = DM_sMessageQueue->sMessages.Flink; e != &DM_sMessageQueue->sMessages; e = e->Flink) {
      const auto* m = static_cast<const DM_MESSAGE_def*>(MSGQ_MessageOf(e));
      if (m->dwCommand != DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK) continue;
      DM_COW_PROTECTED_READ_PAYLOAD_def p;
      memcpy(&p, m->abPayload, sizeof p);
      out.push_back(p);
    }
    M_SemaphoreGive(DM_sMessageQueue->hLock);
    return out;
  }
  // The data mover reads the block (each byte the fill) and calls the
  // completion that the read's protected read carries.
  static void CompleteDisk(COW_DATA* r, BYTE fill, DWORD error = 0) {
    // The newest: a freed read's record may come back for a later read.
    const std::vector<DM_COW_PROTECTED_READ_PAYLOAD_def> reads = ProtectedReads();
    for (auto it = reads.rbegin(); it != reads.rend(); ++it) {
      const DM_COW_PROTECTED_READ_PAYLOAD_def& p = *it;
      if (p.pvCompletionArgument != r) continue;
      EXPECT_EQ(kJob, p.dwJobID);
      EXPECT_EQ(r->qwStartSector / 32, p.qwBlockNumber);
      ASSERT_EQ(r->pbBuffer, p.pbBuffer);
      ASSERT_NE(nullptr, p.pfnCompletion);
      memset(p.pbBuffer, fill, COW_READ_BLOCK_BYTES);
      p.pfnCompletion(error, p.pvCompletionArgument);
      COW_SYNC_S_DispatchPosted();
      return;
    }
    ADD_FAILURE() << "no protected read of the block";
  }
  static void Checkpoint() {
    ASSERT_EQ(1, COW_SYNC_S_AddMessage(COW_CHECKPOINT_MESSAGE, nullptr, kJob, COW_SYNC_NO_VALUE));
    COW_SYNC_S_DispatchPosted();
  }
  // The agents' latest refine reply.
  static void AgentRefine(QWORD start, QWORD length) {
    WithJob(kJob, [&](COW_JOB_def* j) {
      j->qwLastAgentRefineStart = start;
      j->qwLastAgentRefineLength = length;
      return 0;
    });
  }
  static std::vector<COW_AGENT_ANSWER_def> Answers(bool accepts) {
    std::vector<COW_AGENT_ANSWER_def> out;
    for (const COW_AGENT_ANSWER_def& a : COW_READS_TEST_TakeAgentAnswers())
      if (a.flAccept == accepts) out.push_back(a);
    return out;
  }
  // The blocks handed to the data mover (0x2100, due a second after they
  // were posted), once there are as many as expected.
  static std::vector<DM_STORAGE_BLOCK_CONTROL_def*> HandedOver(size_t expected = 0) {
    if (expected) dm_test::WaitFor([&] { return DmPosts(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA).size() >= expected; });
    std::vector<DM_STORAGE_BLOCK_CONTROL_def*> out;
    for (const DM_POSTED_MESSAGE_def& m : DmPosts(DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA)) {
      DM_STORAGE_BLOCK_CONTROL_def* b;
      memcpy(&b, m.adwWords, sizeof b);
      out.push_back(b);
    }
    return out;
  }
  // Blocks handed to the data mover and not yet taken by it.
  DWORD WaitingInDataMover() {
    M_SemaphoreTake(DM_hProtectionSemaphore);
    const DWORD n = job->sDataMoverB.dwNumberOfWaitingForWriteCowRequests;
    M_SemaphoreGive(DM_hProtectionSemaphore);
    return n;
  }
  static DWORD Counter(DWORD COW_JOB_def::*field) {
    return WithJob(kJob, [&](COW_JOB_def* j) { return j ? j->*field : 0xDEADu; });
  }
  // A read's signature slot as (type, signature) pairs, READ list then WRITE.
  static std::vector<std::pair<DWORD, DWORD>> Slot(COW_DATA* r, int i) {
    std::vector<std::pair<DWORD, DWORD>> out;
    for (LIST_ENTRY* l : {&r->psSignatures->asSlots[i].sRead, &r->psSignatures->asSlots[i].sWrite})
      for (LIST_ENTRY* e = l->Flink; e != l; e = e->Flink) {
        const auto* s = CONTAINING_RECORD(e, COW_SINGLE_SIGNATURE_def, sListEntry);
        out.push_back({s->dwType, s->dwSignature});
      }
    return out;
  }

  JOB_RECORD_def* job = nullptr;
  std::vector<std::unique_ptr<JOB_AGENT_INFO_def>> agents;
  int dataInUse = 0, blocksInUse = 0;
};

TEST_F(ReadsTest, AWriteIsReadOnceWaitsThreeCheckPointsAndItsPreservedSectorsArePatchedIn) {
  EXPECT_TRUE(ml_catIsMessageKnown(1034) && ml_catIsMessageKnown(1040) && ml_catIsMessageKnown(7032));
  // Logical 68..71: block 2 (logical 64), slots 4 to 7.
  Write(0x10, 68, 4);
  std::vector<COW_DATA*> reads = Reads(&COW_JOB_def::sNewCOWDataList);
  ASSERT_EQ(1u, reads.size());
  COW_DATA* r = reads[0];
  EXPECT_EQ(64u, r->qwStartSector);
  EXPECT_EQ(32u, r->qwLengthInSectors);
  EXPECT_EQ(kVolume, r->dwVolumeID);
  EXPECT_EQ(COW_SYNC_FIRST_READ_ID, r->dwID);
  EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{READ_SIGNATURE, 1000}, {WRITE_SIGNATURE, 1100}}), Slot(r, 4));
  EXPECT_TRUE(Slot(r, 3).empty());
  // The block is read in the data mover through its protected read.
  const std::vector<DM_POSTED_MESSAGE_def> posts = DmPosts(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK);
  ASSERT_EQ(1u, posts.size());
  EXPECT_EQ(kJob, posts[0].adwWords[1]);
  BYTE* buffer;
  memcpy(&buffer, &posts[0].adwWords[2], sizeof buffer);
  EXPECT_EQ(r->pbBuffer, buffer);
  EXPECT_EQ(1u, Counter(&COW_JOB_def::dwCOWReads));
  EXPECT_EQ(1u, Counter(&COW_JOB_def::dwCOWPendingForDMResponse));
  EXPECT_EQ(1u, Counter(&COW_JOB_def::dwPendingCOW));
  EXPECT_EQ(1u, Counter(&COW_JOB_def::dwClientNotifications));

  // A second write to the block while its read is in flight joins that read.
  Write(0x11, 72, 2, kAgent, 2000);
  EXPECT_EQ(1u, AllReads().size());
  EXPECT_EQ(1u, DmPosts(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK).size());
  EXPECT_EQ(2u, GetListEntriesCount(&r->sNotifications));

  CompleteDisk(r, 0xAA);
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwCOWPendingForDMResponse));
  EXPECT_EQ(COW_FLAG_DISK_READ_COMPLETED | COW_FLAG_RIPE, r->eFlags);
  AgentRefine(kHuge, 100);
  Checkpoint();
  Checkpoint();
  EXPECT_TRUE(Answers(true).empty());
  Checkpoint();
  // Two runs: COW 0x10 in slots 4-7, COW 0x11 in slots 8-9.
  const std::vector<COW_AGENT_ANSWER_def> accepts = Answers(true);
  ASSERT_EQ(2u, accepts.size());
  EXPECT_EQ(kAgent, accepts[0].dwAgentID);
  EXPECT_EQ(kJob, accepts[0].dwJobID);
  EXPECT_EQ(0x10u, accepts[0].dwCOWID);
  EXPECT_EQ(kBase + 68, accepts[0].qwStartSector);
  EXPECT_EQ(4u, accepts[0].dwLength);
  EXPECT_EQ(r->dwID, accepts[0].dwReadID);
  EXPECT_EQ(0x11u, accepts[1].dwCOWID);
  EXPECT_EQ(kBase + 72, accepts[1].qwStartSector);
  EXPECT_EQ(2u, accepts[1].dwLength);
  ASSERT_EQ(1u, Reads(&COW_JOB_def::sWaitingForAgentResponseList).size());
  EXPECT_EQ(6u, Counter(&COW_JOB_def::dwSectorsRequested));
  EXPECT_EQ(3u, r->dwRequestedAt);

  SendData(r->dwID, 0x10, kAgent, kBase + 68, 4, 0x55);
  EXPECT_EQ(0u, WaitingInDataMover());  // one request is still out
  SendData(r->dwID, 0x11, kAgent, kBase + 72, 2, 0x66);
  const std::vector<DM_STORAGE_BLOCK_CONTROL_def*> blocks = HandedOver(1);
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(0u, blocks[0]->dwMegablock);
  EXPECT_EQ(2u, blocks[0]->dwBlock);
  for (int s = 0; s < 32; ++s) {
    const BYTE want = s >= 4 && s < 8 ? 0x55 : s >= 8 && s < 10 ? 0x66 : 0xAA;
    EXPECT_EQ(want, blocks[0]->pbData[s * 512]) << s;
    EXPECT_EQ(want, blocks[0]->pbData[s * 512 + 511]) << s;
  }
  // Both notifications are discarded at the agent.
  const std::vector<COW_AGENT_ANSWER_def> discards = Answers(false);
  ASSERT_EQ(2u, discards.size());
  EXPECT_EQ(0x10u, discards[0].dwCOWID);
  EXPECT_EQ(kBase + 68, discards[0].qwStartSector);
  EXPECT_EQ(4u, discards[0].dwLength);
  EXPECT_EQ(0x11u, discards[1].dwCOWID);
  EXPECT_TRUE(AllReads().empty());
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwCOWReads));
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwPendingCOW));
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwClientNotifications));
  EXPECT_EQ(6u, Counter(&COW_JOB_def::dwSectorsReceived));
  EXPECT_EQ(0, msCOWSectorMemPool.iInUse);
}

TEST_F(ReadsTest, AReadCompletedBeforeTheFirstCheckPointMovesAtTheThirdOneCompletedLaterAtTheSixth) {
  const struct {
    int completedAfter;  // check points before the disk read completes
    int movesAt;
  } cases[] = {{0, 3}, {1, 6}, {2, 6}, {3, 6}};
  AgentRefine(kHuge, 100);
  DWORD cow = 0x20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.completedAfter);
    ++cow;
    Write(cow, 64 * cow, 1);
    COW_DATA* r = AllReads().at(0);
    int at = 0;
    for (int k = 1; k <= 9 && !at; ++k) {
      if (k - 1 == c.completedAfter) CompleteDisk(r, 0);
      Checkpoint();
      if (!Answers(true).empty()) at = k;
    }
    EXPECT_EQ(c.movesAt, at);
    ASSERT_EQ(1u, Reads(&COW_JOB_def::sWaitingForAgentResponseList).size());
    SendData(r->dwID, cow, kAgent, kBase + 64 * cow, 1, 1);
    EXPECT_TRUE(AllReads().empty());
  }
}

TEST_F(ReadsTest, ARipeReadWaitsForAnAgentRefineBeyondTheRefineItCompletedUnder) {
  WithJob(kJob, [](COW_JOB_def* j) { return j->qwLastDMRefineStart = 5000; });
  Write(0x10, 64, 1);
  COW_DATA* r = AllReads().at(0);
  CompleteDisk(r, 0);
  EXPECT_EQ(5000u, r->qwRefineAtCompletion);
  AgentRefine(5000, 100);  // not beyond: held
  for (int k = 0; k < 3; ++k) Checkpoint();
  EXPECT_TRUE(Answers(true).empty());
  EXPECT_EQ(1u, Reads(&COW_JOB_def::sNewCOWDataList).size());  // back to new
  AgentRefine(0, 0);  // a refine of length 0 lets it go
  for (int k = 0; k < 3; ++k) Checkpoint();
  EXPECT_EQ(1u, Answers(true).size());
}

TEST_F(ReadsTest, AWriteAcrossTwoBlocksGivesTwoReadsEachWithItsOwnSectorsSignatures) {
  AgentRefine(kHuge, 100);
  // Logical 90..99: block 2's slots 26-31 and block 3's slots 0-3.
  Write(0x10, 90, 10);
  std::vector<COW_DATA*> reads = Reads(&COW_JOB_def::sNewCOWDataList);
  ASSERT_EQ(2u, reads.size());
  EXPECT_EQ(64u, reads[0]->qwStartSector);
  EXPECT_EQ(96u, reads[1]->qwStartSector);
  EXPECT_EQ(2u, DmPosts(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK).size());
  for (int s = 0; s < 32; ++s) {
    SCOPED_TRACE(s);
    if (s >= 26)
      EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{1, 1000u + s - 26}, {2, 1100u + s - 26}}), Slot(reads[0], s));
    else
      EXPECT_TRUE(Slot(reads[0], s).empty());
    if (s < 4)
      EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{1, 1006u + s}, {2, 1106u + s}}), Slot(reads[1], s));
    else
      EXPECT_TRUE(Slot(reads[1], s).empty());
  }
  // Each piece keeps only its part of the notification.
  const COW_DATA* first = CONTAINING_RECORD(reads[1]->sNotifications.Flink, COW_DATA, sNotifications);
  EXPECT_EQ(kBase + 96, first->qwStartSector);
  EXPECT_EQ(4u, first->qwLengthInSectors);
  EXPECT_EQ(kBase + 96, first->qwWriteStart);
  EXPECT_EQ(4u, first->qwWriteLength);
  EXPECT_EQ(2u, Counter(&COW_JOB_def::dwClientNotifications));
  EXPECT_EQ(2u, Counter(&COW_JOB_def::dwPendingCOW));
  for (COW_DATA* r : reads) CompleteDisk(r, 0);
  for (int k = 0; k < 3; ++k) Checkpoint();
  const std::vector<COW_AGENT_ANSWER_def> accepts = Answers(true);
  ASSERT_EQ(2u, accepts.size());
  EXPECT_EQ(kBase + 90, accepts[0].qwStartSector);
  EXPECT_EQ(6u, accepts[0].dwLength);
  EXPECT_EQ(reads[0]->dwID, accepts[0].dwReadID);
  EXPECT_EQ(kBase + 96, accepts[1].qwStartSector);
  EXPECT_EQ(4u, accepts[1].dwLength);
  EXPECT_EQ(reads[1]->dwID, accepts[1].dwReadID);
  SendData(reads[0]->dwID, 0x10, kAgent, kBase + 90, 6, 1);
  SendData(reads[1]->dwID, 0x10, kAgent, kBase + 96, 4, 2);
  EXPECT_EQ(2u, HandedOver(2).size());
  EXPECT_TRUE(AllReads().empty());
}

TEST_F(ReadsTest, AWriteToABlockWhoseReadWaitsForAgentDataMakesASecondRead) {
  AgentRefine(kHuge, 100);
  Write(0x10, 64, 2);
  COW_DATA* first = AllReads().at(0);
  CompleteDisk(first, 0);
  for (int k = 0; k < 3; ++k) Checkpoint();
  ASSERT_EQ(1u, Answers(true).size());
  Write(0x11, 66, 2);
  const std::vector<COW_DATA*> fresh = Reads(&COW_JOB_def::sNewCOWDataList);
  ASSERT_EQ(1u, fresh.size());
  EXPECT_EQ(64u, fresh[0]->qwStartSector);
  EXPECT_NE(first->dwID, fresh[0]->dwID);
  EXPECT_EQ(2u, DmPosts(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK).size());
  EXPECT_EQ(1u, GetListEntriesCount(&first->sNotifications));
  // Both reach the data mover.
  SendData(first->dwID, 0x10, kAgent, kBase + 64, 2, 1);
  CompleteDisk(fresh[0], 0);
  for (int k = 0; k < 3; ++k) Checkpoint();
  SendData(fresh[0]->dwID, 0x11, kAgent, kBase + 66, 2, 1);
  EXPECT_EQ(2u, HandedOver(2).size());
  EXPECT_TRUE(AllReads().empty());
}

TEST_F(ReadsTest, DataIsTakenOnlyFromTheAskedAgentAndOnlyInsideTheRead) {
  AgentRefine(kHuge, 100);
  Write(0x10, 64, 4);
  COW_DATA* r = AllReads().at(0);
  CompleteDisk(r, 0xAA);
  for (int k = 0; k < 3; ++k) Checkpoint();
  ASSERT_EQ(1u, Answers(true).size());
  // Data whose first sector maps outside the read: refused, the read waits.
  EXPECT_EQ(0, ReceiveAgentData(Data(r->dwID, 0x10, kAgent, kBase + 96, 4, 0x55)));
  EXPECT_EQ(0, ReceiveAgentData(Data(r->dwID, 0x10, kAgent, kBase + 62, 4, 0x55)));
  // Another agent, a COW ID that was not asked for, a read never asked: refused, the job left alone.
  EXPECT_EQ(1, ReceiveAgentData(Data(r->dwID, 0x10, kOtherAgent, kBase + 64, 4, 0x55)));
  EXPECT_EQ(1, ReceiveAgentData(Data(r->dwID, 0x12, kAgent, kBase + 64, 4, 0x55)));
  EXPECT_EQ(1, ReceiveAgentData(Data(0x9999, 0x10, kAgent, kBase + 64, 4, 0x55)));
  EXPECT_EQ(0, msCOWSectorMemPool.iInUse);
  EXPECT_EQ(JOB_ABORT_REASON_NONE, AbortReason(job));
  ASSERT_EQ(1u, Reads(&COW_JOB_def::sWaitingForAgentResponseList).size());
  EXPECT_EQ(0xAA, r->pbBuffer[0]);
  EXPECT_EQ(0u, WaitingInDataMover());
  SendData(r->dwID, 0x10, kAgent, kBase + 64, 4, 0x55);
  EXPECT_EQ(1u, WaitingInDataMover());
  ASSERT_EQ(1u, HandedOver(1).size());
  EXPECT_EQ(0x55, HandedOver()[0]->pbData[0]);
}

TEST_F(ReadsTest, ANotificationFromAnAgentThatIsNotTheJobsChangesNothing) {
  Write(0x10, 64, 4, kStranger);
  EXPECT_TRUE(AllReads().empty());
  EXPECT_TRUE(DmPosts(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK).empty());
  EXPECT_TRUE(COW_READS_TEST_TakeAgentAnswers().empty());
  EXPECT_EQ(JOB_ABORT_REASON_NONE, AbortReason(job));
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwClientNotifications));
}

TEST_F(ReadsTest, AWriteInRaid5ParityIsDiscardedAtOnceWithoutARead) {
  Notify(0x30, kAgent, 5010, 8, 5010, 8, {1, 2, 3, 4, 5, 6, 7, 8}, {9, 10, 11, 12, 13, 14, 15, 16}, kRaidDisk2);
  EXPECT_TRUE(AllReads().empty());
  EXPECT_TRUE(DmPosts(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK).empty());
  const std::vector<COW_AGENT_ANSWER_def> answers = COW_READS_TEST_TakeAgentAnswers();
  ASSERT_EQ(1u, answers.size());
  EXPECT_FALSE(answers[0].flAccept);
  EXPECT_EQ(kAgent, answers[0].dwAgentID);
  EXPECT_EQ(kJob, answers[0].dwJobID);
  EXPECT_EQ(0x30u, answers[0].dwCOWID);
  EXPECT_EQ(5010u, answers[0].qwStartSector);
  EXPECT_EQ(8u, answers[0].dwLength);
  EXPECT_EQ(JOB_ABORT_REASON_NONE, AbortReason(job));
  // A data column of the same disk is read (row 1 of column 2 holds logical 256).
  Notify(0x31, kAgent, 5130, 2, 5130, 2, {1, 2}, {3, 4}, kRaidDisk2);
  ASSERT_EQ(1u, AllReads().size());
  EXPECT_EQ(256u, AllReads()[0]->qwStartSector);
  EXPECT_EQ(0xB2u, AllReads()[0]->dwVolumeID);
  CompleteDisk(AllReads()[0], 0);
}

TEST_F(ReadsTest, AReadWithNoRunLeftIsDiscardedAndHandedOverAsItWasRead) {
  AgentRefine(kHuge, 100);
  // Agent 7 writes X over Y, then agent 8 writes Y back over X: sector 64 is
  // as it was, no READ entry is left and nothing is asked for.
  Notify(5, kAgent, kBase + 64, 1, kBase + 64, 1, {0x59}, {0x58});
  Notify(7, kOtherAgent, kBase + 64, 1, kBase + 64, 1, {0x58}, {0x59});
  COW_DATA* r = AllReads().at(0);
  EXPECT_EQ((std::vector<std::pair<DWORD, DWORD>>{{2, 0x58}, {2, 0x59}}), Slot(r, 0));
  CompleteDisk(r, 0x77);
  for (int k = 0; k < 3; ++k) Checkpoint();
  const std::vector<COW_AGENT_ANSWER_def> answers = COW_READS_TEST_TakeAgentAnswers();
  ASSERT_EQ(2u, answers.size());
  EXPECT_FALSE(answers[0].flAccept);
  EXPECT_FALSE(answers[1].flAccept);
  const std::vector<DM_STORAGE_BLOCK_CONTROL_def*> blocks = HandedOver(1);
  ASSERT_EQ(1u, blocks.size());
  EXPECT_EQ(0x77, blocks[0]->pbData[0]);
  EXPECT_TRUE(AllReads().empty());
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwPendingCOW));
  EXPECT_EQ(0u, Counter(&COW_JOB_def::dwCOWReads));
  // Nothing holds the job's refines back any more.
  EXPECT_EQ(0u, WithJob(kJob, [](COW_JOB_def* j) { return TotalCountNumberOfPendingCowsForRefine(j, kHuge); }));
}

TEST_F(ReadsTest, AFailedDiskReadAbortsTheJob) {
  Write(0x10, 64, 1);
  COW_DATA* r = AllReads().at(0);
  memset(r->pbBuffer, 0, COW_READ_BLOCK_BYTES);
  ReadVokBlockReply(5, r);
  EXPECT_EQ(COW_EVENT_DISK_READ_FAILED, AbortReason(job));
  EXPECT_EQ(0u, r->eFlags & (COW_FLAG_DISK_READ_IN_FLIGHT | COW_FLAG_DISK_READ_COMPLETED));
  COW_SYNC_S_ClearPostedMessages();
}

TEST_F(ReadsTest, ACompletionAndAJobReleaseThatCrossFreeTheReadAndItsBufferOnce) {
  // 1: released while the disk read is out; 2: released after the completion
  // posted 0x213 and before it is handled; 3: the 0x213 is dropped by a stop.
  for (int order = 1; order <= 3; ++order) {
    SCOPED_TRACE(order);
    Write(0x10, 64, 1);
    COW_DATA* r = AllReads().at(0);
    if (order == 1) {
      ASSERT_EQ(1, COW_SYNC_S_ReleaseJobMemory(kJob));
      ReadVokBlockReply(0, r);
    } else {
      memset(r->pbBuffer, 0, COW_READ_BLOCK_BYTES);
      ReadVokBlockReply(0, r);
      ASSERT_EQ(1u, CowPosts(COW_READ_COMPLETED_MESSAGE));
      if (order == 2) {
        ASSERT_EQ(1, COW_SYNC_S_ReleaseJobMemory(kJob));
        COW_SYNC_S_DispatchPosted();
      } else {
        COW_SYNC_S_Stop();
      }
    }
    EXPECT_EQ(dataInUse, msCOWDataMemPool.iInUse);
    EXPECT_EQ(blocksInUse, DM_sStorageBlocksMemoryPool.iInUse);
    DM_S_ClearPostedMessages();
    ASSERT_EQ(1, COW_READS_TEST_StartCow(kJob, nullptr, 100000));
  }
  // Racing on two threads.
  for (int i = 0; i < 200; ++i) {
    Write(0x10, 64, 1);
    COW_DATA* r = AllReads().at(0);
    memset(r->pbBuffer, 0, COW_READ_BLOCK_BYTES);
    std::thread completion([r] { ReadVokBlockReply(0, r); });
    COW_SYNC_S_ReleaseJobMemory(kJob);
    completion.join();
    COW_SYNC_S_DispatchPosted();
    ASSERT_EQ(dataInUse, msCOWDataMemPool.iInUse) << i;
    ASSERT_EQ(blocksInUse, DM_sStorageBlocksMemoryPool.iInUse) << i;
    DM_S_ClearPostedMessages();
    ASSERT_EQ(1, COW_READS_TEST_StartCow(kJob, nullptr, 100000));
  }
}


// A protected read that the data mover refuses (its job is not active, the
// job has no volume map) or drops unhandled at its stop completes as failed,
// once: the read leaves its in-flight state, and the job's release frees it
// and its buffer. A volume read whose disk read does not start completes
// through its reply alone.
TEST_F(ReadsTest, AProtectedReadTheDataMoverRefusesOrDropsCompletesAsFailed) {
  enum How { kNoVolumeMap, kJobNotActive, kDroppedAtStop, kDiskReadNotStarted };
  // The pool the job module makes at start-up.
  if (!JOB_sCOWProtectedReadMemoryPool.hLock) {
    ASSERT_EQ(1, MEM_S_CreateMEMPool(&JOB_sCOWProtectedReadMemoryPool, sizeof(DM_COW_PROTECTED_READ_NODE_def), 10, 10,
                                     "JOB_sCOWProtectedReadMemoryPool"));
  }
  FSI_VOLUME_MAP_def map{};
  map.psVolumeInfo = FindVolumeInfoBySignature(kVolume);  // a disk the server does not have
  ASSERT_NE(nullptr, map.psVolumeInfo);
  for (How how : {kNoVolumeMap, kJobNotActive, kDroppedAtStop, kDiskReadNotStarted}) {
    SCOPED_TRACE(how);
    job->iAbortReason = JOB_ABORT_REASON_NONE;
    Write(0x10, 64, 1);
    COW_DATA* r = AllReads().at(0);
    ASSERT_NE(0u, r->eFlags & COW_FLAG_DISK_READ_IN_FLIGHT);
    if (how == kDroppedAtStop) {
      DM_S_Stop();
    } else {
      // The data mover takes the read from its queue (the start reply before it goes).
      DM_MESSAGE_def* m;
      while ((m = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0))) &&
             m->dwCommand != DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK)
        MSGQ_S_FreeMessage(DM_sMessageQueue, m);
      ASSERT_NE(nullptr, m);
      if (how == kJobNotActive) {
        M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
        JOB_S_RemoveJobFromQueues(job);
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      }
      if (how == kDiskReadNotStarted) {
        job->psVolumeMap = &map;
        EXPECT_EQ(1, DM_COW_ReadProtectedBlock(m));
        job->psVolumeMap = nullptr;
        // Its reply comes through the queue.
        auto* reply = static_cast<DM_MESSAGE_def*>(MSGQ_S_GetMessage(DM_sMessageQueue, 0));
        ASSERT_NE(nullptr, reply);
        ASSERT_EQ(DM_EXECUTION_JOB_AGENT_PROTECTED_READ_BLOCK_REPLY, reply->dwCommand);
        DM_COW_ReadProtectedBlockReply(reply);
        MSGQ_S_FreeMessage(DM_sMessageQueue, reply);
        EXPECT_TRUE(IsListEmpty(&job->sCOWInReadProtectedBlocks));
      } else {
        EXPECT_EQ(0, DM_COW_ReadProtectedBlock(m));
      }
      if (how == kJobNotActive) {
        M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
        JOB_S_InsertActiveJob(job);
        M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      }
      MSGQ_S_FreeMessage(DM_sMessageQueue, m);
    }
    EXPECT_EQ(0u, r->eFlags & (COW_FLAG_DISK_READ_IN_FLIGHT | COW_FLAG_DISK_READ_COMPLETED));
    if (how != kJobNotActive) {
      EXPECT_EQ(COW_EVENT_DISK_READ_FAILED, AbortReason(job));
    }
    EXPECT_EQ(0u, CowPosts(COW_READ_COMPLETED_MESSAGE));
    ASSERT_EQ(1, COW_SYNC_S_ReleaseJobMemory(kJob));
    EXPECT_EQ(dataInUse, msCOWDataMemPool.iInUse);
    EXPECT_EQ(blocksInUse, DM_sStorageBlocksMemoryPool.iInUse);
    EXPECT_EQ(0, JOB_sCOWProtectedReadMemoryPool.iInUse);
    DM_S_ClearPostedMessages();
    ASSERT_EQ(1, COW_READS_TEST_StartCow(kJob, nullptr, 100000));
  }
}

}  // namespace
