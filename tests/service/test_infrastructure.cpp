// The infrastructure adapters over the real trace log, memory pools, locks
// and handle manager (with a folder-backed repository store), the scoped
// lock, the volume-control handle fillers and the block-map library start.
#include "foundation/Infrastructure.h"

#include "platform/KernelObjects.h"
#include "repository/RebDb.h"
#include "repository/VcmLib.h"
#include "service/GeneralConf.h"
#include "common/LogFixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace KZ_INFRASTRUCTURE;

// Exercises the adapters by driving each one and then looking behind it: at the wrapped kernel
// objects, at the files on disk and at the text that reached the trace. Trace checks go through
// Texts, which filters and trims the lines, and Count, which demands an exact match. Some state
// belongs to the process rather than to a test, such as the trace level, the repository logger
// pointer and the started block-map library. Steps that depend on it therefore have a fixed order,
// most of all in the library start test, where the failing print must come before the first
// successful start.
class InfrastructureTest : public LoggingTest {
 protected:
  // The texts of the trace lines written at a level under a module, as the
  // trace shows them ("I4.LIB", "W8.REP", "E18.GENERAL").
  std::vector<std::string> Texts(const std::string& levelAndModule) {
    std::vector<std::string> out;
    for (const std::string& l : TraceLines())
      if (l.find(">" + levelAndModule + " ") != std::string::npos) {
        // The leading ">" and the trailing space in the search keep a mark from matching part of a
        // longer one. Trailing blanks and newlines go, so that callers can compare whole texts.
        std::string t = RecordText(l);
        while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
        out.push_back(t);
      }
    return out;
  }
  // Compares whole texts, not substrings, so an expected count of 1 also rules out a line that was
  // written twice or with something added.
  size_t Count(const std::string& levelAndModule, const std::string& text) {
    std::vector<std::string> t = Texts(levelAndModule);
    return size_t(std::count(t.begin(), t.end(), text));
  }
};

TEST_F(InfrastructureTest, LoggersWriteEachSeverityAtItsLevelUnderTheirModule) {
  LoggerObj lib;
  RepLoggerObj rep;
  struct Case {
    ILogger* logger;
    int severity;
    const char* mark;  // level and module as the trace shows them
  } cases[] = {
      {&lib, 0, "I4.LIB"}, {&lib, 1, "W8.LIB"}, {&lib, 2, "E18.LIB"},
      {&rep, 0, "I4.REP"}, {&rep, 1, "W8.REP"}, {&rep, 2, "E18.REP"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string text = "line " + std::to_string(i++);
    EXPECT_TRUE(c.logger->trace(eLogSeverity(c.severity), "line %d", i - 1));
    EXPECT_EQ(1u, Count(c.mark, text)) << c.mark << text;
  }
  // Any other severity writes nothing and still answers true.
  EXPECT_TRUE(lib.trace(eLogSeverity(3), "severity three"));
  EXPECT_TRUE(rep.trace(eLogSeverity(-1), "severity minus one"));
  EXPECT_FALSE(TraceHas("severity three"));
  EXPECT_FALSE(TraceHas("severity minus one"));
  // The configured trace level filters like at every call site.
  EVENT_LOG_iTraceLevel = 8;
  // At a trace level of 8 both the information line (4) and the warning (8) are dropped, so a line
  // has to lie above the configured level; the error's 18 does.
  lib.trace(eLogInformation, "filtered information");
  lib.trace(eLogWarning, "filtered warning");
  lib.trace(eLogError, "kept error");
  EXPECT_FALSE(TraceHas("filtered"));
  EXPECT_TRUE(TraceHas("kept error"));
}

TEST_F(InfrastructureTest, LoggerTextsAreCutToTheBufferAndNeverFormattedTwice) {
  LoggerObj lib;
  // The percent signs arrive inside an argument. If the finished text were used as a format again,
  // its %d and %s would fetch arguments that were not passed.
  lib.trace(eLogInformation, "%s", "100% sure, 5%d and %s stay");
  // One formatting pass turns "%%" into "%". A second pass would take the "% d" of "50% done" for
  // a conversion.
  lib.trace(eLogInformation, "50%% done");
  EXPECT_EQ(1u, Count("I4.LIB", "100% sure, 5%d and %s stay"));
  EXPECT_EQ(1u, Count("I4.LIB", "50% done"));

  // 1,500 characters reach the trace as the first 999, in the trace's pieces.
  std::string big;
  // Numbered groups make the text differ along its length, so a lost, repeated or swapped piece
  // shows in the comparison. The loop may overshoot, and the resize brings it to exactly 1500.
  for (int i = 0; big.size() < 1500; ++i) big += "<" + std::to_string(i) + ">";
  big.resize(1500);
  lib.trace(eLogError, "%s", big.c_str());
  std::string joined;
  for (std::string t : Texts("E18.LIB")) {
    // Pieces of a split line carry ".." where they continue. The payload holds only digits and
    // angle brackets, so stripping the dots cannot remove any of it.
    if (t.rfind("..", 0) == 0) t = t.substr(2);
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, "..") == 0) t.resize(t.size() - 2);
    joined += t;
  }
  // One byte of the buffer goes to the terminator, which is why the expected text is one character
  // shorter than the buffer.
  EXPECT_EQ(big.substr(0, INFRA_LOGGER_BUFFER_SIZE - 1), joined);
}

namespace {
// Counts what a Guard does to its lock.
class CountingSemaphore : public ISemaphore {
 public:
  bool lock() override {
    ++locks;
    return true;
  }
  bool unlock() override {
    ++unlocks;
    return true;
  }
  // The counts run on through all scopes of the test, so the later expectations are totals and not
  // per guard.
  int locks = 0, unlocks = 0;
};
}  // namespace

TEST_F(InfrastructureTest, GuardLocksOnceAndUnlocksOnlyWhatItHolds) {
  CountingSemaphore s;
  {
    Guard g(&s, true);
    EXPECT_TRUE(g.is_held());
    // The guard already holds the lock from its constructor, so this call must not reach the
    // semaphore; the count stays at 1.
    g.lock();
    EXPECT_EQ(1, s.locks);
    g.unlock();
    g.unlock();
    EXPECT_EQ(1, s.unlocks);
  }
  EXPECT_EQ(1, s.unlocks);  // the destructor after an explicit unlock did nothing
  {
    // With false the constructor leaves the lock alone. The explicit lock below makes the guard
    // the holder, so its destructor must unlock, which brings both totals to 2.
    Guard g(&s, false);
    EXPECT_FALSE(g.is_held());
    EXPECT_EQ(1, s.locks);
    g.lock();
  }
  EXPECT_EQ(2, s.locks);
  EXPECT_EQ(2, s.unlocks);
  {
    // Without a lock each call does nothing, and the guard reports that it holds nothing even
    // though it was asked to lock.
    Guard g(nullptr, true);
    g.lock();
    g.unlock();
    EXPECT_FALSE(g.is_held());
  }
  // The interface's own timed lock is not supported.
  EXPECT_FALSE(s.lockWithTimeout(10));
}

TEST_F(InfrastructureTest, SemaphoreAdapterIsTheRecordingLock) {
  SemaphoreObj taken(true);
  ASSERT_NE(nullptr, taken.get_handle());
  // A take with no waiting time returns 0 because the semaphore was created as taken. Neither that
  // creation nor this failed attempt is recorded as a take, so the take file is still empty below.
  EXPECT_EQ(0, M_SemaphoreTakeWithTimeout(taken.get_handle(), 0));
  EXPECT_TRUE(taken.unlock());
  EXPECT_STREQ("", taken.get_handle()->szLastTakeFile);
  // The recorded place is the adapter's own source file, since the give happens inside its unlock
  // and not here.
  EXPECT_NE(nullptr, strstr(taken.get_handle()->szLastGiveFile, "Infrastructure.cpp"));
  EXPECT_TRUE(taken.lock());
  EXPECT_NE(nullptr, strstr(taken.get_handle()->szLastTakeFile, "Infrastructure.cpp"));
  EXPECT_EQ(GetCurrentThreadId(), taken.get_handle()->dwLastTakeThreadId);
  // The lock is not recursive: the thread that already holds it fails at once with a zero timeout.
  EXPECT_FALSE(taken.lockWithTimeout(0));
  EXPECT_TRUE(taken.unlock());

  SemaphoreObj free(false);
  // The successful take proves that the semaphore started free. It must be given back, or the
  // guard below would have to wait for it.
  EXPECT_EQ(1, M_SemaphoreTakeWithTimeout(free.get_handle(), 0));
  M_SemaphoreGive(free.get_handle());
  // Through a guard, as the libraries take it.
  {
    Guard g(&free, true);
    EXPECT_EQ(0, M_SemaphoreTakeWithTimeout(free.get_handle(), 0));
  }
  EXPECT_EQ(1, M_SemaphoreTakeWithTimeout(free.get_handle(), 0));
  M_SemaphoreGive(free.get_handle());
}

TEST_F(InfrastructureTest, MemoryPoolAdapterMakesItsPoolOnce) {
  // Pools stay linked in the list of all pools: the adapters live forever.
  static MemPoolObj pool, idle;
  // Before init there is no pool behind the adapter, so alloc gives null and free refuses any
  // pointer; neither call creates a pool.
  EXPECT_EQ(nullptr, idle.alloc());
  EXPECT_FALSE(idle.free(&idle));
  EXPECT_FALSE(idle.is_initialized());

  // The first argument becomes the data size and the second the number in the pool's name. The
  // pool starts with 100 free chunks and grows by 50.
  ASSERT_TRUE(pool.init(40, 7));
  EXPECT_STREQ("VCMLIB_MEMPOOL_7", pool.get_pool()->szName);
  EXPECT_EQ(40u, pool.get_pool()->dwDataSize);
  EXPECT_EQ(100, pool.get_pool()->iFree);
  EXPECT_EQ(50u, pool.get_pool()->dwGrowth);
  // A second init with another size keeps the first pool.
  EXPECT_TRUE(pool.init(4000, 8));
  EXPECT_STREQ("VCMLIB_MEMPOOL_7", pool.get_pool()->szName);
  EXPECT_EQ(40u, pool.get_pool()->dwDataSize);

  std::vector<void*> chunks;
  // 130 chunks exceed the initial 100, so the pool grows once to 150; with 130 in use, 20 remain
  // free.
  for (int i = 0; i < 130; ++i) chunks.push_back(pool.alloc());
  for (void* c : chunks) ASSERT_NE(nullptr, c);
  EXPECT_EQ(130, pool.get_pool()->iInUse);
  EXPECT_EQ(20, pool.get_pool()->iFree);  // grown once by 50
  for (void* c : chunks) EXPECT_TRUE(pool.free(c));
  EXPECT_EQ(0, pool.get_pool()->iInUse);
  EXPECT_FALSE(pool.free(nullptr));
  // Allocating several chunks at once is not supported: it answers null, and the matching free
  // answers false even for an address that came from this pool.
  EXPECT_EQ(nullptr, pool.alloc_multiple(3));
  EXPECT_FALSE(pool.free_multiple(chunks[0]));
}

namespace {
// Returns at most 63 bytes and takes the length from the read result, not from a terminator. A
// failed read and an empty file both give an empty string.
std::string ReadHandle(RepositoryAccessObj& io, unsigned long h) {
  char b[64] = {};
  int n = io.read(h, b, sizeof b - 1);
  return n > 0 ? std::string(b, size_t(n)) : std::string();
}
}  // namespace

TEST_F(InfrastructureTest, RepositoryAccessOpensJobFilesAndTheirTemporaryNames) {
  FolderRepository& repo = FolderRepository::Get();
  repo.Register(root / "repository");
  // Job 7 maps to the folder JOB7, which is made here before any file is opened in it.
  ASSERT_EQ(0, mkdir(repo.FullPath("JOB7").c_str(), 0777));
  RepositoryAccessObj io;
  // The same length is passed with "REP:/" and with the longer "TMP@REP:/", so the opens below
  // cannot depend on it matching both prefixes.
  const unsigned long len = sizeof VCMLIB_INIT_REPOSITORY_PATH;

  // Live files: created, written, closed (also in the store), read back.
  for (const char* name : {"MBLK0001.CTL", "BITMAP.DAT", "mblk0001.sig"}) {
    unsigned long h = io.open_file("REP:/", len, 7, name, IRepositoryIO::eCreate);
    ASSERT_NE(0u, h) << name;
    EXPECT_EQ(4, io.write(h, "live", 4));
    EXPECT_TRUE(io.close_file(h));
  }
  EXPECT_EQ("live", ReadWholeFile(repo.FullPath("JOB7/MBLK0001.CTL")));
  // A count of zero users shows that closing the handle also released the file in the store.
  EXPECT_EQ(0, repo.Users("\\JOB7\\MBLK0001.CTL"));

  // A temporary read without a temporary file finds the live one.
  unsigned long h = io.open_file("TMP@REP:/", len, 7, "MBLK0001.CTL", IRepositoryIO::eRead);
  ASSERT_NE(0u, h);
  EXPECT_EQ("live", ReadHandle(io, h));
  EXPECT_TRUE(io.close_file(h));

  // Writes under the temporary names go beside the live files.
  struct Case {
    const char* name;
    const char* temporary;
  } cases[] = {{"MBLK0001.CTL", "MBLK0001.TMP"}, {"BITMAP.DAT", "BITMAP.DTP"}, {"mblk0001.sig", "mblk0001.STP"}};
  // The order inside the loop matters: read-write must fail while the temporary file is absent,
  // create then makes it, and only afterwards does a temporary read return "temp" instead of
  // falling back to the live file. The live content is checked again at the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read-write opens only the temporary name, which does not exist yet.
    EXPECT_EQ(0u, io.open_file("TMP@REP:/", len, 7, c.name, IRepositoryIO::eReadWrite));
    h = io.open_file("TMP@REP:/", len, 7, c.name, IRepositoryIO::eCreate);
    ASSERT_NE(0u, h);
    EXPECT_EQ(4, io.write(h, "temp", 4));
    EXPECT_TRUE(io.close_file(h));
    EXPECT_EQ("temp", ReadWholeFile(repo.FullPath(std::string("JOB7/") + c.temporary)));
    EXPECT_EQ("live", ReadWholeFile(repo.FullPath(std::string("JOB7/") + c.name)));
    h = io.open_file("TMP@REP:/", len, 7, c.name, IRepositoryIO::eRead);
    EXPECT_EQ("temp", ReadHandle(io, h));
    EXPECT_TRUE(io.close_file(h));
    h = io.open_file("REP:/", len, 7, c.name, IRepositoryIO::eReadWrite);
    EXPECT_EQ("live", ReadHandle(io, h));
    EXPECT_TRUE(io.close_file(h));
  }

  // No temporary name for other files, in any mode; no file is made.
  WriteWholeFile(repo.FullPath("JOB7/MBLK0001.DAT"), "data");
  // The extension alone does not decide: BITMAP.DAT has a temporary name, MBLK0001.DAT has none.
  // Even reading fails, although the live file exists, so the fallback applies only to names that
  // have a temporary form.
  for (auto mode : {IRepositoryIO::eRead, IRepositoryIO::eCreate, IRepositoryIO::eReadWrite})
    EXPECT_EQ(0u, io.open_file("TMP@REP:/", len, 7, "MBLK0001.DAT", mode));
  EXPECT_FALSE(FileExists(repo.FullPath("JOB7/MBLK0001.DAA")));
  // These opens fail with handle 0: first for a mode outside the three known ones, then for job 8,
  // which has no folder.
  EXPECT_EQ(0u, io.open_file("REP:/", len, 7, "MBLK0001.CTL", IRepositoryIO::Mode(3)));
  EXPECT_EQ(0u, io.open_file("REP:/", len, 8, "MBLK0001.CTL", IRepositoryIO::eRead));
  // An unknown handle is refused with -1 for a read and false for a close.
  EXPECT_EQ(-1, io.read(999999, nullptr, 0));
  EXPECT_FALSE(io.close_file(999999));
}

TEST_F(InfrastructureTest, RepositoryAccessOpensOrdinaryFoldersToo) {
  ASSERT_EQ(0, mkdir((root / "maps").c_str(), 0777));
  ASSERT_EQ(0, mkdir((root / "maps/JOB0").c_str(), 0777));
  RepositoryAccessObj io;
  std::string folder = root / "maps";
  // Here the length counts the terminator, and job 0 leads to the subfolder JOB0 of the given
  // folder.
  unsigned long h = io.open_file(folder.c_str(), folder.size() + 1, 0, "VOL.CTL", IRepositoryIO::eCreate);
  ASSERT_NE(0u, h);
  EXPECT_EQ(3, io.write(h, "abc", 3));
  EXPECT_TRUE(io.close_file(h));
  // The first close ends the handle's life, so closing it again is refused.
  EXPECT_FALSE(io.close_file(h));
  EXPECT_EQ("abc", ReadWholeFile(root / "maps/JOB0/VOL.CTL"));
}

TEST_F(InfrastructureTest, VolumeControlHandlesAreZeroedThenNamed) {
  VolumeControlHandle_def h;
  // Checks the bytes from an offset, counted from the start of the handle, up to the job number,
  // and then the path length and hash. Passing the length of the path starts the check at its
  // terminator: 5 for "REP:/", 9 for "TMP@REP:/".
  auto restZero = [&](size_t from) {
    const BYTE* b = reinterpret_cast<const BYTE*>(&h);
    for (size_t i = from; i < offsetof(VolumeControlHandle_def, dwJobId); ++i)
      if (b[i]) return false;
    return h.dwPathLength == 0 && h.dwHash == 0;
  };
  // The non-zero fill makes any byte that the filler leaves untouched show up in the check.
  memset(&h, 0xCC, sizeof h);
  VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, 12);
  EXPECT_STREQ("REP:/", h.szPath);
  EXPECT_EQ(12u, h.dwJobId);
  EXPECT_TRUE(restZero(5));

  memset(&h, 0xCC, sizeof h);
  VCMLIB_INIT_S_InitializeTemporaryVolumeControlHandle(&h, 13);
  EXPECT_STREQ("TMP@REP:/", h.szPath);
  EXPECT_EQ(13u, h.dwJobId);
  EXPECT_TRUE(restZero(9));

  memset(&h, 0xCC, sizeof h);
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&h, "/var/maps");
  EXPECT_STREQ("/var/maps", h.szPath);
  EXPECT_EQ(0u, h.dwJobId);
  EXPECT_TRUE(restZero(9));
  // A folder longer than the field is cut and terminated.
  std::string longFolder(5000, 'f');
  VCMLIB_INIT_S_InitializeNonRepositoryVolumeControlHandle(&h, longFolder.c_str());
  EXPECT_EQ(size_t(VCMLIB_PATH_SIZE - 1), strlen(h.szPath));
  EXPECT_EQ(0u, h.dwPathLength);
}

TEST_F(InfrastructureTest, BlockMapLibraryStartsOnceAndItsCacheStateIsPrinted) {
  // This must run before the library is started in this process, because the failure text appears
  // only while there is no cache state to fetch.
  VCMLIB_INIT_S_PrintLUTCacheState();
  EXPECT_TRUE(TraceHas(
      "VCMLIB_INIT_S_PrintLUTCacheState: call to VCMLIB_S_GetLUTCacheState failed, can't print info"));

  // A capacity below 1 from a hand-edited file gives way to the default (in
  // a child process: the library starts once per process).
  VOK_CONF_sStaticConfiguration.dwLUTCacheSize = -5;
  // A forked child contains only the thread that called fork, so locks held by other threads at
  // that moment would stay locked in it.
  StopThreadsBeforeFork();
  // The child's result travels in its exit code, as expectations that fail there would not be
  // counted in the parent.
  EXPECT_EXIT(
      {
        VCMLIB_LUTCacheState_def s;
        bool ok = VCMLIB_INIT_S_Init() == 1 && VCMLIB_S_GetLUTCacheState(&s) == 1 && s.dwCapacity == 1000 &&
                  TraceHas("VCMLIB_INIT_S_Init: Size Of Cache -5 is not valid, 1000 is used");
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  // The table cache takes its capacity from the general configuration.
  VOK_CONF_sStaticConfiguration.dwLUTCacheSize = 250;
  // The child started the library only in its own copy of memory, so this is the parent's first
  // start and succeeds; the repeated call below returns 0.
  EXPECT_EQ(1, VCMLIB_INIT_S_Init());
  VCMLIB_LUTCacheState_def state;
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&state));
  EXPECT_EQ(250u, state.dwCapacity);
  EXPECT_EQ(0, VCMLIB_INIT_S_Init());
  EXPECT_TRUE(TraceHas("VMCLIB_INIT_S_Init: VCMLIB_S_Init failed"));

  VCMLIB_INIT_S_PrintLUTCacheState();
  // No table has been looked up yet, so all counters are 0 and the hit rate prints as 0% although
  // there is nothing to divide by.
  const char* expected[] = {
      "/-----------------------------------------------------------------\\",
      "|--------- VCMLIB --> LUT Cache State ----------------------------|",
      "|-----------------------------------------------------------------|",
      "| Num Elements: 0      | Precentage Occupied: 0% --------------|",
      "|-----------------------------------------------------------------|",
      "| Hits: 0              | Misses: 0      | Hit Rate:   0% ------|",
      "|-----------------------------------------------------------------|",
      "| CTL files  | Read: 0 | Written: 0 ----------------------------|",
      "|-----------------------------------------------------------------|",
      "| SIG files  | Read: 0 | Written: 0 ----------------------------|",
      "|-----------------------------------------------------------------|",
      "|--------- VCMLIB --> LUT Cache State - END ----------------------|",
      "\\----------------------------------------------------------------/",
  };
  std::vector<std::string> lines = Texts("I4.GENERAL");
  // Other information lines may stand before the table, so the search runs to its top border.
  size_t first = 0;
  while (first < lines.size() && lines[first].rfind("/---", 0) != 0) ++first;
  // Stops the test if the border was not found or fewer than 13 lines follow, since the loop below
  // would otherwise read past the end of the vector.
  ASSERT_LE(first + 13, lines.size());
  for (size_t i = 0; i < 13; ++i) EXPECT_EQ(expected[i], lines[first + i]) << i;
}

TEST_F(InfrastructureTest, RepositoryLoggerIsHandedToTheLocationDatabase) {
  EXPECT_EQ(1, REB_Logger_SetLoggerFunction());
  // Compares addresses: the database must point to the shared logger object itself. The null call
  // at the end clears this process-wide pointer again.
  EXPECT_EQ(&REP_Logger, REPLIB_g_piLogger);
  EXPECT_EQ(1u, Count("I4.REP", "REB_DB_SetLoggerFunction: Set logger function done"));
  // A null logger switches logging off.
  EXPECT_EQ(1, REB_DB_SetLoggerFunction(nullptr));
  EXPECT_EQ(nullptr, REPLIB_g_piLogger);
}

namespace {
// The stubs only make the interface instantiable. Init is inherited, and Path exposes the stored
// copy so that the test can measure it.
class PathOnly : public IFileIO {
 public:
  int Open(OpenMode) override { return 0; }
  int Close() override { return 0; }
  int Commit() override { return 0; }
  int Read(unsigned long, void*, unsigned long) override { return 0; }
  int Write(unsigned long, const void*, unsigned long) override { return 0; }
  const char* Path() const { return m_szPath; }
};
}  // namespace

TEST_F(InfrastructureTest, FileInterfaceKeepsAtMost1024CharactersOfItsPath) {
  PathOnly f;
  EXPECT_EQ(1, f.Init("history.txt"));
  EXPECT_STREQ("history.txt", f.Path());
  std::string longPath(2000, 'p');
  // A path that is too long is cut without an error: Init still returns 1 for 2000 characters and
  // keeps 1024. Only the null path below makes it return 0.
  EXPECT_EQ(1, f.Init(longPath.c_str()));
  EXPECT_EQ(1024u, strlen(f.Path()));
  EXPECT_EQ(0, f.Init(nullptr));
}
