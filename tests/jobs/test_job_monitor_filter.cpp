// The job-monitor filter: its filter texts, the tests of browse records and
// index nodes, and the listings of qualifying jobs from the history, the
// in-progress file and the jobs marked changed for a client.
#include "jobs/JobFixture.h"
#include "jobs/JobMonitorFilter.h"

#include "admin/KzCli.h"

#include <sys/stat.h>

#include <memory>
#include <string>

namespace jobs_test {
namespace {

class FilterTest : public JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // A history of the test's own, without the fixture's empty records.
    const std::string own = data + "/filter";
    mkdir(own.c_str(), 0755);
    history.Open(own);
  }
  // A job of the history: type, state character, start time, volume, volume
  // group, schedule and policy.
  void Job(DWORD id, int type, char state, DWORD start = 1000, DWORD volume = 0x1a2b, int group = 4, int schedule = 6,
           int policy = 5) {
    char v[16];
    snprintf(v, sizeof v, "%x", volume);
    ASSERT_EQ(1, history.Record(id, {{"Type", std::to_string(type)},
                                     {"State", std::to_string(static_cast<int>(state))},
                                     {"Start time", std::to_string(start)},
                                     {"Volume ID", v},
                                     {"MGR Class ID", std::to_string(group)},
                                     {"MGR JOB ID", std::to_string(schedule)},
                                     {"MGR Action Item ID", std::to_string(policy)}}));
  }
  static std::string List(const std::string& filter, int file = JOB_BROWSE_INFO_FROM_HISTORY, DWORD size = 4096,
                          int* cut = nullptr) {
    std::string out(size ? size : 1, '\x7f');
    const DWORD n = JOBMF_S_GetFilterQualifiedJobsIDs(filter.c_str(), out.data(), size, file, cut);
    EXPECT_EQ(n, strlen(out.c_str()));
    return out.substr(0, n);
  }
};

TEST_F(FilterTest, EachCriterionSelectsItsJobs) {
  Job(5, 1, 'C', 1000, 0x1a2b3c4d, 3);
  Job(6, 1, 'E', 2000, 0x1a2b, 4);
  Job(7, 2, 'C', 3000, 0x1a2b, 4, 9, 8);
  Job(8, 3, 'C', 4000);  // a catalog: never listed
  struct Case {
    const char* filter;
    const char* want;
  } cases[] = {
      {"", "5,6,7,"},
      {"ID: 5,7", "5,7,"},
      {"ID: 7,5", "7,5,"},
      {"ID: 8", ""},
      {"ST: 67", "5,7,"},
      {"ST: 69,68", "6,"},
      {"DA: 0", "5,6,7,"},
      {"DA: 2000", "6,7,"},
      {"VO: 1a2b3c4d", "5,"},
      {"VO: 1A2B3C4D,ffff", "5,"},
      {"CL: 3 4", "6,7,"},  // the later word counts
      {"JO: 9", "7,"},
      {"SS: 5", "5,6,"},
      {"ST: 67 CL: 4", "7,"},
      {"3 ST: 69", "6,"},  // a word before any tag belongs to no criterion
      {"ST: 67x", "5,7,"},   // reading stops at a character that is no digit
      {"ST:", "5,6,7,"},
      {"SS: x", ""},          // reads 0: matches only a policy of 0
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, List(c.filter)) << c.filter;
}

TEST_F(FilterTest, BrowseRecordsAndIndexNodesAreTestedAlike) {
  auto criteria = std::make_unique<JOBMF_CRITERIA_def>();
  char filter[] = "ID: 4,17 ST: 67 DA: 100 VO: ab CL: 2 JO: 3 SS: 4";
  memset(criteria.get(), 0, sizeof *criteria);
  const size_t length = strlen(filter);
  EXPECT_EQ(length, JOBMF_S_ParseFilterSpecString(filter, criteria.get()));
  EXPECT_STREQ("4,17", criteria->aszValue[JOBMF_ID]);
  EXPECT_STREQ("ab", criteria->aszValue[JOBMF_VOLUME]);
  JOB_INDEX_INFO_def node = {17, 'C', 1, 100, 0xAB, 2, 3, 4, 0};
  JOB_BROWSE_INFO_def info;
  memset(&info, 0, sizeof info);
  info.dwJobID = 17, info.dwState = 'C', info.dwStartTime = 100, info.dwVolumeID = 0xAB;
  info.iVolumeGroupID = 2, info.iScheduleID = 3, info.iPolicyID = 4;
  EXPECT_EQ(1, JOBMF_S_CheckFilterQualificationByIndex(&node, criteria.get()));
  EXPECT_EQ(1, JOBMF_S_CheckFilterQualification(&info, criteria.get()));
  node.dwStartTime = info.dwStartTime = 99;
  EXPECT_EQ(0, JOBMF_S_CheckFilterQualificationByIndex(&node, criteria.get()));
  EXPECT_EQ(0, JOBMF_S_CheckFilterQualification(&info, criteria.get()));
  char empty[] = "";
  EXPECT_EQ(0u, JOBMF_S_ParseFilterSpecString(empty, criteria.get()));
}

TEST_F(FilterTest, OverLongFiltersAndListsAreRefused) {
  Job(5, 1, 'C');
  // A filter text of 32,768 characters is refused by its length.
  std::string filter = "ID: " + std::string(32764, '5');
  char out[64] = "untouched";
  EXPECT_EQ(32768u, JOBMF_S_GetFilterQualifiedJobsIDs(filter.c_str(), out, sizeof out, 1, nullptr));
  EXPECT_STREQ("", out);
  // The parser leaves one of 0x7FFF characters unparsed.
  auto criteria = std::make_unique<JOBMF_CRITERIA_def>();
  memset(criteria.get(), 0, sizeof *criteria);
  std::string longer = "ST: " + std::string(0x7FFF - 4, '6');
  EXPECT_EQ(0x7FFFu, JOBMF_S_ParseFilterSpecString(longer.data(), criteria.get()));
  EXPECT_STREQ("", criteria->aszValue[JOBMF_STATE]);
}

TEST_F(FilterTest, ASmallBufferEndsAtAWholeItemAndReportsTheCut) {
  for (DWORD id = 1000; id < 2000; ++id) ASSERT_EQ(1, history.Record(id, {{"Type", "1"}, {"State", "67"}}));
  int cut = 0;
  // 20 bytes hold 19 characters and the zero: three whole items.
  EXPECT_EQ("1000,1001,1002,", List("", JOB_BROWSE_INFO_FROM_HISTORY, 20, &cut));
  EXPECT_EQ(1, cut);
  EXPECT_EQ("1000,1001,1002,1003,", List("", JOB_BROWSE_INFO_FROM_HISTORY, 21, &cut));
  EXPECT_EQ(1, cut);
  const std::string all = List("", JOB_BROWSE_INFO_FROM_HISTORY, 5001, &cut);
  EXPECT_EQ(0, cut);
  EXPECT_EQ(5000u, all.size());
  char none = 'x';
  EXPECT_EQ(0u, JOBMF_S_GetFilterQualifiedJobsIDs("", &none, 0, JOB_BROWSE_INFO_FROM_HISTORY, &cut));
  EXPECT_EQ('x', none);
  EXPECT_EQ(1, cut);
}

TEST_F(FilterTest, TheInProgressFileAndTheChangedJobsOfAClient) {
  ASSERT_EQ(1, JOB_S_Init());
  JOB_RECORD_def* running = Snapshot(300, JOB_STATE_RUNNING);
  JOB_RECORD_def* other = Snapshot(301, JOB_STATE_RUNNING);
  other->iPolicyID = 9;
  for (JOB_RECORD_def* j : {running, other}) {
    Activate(j);
    ASSERT_EQ(1, JOB_S_WriteToConfigurationFile(j, JOB_WRITE_MODE_INPROGRESS));
  }
  EXPECT_EQ("300,301,", List("", JOB_BROWSE_INFO_FROM_INPROGRESS));
  EXPECT_EQ("301,", List("SS: 9", JOB_BROWSE_INFO_FROM_INPROGRESS));
  EXPECT_EQ("300,", List("ST: 34 SS: 5", JOB_BROWSE_INFO_FROM_INPROGRESS));

  // Changed jobs of one client: 300 from the in-progress file, 5 from the history.
  Job(5, 1, 'C');
  const DWORD ip = 0x0100007f;
  const WORD port = 4242;
  ASSERT_EQ(1, InitJavaClientInfo());
  ASSERT_NE(nullptr, AddNewJavaClientInfo(ip, port, 1));
  for (DWORD id : {5u, 300u, 301u}) SetJobUpdatedBit(id);
  char out[64];
  EXPECT_EQ(6u, JOBMF_S_GetFilterQualifiedUpdatedJobsIDs(ip, port, "SS: 5", out, sizeof out, nullptr));
  EXPECT_STREQ("5,300,", out);
  // The marks were read and cleared.
  EXPECT_EQ(0u, JOBMF_S_GetFilterQualifiedUpdatedJobsIDs(ip, port, "", out, sizeof out, nullptr));
  EXPECT_EQ(1, KZ_AGENT_S_DeleteJavaClientInfoByIPPort(ip, port, 1));
  for (JOB_RECORD_def* j : {running, other}) Release(j);
}

}  // namespace
}  // namespace jobs_test
