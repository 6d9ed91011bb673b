// The deduplicated store through its adapter: deduplication and its
// statistics, files that outlive the process, concurrent appends, reads and
// writes inside and across chunks, deletion, and the adapter's own rules.
#include "repository/Vntl.h"

#include "platform/DedupeStore.h"
#include "common/LogFixture.h"

#include <atomic>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <thread>

namespace fs = std::filesystem;

// Drives the deduplicated store through the VNTL functions on a real folder, and checks both what
// reads return and what lies on disk. Tests open the store, append or write tagged blocks through
// integer handles, then compare contents, statistics and the number of chunk files. Because a
// block's bytes follow from its tag alone, equal tags must share one chunk, and the expected byte
// counts follow from the tags used. The connected store is shared by the whole process, so the
// fixture releases it after each test. One test starts this same program again to read a file from
// a fresh process.
extern std::atomic<IDedupedRepository*> vntl_pRepository;

namespace {

// Blocks of this size appended from offset 0 each fill one chunk, so multiples of it are chunk
// edges.
const DWORD kBlock = 16384;

// A block whose every 8 bytes hold its tag.
std::string Block(uint64_t tag, size_t size = kBlock) {
  // Starts as zeros, so tag 0 gives an all-zero block, and a size that is no multiple of 8 would
  // keep a zero tail.
  std::string b(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) memcpy(&b[i], &tag, 8);
  return b;
}

class DedupeStoreTest : public LoggingTest {
 protected:
  // The job folder is made here because the tests open their files below it.
  void SetUp() override {
    LoggingTest::SetUp();
    store = root / "store";
    fs::create_directories(store + "/JOB1");
  }
  // The store is released before the base fixture is taken down, and also when a test ended early
  // on a failed assertion.
  void TearDown() override {
    VNTLReleaseResources();
    LoggingTest::TearDown();
  }
  // The order matters: connecting fails until a store exists in the folder. Creating keeps an
  // existing store, so a test can also call this to reopen one after a release.
  void Open() {
    ASSERT_EQ(1, VNTLInit());
    ASSERT_EQ(1, VNTLCreate(store.c_str()));
    ASSERT_EQ(1, VNTLConnect(store.c_str()));
  }
  std::string File(const std::string& rel) { return store + "/" + rel; }
  // In the result, qwFirstBytes counts bytes after deduplication and qwSecondBytes the summed
  // sizes of the files.
  VNTL_STATISTICS_def Stats() {
    VNTL_STATISTICS_def s = {};
    EXPECT_EQ(1, VNTLGetStatistics(&s));
    return s;
  }
  // Counts what is on disk independently of the statistics. The counts file lives in the same
  // folder and is no chunk, so it is left out.
  size_t ChunkFiles() {
    size_t n = 0;
    for (auto& e : fs::recursive_directory_iterator(store + "/" VNTL_DATA_FOLDER_NAME))
      n += e.is_regular_file() && e.path().filename() != DEDUPE_COUNTS_FILE_NAME;
    return n;
  }
  // Needs an open handle, since the size of an unknown one is -1 and cannot size the buffer.
  std::string ReadAll(int h) {
    std::string out(static_cast<size_t>(VNTLFileSize(h)), '\0');
    EXPECT_EQ(1, VNTLFileRead(h, 0, out.data(), static_cast<DWORD>(out.size()), 0));
    return out;
  }
  std::string store;
};

// The content the reopening test writes and its child reads back.
std::string ReopenedContent() {
  std::string content;
  for (uint64_t i = 0; i < 20; ++i) content += Block(i % 3);
  // Bytes 512 to 1535 of chunk 5. Before the change that chunk equals chunks 2, 8, 11 and others
  // with tag 2, which must not change with it.
  content.replace(5 * kBlock + 512, 1024, Block(77, 1024));  // inside a chunk
  // Covers the last 512 bytes of chunk 7 and the first 512 of chunk 8.
  content.replace(8 * kBlock - 512, 1024, Block(78, 1024));  // across two
  // Brings the total to 20 * 16384 + 1536 = 329216 bytes.
  content += Block(79, 1536);                                // a partial last chunk
  return content;
}

}  // namespace

TEST_F(DedupeStoreTest, AdapterRulesWithoutAndWithAStore) {
  EXPECT_EQ(-1, VNTLFileSize(1));
  EXPECT_TRUE(TraceHas("VNTLFileSize: VNTL not initialized. repository is set to null."));
  char buf[512];
  EXPECT_EQ(0, VNTLFileRead(1, 0, buf, sizeof buf, 0));
  EXPECT_TRUE(TraceHas("VNTLFileRead: VNTL not initialized. repository is set to null."));
  // Without a store an open gives 0, while a failed open on a connected store gives -1. That is
  // why the tests take only handles above 0 as good.
  EXPECT_EQ(0, VNTLFileOpen(File("JOB1/x.DDPDAT").c_str(), VNTL_OPEN_WRITE));
  EXPECT_EQ(0, VNTLConnect(store.c_str()));
  EXPECT_EQ(0, VNTLShutDown());
  EXPECT_TRUE(TraceHas("VNTLShutDown: VNTL not initialized. repository is set to null."));

  // One store, however often it is started.
  ASSERT_EQ(1, VNTLInit());
  IDedupedRepository* first = vntl_pRepository.load();
  ASSERT_EQ(1, VNTLInit());
  // The same pointer shows that a second start keeps the store instead of replacing it.
  EXPECT_EQ(first, vntl_pRepository.load());
  // No store in the folder yet: the connect fails and is tried again later.
  EXPECT_EQ(0, VNTLConnect(store.c_str()));
  EXPECT_EQ(1, VNTLCreate(store.c_str()));
  EXPECT_EQ(1, VNTLCreate(store.c_str()));  // an existing store is kept
  EXPECT_EQ(1, VNTLConnect(store.c_str()));
  // Once connected, another path is accepted without becoming the store; the checks below still
  // look in the first folder.
  EXPECT_EQ(1, VNTLConnect((root / "elsewhere").c_str()));  // connected already
  EXPECT_TRUE(fs::is_directory(store + "/" VNTL_DATA_FOLDER_NAME));
  EXPECT_TRUE(fs::exists(store + "/" VNTL_ACCESS_TEST_FILE_NAME));
  EXPECT_EQ(1, VNTLVerifyAccesability());
  EXPECT_EQ(-1, VNTLFileOpen(File("JOB1/missing.DDPDAT").c_str(), VNTL_OPEN_READ));
  EXPECT_TRUE(TraceHas("VNTLFileOpen: Error opening file: " + File("JOB1/missing.DDPDAT") + "."));
  EXPECT_EQ(-1, VNTLFileSize(99));  // never handed out

  // Names: only an exact ".DAT" converts.
  const std::pair<const char*, const char*> names[] = {
      {"C:\\loc\\JOB1\\MBLK0001.DAT", "C:\\loc\\JOB1\\MBLK0001.DDPDAT"},
      {"C:\\loc\\JOB1\\mblk0001.dat", nullptr},
      {"C:\\loc\\JOB1\\MBLK0001.CTL", nullptr},
      {"C:\\loc.DAT\\JOB1\\MBLK0001", nullptr},
  };
  for (auto [in, want] : names) {
    // Filled beforehand to show that a refused name leaves the output buffer alone.
    char out[VNTL_FILE_NAME_SIZE] = "untouched";
    EXPECT_EQ(want ? 1 : 0, VNTLConvertToDedupeFileName(in, out)) << in;
    EXPECT_STREQ(want ? want : "untouched", out) << in;
  }
  EXPECT_EQ(1, VNTLIsDedupeFile("C:\\JOB1\\MBLK0001.DDPDAT"));
  EXPECT_EQ(0, VNTLIsDedupeFile("C:\\JOB1\\MBLK0001.ddpdat"));
}

TEST_F(DedupeStoreTest, IdenticalBlocksAreKeptOnce) {
  Open();
  // A relative name with a backslash; it must land below the store's folder, as the check for the
  // manifest shows.
  int h = VNTLFileOpen("JOB1\\MBLK0000.DDPDAT", VNTL_OPEN_WRITE);
  ASSERT_GT(h, 0);
  const std::string block = Block(42);
  for (int i = 0; i < 1000; ++i) {
    QWORD offset = 0;
    ASSERT_EQ(1, VNTLFileAppend(h, block.data(), kBlock, &offset, 1));
    // Every append adds to the file's length even when its chunk is already stored: block 3
    // reports offset 49152.
    ASSERT_EQ(static_cast<QWORD>(i) * kBlock, offset);
  }
  ASSERT_EQ(1, VNTLFileIODone(h));
  EXPECT_TRUE(fs::exists(File("JOB1/MBLK0000.DDPDAT")));  // the manifest at the file's own path
  VNTL_STATISTICS_def s = Stats();
  // One block of 16384 bytes is kept for 16384000 bytes appended, hence the ratio of 1000.
  EXPECT_EQ(kBlock, s.qwFirstBytes);
  EXPECT_EQ(1000ull * kBlock, s.qwSecondBytes);
  EXPECT_NEAR(1000.0, s.dRatio, 0.5);
  EXPECT_EQ(1u, ChunkFiles());
  EXPECT_EQ(1000ll * kBlock, VNTLFileSize(h));
  VNTLFileClose(h);
}

TEST_F(DedupeStoreTest, FilesOutliveTheProcessByteForByte) {
  Open();
  const std::string content = ReopenedContent();
  int h = VNTLFileOpen(File("JOB1/MBLK0001.DDPDAT").c_str(), VNTL_OPEN_WRITE);
  ASSERT_GT(h, 0);
  for (uint64_t i = 0; i < 20; ++i) {
    QWORD offset;
    ASSERT_EQ(1, VNTLFileAppend(h, Block(i % 3).data(), kBlock, &offset, 0));
  }
  ASSERT_EQ(1, VNTLFileWrite(h, 5 * kBlock + 512, Block(77, 1024).data(), 1024, 0));
  ASSERT_EQ(1, VNTLFileWrite(h, 8 * kBlock - 512, Block(78, 1024).data(), 1024, 0));
  QWORD offset;
  ASSERT_EQ(1, VNTLFileAppend(h, Block(79, 1536).data(), 1536, &offset, 0));
  // The two writes stayed inside the file, so the append still starts at 20 * 16384 = 327680.
  EXPECT_EQ(20ull * kBlock, offset);
  EXPECT_EQ(content, ReadAll(h));
  VNTLFileClose(h);  // closing makes it durable
  VNTLReleaseResources();

  // The program is named by process id because /proc/self would mean the shell that system()
  // starts. The environment variable hands over the folder, and the filter picks the reading test.
  std::string cmd = "QV_STORE='" + store + "' /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=DedupeStoreChild.ReadsTheFileBack >/dev/null 2>&1";
  int status = system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// Run by the test above in a process of its own.
class DedupeStoreChild : public LoggingTest {};
// Connects without creating, since the store must already be there.
TEST_F(DedupeStoreChild, ReadsTheFileBack) {
  const char* store = getenv("QV_STORE");
  // In an ordinary run of all tests the variable is not set and there is no file to read.
  if (!store) GTEST_SKIP() << "run by FilesOutliveTheProcessByteForByte";
  ASSERT_EQ(1, VNTLInit());
  ASSERT_EQ(1, VNTLConnect(store));
  int h = VNTLFileOpen((std::string(store) + "/JOB1/MBLK0001.DDPDAT").c_str(), VNTL_OPEN_READ);
  ASSERT_GT(h, 0);
  const std::string content = ReopenedContent();
  ASSERT_EQ(static_cast<LONGLONG>(content.size()), VNTLFileSize(h));
  std::string back(content.size(), '\0');
  ASSERT_EQ(1, VNTLFileRead(h, 0, back.data(), static_cast<DWORD>(back.size()), 0));
  EXPECT_EQ(content, back);
  EXPECT_EQ(0, VNTLFileWrite(h, 0, back.data(), 512, 0));  // opened for reading
  VNTLFileClose(h);
  VNTL_STATISTICS_def s = {};
  ASSERT_EQ(1, VNTLGetStatistics(&s));
  EXPECT_EQ(content.size(), s.qwSecondBytes);
  // This fixture has no release of its own in its teardown.
  VNTLReleaseResources();
}

TEST_F(DedupeStoreTest, ConcurrentAppendsGetTheirOwnOffsets) {
  Open();
  const std::string path = File("JOB1/MBLK0002.DDPDAT");
  // Two handles on one file, so that appends have to agree on the end of the file across handles
  // as well as threads.
  int a = VNTLFileOpen(path.c_str(), VNTL_OPEN_WRITE), b = VNTLFileOpen(path.c_str(), VNTL_OPEN_WRITE);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  const int threads = 8, perThread = 40;
  // Sized before the threads start; each one then touches only its own inner list and needs no
  // lock.
  std::vector<std::vector<std::pair<QWORD, uint64_t>>> placed(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // The thread number is captured by value, as the loop goes on changing it.
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) {
        // The thread number sits in the upper 32 bits and i % 5 in the lower, so 8 threads make 40
        // different blocks out of 320 appends.
        uint64_t tag = static_cast<uint64_t>(t) << 32 | static_cast<uint64_t>(i % 5);  // some repeat
        // Not a multiple of the block size, so an offset that was never filled in fails the
        // alignment check below.
        QWORD offset = ~0ull;
        if (!VNTLFileAppend(t % 2 ? a : b, Block(tag).data(), kBlock, &offset, 1)) ++failures;
        placed[t].push_back({offset, tag});
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(static_cast<LONGLONG>(threads) * perThread * kBlock, VNTLFileSize(a));
  std::set<QWORD> offsets;
  for (const auto& list : placed) {
    for (auto [offset, tag] : list) {
      EXPECT_EQ(0u, offset % kBlock);
      offsets.insert(offset);
      std::string back(kBlock, '\0');
      // Reads through the second handle, including blocks appended through the first.
      ASSERT_EQ(1, VNTLFileRead(b, offset, back.data(), kBlock, 0));
      EXPECT_EQ(Block(tag), back) << offset;
    }
  }
  // The set drops repeats, so 320 entries mean that no two appends got the same place.
  EXPECT_EQ(static_cast<size_t>(threads) * perThread, offsets.size());
  VNTLFileClose(a);
  VNTLFileClose(b);
  // Each thread repeats its own five tags and shares none with the others: 40 * 16384 = 655360
  // bytes.
  EXPECT_EQ(static_cast<QWORD>(threads) * 5 * kBlock, Stats().qwFirstBytes);
}

TEST_F(DedupeStoreTest, WritesReadsAndTheirLimits) {
  Open();
  int h = VNTLFileOpen(File("JOB1/MBLK0003.DDPDAT").c_str(), VNTL_OPEN_WRITE);
  ASSERT_GT(h, 0);
  std::string expect(3 * kBlock, '\0');
  // A write beyond the end leaves zeros before it.
  ASSERT_EQ(1, VNTLFileWrite(h, 2 * kBlock + 1024, Block(5, 512).data(), 512, 0));
  expect.replace(2 * kBlock + 1024, 512, Block(5, 512));
  // The write ends at 2 * 16384 + 1536 = 34304, and that becomes the size.
  expect.resize(2 * kBlock + 1536);
  EXPECT_EQ(expect, ReadAll(h));
  // From 512 to 49664: it starts and ends inside a chunk, touches four of them and makes the file
  // longer.
  ASSERT_EQ(1, VNTLFileWrite(h, 512, Block(6, 3 * kBlock).data(), 3 * kBlock, 0));
  expect.resize(3 * kBlock + 512);
  expect.replace(512, 3 * kBlock, Block(6, 3 * kBlock));
  EXPECT_EQ(expect, ReadAll(h));
  char buf[1024];
  const LONGLONG size = VNTLFileSize(h);
  // A read that crosses the end fails as a whole; it is not cut short.
  EXPECT_EQ(0, VNTLFileRead(h, static_cast<QWORD>(size) - 512, buf, 1024, 0));  // beyond the end
  // Offset plus length wraps around to 411 in 64 bits, which a plain check of the sum would take
  // as inside the file.
  EXPECT_EQ(0, VNTLFileRead(h, ~0ull - 100, buf, 512, 0));
  EXPECT_EQ(1, VNTLFileRead(h, static_cast<QWORD>(size) - 512, buf, 512, 0));
  EXPECT_EQ(0, VNTLFileWrite(h, 100, buf, 512, 0));  // not at a 512-byte multiple
  EXPECT_EQ(0, VNTLFileWrite(h, DEDUPE_MAX_FILE_SIZE, buf, 512, 0));
  // The refused writes must not have changed the size.
  EXPECT_EQ(size, VNTLFileSize(h));
  VNTLFileClose(h);

  // A file that is no manifest of the store is not opened.
  WriteWholeFile(File("JOB1/MBLK0004.DDPDAT"), "not a manifest");
  EXPECT_EQ(-1, VNTLFileOpen(File("JOB1/MBLK0004.DDPDAT").c_str(), VNTL_OPEN_READ));
}

TEST_F(DedupeStoreTest, DeletingAFileFreesItsOwnChunks) {
  Open();
  // Six blocks with four different tags; tag 3 occurs twice in the first file and once in the
  // second.
  for (auto [name, tags] : {std::pair{"JOB1/MBLK0000.DDPDAT", std::vector<uint64_t>{1, 2, 3, 3}},
                            {"JOB1/MBLK0001.DDPDAT", std::vector<uint64_t>{3, 4}}}) {
    int h = VNTLFileOpen(File(name).c_str(), VNTL_OPEN_WRITE);
    ASSERT_GT(h, 0);
    for (uint64_t t : tags) {
      QWORD offset;
      ASSERT_EQ(1, VNTLFileAppend(h, Block(t).data(), kBlock, &offset, 0));
    }
    VNTLFileClose(h);
  }
  EXPECT_EQ(4u * kBlock, Stats().qwFirstBytes);
  EXPECT_EQ(4u, ChunkFiles());
  VNTLFileDelete(File("JOB1/MBLK0000.DDPDAT").c_str());
  EXPECT_FALSE(fs::exists(File("JOB1/MBLK0000.DDPDAT")));
  VNTL_STATISTICS_def s = Stats();
  EXPECT_EQ(2u * kBlock, s.qwFirstBytes);  // 3 stays for the other file
  // What remains is 3 and 4 once each, so both byte counts are 32768.
  EXPECT_EQ(2u * kBlock, s.qwSecondBytes);
  EXPECT_EQ(2u, ChunkFiles());
  int h = VNTLFileOpen(File("JOB1/MBLK0001.DDPDAT").c_str(), VNTL_OPEN_READ);
  // The shared chunk must still be readable after the other file gave up its two uses of it.
  EXPECT_EQ(Block(3) + Block(4), ReadAll(h));
  VNTLFileClose(h);

  // Deleting the store removes its folder and file.
  EXPECT_EQ(1, VNTLDelete(store.c_str()));
  EXPECT_FALSE(fs::exists(store + "/" VNTL_DATA_FOLDER_NAME));
  EXPECT_FALSE(fs::exists(store + "/" VNTL_ACCESS_TEST_FILE_NAME));
}

TEST_F(DedupeStoreTest, ChunksNoManifestNamesGoAtTheNextConnect) {
  Open();
  int h = VNTLFileOpen(File("JOB1/MBLK0000.DDPDAT").c_str(), VNTL_OPEN_WRITE);
  QWORD offset;
  ASSERT_EQ(1, VNTLFileAppend(h, Block(1).data(), kBlock, &offset, 0));
  VNTLFileClose(h);
  // A chunk written before a crash, never named by a manifest.
  fs::create_directories(store + "/" VNTL_DATA_FOLDER_NAME "/ab");
  WriteWholeFile(store + "/" VNTL_DATA_FOLDER_NAME "/ab/" + std::string(64, 'a') + "-0", Block(9));
  // Leftover chunks go at connect time, so the store has to be released and opened again.
  VNTLReleaseResources();
  Open();
  // Only the chunk that the manifest names is left; reading the file below shows it is the right
  // one.
  EXPECT_EQ(1u, ChunkFiles());
  h = VNTLFileOpen(File("JOB1/MBLK0000.DDPDAT").c_str(), VNTL_OPEN_READ);
  EXPECT_EQ(Block(1), ReadAll(h));
  VNTLFileClose(h);
}
