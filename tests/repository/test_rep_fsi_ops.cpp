// Operations across locations: directory renames and removals, spreads to
// every location, the location walk, deletes, and job files on their
// primary locations.
#include "RepositoryFixture.h"

#include "repository/DumpKeeping.h"
#include "manager/MGR.h"
#include "service/Migrate.h"
#include "service/Init.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace repository_test;

namespace {

class AcrossLocationsTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    first = AddFolder("D:\\loc1");
    second = AddFolder("E:\\loc2");
    ASSERT_NE(0u, first);
    ASSERT_NE(0u, second);
  }
  void TearDown() override {
    INI_S_SetClockScale(1);
    GEN_flInitializationStageCompleted = 0;
    RepositoryTest::TearDown();
  }
  void Put(DWORD id, const std::string& name, const std::string& text = "x") {
    std::string path = OnLocation(id, name);
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, text);
  }
  DWORD first = 0, second = 0;
};

TEST_F(AcrossLocationsTest, DirectoryRenamesTryFiveTimesAndStop) {
  Put(first, "JOB3/MBLK0000.DAT");
  Put(second, "JOB3/MBLK0001.DAT");
  EXPECT_EQ(1, REP_FSI_S_RenameSubDirectoriesInRepository("JOB4", "JOB3"));
  EXPECT_TRUE(FileExists(OnLocation(first, "JOB4/MBLK0000.DAT")));
  EXPECT_TRUE(FileExists(OnLocation(second, "JOB4/MBLK0001.DAT")));
  // The second location's target is a folder that is not empty: its rename
  // keeps failing, the first stays renamed.
  Put(second, "JOB5/keep.txt");
  INI_S_SetClockScale(10000);
  EXPECT_EQ(0, REP_FSI_S_RenameSubDirectoriesInRepository("JOB5", "JOB4"));
  EXPECT_TRUE(FileExists(OnLocation(first, "JOB5/MBLK0000.DAT")));
  EXPECT_TRUE(FileExists(OnLocation(second, "JOB4/MBLK0001.DAT")));
  EXPECT_EQ(4, TraceCount("REP_FSI_S_RenameSubDirectoriesInRepository: trying OS rename"));
  EXPECT_TRUE(TraceHas("can't rename dir"));
}

TEST_F(AcrossLocationsTest, RemovalsKeepContinuousDataUnlessAsked) {
  Put(first, "JOB3/MBLK0000.DAT");
  Put(first, "JOB3/ContSnap/cdp.dat");
  Put(second, "JOB3/MBLK0001.DAT");
  EXPECT_EQ(1, REP_FSI_S_RemoveSubDirectoriesInRepository("JOB3", 0));
  EXPECT_TRUE(FileExists(OnLocation(first, "JOB3/ContSnap/cdp.dat")));
  EXPECT_FALSE(FileExists(OnLocation(first, "JOB3/MBLK0000.DAT")));
  EXPECT_FALSE(FileExists(OnLocation(second, "JOB3/MBLK0001.DAT")));
  EXPECT_EQ(1, REP_FSI_S_DoesDirectoryExistInRepository("JOB3"));
  EXPECT_EQ(1, REP_FSI_S_ForceRemoveSubDirectoriesInRepository("JOB3"));
  EXPECT_EQ(0, REP_FSI_S_DoesDirectoryExistInRepository("JOB3"));
  EXPECT_EQ(0, REP_FSI_S_RemoveSubDirectoriesInRepository("", 1));
  // A file removed everywhere; one that is nowhere is not an error.
  Put(first, "loose.txt");
  Put(second, "loose.txt");
  EXPECT_EQ(1, REP_FSI_S_RemoveFileInRepository("loose.txt"));
  EXPECT_EQ(0, REP_FSI_S_DoesFileExistInRepository("loose.txt"));
  EXPECT_EQ(1, REP_FSI_S_RemoveFileInRepository("loose.txt"));
  // A file rename moves the first copy found.
  Put(second, "a.txt");
  EXPECT_EQ(1, REP_FSI_S_RenameFileInRepository("b.txt", "a.txt"));
  EXPECT_TRUE(FileExists(OnLocation(second, "b.txt")));
  EXPECT_EQ(0, REP_FSI_S_RenameFileInRepository("c.txt", "a.txt"));
}

TEST_F(AcrossLocationsTest, ASpreadReachesEveryLocationAndTheMirrorButNotItself) {
  GEN_flInitializationStageCompleted = 1;
  std::string data = REPLIB_LISTMGR_szCommonFilesPath;
  WriteWholeFile(Linux(data + "conf.txt"), "configuration");
  WriteWholeFile(Linux(data + "conf.txt.sig"), "signature");
  EXPECT_EQ(1, REP_FSI_SpreadFileOnRepository((data + "conf.txt").c_str(), nullptr, 1));
  for (DWORD id : {first, second}) {
    EXPECT_EQ("configuration", ReadWholeFile(OnLocation(id, "conf.txt")));
    EXPECT_EQ("signature", ReadWholeFile(OnLocation(id, "conf.txt.sig")));
  }
  EXPECT_EQ("configuration", ReadWholeFile(Linux(data + "Mirror/conf.txt")));
  EXPECT_EQ("configuration", ReadWholeFile(Linux(data + "conf.txt")));
  // Before start-up has completed nothing is copied.
  GEN_flInitializationStageCompleted = 0;
  WriteWholeFile(Linux(data + "late.txt"), "late");
  EXPECT_EQ(1, REP_FSI_SpreadFileOnRepository((data + "late.txt").c_str(), nullptr, 1));
  EXPECT_FALSE(FileExists(OnLocation(first, "late.txt")));
  // A folder tree goes to every location.
  fs::create_directories(root / "tools/bin");
  WriteWholeFile(root / "tools/bin/tool.sh", "tool");
  EXPECT_EQ(1, REP_FSI_S_SpreadDirectoryOnRepository((root / "tools").c_str(), "Tools", nullptr, 1));
  EXPECT_EQ("tool", ReadWholeFile(OnLocation(second, "Tools/bin/tool.sh")));
}

TEST_F(AcrossLocationsTest, TheLocationWalkSkipsLockedLocations) {
  std::vector<std::string> roots;
  for (const char* r = REP_FSI_S_GetNextRepositoryLocation(nullptr); r; r = REP_FSI_S_GetNextRepositoryLocation(r))
    roots.push_back(r);
  EXPECT_EQ(4u, roots.size());  // the two locations and the data folder's two
  ASSERT_EQ(1, REP_DB_LockLocation(Location(first), 1));
  for (const char* r = REP_FSI_S_GetNextRepositoryLocation(nullptr); r; r = REP_FSI_S_GetNextRepositoryLocation(r))
    EXPECT_STRNE("D:\\loc1\\", r);
  EXPECT_EQ(nullptr, REP_FSI_S_GetNextRepositoryLocation("D:\\loc1\\"));
  REP_DB_LockLocation(Location(first), 0);
}

TEST_F(AcrossLocationsTest, JobFilesLieOnTheirPrimaryLocations) {
  std::string list = Item(first) + Item(second);
  Put(second, "JOB3\\MBLK0000.DAT");
  DWORD id = 0, mirrorID = 0;
  char path[REP_FSI_PATH_SIZE], mirror[REP_FSI_PATH_SIZE];
  for (const char* name : {"JOB3\\MBLK0000.DAT"}) {
    EXPECT_EQ(1, REP_FILE_LOCATION_S_GetLocationPathForFile(name, &id, path, &mirrorID, mirror, list.c_str(), 0));
    EXPECT_EQ(second, id);
    EXPECT_EQ(std::string(Record(second)->PhysicalPath) + name, path);
    EXPECT_STREQ("", mirror);
  }
  EXPECT_EQ(1, REP_FILE_LOCATION_S_GetLocationPathForFile("JOB3/JOBSignatures.txt", &id, path, &mirrorID, mirror,
                                                          list.c_str(), 0));
  EXPECT_STREQ("", path);
  // A malformed list ends at its first bad item: here it names no location.
  EXPECT_EQ(1, REP_FILE_LOCATION_S_GetLocationPathForFile("JOB3\\x", &id, path, &mirrorID, mirror, "garbage", 0));
  EXPECT_STREQ("", path);
  EXPECT_EQ(0, REP_FILE_LOCATION_S_GetLocationPathForFile("plain.txt", &id, path, &mirrorID, mirror, nullptr, 0));
  // No mirror copy is ever made.
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(3, first, 1));
  ASSERT_EQ(1, JOB_LOCATION_LIST_S_AddJobLocation(3, second, 1));
  EXPECT_EQ(0, REP_FSI_INTERNAL_RestoreFilePrimaryToMirror("JOB3\\MBLK0000.DAT"));
  EXPECT_FALSE(fs::exists(OnLocation(first, "JOB3")));
  // The handle manager's delete: a job file on its primary location, any
  // other name where the look-up finds it.
  EXPECT_EQ(1, HANDLE_MGR_DeleteFileInRepository("JOB3\\MBLK0000.DAT"));
  EXPECT_FALSE(FileExists(OnLocation(second, "JOB3/MBLK0000.DAT")));
  EXPECT_EQ(0, HANDLE_MGR_DeleteFileInRepository("JOB3\\MBLK0000.DAT"));
  Put(second, "dump.dmp");
  EXPECT_EQ(1, HANDLE_MGR_DeleteFileInRepository("dump.dmp"));
  EXPECT_FALSE(FileExists(OnLocation(second, "dump.dmp")));
}

}  // namespace

namespace {

// The dump keeping of the data folder, now onto a real location.
TEST_F(AcrossLocationsTest, DumpsMoveOntoALocation) {
  ASSERT_EQ(1, CONF_S_Init());
  MIGRATE_flAllFilesWereMigrated = 1;
  if (!MGR_hConfigurationFilesProtectionSemaphore) MGR_hConfigurationFilesProtectionSemaphore = WIN_DebugSemaphoreCreate(1);
  std::string data = DataFolder();
  snprintf(szMGRState, sizeof szMGRState, "%s/state.txt", data.c_str());
  WriteWholeFile(data + "/install.txt", "");  // lets the guarded open create the state file
  WriteWholeFile(data + "/memory_dump_a.dmp", std::string(10, 'd'));
  EXPECT_EQ(1, DIR_SEARCH_S_CopyDumpsToRepository());
  szMGRState[0] = 0;
  bool found = false;
  for (DWORD id : {first, second}) found = found || ReadWholeFile(OnLocation(id, "memory_dump_a.dmp")) == std::string(10, 'd');
  EXPECT_TRUE(found);
  EXPECT_FALSE(FileExists(data + "/memory_dump_a.dmp"));
}

}  // namespace
