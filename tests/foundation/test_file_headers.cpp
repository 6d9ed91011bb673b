// Repository file headers over the handle manager and a folder-backed store.
#include "foundation/FileHeaders.h"

#include "foundation/FileWrappers.h"
#include "common/LogFixture.h"

// Puts a folder-backed repository under the test's root. Full turns a repository path into its
// path on disk, which lets a test write or read a file's bytes without going through the handle
// manager.
class FileHeadersTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    FolderRepository::Get().Register(root / "repository");
  }
  std::string Full(const std::string& rel) { return FolderRepository::Get().FullPath(rel); }
};

TEST_F(FileHeadersTest, EveryKindIsShorterThanItsHeader) {
  // A header always takes 64 bytes. Its text, newline included, has at most 54, so at least 10
  // bytes of padding follow it.
  for (const FILE_HEADER_ENTRY_def& e : asFileHeaderArray) {
    EXPECT_EQ(64u, e.dwLength);
    EXPECT_GE(strlen(e.pszText), 40u);
    EXPECT_LE(strlen(e.pszText), 54u);
    EXPECT_EQ('\n', e.pszText[strlen(e.pszText) - 1]);
  }
  EXPECT_STREQ("#-#-#-#-#-# NTFS SECURITY LUT V1 #-#-#-#-#-#\n", asFileHeaderArray[7].pszText);
}

TEST_F(FileHeadersTest, CreateWritesTheHeaderAndKeepsTheRest) {
  std::string rest(100, 'r');
  mkdir(Full("JOB1").c_str(), 0777);
  mkdir(Full("JOB1/CATALOG").c_str(), 0777);
  // The 64 "x" bytes lie where the header goes and the 100 "r" bytes behind it. Afterwards the
  // file must still have 164 bytes, with only the "x" part replaced.
  WriteWholeFile(Full("JOB1/CATALOG/dirs.dat"), std::string(64, 'x') + rest);
  int h = File_CreateRepositoryHeader("JOB1/CATALOG/dirs.dat", FILE_HEADER_CATALOG_DIR_TREE, 0);
  ASSERT_NE(-1, h);
  EXPECT_EQ(64, HANDLE_MGR_tell(h));
  EXPECT_EQ(1, File_CloseFileInRepository(h, 0));
  // Closing the handle can leave the file in the store's cache, so it is also closed by name
  // before its bytes are read from disk.
  HANDLE_MGR_CloseByName("JOB1/CATALOG/dirs.dat");
  std::string data = ReadWholeFile(Full("JOB1/CATALOG/dirs.dat"));
  ASSERT_EQ(164u, data.size());
  std::string text = asFileHeaderArray[1].pszText;
  EXPECT_EQ(text, data.substr(0, text.size()));
  EXPECT_EQ(std::string(64 - text.size(), '\0'), data.substr(text.size(), 64 - text.size()));
  EXPECT_EQ(rest, data.substr(64));

  // Read back: the right kind opens at 64, a reset finds it again.
  h = File_CheckRepositoryHeader("JOB1/CATALOG/dirs.dat", FILE_HEADER_CATALOG_DIR_TREE, 0);
  ASSERT_NE(-1, h);
  char b[4] = {};
  // Reading three "r" bytes shows that the check left the position just behind the header.
  EXPECT_EQ(3, HANDLE_MGR_read(h, b, 3));
  EXPECT_STREQ("rrr", b);
  EXPECT_EQ(1, File_ResetRepositoryHeader(h, FILE_HEADER_CATALOG_DIR_TREE));
  EXPECT_EQ(64, HANDLE_MGR_tell(h));
  // A reset with the wrong kind fails but leaves the handle open, unlike a failed check on
  // opening: the close after it still returns 1, and only the second close returns 0.
  EXPECT_EQ(0, File_ResetRepositoryHeader(h, FILE_HEADER_CATALOG_FILE_ARRAY));
  EXPECT_EQ(1, File_CloseFileInRepository(h, 0));
  EXPECT_EQ(0, File_CloseFileInRepository(h, 0));
}

TEST_F(FileHeadersTest, AWrongHeaderClosesTheFilePhysically) {
  int h = File_CreateRepositoryHeader("JOB2.lut", FILE_HEADER_CATALOG_DIR_TREE, 0);
  ASSERT_NE(-1, h);
  File_CloseFileInRepository(h, 0);
  EXPECT_EQ(-1, File_CheckRepositoryHeader("JOB2.lut", FILE_HEADER_CATALOG_FILE_ARRAY, 0));
  // Nothing of it is left open in the store.
  EXPECT_EQ(0, FolderRepository::Get().Users("JOB2.lut"));
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB2.lut"));

  // The text must be followed directly by zeros: an "x" right behind it is refused though the file
  // has its 64 bytes, while other bytes after ten zeros do no harm. A file that holds just the
  // text is too short.
  struct Case {
    std::string content;
    bool ok;
  } cases[] = {
      {std::string(asFileHeaderArray[3].pszText) + std::string(10, '\0') + "padding not examined", true},
      {std::string(asFileHeaderArray[3].pszText) + "x" + std::string(63 - strlen(asFileHeaderArray[3].pszText), '\0'),
       false},
      {std::string(asFileHeaderArray[3].pszText), false},  // shorter than 64 bytes
      {std::string(64, '\0'), false},
      {std::string(64, '#'), false},
  };
  for (const Case& c : cases) {
    std::string content = c.content;
    if (content.size() < 64 && c.ok) content.resize(64, '\0');
    WriteWholeFile(Full("k.dat"), content);
    int r = File_CheckRepositoryHeader("k.dat", FILE_HEADER_ASCII_DIR_NAMESPACE, 1);
    EXPECT_EQ(c.ok, r != -1) << c.content;
    if (r != -1) File_CloseFileInRepository(r, 0);
    // Each round writes new content to the same name, so the file is closed by name to keep the
    // store from holding on to the previous round's file.
    HANDLE_MGR_CloseByName("k.dat");
  }
}

TEST_F(FileHeadersTest, OperatingSystemFilesAndPresenceCheck) {
  std::string path = root / "SecLUT.txt";
  WriteWholeFile(path, std::string(200, 'z'));
  // Unlike the repository call, which keeps the data behind the header, this one drops the old 200
  // bytes and leaves a file of 64.
  int h = File_CreateHeader(path.c_str(), FILE_HEADER_NTFS_SECURITY_LUT);
  ASSERT_NE(-1, h);
  HANDLE_MGR_Close(h);
  EXPECT_EQ(64u, ReadWholeFile(path).size());  // truncated
  h = File_CheckHeader(path.c_str(), FILE_HEADER_NTFS_SECURITY_LUT, 0);
  EXPECT_NE(-1, h);
  HANDLE_MGR_Close(h);
  EXPECT_EQ(-1, File_CheckHeader(path.c_str(), FILE_HEADER_CATALOG_SUMMARY, 0));
  EXPECT_EQ(-1, File_CheckHeader((root / "none").c_str(), FILE_HEADER_CATALOG_SUMMARY, 0));
  // The same path worked above, so the failure comes from the kind, 12.
  EXPECT_EQ(-1, File_CreateHeader(path.c_str(), 12));

  EXPECT_EQ(0, File_CheckIfFileInRepository("absent.dat"));
  WriteWholeFile(Full("present.dat"), "p");
  EXPECT_EQ(1, File_CheckIfFileInRepository("present.dat"));
  // The presence check must leave no user of the file behind in the store.
  EXPECT_EQ(0, FolderRepository::Get().Users("present.dat"));
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("present.dat"));  // already closed physically
}
