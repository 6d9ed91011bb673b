// The handle manager over operating-system files and a folder-backed
// repository store.
#include "foundation/HandleMgr.h"

#include "foundation/FileWrappers.h"
#include "common/LogFixture.h"

#include <set>
#include <thread>

class HandleMgrTest : public LoggingTest {};

TEST_F(HandleMgrTest, FirstHandleIs101AndCallsReachTheFile) {
  std::string path = root / "a.bin";
  int h = HANDLE_MGR_Create(path.c_str(), _O_RDWR | _O_BINARY, 0);
  // Handles are the manager's own numbers, not descriptors. The exact value holds only while
  // nothing has moved the counter before this test.
  EXPECT_EQ(101, h);
  EXPECT_EQ(5, HANDLE_MGR_write(h, "hello", 5));
  // From offset 1 of "hello" three bytes give "ell" and leave the position at 4. The size change
  // then extends the file from 5 to 9 bytes.
  EXPECT_EQ(1, HANDLE_MGR_lseek(h, 1, 0));
  char b[8] = {};
  EXPECT_EQ(3, HANDLE_MGR_read(h, b, 3));
  EXPECT_STREQ("ell", b);
  EXPECT_EQ(4, HANDLE_MGR_tell(h));
  EXPECT_EQ(0, HANDLE_MGR_chsize(h, 9));
  EXPECT_EQ(9, HANDLE_MGR_filelength(h));
  struct stat st;
  EXPECT_EQ(0, HANDLE_MGR_fstat(h, &st));
  EXPECT_EQ(0, HANDLE_MGR_stat(path.c_str(), &st));
  EXPECT_EQ(9, st.st_size);
  EXPECT_EQ(HANDLE_MGR_S_GetOSHandle(h), HANDLE_MGR_get_osfhandle(h));
  EXPECT_EQ(REP_FSI_FILE_TYPE_NATIVE, HANDLE_MGR_S_GetType(h));
  // The manager adds its own trace line when the wrapped WIN_Seek fails, so the failure can be
  // followed on both levels.
  EXPECT_EQ(-1, HANDLE_MGR_lseek(h, -100, 0));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_lseek: WIN_Seek on handle "));

  EXPECT_EQ(1, HANDLE_MGR_S_PrintHandleInformation(h));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_S_PrintHandleInformation: fs Type:\t\t256(local)"));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_S_PrintHandleInformation: path:\t\t" + path));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_S_PrintHandleInformation: local alloc:\tfalse"));

  // Opening the same path again gives a new handle with the next number, not the one already open.
  EXPECT_EQ(102, HANDLE_MGR_Open(path.c_str(), _O_RDONLY | _O_BINARY, 0));
  EXPECT_EQ(1, HANDLE_MGR_Close(102));
  EXPECT_EQ(1, HANDLE_MGR_Close(h));
}

TEST_F(HandleMgrTest, DoubleCloseAndBadHandlesAreRefused) {
  std::string path = root / "b.bin";
  int h = HANDLE_MGR_Create(path.c_str(), _O_RDWR | _O_BINARY, 0);
  int other = HANDLE_MGR_Open(path.c_str(), _O_RDWR | _O_BINARY, 0);
  ASSERT_NE(-1, other);
  EXPECT_EQ(1, HANDLE_MGR_Close(h));
  // A closed handle no longer leads to a file object, so closing it again or writing through it
  // fails and cannot reach the file that the other handle still has open.
  EXPECT_EQ(-1, HANDLE_MGR_Close(h));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_Close: Got NULL file Object from handle " + std::to_string(h)));
  EXPECT_EQ(-1, HANDLE_MGR_write(h, "x", 1));
  // The other handle on the same file is untouched.
  EXPECT_EQ(2, HANDLE_MGR_write(other, "ok", 2));
  EXPECT_EQ(1, HANDLE_MGR_Close(other));
  EXPECT_EQ("ok", ReadWholeFile(path));

  // The values 0 and -1 are refused without a trace line, unlike a positive handle that has been
  // closed, so the count must not change. The type query answers 0 for them, the other calls -1.
  int before = TraceCount("Got NULL file Object");
  for (int bad : {0, -1}) {
    EXPECT_EQ(-1, HANDLE_MGR_Close(bad));
    EXPECT_EQ(-1, HANDLE_MGR_read(bad, nullptr, 0));
    EXPECT_EQ(0, HANDLE_MGR_S_GetType(bad));
    EXPECT_EQ(-1, HANDLE_MGR_S_GetOSHandle(bad));
  }
  EXPECT_EQ(before, TraceCount("Got NULL file Object"));
  EXPECT_EQ(-1, HANDLE_MGR_Open(nullptr, 0, 0));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_Open: input validity error"));
  EXPECT_EQ(-1, HANDLE_MGR_Open((root / "none/x").c_str(), _O_RDONLY, 0));
}

TEST_F(HandleMgrTest, HandlesWrapBelowTheSignBitAndSkipLiveOnes) {
  std::string path = root / "w.bin";
  // The counter holds the last number given out, so 100 makes the next handle 101.
  HANDLE_MGR_DB_S_SetHandleCounter(100);
  int first = HANDLE_MGR_Create(path.c_str(), _O_RDWR | _O_BINARY, 0);
  ASSERT_EQ(101, first);
  // The next two numbers are 0x7FFFFFFE and 0x7FFFFFFF, the largest positive int. Counting then
  // starts over at 101, which is still open as the first handle, so 102 and 103 follow.
  HANDLE_MGR_DB_S_SetHandleCounter(0x7FFFFFFDu);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) got.push_back(HANDLE_MGR_Open(path.c_str(), _O_RDWR | _O_BINARY, 0));
  EXPECT_EQ((std::vector<int>{0x7FFFFFFE, 0x7FFFFFFF, 102, 103}), got);
  for (int h : got) EXPECT_EQ(1, HANDLE_MGR_Close(h));
  // From the very top, again past the live first handle.
  HANDLE_MGR_DB_S_SetHandleCounter(0xFFFFFFF0u);
  // The number after 0xFFFFFFF0 would be negative as an int, so counting starts over here too. 101
  // is still in use, while 102 was freed by the loop above.
  int h = HANDLE_MGR_Open(path.c_str(), _O_RDWR | _O_BINARY, 0);
  EXPECT_EQ(102, h);
  HANDLE_MGR_Close(h);
  HANDLE_MGR_Close(first);
}

TEST_F(HandleMgrTest, ConcurrentOpensGiveDistinctHandles) {
  std::string path = root / "c.bin";
  WriteWholeFile(path, "");
  // Only 255 numbers remain up to 0x7FFFFFFF, so the 800 opens pass the wrap while the threads
  // compete for handles.
  HANDLE_MGR_DB_S_SetHandleCounter(0x7FFFFF00u);
  std::vector<std::vector<int>> handles(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends to its own vector and the outer one is never resized, so no lock is
      // needed here.
      for (int i = 0; i < 100; ++i) handles[t].push_back(HANDLE_MGR_Open(path.c_str(), _O_RDWR, 0));
    });
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (auto& v : handles)
    for (int h : v) {
      EXPECT_GT(h, 100);
      all.insert(h);
    }
  // A number given out twice would make the set smaller than 8 * 100. A failed open, which gives
  // -1, is caught by the comparison with 100.
  EXPECT_EQ(800u, all.size());
  for (int h : all) EXPECT_EQ(1, HANDLE_MGR_Close(h));
}

TEST_F(HandleMgrTest, RepositoryPathsWithoutAStoreFailCleanly) {
  // No store is registered in this test, so every repository call must return -1, even with
  // _O_CREAT.
  EXPECT_EQ(-1, HANDLE_MGR_Open("REP:/JOB1/a.dat", _O_RDWR | _O_CREAT, 0));
  EXPECT_EQ(-1, HANDLE_MGR_OpenFileInRepository("JOB1/a.dat", _O_RDWR, 0, 0));
  struct stat st;
  EXPECT_EQ(-1, HANDLE_MGR_stat("REP:/JOB1/a.dat", &st));
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB1/a.dat"));
}

TEST_F(HandleMgrTest, RepositoryFilesGoThroughTheStore) {
  FolderRepository& repo = FolderRepository::Get();
  repo.Register(root / "repository");
  int h = HANDLE_MGR_Open("REP:/JOB1/MBLK0000.DAT", _O_RDWR | _O_CREAT | _O_BINARY, 0);
  ASSERT_NE(-1, h);
  // The store got the relative path; the object keeps it without the prefix.
  EXPECT_EQ(1, repo.Users("JOB1/MBLK0000.DAT"));
  EXPECT_STREQ("JOB1/MBLK0000.DAT", HANDLE_MGR_DB_S_GetFileObjectByHandle(&h)->szPath);
  EXPECT_EQ(HANDLE_MGR_FS_TYPE_REPOSITORY, (int)HANDLE_MGR_DB_S_GetFileObjectByHandle(&h)->dwKind);
  EXPECT_EQ(4, HANDLE_MGR_write(h, "data", 4));
  EXPECT_EQ(4, HANDLE_MGR_filelength(h));
  DWORD location = 0;
  EXPECT_EQ(1, HANDLE_MGR_S_GetLocationIDFromHandle(h, &location));
  EXPECT_EQ(7u, location);
  char full[600];
  EXPECT_EQ(1, HANDLE_MGR_GetFileNameLocationInRepository(h, full, sizeof full, &location));
  EXPECT_EQ(repo.FullPath("JOB1/MBLK0000.DAT"), full);

  // A second handle on the same file: one name record counting two.
  int h2 = HANDLE_MGR_OpenFileInRepository("JOB1/MBLK0000.DAT", _O_RDWR | _O_BINARY, 0, 0);
  ASSERT_NE(-1, h2);
  EXPECT_EQ(2, repo.Users("JOB1/MBLK0000.DAT"));
  const std::string warning = "HANDLE_MGR_CloseByName: File JOB1/MBLK0000.DAT is being Physical closed";
  // With two handles open the call by name only warns and returns -1. Both handles stay usable, as
  // the closes below show.
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB1/MBLK0000.DAT"));
  EXPECT_EQ(1, TraceCount(warning));
  // Closing a repository handle returns 0 on success, whereas an operating-system file gives 1.
  // Code that handles both must not test for 1 alone.
  EXPECT_EQ(0, HANDLE_MGR_Close(h));
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("job1\\mblk0000.dat"));  // same name record, folded
  // The first 28 characters of the warning end with "File", so the count does not depend on how
  // the path is spelled in the message.
  EXPECT_EQ(2, TraceCount(warning.substr(0, 28)));
  // The last close leaves the file in the store's cache until the flush.
  EXPECT_EQ(0, HANDLE_MGR_CloseAndFlush(h2));
  // The other handle was closed before, so this one is the last user and the flush adds no
  // warning.
  EXPECT_EQ(2, TraceCount(warning.substr(0, 28)));
  EXPECT_EQ("data", ReadWholeFile(repo.FullPath("JOB1/MBLK0000.DAT")));

  // A deduplicated file's type, the lower-case prefix, SOpen, OS files.
  int d = HANDLE_MGR_Open("REP:/JOB1/MBLK0001.DDPDAT", _O_RDWR | _O_CREAT, 0);
  EXPECT_EQ(REP_FSI_FILE_TYPE_DEDUPED, HANDLE_MGR_S_GetType(d));
  EXPECT_EQ(0, HANDLE_MGR_CloseAndFlush(d));
  int traceLines = (int)MyTraceLines().size();
  // HANDLE_MGR_SOpen does not take repository paths: it returns -1 without creating the file and
  // without writing to the trace, which is why the lines are counted before and after.
  EXPECT_EQ(-1, HANDLE_MGR_SOpen("REP:/JOB1/x", _O_RDWR | _O_CREAT, _SH_DENYNO, _S_IREAD | _S_IWRITE));
  EXPECT_EQ(traceLines, (int)MyTraceLines().size());
  EXPECT_EQ(-1, HANDLE_MGR_Open("rep:/JOB1/x", _O_RDONLY, 0));  // an OS path, and it does not exist
  std::string os = root / "os.txt";
  int o = HANDLE_MGR_SOpen(os.c_str(), _O_RDWR | _O_CREAT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  ASSERT_NE(-1, o);
  // For a file outside the repository this query fails with 0, while the file name query below
  // fails with -1.
  EXPECT_EQ(0, HANDLE_MGR_S_GetLocationIDFromHandle(o, &location));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_S_GetLocationIDFromHandle: file " + os + " is not a repository file"));
  EXPECT_EQ(-1, HANDLE_MGR_GetFileNameLocationInRepository(o, full, sizeof full, &location));
  EXPECT_EQ(1, HANDLE_MGR_Close(o));
}

TEST_F(HandleMgrTest, PathsTooLongForTheObjectAreRefused) {
  // The name part alone fills the whole path size without room for a terminator, and the root
  // comes on top. Such a path is refused with a trace line instead of being cut, since a shortened
  // path would name another file.
  std::string longName = root / std::string(HANDLE_MGR_PATH_SIZE, 'x');
  EXPECT_EQ(-1, HANDLE_MGR_Create(longName.c_str(), _O_RDWR, 0));
  EXPECT_TRUE(TraceHas("HANDLE_MGR_Create: path too long"));
}
