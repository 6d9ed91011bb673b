// Tree removal, copy, move, open-and-close and removal by ending on real
// folder trees.
#include "foundation/DirSearch.h"

#include "repository/RepDb.h"
#include "repository/ReplibMgr.h"
#include "repository/Vntl.h"
#include "common/LogFixture.h"

#include <filesystem>
#include <set>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

class DirTreesTest : public LoggingTest {
 protected:
  void TearDown() override {
    if (pRepManager.load()) REP_DB_RemoveLocation(REPLIB_LISTMGR_szRepositoryName, kStoreLocation);
    VNTLReleaseResources();
    LoggingTest::TearDown();
  }
  static constexpr DWORD kStoreLocation = 0x51;
  // ROOT/C/loc as a deduplicated location of this server's repository, its
  // store made and connected.
  void DeduplicatedLocation() {
    snprintf(REPLIB_LISTMGR_szRepositoryName, sizeof REPLIB_LISTMGR_szRepositoryName, "%s", "server@WORKGROUP");
    fs::create_directories(C("loc/JOB3"));
    fs::create_directories(C("loc/JOB4"));
    ASSERT_EQ(1, VNTLInit());
    ASSERT_EQ(1, VNTLCreate("C:\\loc\\"));
    REP_DB_Init();
    REP_DB_AddRepository(REPLIB_LISTMGR_szRepositoryName);
    _REPOSITORY_LOCATION_PARAMATERS_def record = {};
    record.Signature = kStoreLocation;
    record.Type = REPOSITORY_LOCATION_TYPE_FOLDER;
    record.DedupeType = 1;
    snprintf(record.Owner, sizeof record.Owner, "%.254s", REPLIB_LISTMGR_szRepositoryName);
    snprintf(record.PhysicalPath, sizeof record.PhysicalPath, "%s", "C:\\loc\\");
    ASSERT_EQ(1, REP_DB_UpdateLocation(REPLIB_LISTMGR_szRepositoryName, &record, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(REPLIB_MGR_REPOSITORY_TYPE_DEDUPED, REPLIB_MGR_S_GetRepositoryType());
  }
  // A file of the store made of 16 KB blocks, each filled with its byte.
  void StoreFile(const char* path, std::initializer_list<char> blocks) {
    int h = VNTLFileOpen(path, VNTL_OPEN_WRITE);
    ASSERT_GT(h, 0) << path;
    for (char b : blocks) {
      std::string block(16384, b);
      QWORD offset = 0;
      ASSERT_EQ(1, VNTLFileAppend(h, block.data(), static_cast<DWORD>(block.size()), &offset, 0));
    }
    VNTLFileClose(h);
  }
  QWORD StoredBytes() {
    VNTL_STATISTICS_def s = {};
    EXPECT_EQ(1, VNTLGetStatistics(&s));
    return s.qwFirstBytes;
  }
  // Makes the files (paths relative to ROOT/C, folders made on the way).
  void Files(std::initializer_list<const char*> rels) {
    for (const char* rel : rels) {
      fs::path p = fs::path(root.Path()) / "C" / rel;
      fs::create_directories(p.parent_path());
      WriteWholeFile(p.string(), std::string("data of ") + rel);
    }
  }
  // Every file and folder below ROOT/C/rel, relative to it.
  std::set<std::string> Tree(const std::string& rel) {
    std::set<std::string> out;
    fs::path top = fs::path(root.Path()) / "C" / rel;
    if (!fs::exists(top)) return out;
    for (auto& e : fs::recursive_directory_iterator(top))
      out.insert(e.path().lexically_relative(top).string() + (e.is_directory() && !e.is_symlink() ? "/" : ""));
    return out;
  }
  std::string C(const std::string& rel) { return root / ("C/" + rel); }
};

}  // namespace

TEST_F(DirTreesTest, RemovalKeepsMarkerFilesAndTheStoreData) {
  Files({"loc/KZSignature.txt", "loc/" VNTL_ACCESS_TEST_FILE_NAME, "loc/" VNTL_DATA_FOLDER_NAME "/chunk0",
         "loc/JOB1/MBLK0000.DAT", "loc/JOB1/CATALOG/a.cat", "loc/JOB2/ContSnap/Data1.dat", "loc/JOB2/EVENTS.TXT",
         "loc/state.txt"});
  chmod(C("loc/JOB1/MBLK0000.DAT").c_str(), 0444);
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\"));
  EXPECT_EQ((std::set<std::string>{"KZSignature.txt", VNTL_ACCESS_TEST_FILE_NAME, VNTL_DATA_FOLDER_NAME "/",
                                   VNTL_DATA_FOLDER_NAME "/chunk0"}),
            Tree("loc"));

  // Keeping continuous data: the folder stays and so does its job folder.
  Files({"job/ContSnap/Data1.dat", "job/ContSnap/Data1.ctl", "job/MBLK0000.DAT"});
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectoriesWithoutCDP("C:\\job\\"));
  EXPECT_EQ((std::set<std::string>{"ContSnap/", "ContSnap/Data1.dat", "ContSnap/Data1.ctl"}), Tree("job"));
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectories("C:\\job\\"));
  EXPECT_FALSE(fs::exists(C("job")));
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories("C:\\missing\\"));

  // A folder given without its closing backslash never reaches into a
  // sibling whose name begins the same.
  Files({"tree/a.txt", "tree2/b.txt"});
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectories("C:\\tree"));
  EXPECT_FALSE(fs::exists(C("tree")));
  EXPECT_TRUE(fs::exists(C("tree2/b.txt")));
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories(""));
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories(nullptr));
}

TEST_F(DirTreesTest, PathsHoldingTheUntouchableFolderAreLeftAlone) {
  Files({"loc/0_0/a.txt", "loc/x0_0y/b.txt"});
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\0_0\\"));
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectoriesWithoutCDP("C:\\loc\\0_0\\"));
  EXPECT_TRUE(fs::exists(C("loc/0_0/a.txt")));
  // A name that merely holds "0_0" is no such folder.
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\x0_0y\\"));
  EXPECT_FALSE(fs::exists(C("loc/x0_0y")));
  // Removing the parent leaves it alone too, and so the parent stays.
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\"));
  EXPECT_EQ((std::set<std::string>{"0_0/", "0_0/a.txt"}), Tree("loc"));
}

TEST_F(DirTreesTest, DeduplicatedFilesGoThroughTheirStore) {
  DeduplicatedLocation();
  StoreFile("C:\\loc\\JOB3\\MBLK0000.DDPDAT", {'a', 's'});
  StoreFile("C:\\loc\\JOB4\\MBLK0000.DDPDAT", {'s'});
  Files({"loc/JOB3/MBLK0001.CTL"});
  EXPECT_EQ(2u * 16384, StoredBytes());

  // The job folder goes; its own chunk is freed, the shared one stays for JOB4.
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\JOB3\\"));
  EXPECT_FALSE(fs::exists(C("loc/JOB3")));
  EXPECT_EQ(16384u, StoredBytes());
  int h = VNTLFileOpen("C:\\loc\\JOB4\\MBLK0000.DDPDAT", VNTL_OPEN_READ);
  ASSERT_GT(h, 0);
  std::string back(16384, 0);
  EXPECT_EQ(1, VNTLFileRead(h, 0, back.data(), 16384, 0));
  EXPECT_EQ(std::string(16384, 's'), back);
  VNTLFileClose(h);

  // Removing the whole location keeps the store's own folder and file.
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\"));
  EXPECT_EQ(0u, StoredBytes());
  EXPECT_TRUE(fs::is_directory(C("loc/" VNTL_DATA_FOLDER_NAME)));
  EXPECT_TRUE(fs::exists(C("loc/" VNTL_ACCESS_TEST_FILE_NAME)));
  EXPECT_FALSE(fs::exists(C("loc/JOB4")));
}

TEST_F(DirTreesTest, DeduplicatedFilesStayWhileTheStoreIsDown) {
  DeduplicatedLocation();
  StoreFile("C:\\loc\\JOB3\\MBLK0000.DDPDAT", {'a'});
  Files({"loc/JOB3/MBLK0001.CTL"});
  VNTLShutDown();
  EXPECT_EQ(0, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\JOB3\\"));
  EXPECT_TRUE(TraceHas("VNTLFileDelete: VNTL not initialized. repository is set to null."));
  EXPECT_EQ((std::set<std::string>{"MBLK0000.DDPDAT"}), Tree("loc/JOB3"));
}

TEST_F(DirTreesTest, LinksAreRemovedNotFollowed) {
  Files({"outside/keep.txt", "outside/sub/keep2.txt", "loc/JOB1/a.txt"});
  fs::create_directory_symlink(C("outside"), C("loc/JOB1/linked"));
  fs::create_symlink(C("outside/keep.txt"), C("loc/JOB1/file-link"));
  chmod(C("outside/keep.txt").c_str(), 0444);
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveSubDirectories("C:\\loc\\"));
  EXPECT_FALSE(fs::exists(C("loc")));
  EXPECT_EQ((std::set<std::string>{"keep.txt", "sub/", "sub/keep2.txt"}), Tree("outside"));
  struct stat st;
  ASSERT_EQ(0, stat(C("outside/keep.txt").c_str(), &st));
  EXPECT_EQ(0444u, st.st_mode & 0777);  // its mode was not touched through the link

  // Copy and move leave links where they are and never walk through them.
  Files({"src/a.txt"});
  fs::create_directory_symlink(C("outside"), C("src/linked"));
  EXPECT_EQ(2, DIR_SEARCH_S_MoveSubDirectories("C:\\dst\\", "C:\\src\\"));
  EXPECT_EQ((std::set<std::string>{"a.txt"}), Tree("dst"));
  EXPECT_EQ((std::set<std::string>{"linked"}), Tree("src"));
  EXPECT_EQ((std::set<std::string>{"keep.txt", "sub/", "sub/keep2.txt"}), Tree("outside"));
}

TEST_F(DirTreesTest, CopyAndMoveOfATree) {
  Files({"src/top.txt", "src/JOB1/MBLK0000.DAT", "src/JOB1/CATALOG/x.cat", "dst/top.txt", "dst/other.txt"});
  fs::create_directories(C("src/empty"));
  chmod(C("dst/top.txt").c_str(), 0444);  // an existing read-only target is replaced
  const std::set<std::string> tree = {"top.txt", "JOB1/", "JOB1/MBLK0000.DAT", "JOB1/CATALOG/",
                                      "JOB1/CATALOG/x.cat", "empty/"};
  EXPECT_EQ(2, DIR_SEARCH_S_CopySubDirectories("C:\\dst\\", "C:\\src\\", 0));
  EXPECT_EQ(tree, Tree("src"));
  std::set<std::string> withOther = tree;
  withOther.insert("other.txt");
  EXPECT_EQ(withOther, Tree("dst"));
  EXPECT_EQ("data of src/JOB1/CATALOG/x.cat", ReadWholeFile(C("dst/JOB1/CATALOG/x.cat")));
  EXPECT_EQ("data of src/top.txt", ReadWholeFile(C("dst/top.txt")));

  EXPECT_EQ(2, DIR_SEARCH_S_MoveSubDirectories("C:\\moved\\", "C:\\src\\"));
  EXPECT_FALSE(fs::exists(C("src")));
  EXPECT_EQ(tree, Tree("moved"));
  EXPECT_EQ("data of src/JOB1/MBLK0000.DAT", ReadWholeFile(C("moved/JOB1/MBLK0000.DAT")));
  // Folders without their closing backslash are the same folders.
  EXPECT_EQ(2, DIR_SEARCH_S_MoveSubDirectories("C:\\back", "C:\\moved"));
  EXPECT_EQ(tree, Tree("back"));
  EXPECT_FALSE(fs::exists(C("moved")));
}

TEST_F(DirTreesTest, CopyStopsAtTheFirstFailureAndNeverCopiesIntoItself) {
  Files({"src/a/one.txt", "src/b/two.txt", "dst/b"});  // dst/b is a file where a folder must go
  EXPECT_EQ(0, DIR_SEARCH_S_MoveSubDirectories("C:\\dst\\", "C:\\src\\"));
  EXPECT_TRUE(fs::exists(C("src/b/two.txt")));  // not copied, so not deleted

  Files({"self/x.txt"});
  for (const char* target : {"C:\\self\\", "C:\\self\\inner\\", "C:\\self\\.\\", "C:\\self\\inner\\..\\"}) {
    EXPECT_EQ(0, DIR_SEARCH_S_MoveSubDirectories(target, "C:\\self\\")) << target;
    EXPECT_EQ(0, DIR_SEARCH_S_CopySubDirectories(target, "C:\\self\\", 0)) << target;
  }
  EXPECT_EQ((std::set<std::string>{"x.txt"}), Tree("self"));
  EXPECT_EQ("data of self/x.txt", ReadWholeFile(C("self/x.txt")));
  // A folder beside it whose name only begins the same is no part of it.
  EXPECT_EQ(2, DIR_SEARCH_S_CopySubDirectories("C:\\self2\\", "C:\\self\\", 0));
  EXPECT_EQ((std::set<std::string>{"x.txt"}), Tree("self2"));
}

TEST_F(DirTreesTest, OpenCloseTouchesEveryFileButTheSignature) {
  Files({"loc/KZSignature.txt", "loc/JOB1/a.DAT", "loc/JOB1/deep/b.CTL"});
  for (const char* f : {"loc/KZSignature.txt", "loc/JOB1/a.DAT", "loc/JOB1/deep/b.CTL"}) chmod(C(f).c_str(), 0444);
  EXPECT_EQ(1, DIR_SEARCH_S_OpenCloseAllFilesInDirectory("C:\\loc\\"));
  auto mode = [&](const char* f) {
    struct stat st;
    stat(C(f).c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(0444u, mode("loc/KZSignature.txt"));
  EXPECT_TRUE(mode("loc/JOB1/a.DAT") & S_IWUSR);
  EXPECT_TRUE(mode("loc/JOB1/deep/b.CTL") & S_IWUSR);
  EXPECT_EQ("data of loc/JOB1/a.DAT", ReadWholeFile(C("loc/JOB1/a.DAT")));
  EXPECT_EQ(1, DIR_SEARCH_S_OpenCloseAllFilesInDirectory("C:\\missing\\"));
}

TEST_F(DirTreesTest, RemovalByEnding) {
  Files({"job/MBLK0001.CTL", "job/x.CTL.bak", "job/MBLK0002.CTL.TMP", "job/A.CTL.CTL", "job/MBLK0001.DAT",
         "job/sub/MBLK0003.CTL"});
  fs::create_directories(C("job/dir.CTL"));
  chmod(C("job/MBLK0001.CTL").c_str(), 0444);
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveDirectorieContentFiltered("C:\\job", ".CTL"));
  // The first occurrence of the text must end the name; sub-folders are not entered.
  EXPECT_EQ((std::set<std::string>{"x.CTL.bak", "MBLK0002.CTL.TMP", "A.CTL.CTL", "MBLK0001.DAT", "sub/",
                                   "sub/MBLK0003.CTL", "dir.CTL/"}),
            Tree("job"));
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveDirectorieContentFiltered("C:\\job", ".CTL.TMP"));
  EXPECT_FALSE(fs::exists(C("job/MBLK0002.CTL.TMP")));
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveDirectorieContentFiltered("C:\\job", ""));
  EXPECT_EQ(6u, Tree("job").size());
  EXPECT_EQ(1, DIR_SEARCH_S_RemoveDirectorieContentFiltered("C:\\missing", ".CTL"));
}
