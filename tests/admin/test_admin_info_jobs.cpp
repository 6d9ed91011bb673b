// The information commands over real job records: the active jobs walked one
// after the other, the history walked by ID, the filtered job lists of the
// in-progress file and the history, and the run events of a job. The
// commands run as the executor runs them internally (no link, no lock).
#include "CliRun.h"
#include "admin/KzCli.h"
#include "admin/KzCliInfo.h"
#include "jobs/JobFixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

namespace {

class InfoJobs : public jobs_test::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, KZ_CLI_S_Init());
    // A history of the test's own, without the fixture's empty records.
    const std::string own = data + "/info";
    mkdir(own.c_str(), 0755);
    history.Open(own);
  }

  // A job of the history: type, state character and volume.
  void Job(DWORD id, int type, char state) {
    ASSERT_EQ(1, history.Record(id, {{"Type", std::to_string(type)},
                                     {"State", std::to_string(static_cast<int>(state))},
                                     {"Start time", "1000"},
                                     {"Volume ID", "1a2b"},
                                     {"MGR Class ID", "4"},
                                     {"MGR JOB ID", "6"},
                                     {"MGR Action Item ID", "5"}}));
  }

  using Reply = admin_test::CliReply;
  Reply Run(DWORD code, const std::string& s1 = "", INT integer = 0) { return cli.Run(code, s1, integer); }

  admin_test::CliRunner cli;
};

TEST_F(InfoJobs, ActiveJobsAreWalkedOneAfterTheOther) {
  JOB_RECORD_def* a = Snapshot(41, JOB_STATE_RUNNING);
  JOB_RECORD_def* b = Snapshot(42, JOB_STATE_RUNNING);
  Activate(a);
  Activate(b);
  std::set<int> seen;
  INT previous = 0;
  for (int i = 0; i < 3; ++i) {
    const Reply r = Run(0x503, "", previous);
    ASSERT_EQ(1, r.integer) << previous;
    int id = -1;
    ASSERT_EQ(1, sscanf(r.s3.c_str(), "Job Id %d", &id)) << r.s3;
    if (id == 0) break;
    seen.insert(id);
    previous = id;
  }
  EXPECT_EQ((std::set<int>{41, 42}), seen);
  // A job no longer active: 0 and no text.
  const Reply gone = Run(0x503, "", 99);
  EXPECT_EQ(0, gone.integer);
  EXPECT_EQ("", gone.s3);
  Release(a);
  Release(b);
}

TEST_F(InfoJobs, HistoryWalkAndFilteredLists) {
  Job(5, 1, 'C');
  Job(6, 1, 'E');
  Job(7, 2, 'C');
  Job(8, 3, 'C');  // a catalog job: never in a filtered list
  std::vector<int> walked;
  INT previous = 0;
  for (int i = 0; i < 10; ++i) {
    const Reply r = Run(0x535, "", previous);
    ASSERT_EQ(1, r.integer);
    int id = 0;
    ASSERT_EQ(1, sscanf(r.s3.c_str(), "Job Id %d", &id)) << r.s3;
    if (id <= 0) break;
    walked.push_back(id);
    previous = id;
  }
  EXPECT_EQ((std::vector<int>{5, 6, 7, 8}), walked);

  struct Case {
    const char* filter;
    const char* want;
  } cases[] = {{"", ",5,6,7,"}, {"ST: 67", ",5,7,"}, {"ST: 88", ","}};
  for (const Case& c : cases) {
    const Reply r = Run(0x515, c.filter);
    ASSERT_TRUE(r.isData);
    EXPECT_EQ(c.want, r.data) << c.filter;
  }
  EXPECT_EQ(",", Run(0x516).data);
}

TEST_F(InfoJobs, RunEventsOrTheirFallback) {
  for (const char* e : {"EVA one", "EVB two"}) ASSERT_EQ(1, JOB_S_writeEventToCompletedJob(1234, e, "EV"));
  const Reply r = Run(0x507, "RunId: 1234, File: 7");
  ASSERT_TRUE(r.isData);
  EXPECT_NE(std::string::npos, r.data.find("EVA one")) << r.data;
  EXPECT_NE(std::string::npos, r.data.find("EVB two$")) << r.data;
  for (const char* ask : {"RunId: 4321, File: 1", "RunId: -3, File: 1", "Run 1234"})
    EXPECT_EQ(KZCLI_NO_EVENTS_TEXT, Run(0x507, ask).data) << ask;
}

}  // namespace
