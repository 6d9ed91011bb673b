// File wrappers, trace print, guarded allocation, line reader and stopwatch.
#include "foundation/FileWrappers.h"

#include "common/LogFixture.h"

#include <thread>

class FileWrappersTest : public LoggingTest {};

// The text PrintToTrace left in the trace, its pieces joined again.
static std::string LastPrintedText(size_t pieces) {
  // The caller must pass the exact number of trace lines the text was split into. More than the
  // trace holds would wrap the unsigned start index.
  std::vector<std::string> lines = MyTraceLines();
  std::string joined;
  for (size_t i = lines.size() - pieces; i < lines.size(); ++i) {
    std::string t = RecordText(lines[i]);
    if (i > lines.size() - pieces) t = t.substr(2);  // the leading ".."
    if (i + 1 < lines.size()) t = t.substr(0, t.size() - 2);  // the trailing ".."
    joined += t;
  }
  return joined;
}

TEST_F(FileWrappersTest, PrintToTraceCutsLongTextsTo250BytesAndADot) {
  std::string exact(250, 'a');
  PrintToTrace("%s", exact.c_str());
  EXPECT_EQ(exact, LastPrintedText(2));
  std::string longer(300, 'b');
  // The repeating alphabet makes a lost, doubled or swapped piece visible, which a run of one
  // letter would hide.
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<char>('a' + i % 26);
  PrintToTrace("%s", longer.c_str());
  EXPECT_EQ(longer.substr(0, 250) + ".", LastPrintedText(2));
  EXPECT_NE(std::string::npos, MyTraceLines().back().find("->I4.GENERAL  \t:\t"));
  // Level 4 is filtered like any call site from trace level 4 up.
  size_t before = MyTraceLines().size();
  // At level 4 the first print is dropped and at level 3 the second is written, so the trace grows
  // by exactly one line.
  EVENT_LOG_iTraceLevel = 4;
  PrintToTrace("filtered");
  EVENT_LOG_iTraceLevel = 3;
  PrintToTrace("written");
  EVENT_LOG_iTraceLevel = 1;
  EXPECT_EQ(before + 1, MyTraceLines().size());
  EXPECT_EQ("written", RecordText(MyTraceLines().back()));
}

TEST_F(FileWrappersTest, NoRepositoryOpensOnlyExistingFilesUnlessNoCheck) {
  // In this state _O_CREAT is not enough to create a file. With 0 as its last argument WIN_Open
  // refuses a missing file, and the later call with 1 creates it. WIN_Create has no such argument
  // and works only once the file exists.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  std::string missing = root / "missing.txt";
  EXPECT_EQ(-1, WIN_Open(missing.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, 0));
  EXPECT_FALSE(FileExists(missing));
  EXPECT_EQ(-1, WIN_Create(missing.c_str(), _O_RDWR | _O_BINARY));
  EXPECT_FALSE(FileExists(missing));
  EXPECT_TRUE(TraceHas("WIN_Create: " + missing + " will not be created"));

  int fd = WIN_Open(missing.c_str(), _O_RDWR | _O_CREAT | _O_BINARY, 1);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(FileExists(missing));
  EXPECT_EQ(3, WIN_Write(fd, "abc", 3));
  EXPECT_EQ(1, WIN_Close(fd));

  // An existing file is opened, and WIN_Create truncates it.
  fd = WIN_Create(missing.c_str(), _O_RDWR | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, WIN_Filelength(fd));
  EXPECT_EQ(1, WIN_Close(fd));
  // Closing the same descriptor again is reported with 0, not with -1.
  EXPECT_EQ(0, WIN_Close(fd));
}

TEST_F(FileWrappersTest, DescriptorCalls) {
  std::string path = root / "data.bin";
  int fd = WIN_Create(path.c_str(), _O_RDWR | _O_BINARY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(10, WIN_Write(fd, "0123456789", 10));
  EXPECT_EQ(4, WIN_Seek(fd, 4, 0));
  char b[4] = {};
  EXPECT_EQ(3, WIN_Read(fd, b, 3));
  EXPECT_STREQ("456", b);
  // Seeking to 4 and reading 3 bytes leaves the position at 7.
  EXPECT_EQ(7, WIN_Tell(fd));
  // Success is 0 here and for WIN_Fstat and WIN_Access, but 1 for WIN_Close and WIN_Delete. Check
  // each call's own convention before testing its result.
  EXPECT_EQ(0, WIN_Chsize(fd, 20));
  EXPECT_EQ(20, WIN_Filelength(fd));
  struct stat st;
  EXPECT_EQ(0, WIN_Fstat(fd, &st));
  EXPECT_EQ(20, st.st_size);
  EXPECT_EQ(fd, WIN_Get_osfhandle(fd));

  // A position before the start of the file is refused. The trace shows the descriptor in hex, the
  // offset in decimal and error 22, which is EINVAL.
  EXPECT_EQ(-1, WIN_Seek(fd, -5, 0));
  EXPECT_TRUE(TraceHas("WIN_Seek: _lseek failed.  Handle = 0x" + [&] {
    char h[16];
    snprintf(h, sizeof h, "%x", fd);
    return std::string(h);
  }() + ", offset = -5, origin = 0, error = 22"));
  EXPECT_EQ(1, WIN_Close(fd));

  EXPECT_EQ(0, WIN_Access(path.c_str(), 6));
  EXPECT_EQ(1, IsFileExists(path.c_str()));
  std::string other = root / "other.bin";
  WriteWholeFile(other, "x");
  EXPECT_EQ(0, WIN_Rename(path.c_str(), other.c_str()));  // no replace
  EXPECT_EQ("x", ReadWholeFile(other));
  EXPECT_EQ(1, WIN_Delete(other.c_str()));
  // The same rename now succeeds because the target has been deleted. Nonzero means success here,
  // the opposite of the C library's rename.
  EXPECT_NE(0, WIN_Rename(path.c_str(), other.c_str()));
  EXPECT_EQ(0, IsFileExists(path.c_str()));
  EXPECT_EQ(-1, WIN_Stat(path.c_str(), &st));
  EXPECT_EQ(0, WIN_Delete(path.c_str()));
}

TEST_F(FileWrappersTest, GuardedAllocation) {
  EXPECT_EQ(nullptr, KZ_SafeMalloc(0));
  // New memory is filled with 0x5A, so callers cannot count on zeros.
  BYTE* p = static_cast<BYTE*>(KZ_SafeMalloc(4));
  ASSERT_NE(nullptr, p);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(0x5A, p[i]);
  // The same 16-byte guard lies directly before and directly after the caller's bytes, so 4 bytes
  // take up at least 16 + 4 + 16 = 36. The guards are copied out with memcpy because the tail
  // follows the data at whatever address its length gives, aligned or not.
  KZ_SAFE_PADDING_def head, tail;
  memcpy(&head, p - 16, 16);
  memcpy(&tail, p + 4, 16);
  EXPECT_EQ(4u, head.dwLength);
  EXPECT_EQ(4u, tail.dwLength);
  EXPECT_EQ(0x5A5A5A5Au, head.dwGuard0);
  EXPECT_EQ(0, memcmp(&head, &tail, 16));
  KZ_SafeFree(p);
  EXPECT_FALSE(TraceHas("KZ_SafeFree"));
  KZ_SafeFree(nullptr);

  // An overrun into the tail is reported; the block is freed all the same.
  p = static_cast<BYTE*>(KZ_SafeMalloc(8));
  // Index 8 is the first byte past the 8 requested and so the first byte of the tail guard, which
  // then differs from the head.
  p[8] = 0;
  KZ_SafeFree(p);
  EXPECT_TRUE(TraceHas("KZ_SafeFree:psPaddingHad is diffrent from psPaddingTail"));
  EXPECT_TRUE(TraceHas("DEBUG_STOP_EXECUTION at "));
}

TEST_F(FileWrappersTest, GetLineSplitsAtEveryKindOfLineEnd) {
  // The result counts the characters without the line end, while the buffer keeps it. "\r\n" and
  // "\n\r" are one end, but "\n\n" is two empty lines, so 0 is a valid line and only -1 means the
  // end of the file. With size 3 a line comes in parts of two characters plus the terminator:
  // "ab", "cd", then "e" with its newline.
  struct Case {
    const char* data;
    int size;
    std::vector<std::pair<int, std::string>> expected;  // result, buffer
  } cases[] = {
      {"ab\r\ncd", 64, {{2, "ab\r\n"}, {2, "cd"}, {-1, ""}}},
      {"ab\n\rcd", 64, {{2, "ab\n\r"}, {2, "cd"}, {-1, ""}}},
      {"ab\rcd\n", 64, {{2, "ab\r"}, {2, "cd\n"}, {-1, ""}}},
      {"\n\nx", 64, {{0, "\n"}, {0, "\n"}, {1, "x"}}},
      {"abcde\n", 3, {{2, "ab"}, {2, "cd"}, {1, "e\n"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string path = root / ("lines" + std::to_string(n++) + ".txt");
    WriteWholeFile(path, c.data);
    // Binary mode passes the line ends to M_GetLine unchanged.
    int h = HANDLE_MGR_Open(path.c_str(), _O_RDONLY | _O_BINARY, 0);
    ASSERT_NE(-1, h);
    for (const auto& [result, buffer] : c.expected) {
      char line[64];
      EXPECT_EQ(result, M_GetLine(h, line, c.size)) << c.data;
      if (result >= 0) {
        EXPECT_EQ(buffer, line) << c.data;
      }
    }
    HANDLE_MGR_Close(h);
  }
}

TEST_F(FileWrappersTest, StopwatchCountsMilliseconds) {
  LARGE_INTEGER watch;
  StartTime(&watch);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  QWORD ms = EndTime(&watch);
  // The limits allow for a clock that reads slightly short of the 200 ms slept and for a long
  // delay on a busy machine.
  EXPECT_GE(ms, 195u);
  EXPECT_LT(ms, 5000u);
}
