// Cyclic line files: line format, rotation, keeping, counting and reading back.
#include "foundation/SFile.h"

#include "foundation/Date.h"
#include "common/LogFixture.h"


class SFileTest : public LoggingTest {
 protected:
  void TearDown() override {
    DATE_S_SetNowSource(nullptr);
    Release();
    LoggingTest::TearDown();
  }
  // A set lives as long as the process in the server; here only as the test.
  void Release() {
    if (set.hLock) WIN_DebugSemaphoreDelete(set.hLock);
    set.hLock = nullptr;
  }
  std::string base = root / "log";
  SFILE_def set = {};

  void Write(int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_EQ(1, SFILE_Printf(&set, "line %d", i));
  }
  std::string File(int n) { return ReadWholeFile(SetFileName(base, n)); }
};

TEST_F(SFileTest, LinesAreBlankPaddedWithAMarkAtTheStartOfEachFile) {
  ASSERT_EQ(1, SFILE_Initialize(&set, base.c_str(), 3));
  std::string exact(256, 'e'), longer(257, 'l'), huge(400, 'h');
  ASSERT_EQ(1, SFILE_Printf(&set, "a\nb\rc%s", ""));
  ASSERT_EQ(1, SFILE_Printf(&set, "%s", exact.c_str()));
  ASSERT_EQ(1, SFILE_Printf(&set, "%s", longer.c_str()));
  ASSERT_EQ(1, SFILE_Printf(&set, "%s", huge.c_str()));
  ASSERT_EQ(1, SFILE_Printf(&set, "%s", ""));
  std::string data = File(3);
  ASSERT_EQ(3u + 5 * 256, data.size());
  EXPECT_EQ("\xEF\xBB\xBF", data.substr(0, 3));
  auto rec = [&](int i) { return data.substr(3 + 256 * i, 256); };
  EXPECT_EQ("a b c" + std::string(250, ' ') + "\n", rec(0));
  EXPECT_EQ(std::string(255, 'e') + "\n", rec(1));
  EXPECT_EQ(std::string(252, 'l') + "...\n", rec(2));
  EXPECT_EQ(std::string(252, 'h') + "...\n", rec(3));
  EXPECT_EQ(std::string(255, ' ') + "\n", rec(4));
  EXPECT_EQ(5u, set.dwNextLine);
  EXPECT_EQ(1, SFILE_Flush(&set));
}

TEST_F(SFileTest, TheLineAfterTenThousandStartsANewFileAndDropsTheOldest) {
  ASSERT_EQ(1, SFILE_Initialize(&set, base.c_str(), 3));
  Write(0, 10000);
  EXPECT_EQ(3u + 256 * 10000, File(3).size());
  EXPECT_FALSE(FileExists(SetFileName(base, 2)));
  Write(10000, 10001);
  EXPECT_EQ(3u + 256, File(3).size());
  EXPECT_EQ(3u + 256 * 10000, File(2).size());
  EXPECT_EQ(0u, set.dwFirstLine);
  Write(10001, 30000);
  EXPECT_EQ(0u, set.dwFirstLine);
  EXPECT_EQ(3u + 256 * 10000, File(1).size());
  Write(30000, 30001);  // file 1 (lines 0-9999) goes
  EXPECT_EQ(10000u, set.dwFirstLine);
  EXPECT_EQ(30001u, set.dwNextLine);
  EXPECT_EQ("line 10000", SetLines(base, 3).front());
  EXPECT_EQ("line 30000", SetLines(base, 3).back());
}

TEST_F(SFileTest, KeepFileMakesRotationKeepTheOldestUnderADatedName) {
  static LONGLONG fixedNow = 1307873103000LL;  // Sun 12 Jun 2011 10:05:03 UTC
  DATE_S_SetNowSource([] { return fixedNow; });
  base = DataFolder() + "/QUOR_VANE_SERVER";
  WriteWholeFile(base + ".kep", "");
  SFILE_S_Init();
  ASSERT_EQ(1, SFILE_Initialize(&set, base.c_str(), 2));
  Write(0, 30001);  // two rotations drop file 1 twice within the same second
  EXPECT_EQ(1u, SFILE_flKeepOldFiles);
  std::string kept = base + "_Sun_Jun-12-2011_10-05-03.sf";
  std::string second = base + "_Sun_Jun-12-2011_10-05-03_.sf";
  ASSERT_TRUE(FileExists(kept));
  ASSERT_TRUE(FileExists(second));
  EXPECT_EQ(3u + 256 * 10000, ReadWholeFile(kept).size());
  EXPECT_EQ("line 0 ", ReadWholeFile(kept).substr(3, 7));
  EXPECT_EQ("line 10000", ReadWholeFile(second).substr(3, 10));
  EXPECT_EQ(20000u, set.dwFirstLine);

  // Once decided again without the keep file, the oldest file is deleted.
  unlink((base + ".kep").c_str());
  SFILE_S_Init();
  Release();
  ASSERT_EQ(1, SFILE_Initialize(&set, base.c_str(), 2));
  Write(0, 10000);  // file 2 held 1 line: this rotates once more
  EXPECT_EQ(0u, SFILE_flKeepOldFiles);
  EXPECT_FALSE(FileExists(base + "_Sun_Jun-12-2011_10-05-03__.sf"));
  EXPECT_EQ("line 30000", SetLines(base, 2).front());
}

TEST_F(SFileTest, CountingStopsAtTheFirstMissingFile) {
  auto make = [&](int n, int lines) {
    WriteWholeFile(SetFileName(base, n), "\xEF\xBB\xBF" + std::string(256 * lines, 'x'));
  };
  make(40, 5);
  make(39, 7);
  make(37, 11);  // 038 is missing
  EXPECT_EQ(12u, SFILE_S_GetTotalFilesLength(base.c_str(), 40));
  ASSERT_EQ(1, SFILE_Initialize(&set, base.c_str(), 40));
  EXPECT_EQ(12u, set.dwNextLine);
  EXPECT_EQ(0u, set.dwFirstLine);
  INT file = 0;
  DWORD index = 0;
  EXPECT_EQ(1, SFILE_S_FindFileIndexForRead(&set, 0, &file, &index));
  EXPECT_EQ(39, file);
  EXPECT_EQ(0u, index);
  EXPECT_EQ(1, SFILE_S_FindFileIndexForRead(&set, 11, &file, &index));
  EXPECT_EQ(40, file);
  EXPECT_EQ(4u, index);
  EXPECT_EQ(0, SFILE_S_FindFileIndexForRead(&set, 12, &file, &index));
  EXPECT_EQ(1, SFILE_Clean(&set));
  EXPECT_FALSE(FileExists(SetFileName(base, 40)));
  EXPECT_FALSE(FileExists(SetFileName(base, 37)));
  EXPECT_EQ(0u, set.dwNextLine);
  SFILE_def other = {};
  EXPECT_EQ(0, SFILE_Initialize(&other, "", 40));
}

// The bytes a read of count lines from line k must give: from k's index * 256
// in its file on, then each following file from its start.
static std::string ExpectedBlock(const std::string& base, int files, int file, DWORD index, DWORD count) {
  std::string out;
  size_t wanted = static_cast<size_t>(count) * 256;
  for (int f = file; f <= files && out.size() < wanted; ++f, index = 0) {
    std::string data = ReadWholeFile(SetFileName(base, f));
    size_t from = static_cast<size_t>(index) * 256;
    if (from < data.size()) out += data.substr(from, wanted - out.size());
  }
  return out;
}

TEST_F(SFileTest, ReadBlockGivesTheRawBytesFromTheLinesIndex) {
  ASSERT_EQ(1, SFILE_Initialize(&set, base.c_str(), 3));
  Write(0, 25000);  // files: 1 lines 0-9999, 2 lines 10000-19999, 3 lines 20000-24999
  std::vector<char> buffer(256 * 12);
  struct Case {
    DWORD line, count;
    int file;
    DWORD index;
  } cases[] = {
      {5, 1, 1, 5},          {0, 2, 1, 0},         {15000, 4, 2, 5000},   {24999, 3, 3, 4999},
      {9999, 3, 1, 9999},    {19998, 12, 2, 9998}, {20000, 0x1000001, 3, 0},
  };
  for (const Case& c : cases) {
    DWORD n = SFILE_ReadBlock(c.line, buffer.data(), c.count, &set);
    std::string expected = ExpectedBlock(base, 3, c.file, c.index, c.count & 0xFFFFFF);
    ASSERT_EQ(expected.size(), n) << c.line;
    EXPECT_EQ(expected, std::string(buffer.data(), n)) << c.line;
  }
  // The three-byte skew: line 5 is preceded by the end of line 4, line 0 by the mark.
  DWORD n = SFILE_ReadBlock(5, buffer.data(), 1, &set);
  ASSERT_EQ(256u, n);
  EXPECT_EQ("  \nline 5   ", std::string(buffer.data(), 12));
  n = SFILE_ReadBlock(0, buffer.data(), 1, &set);
  EXPECT_EQ("\xEF\xBB\xBFline 0", std::string(buffer.data(), 9));
  // The last line of the set comes with the file's end; the next line gives nothing.
  n = SFILE_ReadBlock(24999, buffer.data(), 5, &set);
  EXPECT_EQ(259u, n);
  EXPECT_EQ(0u, SFILE_ReadBlock(25000, buffer.data(), 1, &set));
  EXPECT_EQ(0u, SFILE_ReadBlock(99999, buffer.data(), 1, &set));
}
