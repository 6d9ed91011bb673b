// Refines, their replies to the data mover and the fake check points.
#include "cow/CowFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace {

using cow_test::CowTest;

constexpr QWORD kAllOnes = ~0ull;

class RefineTest : public CowTest {
 protected:
  void SetUp() override {
    CowTest::SetUp();
    NewJob(5);
    ASSERT_EQ(1, COW_SYNC_S_StartCow(5, nullptr, 0, 0, 1 << 20, 0));
    DM_S_ClearPostedMessages();
  }
  // The data mover's refine, relayed and (the job has no agents) replied at once.
  static void Refine(QWORD start, QWORD length) {
    ASSERT_EQ(1, COW_SYNC_S_RefineCOW(5, nullptr, kAllOnes, kAllOnes, start, length));
  }
  static size_t Replies() { return DmPosts(DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY).size(); }
  static size_t Queued() {
    M_SemaphoreTake(hCowJobListsSemaphore);
    COW_JOB_def* j = FindMatchingJobInList(5);
    const size_t n = j ? GetListEntriesCount(&j->sRefineForJobList) : 0;
    M_SemaphoreGive(hCowJobListsSemaphore);
    return n;
  }
  static size_t OnFakeList() {
    M_SemaphoreTake(hRefinesToRegenerateSemaphore);
    const size_t n = GetListEntriesCount(&sRefinesToRegenerateList);
    M_SemaphoreGive(hRefinesToRegenerateSemaphore);
    return n;
  }
};

TEST_F(RefineTest, ARefineWithNoOpenReadBelowItIsACheckPointAndIsAnsweredAtOnce) {
  Refine(8192, 100000);
  EXPECT_EQ(1u, CowPosts(COW_CHECKPOINT_MESSAGE));
  const std::vector<DM_POSTED_MESSAGE_def> replies = DmPosts(DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY);
  ASSERT_EQ(1u, replies.size());
  EXPECT_EQ(5u, replies[0].dwFirstWord);
  EXPECT_EQ(0u, replies[0].adwWords[1]);
  WithJob(5, [](COW_JOB_def* j) {
    EXPECT_EQ(1u, j->dwRefinesFromDM);
    EXPECT_EQ(1u, j->dwRefinesFromAgent);
    EXPECT_EQ(1u, j->dwRefinesToDM);
    EXPECT_EQ(8192u, j->qwLastDMRefineStart);
    EXPECT_EQ(8192u, j->qwLastAgentRefineStart);
    EXPECT_EQ(100000u, j->qwLastAgentRefineLength);
    return 0;
  });
  EXPECT_EQ(0u, Queued());
  EXPECT_EQ(0u, OnFakeList());
}

TEST_F(RefineTest, AnOpenReadHoldsRepliesBackAndFakeCheckPointsAnswerTheRestAfterTheLastRefine) {
  COW_DATA* read = AddRead(5, &COW_JOB_def::sDoubleCheckPointList, 4000);
  // A read at or above a refine's start does not hold it.
  COW_DATA* above = AddRead(5, &COW_JOB_def::sNewCOWDataList, 1 << 20);
  Refine(8192, 100000);
  Refine(16384, 90000);
  EXPECT_EQ(2u, CowPosts(COW_CHECKPOINT_MESSAGE));
  EXPECT_EQ(0u, Replies());
  EXPECT_EQ(2u, Queued());
  COW_SYNC_S_ClearPostedMessages();
  // Fake check points do nothing for a job that is not on the fake list.
  EXPECT_EQ(1, COW_SYNC_S_FakeCheckpoints());
  EXPECT_EQ(0u, CowPosts(COW_CHECKPOINT_MESSAGE));

  DropRead(read);
  // The next reply answers the first refine only.
  Refine(24576, 80000);
  EXPECT_EQ(1u, Replies());
  EXPECT_EQ(2u, Queued());
  // The last refine (length 0) answers one more and puts the job on the fake list.
  Refine(32768, 0);
  EXPECT_EQ(2u, Replies());
  EXPECT_EQ(2u, Queued());
  EXPECT_EQ(1u, OnFakeList());
  EXPECT_TRUE(TraceHas("COW_SYNC_S_RefineCOWReply: Adding this job [5] to the fake list (refines)"));
  COW_SYNC_S_ClearPostedMessages();

  // The tick's fake reply answers one and asks at once for another (0x212),
  // which answers the last; the one after finds nothing to do.
  EXPECT_EQ(1, COW_SYNC_S_FakeCheckpoints());
  EXPECT_EQ(3u, Replies());
  EXPECT_EQ(1u, CowPosts(COW_REFINE_REPLY_MESSAGE));
  // 0x210, 0x212 (answers the last, posts 0x210 and 0x212), 0x210, 0x212.
  EXPECT_EQ(4, COW_SYNC_S_DispatchPosted());
  EXPECT_EQ(4u, Replies());
  EXPECT_EQ(0u, Queued());
  EXPECT_EQ(0u, OnFakeList());
  EXPECT_TRUE(TraceHas("Got another fake, but there are no more refines to move to the DM"));
  WithJob(5, [](COW_JOB_def* j) {
    EXPECT_EQ(4u, j->dwRefinesFromDM);
    EXPECT_EQ(4u, j->dwRefinesToDM);
    EXPECT_EQ(32768u, j->qwLastAgentRefineStart);  // a fake's zero range is not stored
    EXPECT_EQ(0u, j->qwLastAgentRefineLength);
    return 0;
  });
  DropRead(above);
}

TEST_F(RefineTest, TwoRefinesWithEqualStartsAreBothQueuedAndAnsweredInListOrder) {
  COW_DATA* read = AddRead(5, &COW_JOB_def::sNewCOWDataList, 0);
  BYTE first[DM_MESSAGE_PAYLOAD_SIZE] = {}, second[DM_MESSAGE_PAYLOAD_SIZE] = {};
  const DWORD job = 5, one = 0x1111, two = 0x2222;
  memcpy(first, &job, 4);
  memcpy(first + 28, &one, 4);
  memcpy(second, &job, 4);
  memcpy(second + 28, &two, 4);
  ASSERT_EQ(1, COW_SYNC_S_RefineCOWReply(5, 8192, 500, first, 0));
  ASSERT_EQ(1, COW_SYNC_S_RefineCOWReply(5, 8192, 500, second, 0));
  EXPECT_TRUE(TraceHas("AddRefineToList: We have two identical refines from data mover"));
  std::vector<DWORD> order;
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* j = FindMatchingJobInList(5);
  for (LIST_ENTRY* e = j->sRefineForJobList.Flink; e != &j->sRefineForJobList; e = e->Flink)
    order.push_back(CONTAINING_RECORD(e, COW_REFINE_def, sListEntry)->dwReplyWord7);
  M_SemaphoreGive(hCowJobListsSemaphore);
  EXPECT_EQ((std::vector<DWORD>{two, one}), order);  // the newer before the equal older one
  DropRead(read);
  ASSERT_EQ(1, COW_SYNC_S_RefineCOWReply(5, 16384, 0, first, 0));
  EXPECT_EQ(1u, Replies());
  EXPECT_EQ(1, COW_SYNC_S_FakeCheckpoints());
  COW_SYNC_S_DispatchPosted();
  EXPECT_EQ(3u, Replies());
  EXPECT_EQ(0u, Queued());
}

TEST_F(RefineTest, AReplyForAJobTheSynchroniserDoesNotKnowGoesToTheDataMoverUnchanged) {
  NewJob(8);
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  const DWORD words[4] = {8, 0xAA, 0xBB, 0xCC};
  memcpy(payload, words, sizeof words);
  ASSERT_EQ(1, COW_SYNC_S_RefineCOWReply(8, 100, 200, payload, 0));
  const std::vector<DM_POSTED_MESSAGE_def> replies = DmPosts(DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY);
  ASSERT_EQ(1u, replies.size());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], replies[0].adwWords[i]) << i;
  EXPECT_EQ(0u, CowPosts(COW_CHECKPOINT_MESSAGE));
  // A refine from the data mover for it is still relayed; one for a job
  // that is not active at all fails with its post.
  EXPECT_EQ(1, COW_SYNC_S_RefineCOW(8, nullptr, kAllOnes, kAllOnes, 300, 0));
  EXPECT_TRUE(TraceHas("[job8]COW_SYNC_S_RefineCOW: FALSE Refine"));
  EXPECT_EQ(0, COW_SYNC_S_RefineCOWReply(12, 100, 200, payload, 0));
  // A fake reply for it only leaves the fake list.
  EXPECT_EQ(1, COW_SYNC_S_RefineCOWReply(8, 0, 0, nullptr, 1));
  EXPECT_TRUE(TraceHas("Got fake reply for non existing job [8]!!!, no transfer to DM"));
  EXPECT_EQ(2u, Replies());
}

TEST_F(RefineTest, ReleasingAJobFreesItsRefinesAndTakesItOffTheFakeList) {
  COW_DATA* read = AddRead(5, &COW_JOB_def::sNewCOWDataList, 0);
  Refine(8192, 1000);
  Refine(16384, 0);
  EXPECT_EQ(2u, Queued());
  EXPECT_EQ(1u, OnFakeList());
  DropRead(read);
  ASSERT_EQ(1, COW_SYNC_S_ReleaseJobMemory(5));
  EXPECT_TRUE(TraceHas("ReleaseJobMemory: psCOWJob->sRefineForJobList Is Not Empty"));
  EXPECT_EQ(0u, OnFakeList());
  EXPECT_EQ(0, msCOWRefineMessages.iInUse);
  EXPECT_EQ(1, COW_SYNC_S_FakeCheckpoints());
  EXPECT_EQ(0u, Replies());
}

// The tick's walk, replies and job releases on another thread and the fake
// replies of "tCOWSync" run at once: entries removed meanwhile are never
// touched.
TEST_F(RefineTest, FakeCheckPointsRunSafelyWhileRepliesAndReleasesChangeTheFakeList) {
  ASSERT_EQ(1, COW_SYNC_S_Init());  // "tCOWSync" handles 0x210, 0x212 and the drops
  std::atomic<bool> stop{false};
  std::thread tick([&] {
    while (!stop.load()) COW_SYNC_S_FakeCheckpoints();
  });
  for (DWORD id = 100; id < 130; ++id) {
    NewJob(id);
    ASSERT_EQ(1, COW_SYNC_S_StartCow(id, nullptr, 0, 0, 4096, 0));
    COW_DATA* read = AddRead(id, &COW_JOB_def::sNewCOWDataList, 0);
    ASSERT_EQ(1, COW_SYNC_S_RefineCOW(id, nullptr, kAllOnes, kAllOnes, 64, 0));
    DropRead(read);
    if (id % 2) { ASSERT_EQ(1, COW_SYNC_S_ReleaseJobMemory(id)); }
  }
  ASSERT_TRUE(dm_test::WaitFor([] { return OnFakeList() == 0; }));
  stop = true;
  tick.join();
  COW_SYNC_S_Stop();
  // Every job that stayed got its one refine answered, and only once.
  std::map<DWORD, int> answered;
  for (const DM_POSTED_MESSAGE_def& m : DmPosts(DM_EXECUTION_JOB_AGENT_REFINE_COW_REPLY)) ++answered[m.dwFirstWord];
  for (DWORD id = 100; id < 130; id += 2) EXPECT_EQ(1, answered[id]) << id;
  for (const auto& [id, n] : answered) EXPECT_LE(n, 1) << id;
}

}  // namespace
