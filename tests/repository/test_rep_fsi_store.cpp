// The repository file store through the handle manager's "REP:/" paths:
// placement of new files on folder locations, the job's location list, the
// free-space margin, reservations, and the open-file cache.
#include "RepositoryFixture.h"

#include <filesystem>

namespace fs = std::filesystem;
using namespace repository_test;

namespace {

class FileStoreTest : public RepositoryTest {
 protected:
  static int Open(const std::string& name, int flags = kCreate) { return HANDLE_MGR_Open(("REP:/" + name).c_str(), flags, 0); }
  static DWORD Cached() {
    M_SemaphoreTake(REP_FSI_hOpenFilesCacheSemaphore);
    DWORD n = REP_FSI_dwNumberOfOpenFiles;
    M_SemaphoreGive(REP_FSI_hOpenFilesCacheSemaphore);
    return n;
  }
  // Leaves exactly bytes of free space (limit - used) on a 10 GiB location.
  static void LeaveFree(DWORD id, ULONGLONG bytes) {
    ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(Location(id), kSectorsOf10GiB * 512 - bytes));
  }
};

TEST_F(FileStoreTest, NewMegablocksArePlacedAndSharedAsTheIssueShows) {
  DWORD first = AddFolder("D:\\loc1"), second = AddFolder("E:\\loc2");
  ASSERT_NE(0u, first);
  ASSERT_NE(0u, second);
  int h = Open("JOB7\\MBLK0003.DAT");
  ASSERT_GE(h, 0);
  EXPECT_TRUE(FileExists(OnLocation(first, "JOB7/MBLK0003.DAT")));
  EXPECT_EQ(Item(first), JobList(7));
  EXPECT_EQ(REP_FSI_DEFAULT_RESERVATION, REP_FSI_S_GetLocationReservedBytes(first));
  int again = Open("JOB7\\MBLK0003.DAT");
  ASSERT_GE(again, 0);
  EXPECT_EQ(StoreHandle(h), StoreHandle(again));
  DWORD location = 0;
  EXPECT_EQ(1, HANDLE_MGR_S_GetLocationIDFromHandle(h, &location));
  EXPECT_EQ(first, location);
  // The general search moved the first location to the back: another job's
  // new megablock goes to the other one; job 7's next one stays on its own.
  int other = Open("JOB8\\MBLK0000.DAT");
  ASSERT_GE(other, 0);
  EXPECT_TRUE(FileExists(OnLocation(second, "JOB8/MBLK0000.DAT")));
  int next = Open("JOB7\\MBLK0004.DAT");
  ASSERT_GE(next, 0);
  EXPECT_TRUE(FileExists(OnLocation(first, "JOB7/MBLK0004.DAT")));
  EXPECT_EQ(Item(first), JobList(7));
  for (int x : {h, again, other, next}) EXPECT_EQ(0, HANDLE_MGR_Close(x));
  // Reading finds the file where it lies.
  int read = Open("JOB8\\MBLK0000.DAT", _O_RDONLY | _O_BINARY);
  EXPECT_EQ(1, HANDLE_MGR_S_GetLocationIDFromHandle(read, &location));
  EXPECT_EQ(second, location);
  HANDLE_MGR_Close(read);
  EXPECT_EQ(-1, Open("JOB9\\MBLK0000.DAT", _O_RDONLY | _O_BINARY));
  EXPECT_TRUE(TraceHas("File [JOB9\\MBLK0000.DAT] could not be accessed for reading"));
}

TEST_F(FileStoreTest, TheMarginOfOneGiBMustBeExceeded) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  LeaveFree(id, REP_FSI_DEFAULT_RESERVATION + REP_FSI_FREE_SPACE_MARGIN);
  EXPECT_EQ(0, REP_FSI_IsFreeSpaceInLocationBigEnough(id, REP_FSI_DEFAULT_RESERVATION));
  EXPECT_EQ(1, REP_FSI_IsFreeSpaceInLocationBigEnough(id, REP_FSI_DEFAULT_RESERVATION - 1));
  // With no location that has room a write-open fails, the trace holds the
  // status table, and nothing is made.
  EXPECT_EQ(-1, Open("JOB5\\MBLK0000.DAT"));
  EXPECT_TRUE(TraceHas("Repository Locations State"));
  EXPECT_TRUE(TraceHas("failed to find location (probably out of space)"));
  EXPECT_FALSE(fs::exists(OnLocation(id, "JOB5")));
  // The probe file reserves nothing, so it fits.
  int probe = Open(REP_FSI_PROBE_FILE_NAME);
  EXPECT_GE(probe, 0);
  HANDLE_MGR_Close(probe);
  // A locked location is never chosen for a new file.
  LeaveFree(id, 5 * kGiB);
  ASSERT_EQ(1, REP_DB_LockLocation(Location(id), 1));
  EXPECT_EQ(-1, Open("JOB5\\MBLK0000.DAT"));
  REP_DB_LockLocation(Location(id), 0);
  EXPECT_GE(Open("JOB5\\MBLK0000.DAT"), 0);
}

TEST_F(FileStoreTest, ReservationsFollowTheNameAndTheJob) {
  struct Case {
    const char* name;
    QWORD size;
  } cases[] = {
      {"\\\\JOB5\\MBLK0001.CTL", 75776},
      {"JOB5\\MBLK0001.SIG", 0x8800},
      {"job5\\events.txt", 2u << 20},
      {"JOB5/HISTORY_RECORD.TXT", 2048},
      {"JOB5\\MBLK0001.XYZ", 0x8000000},
      {"{}dummy.txt", 0},
      {"other.txt", 0x8000000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.size, REP_FSI_S_ReservationSizeOfName(c.name)) << c.name;
  EXPECT_TRUE(TraceHas("REP_FSI_S_GetFullPath: Sorry, unknow file name [JOB5\\MBLK0001.XYZ]"));

  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h = Open("JOB5\\MBLK0001.DAT");
  ASSERT_GE(h, 0);
  HANDLE_MGR_Close(h);
  EXPECT_EQ(0, HANDLE_MGR_CloseByName("JOB5\\MBLK0001.DAT"));
  EXPECT_EQ(1, REP_FSI_S_DecrementRepositoryLocationOpenFileForJob("JOB5\\MBLK0001.DAT", 5));
  EXPECT_EQ(REP_FSI_DEFAULT_RESERVATION, REP_FSI_S_GetLocationReservedBytes(id));
  // Control files of a megablock reserve nothing: only new megablock data does.
  int ctl = Open("JOB5\\MBLK0001.CTL");
  HANDLE_MGR_Close(ctl);
  EXPECT_EQ(REP_FSI_DEFAULT_RESERVATION, REP_FSI_S_GetLocationReservedBytes(id));
  EXPECT_EQ(1, REP_FSI_S_DecrementRepositoryLocationOpenFilesForJob(5));
  EXPECT_EQ(0u, REP_FSI_S_GetLocationReservedBytes(id));
  // A reservation keeps another job's megablock off a location that has
  // room only for one.
  LeaveFree(id, REP_FSI_DEFAULT_RESERVATION + REP_FSI_FREE_SPACE_MARGIN + 512);
  int a = Open("JOB6\\MBLK0000.DAT");
  EXPECT_GE(a, 0);
  EXPECT_EQ(-1, Open("JOB7\\MBLK0000.DAT"));
}

TEST_F(FileStoreTest, TheCacheSharesClosesAndEvicts) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h1 = Open("JOB12\\MBLK0000.DAT"), h2 = Open("JOB12/HISTORY_RECORD.TXT"), h3 = Open("JOB123\\MBLK0000.DAT");
  int held = Open("JOB12\\BITMAP.DAT");
  ASSERT_GE(h1, 0);
  ASSERT_GE(h2, 0);
  ASSERT_GE(h3, 0);
  ASSERT_GE(held, 0);
  // A physical close of a file in use is refused.
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB12\\MBLK0000.DAT"));
  for (int h : {h1, h2, h3}) HANDLE_MGR_Close(h);
  EXPECT_EQ(4u, Cached());
  EXPECT_EQ(1, REP_FSI_S_CloseAllFilesInRepository("JOB12\\"));
  EXPECT_EQ(2u, Cached());  // JOB123's file and the held one stay
  EXPECT_TRUE(TraceHas("REP_FSI_CloseAllFilesInRepository: JOB12\\BITMAP.DAT has 1 open handles"));
  HANDLE_MGR_Close(held);

  // A file cached from a read-only open cannot be reopened for writing; one
  // cached for writing is shared with readers.
  WriteWholeFile(OnLocation(id, "plain.txt"), "x");
  int ro = Open("plain.txt", _O_RDONLY | _O_BINARY);
  ASSERT_GE(ro, 0);
  EXPECT_EQ(-1, Open("plain.txt", _O_RDWR | _O_BINARY));
  EXPECT_TRUE(TraceHas("REP_FSI_S_OpenFileInRepositoryBase: (Error) Trying to reopen file 'plain.txt'"));
  int rw = Open("JOB123\\MBLK0000.DAT", _O_RDWR | _O_BINARY);
  int reader = Open("JOB123\\MBLK0000.DAT", _O_RDONLY | _O_BINARY);
  EXPECT_EQ(StoreHandle(rw), StoreHandle(reader));
  for (int h : {ro, rw, reader}) HANDLE_MGR_Close(h);

  // At 64 cached files an open closes every idle one.
  for (int i = 0; i < 70; ++i) HANDLE_MGR_Close(Open("JOB1\\F" + std::to_string(i) + ".TXT"));
  EXPECT_LT(Cached(), 64u);
  EXPECT_EQ(1, REP_FSI_S_CloseAllFilesInRepository(nullptr));
  EXPECT_EQ(0u, Cached());
}

TEST_F(FileStoreTest, GrowthOfAClosedFileReachesItsLocation) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h = Open("JOB3\\MBLK0000.DAT");
  ASSERT_GE(h, 0);
  std::string block(16384, 'b');
  ASSERT_EQ(16384, HANDLE_MGR_write(h, block.data(), 16384));
  HANDLE_MGR_Close(h);
  LONGLONG before = Location(id)->GetUsedSpaceInSectors();
  EXPECT_EQ(0, HANDLE_MGR_CloseByName("JOB3\\MBLK0000.DAT"));
  EXPECT_EQ(before + 32, Location(id)->GetUsedSpaceInSectors());
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB3\\MBLK0000.DAT"));  // no longer cached
}

TEST(RepFsiNames, ChangeSlashes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\a\\\\b/c", "C:/a/b/c"},
      {"\\\\srv\\\\share//x", "\\\\srv\\share\\x"},
      {"\\\\\\x", "/x"},
      {"JOB12\\MBLK//0", "JOB12/MBLK/0"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    REP_FSI_ChangeSlashes(s.data());
    EXPECT_STREQ(c.out, s.c_str()) << c.in;
  }
}

}  // namespace
