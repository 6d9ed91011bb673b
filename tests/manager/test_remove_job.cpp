// The removal of one job from the repository: its history record, index row,
// folder and location sizes; a folder that stays is a failure to its caller.
#include "jobs/JobFixture.h"
#include "jobs/JobIndex.h"
#include "jobs/JobLocationSizes.h"
#include "jobs/QvdbAccess.h"
#include "manager/MgrRemoveJob.h"

#include <filesystem>
#include <string>

namespace {

using jobs_test::JobTest;

class RemoveJob : public JobTest {
 protected:
  // A completed snapshot with 100 bytes on the location and a folder.
  void Snapshot(DWORD id) {
    char sizes[48];
    snprintf(sizes, sizeof sizes, "0x%x=100,", location);
    ASSERT_EQ(1, history.Record(id, {{"Type", "1"},
                                     {"Sub-Type", "1"},
                                     {"State", "67"},
                                     {"Volume ID", "1a2b"},
                                     {"MGR Action Item ID", "5"},
                                     {"Start time", std::to_string(1000 + id)},
                                     {JOB_LOCATION_SIZES_KEY, sizes}}));
    ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(id, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
    std::filesystem::create_directories(FolderOf(id));
    WriteWholeFile(FolderOf(id) + "/MBLK0000.DAT", "data");
  }
  void Start() {
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(Location(location), 10000));
  }
  std::string FolderOf(DWORD id) { return OnLocation(location, "JOB" + std::to_string(id)); }
  bool InHistory(DWORD id) { return QVDB_ACCESS_S_IsJobExist(history.Handle(), id) == 1; }
  bool InIndex(DWORD id) {
    JOB_INDEX_INFO_def n;
    return JOB_S_GetJobInfoFromTBLIndx(id, &n) == 1;
  }
  ULONGLONG LocationSize() {
    ULONGLONG size = 0;
    REP_DB_GetFolderSizeCalculatedFromHistory(Location(location), &size);
    return size;
  }
};

TEST_F(RemoveJob, TheRecordTheRowTheFolderAndItsSizeGo) {
  Snapshot(3);
  Snapshot(4);
  Start();
  EXPECT_EQ(1, MGR_S_RemoveJobFromRepository(3, 1));
  EXPECT_FALSE(InHistory(3));
  EXPECT_FALSE(InIndex(3));
  EXPECT_FALSE(std::filesystem::exists(FolderOf(3)));
  EXPECT_EQ(9900u, LocationSize());
  EXPECT_TRUE(InHistory(4) && InIndex(4) && std::filesystem::exists(FolderOf(4)));
  // Without its record asked for, the record and the row stay.
  EXPECT_EQ(1, MGR_S_RemoveJobFromRepository(4, 0));
  EXPECT_TRUE(InHistory(4));
  EXPECT_FALSE(std::filesystem::exists(FolderOf(4)));
}

// A folder whose file cannot be deleted stays: the removal answers 0 (the
// record and the row are gone, as asked), so that its caller logs the
// failure or reports it.
TEST_F(RemoveJob, AFolderThatStaysIsAFailure) {
  Snapshot(5);
  Start();
  const std::string stuck = FolderOf(5) + "/MBLK0000.DAT";
  if (system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no immutable files here";
  const int removed = MGR_S_RemoveJobFromRepository(5, 1);
  ASSERT_EQ(0, system(("chattr -i '" + stuck + "'").c_str()));
  EXPECT_EQ(0, removed);
  EXPECT_FALSE(InHistory(5));
  EXPECT_FALSE(InIndex(5));
  EXPECT_TRUE(std::filesystem::exists(FolderOf(5)));
}

// A job whose history record cannot be locked (the database refuses the
// lock of job 0) is left as it is, and the removal answers 0, which every
// caller reads as a failure (logged, or the erase's internal error).
TEST_F(RemoveJob, ARecordThatCannotBeLockedIsAFailureAndNothingGoes) {
  Snapshot(6);
  Start();
  std::filesystem::create_directories(FolderOf(0));
  WriteWholeFile(FolderOf(0) + "/MBLK0000.DAT", "data");
  for (int flRemoveHistoryRecord : {1, 0}) EXPECT_EQ(0, MGR_S_RemoveJobFromRepository(0, flRemoveHistoryRecord));
  EXPECT_TRUE(std::filesystem::exists(FolderOf(0) + "/MBLK0000.DAT"));
  EXPECT_EQ(10000u, LocationSize());
  EXPECT_TRUE(InHistory(6) && InIndex(6) && std::filesystem::exists(FolderOf(6)));
}

}  // namespace
