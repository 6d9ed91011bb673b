// The block-map library's start and its look-up-table cache at a capacity of
// two tables: eviction write-back, re-reads and the counters' reports.
#include "test_blockmap_fixture.h"

#include <atomic>
#include <thread>

using namespace KZ_INFRASTRUCTURE;

class BlockMapCacheTest : public BlockMapTest {};

TEST_F(BlockMapCacheTest, NothingAnswersBeforeTheStartAndTheLibraryStartsOnce) {
  VolumeControlHandle_def h = Handle(5);
  FSI_MEGABLOCK_LUT_ENTRY_def e;
  VCMLIB_LUTCacheState_def s;
  EXPECT_EQ(0, VCMLIB_S_GetBlockControlData(&h, 0, &e));
  EXPECT_EQ(0, VCMLIB_S_GetLUTCacheState(&s));
  // Without a logger or a lock nothing starts.
  HeapPool pool;
  RepositoryAccessObj access;
  EXPECT_EQ(0, VCMLIB_S_Init(100, 2001, 2, 2001, &access, nullptr, &pool, &pool, &pool, &pool, &pool, &pool, &pool,
                             &pool, nullptr));
  EXPECT_EQ(0, VCMLIB_S_GetLUTCacheState(&s));
  ASSERT_EQ(1, StartBlockMaps(2));
  EXPECT_EQ(0, StartBlockMaps(2));
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&s));
  EXPECT_EQ(2u, s.dwCapacity);
}

TEST_F(BlockMapCacheTest, EvictionWritesBackAndTheNextLoadReadsAgain) {
  Start(2);
  VolumeControlHandle_def h = Handle(5);
  VCMLIB_LUTCacheState_def s;
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&s));
  // Three new tables in a cache of two: the first is written out.
  for (DWORD m = 0; m < 3; ++m) {
    FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(m, 5);
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h, QWORD(m) * 8192, &e));
  }
  EXPECT_TRUE(FileExists(JobFile(5, "MBLK0000.CTL")));
  EXPECT_FALSE(FileExists(JobFile(5, "MBLK0001.CTL")));
  EXPECT_FALSE(FileExists(JobFile(5, "MBLK0000.SIG")));  // no signature was set
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&s));
  EXPECT_EQ(2u, s.dwNumberOfElements);
  EXPECT_EQ(1u, s.dwCTLFilesWritten);
  EXPECT_EQ(0u, s.dwCTLFilesRead);
  EXPECT_EQ(0u, s.dwHits + s.dwMisses);

  // Megablock 0 again: a miss that writes out megablock 1 and reads 0 anew.
  FSI_MEGABLOCK_LUT_ENTRY_def out;
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 0, &out));
  EXPECT_EQ(0u, out.dwOffset);
  ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h, 1, &out));
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&s));
  EXPECT_EQ(1u, s.dwCTLFilesRead);
  EXPECT_EQ(1u, s.dwCTLFilesWritten);
  EXPECT_EQ(0u, s.dwSIGFilesRead);
  EXPECT_EQ(1u, s.dwMisses);
  EXPECT_EQ(1u, s.dwHits);
  EXPECT_TRUE(FileExists(JobFile(5, "MBLK0001.CTL")));

  // A report right after the last one has zero traffic.
  ASSERT_EQ(1, VCMLIB_S_GetLUTCacheState(&s));
  EXPECT_EQ(2u, s.dwNumberOfElements);
  EXPECT_EQ(2u, s.dwCapacity);
  EXPECT_EQ(0u, s.dwCTLFilesRead + s.dwCTLFilesWritten + s.dwSIGFilesRead + s.dwSIGFilesWritten);
  EXPECT_EQ(0u, s.dwHits + s.dwMisses);

  // Copy-on-write needs the earlier table and the new one in memory at once.
  VolumeControlHandle_def h7 = Handle(7);
  ASSERT_EQ(1, VCMLIB_S_FlushVolumeControlData(&h, 0));
  ASSERT_EQ(1, VCMLIB_S_CopyVolumeControlData(&h, &h7));
  for (DWORD m = 0; m < 3; ++m) {
    FSI_MEGABLOCK_LUT_ENTRY_def e = Entry(100 + m, 7);
    ASSERT_EQ(1, VCMLIB_S_SetBlockControlData(&h7, QWORD(m) * 8192 + 1, &e));
  }
  for (DWORD m = 0; m < 3; ++m) {
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h7, QWORD(m) * 8192, &out));
    EXPECT_EQ(m, out.dwOffset);
    EXPECT_EQ(5u, out.dwJobId);
    ASSERT_EQ(1, VCMLIB_S_GetBlockControlData(&h7, QWORD(m) * 8192 + 1, &out));
    EXPECT_EQ(100 + m, out.dwOffset);
  }
}

// Threads of the data mover, each with a volume of its own, through the one
// lock (a case for the thread sanitizer build).
TEST_F(BlockMapCacheTest, ThreadsShareTheLibraryThroughItsLock) {
  Start(2);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (DWORD t = 0; t < 4; ++t) {
    VolumeControlHandle_def h = Handle(50 + t);
    threads.emplace_back([h, &failures] {
      for (DWORD b = 0; b < 3 * 8192; b += 97) {
        FSI_MEGABLOCK_LUT_ENTRY_def e = {b, h.dwJobId, 0xFF}, out;
        if (!VCMLIB_S_SetBlockControlData(&h, b, &e) || !VCMLIB_S_GetBlockControlData(&h, b, &out) ||
            out.dwOffset != b)
          ++failures;
      }
      QWORD count = 0;
      if (!VCMLIB_S_FlushVolumeControlData(&h, 0) || !VCMLIB_S_CountValidBlocksInVolume(&h, &count) ||
          count != (3 * 8192 + 96) / 97)
        ++failures;
      VCMLIB_LUTCacheState_def s;
      if (!VCMLIB_S_GetLUTCacheState(&s) || s.dwNumberOfElements > 2) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
}
