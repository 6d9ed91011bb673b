// The progress the data mover records of its jobs: written by one writer,
// every job's latest record in one replacement of the in-progress file,
// never over a newer immediate write nor into a section that has left the
// file, and all of it on a stop; each write signed as it ends.
#include "jobs/JobFixture.h"

#include "jobs/JobConfLock.h"
#include "jobs/JobInProgress.h"
#include "manager/MGR.h"
#include "repository/FsiRedundant.h"
#include "service/ConfIo.h"

#include <chrono>
#include <thread>

namespace jobs_test {
namespace {

class ProgressTest : public JobTest {
 public:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, FSI_S_Init());
  }
  void TearDown() override {
    JOB_S_StopProgressWriter();
    CONF_S_SetWriteHooks(nullptr, nullptr);
    for (JOB_RECORD_def* j : jobs) Release(j);
    JobTest::TearDown();
  }
  // A running snapshot of 1,000 blocks, written into the file.
  JOB_RECORD_def* Running(DWORD id) {
    JOB_RECORD_def* j = Snapshot(id, JOB_STATE_RUNNING);
    FSI_VOLUME_MAP_def* map = FSI_S_AllocateVolumeMapping();
    EXPECT_NE(nullptr, map);
    map->dwNumberOfValidBlocks = 999;
    map->dwBlockMapJobID = id;
    j->psVolumeMap = map;
    Activate(j);
    EXPECT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
    jobs.push_back(j);
    return j;
  }
  // The value of a subject in the job's section of the file, "" when absent.
  std::string Value(DWORD id, const std::string& subject) {
    const std::string section = Section(InProgress(), "JOB" + std::to_string(id));
    const std::string key = "\n" + subject + "\t=\t";
    const size_t at = section.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    return section.substr(from, section.find('\n', from) - from);
  }
  // Waits for the writer's next replacement of the file after `writes`.
  static bool WrittenAfter(DWORD writes) {
    return Eventually([writes] { return JOB_S_ProgressWrites() > writes; });
  }
  std::vector<JOB_RECORD_def*> jobs;
};

// Twenty jobs recording 1,000 updates as fast as they can, twice: each
// job's last record reaches the file, and the writer replaces the file once
// per interval at most, not once per update. (The first round also makes
// each job's events file, which enters the job's location in the file.)
TEST_F(ProgressTest, ManyJobsUpdatesReachTheFileTogetherTheLatestOfEach) {
  for (DWORD id = 101; id <= 120; ++id) Running(id);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const DWORD writes = JOB_S_ProgressWrites();
    const uint64_t replaced = CONF_IO_ReplaceCount();
    const auto start = std::chrono::steady_clock::now();
    for (int n = 0; n < 1000; ++n) {
      JOB_RECORD_def* j = jobs[static_cast<size_t>(n) % jobs.size()];
      j->dwTotalNumberOfBlocksRead = static_cast<DWORD>(round * 1000 + n);
      ASSERT_EQ(1, JOB_S_RecordProgress(j));
    }
    const auto recorded = std::chrono::steady_clock::now() - start;
    for (size_t k = 0; k < jobs.size(); ++k) {
      // Job k recorded last at n = 980 + k: (read + 1) * 100 / 1000 percent.
      char expected[8];
      snprintf(expected, sizeof expected, "%.3d", static_cast<int>((round * 1000 + 980 + k + 1) * 100 / 1000));
      EXPECT_TRUE(Eventually([&] { return Value(jobs[k]->Id, "Percentage completed") == expected; }))
          << jobs[k]->Id << " shows " << Value(jobs[k]->Id, "Percentage completed") << ", not " << expected;
    }
    JOB_S_StopProgressWriter();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto intervals =
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / JOB_PROGRESS_WRITE_INTERVAL_MS;
    const DWORD made = JOB_S_ProgressWrites() - writes;
    EXPECT_GE(made, 1u);
    EXPECT_LE(made, static_cast<DWORD>(intervals) + 2)
        << "recording took " << std::chrono::duration_cast<std::chrono::milliseconds>(recorded).count() << " ms";
    if (round == 1) {
      EXPECT_EQ(CONF_IO_ReplaceCount() - replaced, static_cast<uint64_t>(made));
    }
  }
}

// A record not yet written is superseded by an immediate write of the job
// (its completion), and a record of a job whose section left the file is
// not written back.
TEST_F(ProgressTest, AnImmediateWriteSupersedesARecordAndALeftSectionStaysGone) {
  JOB_RECORD_def* done = Running(201);
  JOB_RECORD_def* gone = Running(202);
  JOB_RECORD_def* other = Running(203);
  // A first record makes the writer write now; the next ones wait for the
  // interval after it.
  DWORD writes = JOB_S_ProgressWrites();
  ASSERT_EQ(1, JOB_S_RecordProgress(other));
  ASSERT_TRUE(WrittenAfter(writes));
  writes = JOB_S_ProgressWrites();
  done->dwTotalNumberOfBlocksRead = 499;
  ASSERT_EQ(1, JOB_S_RecordProgress(done));
  ASSERT_EQ(1, JOB_S_RecordProgress(gone));
  other->dwTotalNumberOfBlocksRead = 99;
  ASSERT_EQ(1, JOB_S_RecordProgress(other));
  done->eState = JOB_STATE_COMPLETED;
  done->dwTotalNumberOfBlocksRead = 999;
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(done, JOB_WRITE_MODE_INPROGRESS));
  {
    JOB_CONF_LOCK lock;
    int h = CONF_S_OpenFile(szMGRInprogress, CONF_OPEN_EXISTING, 1);
    ASSERT_NE(-1, h);
    ASSERT_EQ(1, CONF_S_RemoveTitle(h, "JOB202"));
    ASSERT_EQ(1, CONF_S_CloseFile(h));
  }
  ASSERT_TRUE(WrittenAfter(writes));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), Value(201, "State"));
  EXPECT_EQ("100", Value(201, "Percentage completed"));
  EXPECT_EQ("", Section(InProgress(), "JOB202"));
  EXPECT_EQ("010", Value(203, "Percentage completed"));
}

// A stop writes what was recorded and not yet written.
TEST_F(ProgressTest, AStopWritesWhatWasRecorded) {
  JOB_RECORD_def* j = Running(301);
  DWORD writes = JOB_S_ProgressWrites();
  ASSERT_EQ(1, JOB_S_RecordProgress(j));
  ASSERT_TRUE(WrittenAfter(writes));
  j->dwTotalNumberOfBlocksRead = 749;
  ASSERT_EQ(1, JOB_S_RecordProgress(j));
  ASSERT_EQ(1, JOB_S_StopProgressWriter());
  EXPECT_EQ("075", Value(301, "Percentage completed"));
}

// Once the start-up has found the files sound, every write of the file
// (the job's own, the writer's, the flush at the process's end, the
// completion) is signed as it ends: a stop or a kill after any of them
// finds the file matching its ".sig".
TEST_F(ProgressTest, EveryWriteOfTheFileIsSignedAsItEnds) {
  MGR_S_SignFilesWhenWritten();
  // Under the file's lock, which each writer holds from its write to its signing.
  auto signedNow = [] {
    JOB_CONF_LOCK lock;
    return FSI_REDUNDENT_S_CheckFile(szMGRInprogress, 0, nullptr);
  };
  JOB_RECORD_def* j = Running(401);
  EXPECT_EQ(FSI_FOUND_GOOD, signedNow());
  DWORD writes = JOB_S_ProgressWrites();
  j->dwTotalNumberOfBlocksRead = 499;
  ASSERT_EQ(1, JOB_S_RecordProgress(j));
  ASSERT_TRUE(WrittenAfter(writes));
  EXPECT_EQ("050", Value(401, "Percentage completed"));
  EXPECT_EQ(FSI_FOUND_GOOD, signedNow());
  j->dwTotalNumberOfBlocksRead = 749;
  ASSERT_EQ(1, JOB_S_RecordProgress(j));
  ASSERT_EQ(1, JOB_S_FlushProgress());
  EXPECT_EQ("075", Value(401, "Percentage completed"));
  EXPECT_EQ(FSI_FOUND_GOOD, signedNow());
  j->eState = JOB_STATE_COMPLETED;
  j->dwTotalNumberOfBlocksRead = 999;
  ASSERT_EQ(1, JOB_S_UpdateConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  EXPECT_EQ(std::to_string(JOB_STATE_COMPLETED), Value(401, "State"));
  EXPECT_EQ(FSI_FOUND_GOOD, signedNow());
}

}  // namespace
}  // namespace jobs_test
