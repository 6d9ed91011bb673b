// Per-location job sizes: the "Job Location Sizes" text, its parser, the
// sizes added to and taken from folder locations, their rebuild from the
// whole history at start-up and the correction of a job that grew.
#include "jobs/JOB.h"
#include "jobs/JobLocationSizes.h"
#include "repository/RepositoryFixture.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

using repository_test::RepositoryTest;

// The second argument is the ID of the item found last, so a caller walks a text by passing 0
// first and then each ID it gets back, until the result is 0.
TEST(LocationSizesText, ItemsAreFoundAfterTheIdGiven) {
  struct Case {
    const char* pszText;
    DWORD dwAfter;
    int iResult;
    DWORD dwID;
    LONGLONG llSize;
  };
  // In "0x1f=10,0x20=20," the ID 0x1f leads to 0x20, and 0x20 ends the walk. An ID the text does
  // not hold, such as 0x99, also gives 0 rather than starting again at the first item.
  const std::vector<Case> cases = {
      {"0x1f=10,0x20=20,", 0, 1, 0x1f, 10},
      {"0x1f=10,0x20=20,", 0x1f, 1, 0x20, 20},
      {"0x1f=10,0x20=20,", 0x20, 0, 0, 0},
      {"0x1f=10,0x20=20,", 0x99, 0, 0, 0},
      {"0x1f=-5,", 0, 1, 0x1f, -5},
      {"0xffffffff=9223372036854775807,", 0, 1, 0xffffffff, 9223372036854775807LL},
      {"", 0, 0, 0, 0},
      {"0x1f=10", 0, 0, 0, 0},             // no closing comma
      {"0x1f=10;0x20=20,", 0, 0, 0, 0},    // wrong separator
      {"1f=10,", 0, 0, 0, 0},              // no 0x
      {"0x=10,", 0, 0, 0, 0},
      {"0x1f=,", 0, 0, 0, 0},
      {"0x100000000=1,", 0, 0, 0, 0},      // ID beyond 32 bits
      {"0x1f=99999999999999999999,", 0, 0, 0, 0},
      {"0x1f=10,garbage", 0x1f, 0, 0, 0},
  };
  for (const Case& c : cases) {
    DWORD id = 0;
    LONGLONG size = 0;
    EXPECT_EQ(c.iResult, JOB_S_GetNextLocationAndSizeFromString(c.pszText, c.dwAfter, &id, &size)) << c.pszText;
    // The outputs are compared only after a result of 1; what they hold after a 0 is left open
    // here.
    if (c.iResult) {
      EXPECT_EQ(c.dwID, id) << c.pszText;
      EXPECT_EQ(c.llSize, size) << c.pszText;
    }
  }
  DWORD id;
  LONGLONG size;
  EXPECT_EQ(0, JOB_S_GetNextLocationAndSizeFromString(nullptr, 0, &id, &size));
  EXPECT_EQ(0, JOB_S_GetNextLocationAndSizeFromString("0x1=1,", 0, nullptr, &size));
}

class LocationSizes : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    a = AddFolder("D:\\a");
    b = AddFolder("D:\\b");
    ASSERT_NE(0u, a);
    ASSERT_NE(0u, b);
  }
  static ULONGLONG Size(DWORD location) {
    ULONGLONG size = 0;
    EXPECT_EQ(1, REP_DB_GetFolderSizeCalculatedFromHistory(Location(location), &size));
    return size;
  }
  static void SetSize(DWORD location, ULONGLONG size) {
    ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(Location(location), size));
  }
  // A history record of a snapshot in the given state, its folders on the
  // locations given with the bytes given.
  void Snapshot(DWORD job, char state, const std::vector<std::pair<DWORD, size_t>>& folders, const std::string& sizes = "") {
    // The state is stored as the decimal code of its character, so 'C' becomes "67" and 'E'
    // becomes "69".
    ASSERT_EQ(1, history.Record(job, {{"Type", "1"}, {"State", std::to_string(static_cast<int>(state))}}));
    // Without a sizes text the record lacks the key, which is how a test gets a job that has to be
    // measured.
    if (!sizes.empty()) { ASSERT_EQ(1, history.Record(job, {{JOB_LOCATION_SIZES_KEY, sizes}})); }
    for (const auto& [location, bytes] : folders) {
      ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(job, location, JOB_LOCATION_LIST_ROLE_PRIMARY));
      const std::string dir = OnLocation(location, "JOB" + std::to_string(job) + "/v");
      std::filesystem::create_directories(dir);
      // With 0 bytes the folder exists but stays empty, so the location is listed for the job with
      // a size of 0.
      if (bytes) WriteWholeFile(dir + "/MBLK0000.DAT", std::string(bytes, 'x'));
    }
  }
  // Lower-case hex without padding, the form in which the sizes text writes an ID.
  std::string Hex(DWORD id) const {
    char t[16];
    snprintf(t, sizeof t, "0x%x", id);
    return t;
  }
  DWORD a = 0, b = 0;
};

TEST_F(LocationSizes, ACompletedSnapshotsFoldersAreMeasuredAddedAndTakenAway) {
  Snapshot(1, 'C', {{a, 1000}, {b, 0}});
  char text[JOB_LOCATION_SIZES_TEXT_SIZE];
  ASSERT_EQ(1, JOB_CalculateAndFormatJobLocationSizeString(1, text));
  // The file lies one level down in "v", so the measuring covers subfolders. Location b gets an
  // item even though its size is 0.
  EXPECT_EQ(Hex(a) + "=1000," + Hex(b) + "=0,", text);
  EXPECT_EQ(0, JOB_CalculateAndFormatJobLocationSizeString(1, nullptr));

  SetSize(a, 5000);
  // Added with the store flag: the text lands in the record.
  ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(1, 1, nullptr, 1));
  EXPECT_EQ(6000u, Size(a));
  EXPECT_EQ(0u, Size(b));
  EXPECT_EQ(std::string(text), history.Get(1, JOB_LOCATION_SIZES_KEY));
  // Taking the job away without passing a text uses the job's own 1000 bytes: 6000 - 1000 = 5000.
  ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(1, 0, nullptr, 0));
  EXPECT_EQ(5000u, Size(a));
  // A size never goes below 0.
  ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(1, 0, (Hex(a) + "=99999,").c_str(), 0));
  // 5000 - 99999 would wrap round in the unsigned size; it stops at 0 instead.
  EXPECT_EQ(0u, Size(a));
}

TEST_F(LocationSizes, FailedRunningAndOtherJobsAreNeverAdded) {
  Snapshot(2, 'E', {{a, 1000}});
  Snapshot(3, 'R', {{a, 1000}});
  // State 67 is 'C', so this job is completed and only its type 3 keeps it out. Job 77 below has
  // no record at all.
  ASSERT_EQ(1, history.Record(4, {{"Type", "3"}, {"State", "67"}}));
  for (DWORD job : {2u, 3u, 4u, 77u}) EXPECT_EQ(0, JOB_S_AddOrRemoveJobSizeToJobLocations(job, 1, nullptr, 1)) << job;
  EXPECT_EQ(0u, Size(a));
  // The store flag was set in the loop, yet a refused job gets no text.
  EXPECT_EQ("", history.Get(2, JOB_LOCATION_SIZES_KEY));
}

TEST_F(LocationSizes, ErasingASnapshotOfALocationThatIsGoneChangesOnlyTheOthers) {
  // The snapshot has no folders, so the sizes can come only from the text. The item for 0x7777 is
  // passed over without failing the call: 1000 - 100 = 900 and 1000 - 200 = 800.
  Snapshot(5, 'C', {}, "0x7777=300," + Hex(a) + "=100," + Hex(b) + "=200,");
  SetSize(a, 1000);
  SetSize(b, 1000);
  ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(5, 0, nullptr, 0));
  EXPECT_EQ(900u, Size(a));
  EXPECT_EQ(800u, Size(b));
  // A text naming a location twice is applied item by item and ends.
  ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(5, 1, (Hex(a) + "=1," + Hex(b) + "=2," + Hex(a) + "=3,").c_str(), 0));
  // Both items for a count: 900 + 1 + 3 = 904. Going on by ID alone would, after the third item,
  // match the first one again and never end.
  EXPECT_EQ(904u, Size(a));
  EXPECT_EQ(802u, Size(b));
}

TEST_F(LocationSizes, StartUpRebuildsEverySizeFromTheHistoryAndStoresMissingTexts) {
  // The stored text says 100 for a while the folder holds 4000 bytes, which shows which of the two
  // the rebuild uses.
  Snapshot(6, 'C', {{a, 4000}}, Hex(a) + "=100," + Hex(b) + "=10,");
  Snapshot(7, 'C', {{a, 2000}, {b, 512}});  // no text yet: measured and stored
  Snapshot(8, 'E', {{b, 7000}});
  // Values no sum of the jobs could give, so a rebuild that added to the old size instead of
  // replacing it would show.
  SetSize(a, 123456);
  SetSize(b, 654321);
  ASSERT_EQ(1, JOB_S_SetAllLocationSizesCalculatedFromHistory());
  // 100 comes from job 6's text and 2000 from measuring job 7. The failed job 8 adds none of its
  // 7000 bytes to b.
  EXPECT_EQ(100u + 2000u, Size(a));
  EXPECT_EQ(10u + 512u, Size(b));
  EXPECT_EQ(Hex(a) + "=2000," + Hex(b) + "=512,", history.Get(7, JOB_LOCATION_SIZES_KEY));
  EXPECT_EQ("", history.Get(8, JOB_LOCATION_SIZES_KEY));
}

TEST_F(LocationSizes, AGrownJobIsCorrected) {
  Snapshot(9, 'C', {{a, 1000}});
  ASSERT_EQ(1, JOB_S_AddOrRemoveJobSizeToJobLocations(9, 1, nullptr, 1));
  EXPECT_EQ(1000u, Size(a));
  WriteWholeFile(OnLocation(a, "JOB9/v/MBLK0001.DAT"), std::string(500, 'y'));
  EXPECT_EQ(1, JOB_S_updateRepositoryFreeSpace(9));
  // Only the growth is added: 1000 + 500 = 1500. Adding the new total on top of the old one would
  // give 2500.
  EXPECT_EQ(1500u, Size(a));
  EXPECT_EQ(Hex(a) + "=1500,", history.Get(9, JOB_LOCATION_SIZES_KEY));
}

}  // namespace
