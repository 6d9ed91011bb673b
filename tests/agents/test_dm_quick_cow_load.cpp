// The data mover's quick copy-on-write load test with real test agents: a
// block read of a quick-COW job waits one second when the job's agents
// report an average disk-channel queue above 20 (reports under 10 seconds
// old; none counted, no wait).
#include "AgiFixture.h"

#include "datamover/DM.h"
#include "foundation/Date.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "service/Init.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// Milliseconds. Atomic, as the test moves it on while other threads may read it through FakeNow.
std::atomic<LONGLONG> g_now{0};
LONGLONG FakeNow() { return g_now.load(); }
// Runs on over all cases, so each case compares with the value it took before posting.
std::atomic<int> g_reads{0};

int CountRead(DM_MESSAGE_def*) {
  g_reads.fetch_add(1);
  return 1;
}

struct Report {
  DWORD length;
  DWORD age;  // seconds
};

struct Case {
  Report a, b;
  bool delayed;
};

class DmQuickCowLoad : public AgiTest {
 protected:
  // The data mover stops before its handler and clock are taken away.
  void TearDown() override {
    DM_S_Stop();
    DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr);
    DATE_S_SetNowSource(nullptr);
    AgiTest::TearDown();
  }
};

TEST_F(DmQuickCowLoad, ReadsWaitOnlyForFreshReportsAboveTwenty) {
  AGI_AGENT_INFORMATION_def* agents[2];
  for (AGI_AGENT_INFORMATION_def*& a : agents) {
    const std::string address = NextAgentAddress();
    Connect(qvpeer::DiscoveryProfile{}, address);
    a = Discovered(address);
    ASSERT_NE(nullptr, a);
  }
  ASSERT_EQ(1, DM_S_Init());
  DM_S_RegisterHandler(DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, CountRead);
  JOB_RECORD_def job = {};
  InitializeHeadList(&job.sAgentsList);
  job.Id = 9;
  job.eState = JOB_STATE_RUNNING;
  // Marks the job as a quick-COW job, the kind whose block reads are subject to the load test.
  job.sDataMoverB.sCow.eQuickCOWOnThisJob = 1;
  JOB_AGENT_INFO_def entries[2] = {};
  for (int i = 0; i < 2; ++i) {
    entries[i].dwAgentID = agents[i]->dwAgentID;
    InsertTailList(&job.sAgentsList, &entries[i].sListEntry);
  }
  // Cut to a whole second plus 100 ms, so that ages in whole seconds come out exact. From here the
  // clock stands still, and a report aged 9 stays under 10 however long the test runs.
  g_now = DATE_S_GetNowInMilisecs() / 1000 * 1000 + 100;
  DATE_S_SetNowSource(FakeNow);

  // In the fourth case only the 10 counts; with the old 50 the average would be 30 and the read
  // would wait.
  const Case cases[] = {
      {{20, 0}, {20, 9}, false},  // exactly 20
      {{21, 0}, {21, 9}, true},   // 21
      {{19, 0}, {23, 1}, true},   // average 21
      {{50, 10}, {10, 0}, false}, // a report 10 seconds old is not counted
      {{50, 10}, {60, 30}, false},// none counted
  };
  for (const Case& c : cases) {
    // Report times are in seconds, the clock in milliseconds.
    const DWORD now = static_cast<DWORD>(g_now.load() / 1000);
    Locked([&] {
      St(agents[0]->dwDASQueueLength, c.a.length);
      St(agents[0]->tDASQueueLengthTime, now - c.a.age);
      St(agents[1]->dwDASQueueLength, c.b.length);
      St(agents[1]->tDASQueueLengthTime, now - c.b.age);
      return 0;
    });
    const int before = g_reads.load();
    ASSERT_EQ(1, DM_S_PostMessage(&job, DM_EXECUTION_JOB_FILESYSTEM_READ_NEXT_BLOCK, nullptr, 0));
    // The clock has not moved, so a read that arrives cannot have waited out its second.
    if (!c.delayed) {
      EXPECT_TRUE(WaitFor([&] { return g_reads.load() == before + 1; }, 5000)) << c.a.length << " " << c.b.length;
      continue;
    }
    // Longer in real time than the one-second wait: a read still held back shows that the wait
    // follows the replaced clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(before, g_reads.load()) << c.a.length << " " << c.b.length;
    // Exactly the second the read waits for; the next case takes its report times from the moved
    // clock.
    g_now += 1000;
    EXPECT_TRUE(WaitFor([&] { return g_reads.load() == before + 1; }, 5000)) << c.a.length << " " << c.b.length;
  }
}

}  // namespace
