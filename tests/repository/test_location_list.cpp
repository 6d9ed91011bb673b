// The location list: start-up with its status and the recovery of
// "Locations.ini" from the mirror folder, the records and ownership files of
// added folders, the folders it refuses, look-ups and removals.
#include "RepositoryFixture.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace repository_test;

namespace {

class LocationListTest : public RepositoryTest {
 protected:
  static std::string ServerLocations() { return Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Locations.ini"); }
  static std::string MirrorLocations() {
    return Linux(std::string(REPLIB_LISTMGR_szCommonFilesPath) + "Mirror/Locations.ini");
  }
  // Runs the list's start-up again, as after a restart.
  static void Restart() {
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_UNKNOWN;
    ASSERT_EQ(1, REPLIB_LISTMGR_S_Init());
  }
};

TEST_F(LocationListTest, AFolderGetsItsRecordAndOwnershipFile) {
  EXPECT_EQ(REPLIB_MGR_STATUS_NO_REPOSITORY, REPLIB_MGR_eRepositoryStatus);
  std::string notes(600, 'n');
  fs::create_directories(Linux("D:\\backup"));
  ASSERT_EQ(1, REPLIB_LISTMGR_S_AddRepositoryPath("D:\\backup", nullptr, 1000, 0, notes.c_str(), 1, 0, 2));
  // The ID is the complement of the CRC-32 of the lower-cased path (Python's
  // zlib.crc32(b"d:\\backup\\") ^ 0xFFFFFFFF).
  _REPOSITORY_LOCATION_PARAMATERS_def* rec = nullptr;
  ASSERT_EQ(1, REPLIB_LISTMGR_S_GetLocationParamByLocationID(0x8f03ad78u, &rec));
  ASSERT_NE(nullptr, rec);
  EXPECT_STREQ("D:\\backup\\", rec->PhysicalPath);
  EXPECT_EQ(static_cast<DWORD>(REPOSITORY_LOCATION_TYPE_FOLDER), rec->Type);
  EXPECT_EQ(0x081486b7u, rec->PhysicalSignature);  // the volume root d:\ .
  EXPECT_EQ(3u, rec->Status);
  EXPECT_EQ(2u, rec->SubType);
  EXPECT_EQ(1000u, rec->Size);
  EXPECT_EQ(511u, strlen(rec->Notes));
  EXPECT_STREQ(REPLIB_LISTMGR_szRepositoryName, rec->Owner);
  EXPECT_EQ(2u, rec->NetworkDisplay);
  EXPECT_NE(0, rec->StorageNetIPAddress[0]);
  std::string sig = ReadWholeFile(Linux("D:\\backup\\KZSignature.txt"));
  EXPECT_NE(std::string::npos, sig.find("[Repository]"));
  EXPECT_NE(std::string::npos, sig.find("Signature\t=\t0x8f03ad78"));
  EXPECT_NE(std::string::npos, sig.find(std::string("Owner\t=\t") + REPLIB_LISTMGR_szRepositoryName));
  EXPECT_EQ(1, REPLIB_LISTMGR_S_IsRepositoryDirectory(0x8f03ad78u));
  // The first location of a server without one restarts it.
  EXPECT_EQ(static_cast<DWORD>(REPLIB_MGR_EVENT_RESTART), REPLIB_MGR_dwLastEvent.load());
  EXPECT_TRUE(FileExists(ServerLocations()));

  // A volume root is type 4, a share type 6 with no volume. With a
  // repository already there, an addition asks for the configuration copies.
  EXPECT_EQ(0u, VM_flDelayedSpreadFilesInRepository.load());
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  EXPECT_EQ(static_cast<DWORD>(REPOSITORY_LOCATION_TYPE_VOLUME_ROOT), Record(AddFolder("F:\\"))->Type);
  DWORD share = AddFolder("\\\\host\\share");
  ASSERT_NE(0u, share);
  EXPECT_EQ(static_cast<DWORD>(REPOSITORY_LOCATION_TYPE_NET_SHARE), Record(share)->Type);
  EXPECT_EQ(static_cast<DWORD>(REPLIB_LISTMGR_NO_VOLUME_SIGNATURE), Record(share)->PhysicalSignature);
  EXPECT_EQ(1u, VM_flDelayedSpreadFilesInRepository.load());
}

TEST_F(LocationListTest, RefusedFoldersLeaveNoTrace) {
  ASSERT_NE(0u, AddFolder("D:\\backup"));
  fs::create_directories(Linux("E:\\other"));
  WriteWholeFile(Linux("E:\\other\\KZSignature.txt"),
                 "[Repository]\nSignature\t=\t0x12345678\nOwner\t=\tanother@WORKGROUP\n");
  // The same folder in other letter case, a sub-folder, another server's folder.
  for (const char* path : {"d:\\BACKUP", "D:\\backup\\sub", "E:\\other"}) {
    fs::create_directories(Linux(path));
    DWORD before = REP_DB_GetNumberOfLocations(REPLIB_LISTMGR_szRepositoryName);
    EXPECT_EQ(0, REPLIB_LISTMGR_S_AddRepositoryPath(path, nullptr, 1000, 0, "", 0, 0, 0)) << path;
    EXPECT_EQ(before, REP_DB_GetNumberOfLocations(REPLIB_LISTMGR_szRepositoryName)) << path;
  }
  EXPECT_FALSE(FileExists(Linux("D:\\backup\\sub\\KZSignature.txt")));
  EXPECT_TRUE(TraceHas("The path E:\\other\\ is a repository of another@WORKGROUP"));
  EXPECT_TRUE(TraceHas("is a repository in repository D:\\backup\\"));
  // A folder whose ownership file names a known location is a duplicate or link.
  fs::create_directories(Linux("G:\\link"));
  WriteWholeFile(Linux("G:\\link\\KZSignature.txt"), "[Repository]\nSignature\t=\t0x8f03ad78\n");
  EXPECT_EQ(0, REPLIB_LISTMGR_S_AddRepositoryPath("G:\\link", nullptr, 1000, 0, "", 0, 0, 0));
  EXPECT_TRUE(TraceHas("The path G:\\link\\ is a link to path D:\\backup\\"));
  // A parent folder of a location passes the nesting test.
  EXPECT_EQ(1, REPLIB_LISTMGR_S_CheckFolderPathForRepository("D:\\", REPLIB_LISTMGR_S_LocationIDOfPath("D:\\")));
}

TEST_F(LocationListTest, StartUpStatusAndTheMirrorCopy) {
  EXPECT_EQ(REPLIB_MGR_STATUS_NO_REPOSITORY, REPLIB_MGR_eRepositoryStatus);
  EXPECT_EQ(1u, REPLIB_LISTMGR_uiRepSanityCheckCyclicCounter.load());
  DWORD id = AddFolder("D:\\backup");
  ASSERT_NE(0u, id);
  Restart();
  EXPECT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);
  // The server's own file lost: the mirror's copy comes back.
  ASSERT_TRUE(fs::copy_file(ServerLocations(), MirrorLocations(), fs::copy_options::overwrite_existing));
  fs::remove(ServerLocations());
  Restart();
  EXPECT_TRUE(FileExists(ServerLocations()));
  EXPECT_NE(nullptr, Location(id));
  EXPECT_EQ(REPLIB_MGR_STATUS_OK, REPLIB_MGR_eRepositoryStatus);
  // The data folder's two records are never a repository.
  int found = 0;
  REP_DB_RemoveLocation(REPLIB_LISTMGR_szRepositoryName, id);
  IsRepositoyExistsInDB(&found);
  EXPECT_EQ(0, found);
}

TEST_F(LocationListTest, LookUpsAndRemovals) {
  DWORD folder = AddFolder("D:\\backup");
  ASSERT_NE(0u, folder);
  // A repository disk's location on the disk with signature 0x1234.
  ASSERT_EQ(1, REPLIB_LISTMGR_AddRepositoryToRepDB(REPOSITORY_LOCATION_TYPE_DISK, 0x1234, 0x55, "E:\\", nullptr, 100, 0,
                                                   "disk", 1, 0, 0, 0));
  DWORD sig = 0, id = 0;
  EXPECT_EQ(1, REPLIB_LISTMGR_S_GetDiskSignatureOfLocationID(0x55, &sig));
  EXPECT_EQ(0x1234u, sig);
  EXPECT_EQ(1, REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(0x1234));
  EXPECT_EQ(0, REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(0x4321));
  EXPECT_EQ(1, REPLIB_LISTMGR_S_GetLocationIDByDiskSignature(0x1234, &id));
  EXPECT_EQ(0x55u, id);
  EXPECT_EQ(0, REPLIB_LISTMGR_S_GetDiskSignatureOfLocationID(0x99, &sig));
  EXPECT_EQ(0, REPLIB_LISTMGR_S_RemoveRepDirectory(0x55));  // not a folder
  EXPECT_EQ(1, REPLIB_LISTMGR_S_RemoveAllRepOnDisk(0x1234));
  EXPECT_EQ(0, REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(0x1234));
  EXPECT_EQ(1, REPLIB_LISTMGR_S_RemoveRepDirectory(folder));
  EXPECT_EQ(nullptr, Location(folder));
  EXPECT_EQ(std::string::npos, ReadWholeFile(ServerLocations()).find("D:\\backup"));
}

TEST_F(LocationListTest, OwnershipFileVerdicts) {
  DWORD id = AddFolder("D:\\backup");
  ASSERT_NE(0u, id);
  std::string file = Linux("D:\\backup\\KZSignature.txt");
  std::string owner = std::string("Owner\t=\t") + REPLIB_LISTMGR_szRepositoryName + "\n";
  struct Case {
    std::string text;
    int result;
    int problem;
  } cases[] = {
      {"", 0, 4},  // no file
      {"[Repository]\nSignature\t=\t0x8f03ad78\n", 0, 4},
      {"[Repository]\nSignature\t=\t0x8f03ad78\nOwner\t=\tother@X\n", 1, 4},
      {"[Repository]\n" + owner, 0, 2},
      {"[Repository]\nSignature\t=\t0x1\n" + owner, 1, 2},
      {"[Repository]\nSignature\t=\t0x8f03ad78\n" + owner, 1, 0},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (!c.text.empty()) WriteWholeFile(file, c.text);
    int problem = 0;
    EXPECT_EQ(c.result, REPLIB_LISTMGR_CheckFolderPathRepositoryOwner("D:\\backup\\", id, &problem)) << c.text;
    EXPECT_EQ(c.problem, problem) << c.text;
  }
}

}  // namespace
