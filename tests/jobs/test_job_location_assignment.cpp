// Job location assignment over real folder locations (volumes reporting 1 TiB
// free, so a location's free space is its size): the choice by the most
// space, the floor of 0x40000 sectors, bookings that lower what later jobs
// see, their release with the job folder's size, and the job's location list
// brought to the assigned location.
#include "jobs/JobLocationAssignment.h"
#include "repository/RepositoryFixture.h"

#include <filesystem>
#include <string>

namespace {

using repository_test::RepositoryTest;

constexpr DWORD kCatalogNeed = 0x8000;

class LocationAssignment : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
  }
  void TearDown() override {
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());  // no booking outlives the test
    RepositoryTest::TearDown();
  }
  // Assigns; the location, 0 when none was.
  static DWORD Assign(DWORD job, ULONGLONG need = kCatalogNeed, DWORD update = 0) {
    DWORD location = 0xdead;
    int r = JOB_LOCATION_ASSIGNMENT_S_AssignJobLocation(job, static_cast<DWORD>(need), static_cast<DWORD>(need >> 32), 0,
                                                        &location, update);
    EXPECT_EQ(r ? location != 0 : location == 0, true) << "job " << job;
    return r ? location : 0;
  }
  static JOB_LOCATION_ASSIGNMENT_LOCATION_def* Entry(DWORD location) {
    LIST_ENTRY* head = &JOB_LOCATION_ASSIGNMENT_sLocationList;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
      auto* l = CONTAINING_RECORD(e, JOB_LOCATION_ASSIGNMENT_LOCATION_def, sLink);
      if (l->dwLocationID == location) return l;
    }
    return nullptr;
  }
  static size_t Count(LIST_ENTRY* head) {
    size_t n = 0;
    for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ++n;
    return n;
  }
};

TEST_F(LocationAssignment, TheLocationWithTheMostSpaceIsBookedAndSeenLoweredByTheNextJob) {
  const DWORD small = AddFolder("D:\\small", 1000000);
  const DWORD large = AddFolder("D:\\large", 2000000);
  ASSERT_NE(0u, small);
  ASSERT_NE(0u, large);

  EXPECT_EQ(large, Assign(1));
  ASSERT_NE(nullptr, Entry(large));
  EXPECT_EQ(2000000u, Entry(large)->qwFree);
  EXPECT_EQ(kCatalogNeed, Entry(large)->qwAssigned);
  // The second job sees 2,000,000 - 0x8000 there: still the most.
  EXPECT_EQ(large, Assign(2));
  EXPECT_EQ(2u * kCatalogNeed, Entry(large)->qwAssigned);
  // Asking again gives the booked location and books nothing more.
  EXPECT_EQ(large, Assign(1));
  EXPECT_EQ(2u * kCatalogNeed, Entry(large)->qwAssigned);
  EXPECT_EQ(2u, Count(&JOB_LOCATION_ASSIGNMENT_sAssignmentList));
  DWORD booked = 0;
  EXPECT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_GetJobLocation(2, &booked));
  EXPECT_EQ(large, booked);
  EXPECT_EQ(0, JOB_LOCATION_ASSIGNMENT_S_GetJobLocation(2, nullptr));

  // A job ending lowers the entry's free space by what its folder holds (1 MiB).
  std::filesystem::create_directories(OnLocation(large, "JOB1/sub"));
  WriteWholeFile(OnLocation(large, "JOB1/sub/MBLK0000.DAT"), std::string(1 << 20, 'x'));
  EXPECT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_JobFinished(1));
  EXPECT_EQ(2000000u - 2048u, Entry(large)->qwFree);
  EXPECT_EQ(kCatalogNeed, Entry(large)->qwAssigned);
  // The last booking gone, the entry goes; a job without a booking ends with 1.
  EXPECT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_JobFinished(2));
  EXPECT_EQ(nullptr, Entry(large));
  EXPECT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_JobFinished(2));
  EXPECT_EQ(0u, Count(&JOB_LOCATION_ASSIGNMENT_sAssignmentList));
}

TEST_F(LocationAssignment, ALocationNeedsMoreThanTheFloorOfFreeSpace) {
  struct Case {
    ULONGLONG qwSize;
    bool bChosen;
  };
  for (const Case& c : {Case{0x40000, false}, Case{0x40001, true}}) {
    ASSERT_EQ(1, JOB_LOCATION_ASSIGNMENT_S_Init());
    for (CLocation* l; (l = REP_DB_GetNextLocation(REPLIB_LISTMGR_szRepositoryName, nullptr)) &&
                       REP_DB_GetLocationParams(l)->Type != REPOSITORY_LOCATION_TYPE_DATA_FOLDER;)
      ASSERT_EQ(1, REP_DB_RemoveLocation(REPLIB_LISTMGR_szRepositoryName, REP_DB_GetLocationParams(l)->Signature));
    const DWORD id = AddFolder("D:\\floor" + std::to_string(c.qwSize), c.qwSize);
    ASSERT_NE(0u, id);
    EXPECT_EQ(c.bChosen ? id : 0u, Assign(3, 0x100)) << std::hex << c.qwSize;
    EXPECT_EQ(c.bChosen ? 1u : 0u, Count(&JOB_LOCATION_ASSIGNMENT_sLocationList));
  }
}

TEST_F(LocationAssignment, TheDataFolderIsNeverChosen) {
  // Only the server's own data folder is a location: nothing is booked.
  EXPECT_EQ(0u, Assign(4));
  EXPECT_EQ(0u, Count(&JOB_LOCATION_ASSIGNMENT_sAssignmentList));
  EXPECT_EQ(0u, Count(&JOB_LOCATION_ASSIGNMENT_sLocationList));
  // Nor beside a folder location.
  const DWORD folder = AddFolder("D:\\only", 0x50000);
  EXPECT_EQ(folder, Assign(4));
}

TEST_F(LocationAssignment, ANeedBeyondTheWholeRepositoryGetsNothingAndABookingIsCutToWhatIsLeft) {
  const DWORD a = AddFolder("D:\\a", 0x50000);
  const DWORD b = AddFolder("D:\\b", 0x60000);
  EXPECT_EQ(0u, Assign(5, 0xB0001));
  EXPECT_EQ(0u, Count(&JOB_LOCATION_ASSIGNMENT_sLocationList));
  // A need larger than the chosen location fills it: the next job goes elsewhere.
  EXPECT_EQ(b, Assign(5, 0x70000));
  ASSERT_NE(nullptr, Entry(b));
  EXPECT_EQ(0x60000u, Entry(b)->qwAssigned);
  EXPECT_EQ(a, Assign(6, 0x100));
}

TEST_F(LocationAssignment, TheJobsLocationListMovesToTheAssignedLocation) {
  const DWORD old = AddFolder("D:\\old", 0x50000);
  const DWORD fresh = AddFolder("D:\\new", 0x90000);
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(7, old, JOB_LOCATION_LIST_ROLE_PRIMARY));
  std::filesystem::create_directories(OnLocation(old, "JOB7/catalog"));
  WriteWholeFile(OnLocation(old, "JOB7/catalog/c.dat"), "catalog");

  EXPECT_EQ(fresh, Assign(7, kCatalogNeed, 1));
  EXPECT_EQ(Item(fresh), JobList(7));
  EXPECT_EQ("catalog", ReadWholeFile(OnLocation(fresh, "JOB7/catalog/c.dat")));
  EXPECT_FALSE(FileExists(OnLocation(old, "JOB7/catalog/c.dat")));
}

TEST_F(LocationAssignment, TheFolderSizeWalkCountsFilesAndFolders) {
  const std::string base = Linux("D:\\walk");
  std::filesystem::create_directories(base + "/a/b");
  WriteWholeFile(base + "/one", std::string(100, 'x'));
  WriteWholeFile(base + "/a/two", std::string(200, 'x'));
  WriteWholeFile(base + "/a/b/three", std::string(300, 'x'));
  DWORD files = 0, folders = 0;
  EXPECT_EQ(600u, JOB_LOCATION_ASSIGNMENT_GetFolderSize("D:\\walk", &files, &folders));
  EXPECT_EQ(3u, files);
  EXPECT_EQ(2u, folders);
  EXPECT_EQ(0u, JOB_LOCATION_ASSIGNMENT_GetFolderSize("D:\\missing", nullptr, nullptr));
}

}  // namespace
