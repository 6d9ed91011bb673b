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
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace repository_test;

namespace {

// One block is 16384 bytes, or 32 sectors of 512. The tests build their offsets as multiples of
// it, so block 2 starts at byte 32768.
constexpr DWORD kBlock = 16384;

// What a completion reported.
struct Result {
  // 99 is neither the 0 nor the 4 that the tests expect as a result, so a request that did not
  // complete in time can't pass for a finished one.
  DWORD result = 99, low = 0, high = 0, error = 99;
};

// Hands a result from an I/O thread to the waiting test. The request carries this object's address
// as its context, so the object must stay in one place and outlive the callback.
struct Completion {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  Result r;
  void Finish(DWORD result, DWORD l, DWORD h, DWORD e) {
    // The notification is sent with the lock held, so the waiter can't leave Wait, and let the
    // object be destroyed, before Finish is through with the condition variable.
    std::lock_guard<std::mutex> g(lock);
    r = {result, l, h, e};
    done = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> g(lock);
    // Checking done covers a completion that came before the wait began, and also a spurious
    // wake-up. After 60 seconds the answer is false, which fails the test instead of hanging it.
    return cv.wait_for(g, std::chrono::seconds(60), [&] { return done; });
  }
};

void OnWrite(DWORD r, void* c, DWORD l, DWORD h, DWORD e) { static_cast<Completion*>(c)->Finish(r, l, h, e); }
// A read completion brings no file offset, so low and high are set to 0 and mean nothing for
// reads.
void OnRead(DWORD r, void* c, DWORD e) { static_cast<Completion*>(c)->Finish(r, 0, 0, e); }

DWORD g_validBlocks = 0;
// Gives the same count whatever it is asked about, so a test has to set g_validBlocks before the
// close that depends on it.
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
    // Equal to the default job ID in Post and in Request, so requests pass the job test unless a
    // test changes one side.
    job.Id = 7;
  }
  // The valid-blocks source and the clock scale are set through global calls and would otherwise
  // carry over into later tests in the same process.
  void TearDown() override {
    REP_FSI_S_SetValidBlocksSource(nullptr);
    INI_S_SetClockScale(1);
    RepositoryTest::TearDown();
  }
  // Posts one request as the data mover does and waits for its completion.
  Result Post(DWORD type, int h, DWORD offset, void* buffer, DWORD bytes, DWORD jobId = 7) {
    // The message lives in a chunk taken from the queue and is cleared, so the fields not set
    // below are zero.
    auto* m = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(FSI_AIO_MsgQ));
    *m = {};
    m->dwType = type;
    // This lives on the stack and its address goes into the message, so Post has to wait for the
    // callback before it returns.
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
  // Offsets 0, 16384, 32768 and 49152 get the letters a to d, which is why block 2 is expected to
  // read back as c.
  for (DWORD k = 0; k < 4; ++k) {
    std::string b = Block(static_cast<char>('a' + k));
    Result c = Post(FSI_AIO_WRITE, h, k * kBlock, b.data(), kBlock);
    EXPECT_EQ(0u, c.result);
    EXPECT_EQ(k * kBlock, c.low);
  }
  std::string appended = Block('z');
  // FSI_AIO_APPEND in place of an offset puts the block at the end of the file. The completion
  // then tells where that was, here 4 * 16384 = 65536.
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
  // The request says job 7 while the job record now says 8, and that mismatch is what refuses it.
  // The size check below, 5 * 16384 = 81920, shows that no byte was added.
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
    // The limit is 40960 bytes and the file already holds 32768, so only 8192 of the 16384 bytes
    // can be written.
    return Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock);
  });
  EXPECT_EQ(4u, failed.result);
  EXPECT_NE(0u, failed.error);
  EXPECT_EQ(static_cast<uintmax_t>(2 * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0000.DAT")));
  // Had the 8192 bytes of the failed write stayed in the file, this append would start at 40960,
  // off the block grid, instead of at 32768.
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
  // The file holds 16384 bytes and 32768 are asked for, so each attempt comes up short. The trace
  // lines counted below give the number of attempts.
  Result c = Post(FSI_AIO_READ, h, 0, back.data(), 2 * kBlock);
  EXPECT_EQ(4u, c.result);
  EXPECT_EQ(5, TraceCount("FSI_AIO_S_FSRead: Read failure: (Retry="));
  HANDLE_MGR_Close(h);
}

TEST_F(AioTest, DeduplicatedMegablocksGoToTheStore) {
  // The store is set up in D:\dd before the location on that folder is added as a deduplicated
  // one.
  ASSERT_EQ(1, VNTLInit());
  fs::create_directories(Linux("D:\\dd"));
  ASSERT_EQ(1, VNTLCreate("D:\\dd\\"));
  DWORD id = AddFolder("D:\\dd", kSectorsOf10GiB, 1);
  ASSERT_NE(0u, id);
  ASSERT_EQ(2u, REPLIB_MGR_S_GetRepositoryType());
  // The decision rests on the file name and minds case: an "MBLK" folder doesn't count, nor does
  // "mblk" in lower case, nor a "CTL" extension. Both "DAT" and "DDPDAT" do.
  struct Case {
    const char* name;
    int deduped;
  } cases[] = {{"JOB7\\MBLK0003.DAT", 1}, {"JOB7\\MBLK0003.DDPDAT", 1}, {"JOB7\\BITMAP.DAT", 0},
               {"JOB7\\mblk0003.dat", 0}, {"MBLK\\x.DAT", 0},            {"JOB7\\MBLK0003.CTL", 0}};
  for (const Case& c : cases) EXPECT_EQ(c.deduped, REP_FSI_S_IsDedupedFile(c.name)) << c.name;

  // Files that are not deduplicated keep the name they were opened with, even on a deduplicated
  // location.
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
    // Set after the handle is closed and before the close by name, where the count matters. Two
    // blocks were written, so 3 leaves megablock 3 incomplete and 2 makes megablock 4 complete.
    g_validBlocks = strstr(name, "0003") ? 3 : 2;
    EXPECT_EQ(0, HANDLE_MGR_CloseByName(name));
  }
  // The file was opened as "DAT", but a deduplicated megablock is kept on disk under the "DDPDAT"
  // name.
  EXPECT_TRUE(FileExists(OnLocation(id, "JOB7/MBLK0003.DDPDAT")));
  EXPECT_FALSE(FileExists(OnLocation(id, "JOB7/MBLK0003.DAT")));
  // The line may appear after the close has returned, so it is polled for: 500 rounds of 10 ms,
  // about 5 seconds at most.
  for (int i = 0; i < 500 && !TraceHas("ioDone for file JOB7\\MBLK0004.DDPDAT"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(TraceHas("ioDone for file JOB7\\MBLK0004.DDPDAT"));
  // Checked after the wait for megablock 4, which was closed later, so a mistaken call for
  // megablock 3 has had time to show up.
  EXPECT_FALSE(TraceHas("ioDone for file JOB7\\MBLK0003.DDPDAT"));
}

// The physical close at a megablock's completion flushes the file even while
// another handle holds it, and leaves such a file open and counted: the
// holder writes on and a later close, once it is idle, closes it.
TEST_F(AioTest, TheCloseOfAHeldMegablockFlushesAndKeepsItOpen) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h = Open("JOB7\\MBLK0005.DAT");
  ASSERT_GE(h, 0);
  std::string a = Block('a'), b = Block('b');
  ASSERT_EQ(0u, Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, a.data(), kBlock).result);
  // The answer is -1 because h still holds the file. The append that follows uses the same handle
  // and must land at 16384, right after the first block.
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB7\\MBLK0005.DAT"));
  Result next = Post(FSI_AIO_WRITE, h, FSI_AIO_APPEND, b.data(), kBlock);
  EXPECT_EQ(0u, next.result);
  EXPECT_EQ(kBlock, next.low);
  HANDLE_MGR_Close(h);
  EXPECT_EQ(0, HANDLE_MGR_CloseByName("JOB7\\MBLK0005.DAT"));
  EXPECT_EQ(-1, HANDLE_MGR_CloseByName("JOB7\\MBLK0005.DAT"));  // closed: nothing left to close
  EXPECT_EQ(static_cast<uintmax_t>(2 * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0005.DAT")));
}

// Requests queued while no thread reads the queue: the threads, once
// started, find them waiting and write runs of them.
class AioRunTest : public AioTest {
 protected:
  // Queue hands out the addresses of done and of the bytes in data, so a request must not move or
  // go away before it completes. The tests therefore hold requests through unique_ptr.
  struct Request {
    int h;
    DWORD offset;
    std::string data;
    DWORD jobId = 7;
    Completion done;
  };
  // The base class has started the threads. Stopping them lets requests pile up in the queue,
  // which still takes messages, until the test calls FSI_AIO_S_Init again.
  void SetUp() override {
    AioTest::SetUp();
    FSI_AIO_S_Stop();
  }
  // Unlike Post, this returns without waiting; the result is collected later with Wait.
  void Queue(Request& q) {
    auto* m = static_cast<FSI_AIO_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(FSI_AIO_MsgQ));
    *m = {};
    m->dwType = FSI_AIO_WRITE;
    m->pfnWriteCompletion = OnWrite;
    m->pContext = &q.done;
    m->dwJobID = q.jobId;
    m->pJob = &job;
    m->hFile = q.h;
    m->dwOffsetLow = q.offset;
    m->pBuffer = q.data.data();
    m->dwSectors = static_cast<DWORD>(q.data.size() / 512);
    ASSERT_NE(0, MSGQ_S_PostMessage(FSI_AIO_MsgQ, m, 0));
  }
  static Result Wait(Request& q) {
    EXPECT_TRUE(q.done.Wait());
    std::lock_guard<std::mutex> g(q.done.lock);
    return q.done.r;
  }
  // Reads the file on disk directly, not through the repository's own read path. The result is
  // shorter than n at the end of the file and empty if the file can't be opened.
  static std::string Read(const std::string& path, uintmax_t at, size_t n) {
    std::string back(n, 0);
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return "";
    fseek(f, static_cast<long>(at), SEEK_SET);
    back.resize(fread(back.data(), 1, n, f));
    fclose(f);
    return back;
  }
};

// Appends to two files interleaved with positioned writes of a third, and a
// request of an ended job among them: each block lands on the grid at the
// offset its completion names, with its own bytes, and the ended job's block
// fails alone.
TEST_F(AioRunTest, QueuedWritesLandAtTheOffsetsTheirCompletionsName) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  const char* names[] = {"JOB7\\MBLK0001.DAT", "JOB7\\MBLK0002.DAT", "JOB7\\MBLK0003.DAT"};
  int h[3];
  for (int f = 0; f < 3; ++f) ASSERT_GE(h[f] = Open(names[f]), 0);
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < kEach; ++i)
    for (int f = 0; f < 3; ++f) {
      auto q = std::make_unique<Request>();
      q->h = h[f];
      // The third file is written by position, block i at i * 16384, while the other two are
      // appended to.
      q->offset = f == 2 ? static_cast<DWORD>(i) * kBlock : FSI_AIO_APPEND;
      // The three files use separate ranges of 20 characters, so a block that lands in the wrong
      // file is noticed. Letters repeat after 20 blocks, so the first byte also carries i: blocks
      // 3 and 23 differ only there.
      q->data = Block(static_cast<char>('A' + f * 20 + i % 20));
      q->data[0] = static_cast<char>(i);
      if (f == 0 && i == 17) q->jobId = 8;  // not the job's id: fails
      requests.push_back(std::move(q));
    }
  for (auto& q : requests) Queue(*q);
  ASSERT_EQ(1, FSI_AIO_S_Init());
  std::set<DWORD> offsets[3];
  for (size_t k = 0; k < requests.size(); ++k) {
    Request& q = *requests[k];
    // Requests were added file by file within each round, so the index modulo 3 gives the file:
    // request 51 is block 17 of the first file, the one with the wrong job ID.
    const int f = static_cast<int>(k % 3);
    Result r = Wait(q);
    if (q.jobId == 8) {
      EXPECT_EQ(4u, r.result);
      continue;
    }
    ASSERT_EQ(0u, r.result) << k;
    EXPECT_EQ(0u, r.low % kBlock);
    if (f == 2) {
      EXPECT_EQ(q.offset, r.low);
    }
    // The insertion fails if the offset was already reported for this file, which would mean that
    // two appends had been given the same place.
    EXPECT_TRUE(offsets[f].insert(r.low).second) << "two blocks at " << r.low;
    EXPECT_EQ(q.data, Read(OnLocation(id, std::string("JOB7/MBLK000") + char('1' + f) + ".DAT"), r.low, kBlock)) << k;
  }
  // One block less than the others: 39 * 16384 = 638976. The refused request must leave no gap in
  // the file.
  EXPECT_EQ(static_cast<uintmax_t>((kEach - 1) * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0001.DAT")));
  EXPECT_EQ(static_cast<uintmax_t>(kEach * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0002.DAT")));
  EXPECT_EQ(static_cast<uintmax_t>(kEach * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0003.DAT")));
  for (int f = 0; f < 3; ++f) HANDLE_MGR_Close(h[f]);
}

// A run that meets a full file system: the blocks that fit are written, the
// others fail with an error, and the file ends on the block grid.
TEST_F(AioRunTest, ARunThatFailsHalfWayLeavesWholeBlocks) {
  DWORD id = AddFolder("D:\\loc1");
  ASSERT_NE(0u, id);
  int h = Open("JOB7\\MBLK0000.DAT");
  ASSERT_GE(h, 0);
  std::vector<std::unique_ptr<Request>> requests;
  for (int i = 0; i < 6; ++i) {
    auto q = std::make_unique<Request>();
    q->h = h;
    q->offset = FSI_AIO_APPEND;
    q->data = Block(static_cast<char>('a' + i));
    requests.push_back(std::move(q));
  }
  for (auto& q : requests) Queue(*q);
  int ok = 0, failed = 0;
  // The limit is 3.5 blocks, 57344 bytes, for six appends. The threads are started inside it so
  // that the queued writes run under the limit.
  WithFileSizeLimit(3 * kBlock + kBlock / 2, [&] {
    EXPECT_EQ(1, FSI_AIO_S_Init());
    for (auto& q : requests) {
      Result r = Wait(*q);
      // Which three requests succeed is left open; those that do must find their own bytes at the
      // offset they were told.
      if (r.result == 0) {
        ++ok;
        EXPECT_EQ(q->data, Read(OnLocation(id, "JOB7/MBLK0000.DAT"), r.low, kBlock));
      } else {
        ++failed;
        EXPECT_NE(0u, r.error);
      }
    }
    return 0;
  });
  EXPECT_EQ(3, ok);
  EXPECT_EQ(3, failed);
  EXPECT_EQ(static_cast<uintmax_t>(3 * kBlock), fs::file_size(OnLocation(id, "JOB7/MBLK0000.DAT")));
  HANDLE_MGR_Close(h);
}

TEST(DurationCounterTest, RunningMeanAndBatches) {
  // With a batch size of 0 the counter is not reset here, and the mean runs on: 10, then 30 / 2 =
  // 15, then 60 / 3 = 20.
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
  // A start and end pair adds one duration. The calls with a null counter below must do nothing.
  EXPECT_EQ(1, wrapped->Count());
  DurationCounter_Start(nullptr);
  DurationCounter_End(nullptr);
  DurationCounter_Delete(wrapped);
}

}  // namespace
