// The repository I/O threads: block writes and reads posted to
// "FSI_AIO_MessageQ" on a folder location, appends, the job test, writes
// that fail half-way, short reads, deduplicated megablocks and the duration
// counter.
#include "RepositoryFixture.h"

#include "FileSizeLimit.h"
#include "datamover/FSI.h"
#include "jobs/JOB.h"
#include "repository/FsiDurationCounter.h"
#include "repository/ReplibMgr.h"
#include "repository/Vntl.h"
#include "service/GeneralConf.h"
#include "service/Init.h"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using namespace repository_test;

namespace {

constexpr DWORD kBlock = 16384;

// What a completion reported.
struct Result {
  DWORD result = 99, low = 0, high = 0, error = 99;
};

struct Completion {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  Result r;
  void Finish(DWORD result, DWORD l, DWORD h, DWORD e) {
    std::lock_guard<std::mutex> g(lock);
    r = {result, l, h, e};
    done = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> g(lock);
    return cv.wait_for(g, std::chrono::seconds(60), [&] { return done; });
  }
};

void OnWrite(DWORD r, void* c, DWORD l, DWORD h, DWORD e) { static_cast<Completion*>(c)->Finish(r, l, h, e); }
void OnRead(DWORD r, void* c, DWORD e) { static_cast<Completion*>(c)->Finish(r, 0, 0, e); }

DWORD g_validBlocks = 0;
int ValidBlocks(DWORD, DWORD, DWORD* pdwCount) {
  *pdwCount = g_validBlocks;
  return 1;
}

class AioTest : public RepositoryTest {
 protected:
  void SetUp() override {
    RepositoryTest::SetUp();
    VOK_CONF_sStaticConfiguration.dwNumberOfRepositoryIOThreads = 4;
    VOK_CONF_sStaticConfiguration.flTraceRepositoryIOOperations = 1;
    ASSERT_EQ(1, FSI_AIO_S_Init());
    if (!FSI_hOpenFilesCacheSemaphore) FSI_hOpenFilesCacheSemaphore = WIN_DebugSemaphoreCreate(1);
    job.Id = 7;
  }
  void TearDown() override {
    REP_FSI_S_SetValidBlocksSource(nullptr);
    INI_S_SetClockScale(1);
    RepositoryTest::TearDown();
  }
  // Posts one request as the data mover does and waits for its completion.
  Result Post(DWORD type, int h, DWORD offset, void* buffer, DWORD bytes, DWORD jobId = 7) {
    auto* m = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(FSI_AIO_MsgQ));
    *m = {};
    m->dwType = type;
    Completion c;
    if (type == FSI_AIO_WRITE)
      m->pfnWriteCompletion = OnWrite;
    else
      m->pfnReadCompletion = OnRead;
    m->pContext = &c;
    m->hLock = FSI_hOpenFilesCacheSemaphore;
    m->dwJobID = jobId;
    m->pJob = &job;
    m->hFile = h;
    m->dwOffsetLow = offset;
    m->pBuffer = buffer;
    m->dwSectors = bytes / 512;
    EXPECT_NE(0, MSGQ_S_PostMessage(FSI_AIO_MsgQ, m, 0));
    EXPECT_TRUE(c.Wait());
    std::lock_guard<std::mutex> g(c.lock);
    return c.r;
  }
  static int Open(const std::string& name) { return HANDLE_MGR_Open(("REP:/" + name).c_str(), kCreate, 0); }
  static std::string Block(char c) { return std::string(kBlock, c); }
  JOB_RECORD_def job = {};
};

TEST_F(AioTest, BlocksLandWhereTheyArePostedAndAppend) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h = Open("JOB7\\MBLK0003.DAT");
  ASSERT_GE(h, 0);
  for (DWORD k = 0; k < 4; ++k) {
    std::string b = Block(static_cast<char>('a' + k));
    Result c = Post(FSI_AIO_WRITE, h, k * kBlock, b.data(), kBlock);
    EXPECT_EQ(0u, c.result);
    EXPECT_EQ(k * kBlock, c.low);
  }
  std::string appended = Block('z');
  Result c = Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, appended.data(), kBlock);
  EXPECT_EQ(0u, c.result);
  EXPECT_EQ(4 * kBlock, c.low);  // the former length
  EXPECT_EQ(0u, c.high);
  for (DWORD k : {2u, 4u}) {
    std::string back(kBlock, 0);
    EXPECT_EQ(0u, Post(FSI_AIO_READ, h, k * kBlock, back.data(), kBlock).result);
    EXPECT_EQ(Block(k == 4 ? 'z' : 'c'), back);
  }
  // A job that has ended writes nothing: 4 with error 0.
  job.Id = 8;
  c = Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, appended.data(), kBlock, 7);
  EXPECT_EQ(4u, c.result);
  EXPECT_EQ(0u, c.error);
  EXPECT_EQ(static_cast<uintmax_t>(5 * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0003.DAT")));
  HANDLE_MGR_Close(h);
}

TEST_F(AioTest, AWriteThatFailsHalfWayLeavesTheFormerLength) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h = Open("JOB7\\MBLK0000.DAT");
  ASSERT_GE(h, 0);
  std::string b = Block('a');
  ASSERT_EQ(0u, Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock).result);
  ASSERT_EQ(0u, Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock).result);
  // Room for half a block more: the write stops short.
  Result failed = WithFileSizeLimit(2 * kBlock + kBlock / 2, [&] {
    return Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock);
  });
  EXPECT_EQ(4u, failed.result);
  EXPECT_NE(0u, failed.error);
  EXPECT_EQ(static_cast<uintmax_t>(2 * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0000.DAT")));
  Result next = Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock);
  EXPECT_EQ(0u, next.result);
  EXPECT_EQ(2 * kBlock, next.low);
  HANDLE_MGR_Close(h);
}

TEST_F(AioTest, AShortReadIsTriedFiveTimes) {
  ASSERT_NE(0u, AddFolder("D:\\loc1"));
  int h = Open("JOB7\\MBLK0000.DAT");
  ASSERT_GE(h, 0);
  std::string b = Block('a');
  ASSERT_EQ(0u, Post(FSI_AIO_WRITE, h, 0, b.data(), kBlock).result);
  INI_S_SetClockScale(1000);
  std::string back(2 * kBlock, 0);
  Result c = Post(FSI_AIO_READ, h, 0, back.data(), 2 * kBlock);
  EXPECT_EQ(4u, c.result);
  EXPECT_EQ(5, TraceCount("FSI_AIO_S_FSRead: Read failure: (Retry="));
  HANDLE_MGR_Close(h);
}

TEST_F(AioTest, DeduplicatedMegablocksGoToTheStore) {
  ASSERT_EQ(1, VNTLInit());
  fs::create_directories(Linux("D:\\dd"));
  ASSERT_EQ(1, VNTLCreate("D:\\dd\\"));
  DWORD id = AddFolder("D:\\dd", kSectorsOf10GiB, 1);
  ASSERT_NE(0u, id);
  ASSERT_EQ(2u, REPLIB_MGR_S_GetRepositoryType());
  struct Case {
    const char* name;
    int deduped;
  } cases[] = {{"JOB7\\MBLK0003.DAT", 1}, {"JOB7\\MBLK0003.DDPDAT", 1}, {"JOB7\\BITMAP.DAT", 0},
               {"JOB7\\mblk0003.dat", 0}, {"MBLK\\x.DAT", 0},            {"JOB7\\MBLK0003.CTL", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.deduped, REP_FSI_S_IsDedupedFile(c.name)) << c.name;

  int native = Open("JOB7\\BITMAP.DAT"), lower = Open("JOB7\\mblk0003.dat");
  EXPECT_EQ(REP_FSI_FILE_TYPE_NATIVE, HANDLE_MGR_S_GetType(native));
  EXPECT_EQ(REP_FSI_FILE_TYPE_NATIVE, HANDLE_MGR_S_GetType(lower));
  HANDLE_MGR_Close(native);
  HANDLE_MGR_Close(lower);
  EXPECT_TRUE(FileExists(OnLocation(id, "JOB7/BITMAP.DAT")));
  EXPECT_TRUE(FileExists(OnLocation(id, "JOB7/mblk0003.dat")));

  REP_FSI_S_SetValidBlocksSource(ValidBlocks);
  // Megablock 3 gets two of its three valid blocks: no I/O-done call; then
  // megablock 4 gets both of its two: the I/O-done call comes first.
  for (const char* name : {"JOB7\\MBLK0003.DAT", "JOB7\\MBLK0004.DAT"}) {
    int h = Open(name);
    ASSERT_GE(h, 0);
    EXPECT_EQ(REP_FSI_FILE_TYPE_DEDUPED, HANDLE_MGR_S_GetType(h));
    for (char c : {'a', 'b'}) {
      std::string b = Block(c);
      EXPECT_EQ(0u, Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock).result);
    }
    std::string back(kBlock, 0);
    EXPECT_EQ(0u, Post(FSI_AIO_READ, h, kBlock, back.data(), kBlock).result);
    EXPECT_EQ(Block('b'), back);
    HANDLE_MGR_Close(h);
    g_validBlocks = strstr(name, "0003") ? 3 : 2;
    EXPECT_EQ(0, HANDLE_MGR_CloseByName(name));
  }
  EXPECT_TRUE(FileExists(OnLocation(id, "JOB7/MBLK0003.DDPDAT")));
  EXPECT_FALSE(FileExists(OnLocation(id, "JOB7/MBLK0003.DAT")));
  for (int i = 0; i < 500 && !TraceHas("ioDone for file JOB7\\MBLK0004.DDPDAT"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(TraceHas("ioDone for file JOB7\\MBLK0004.DDPDAT"));
  EXPECT_FALSE(TraceHas("ioDone for file JOB7\\MBLK0003.DDPDAT"));
}

TEST(DurationCounterTest, RunningMeanAndBatches) {
  DurationCounter c(0, "test");
  ULONGLONG expected[] = {10, 15, 20};
  ULONGLONG durations[] = {10, 20, 30};
  for (int i = 0; i < 3; ++i) {
    c.Add(durations[i]);
    EXPECT_EQ(expected[i], c.Average());
  }
  DurationCounter batch(100, "batch");
  for (int i = 0; i < 99; ++i) batch.Add(7);
  EXPECT_EQ(99, batch.Count());
  batch.Add(7);  // the 100th reports the mean and starts a new batch
  EXPECT_EQ(0, batch.Count());
  EXPECT_EQ(0u, batch.Average());
  DurationCounter* wrapped = DurationCounter_Create(0, "wrapped");
  DurationCounter_Start(wrapped);
  DurationCounter_End(wrapped);
  EXPECT_EQ(1, wrapped->Count());
  DurationCounter_Start(nullptr);
  DurationCounter_End(nullptr);
  DurationCounter_Delete(wrapped);
}

}  // namespace
