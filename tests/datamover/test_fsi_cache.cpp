// The snapshot-volume cache: references, the sweep, refreshes, the reader
// table, a sweep racing reads, and the binding of snapshot volumes by type.
#include "DataMoverFixture.h"

#include <atomic>
#include <thread>

using namespace datamover_test;

namespace {

class CacheTest : public DataMoverTest {
 public:
  // A finished RAW snapshot of one block, its data file holding byte `fill`.
  void OneBlockSnapshot(DWORD dwJob, BYTE fill, DWORD dwVolumeType = VMDB_VOLUME_TYPE_RAW) {
    Holds(dwJob, {0});
    std::filesystem::create_directories(JobFile(dwJob, ""));
    std::string data(kBlock, static_cast<char>(fill));
    FILE* f = fopen(JobFile(dwJob, "MBLK0000.DAT").c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    SnapshotRecord(dwJob, dwVolumeType, 32);
  }
  static DWORD References(DWORD dwJob) {
    for (LIST_ENTRY* l = FSI_sVolumeMappingCacheListEntry.Flink; l != &FSI_sVolumeMappingCacheListEntry; l = l->Flink) {
      auto* e = CONTAINING_RECORD(l, FSI_VOLUME_MAPPING_CACHE_ENTRY_def, sLink);
      if (e->dwJobID == dwJob) return e->dwReferenceCount;
    }
    return 0xFFFFFFFFu;  // not cached
  }
  static bool ReadsAs(DWORD dwJob, BYTE fill) {
    std::vector<BYTE> b(512);
    if (!FSI_S_ReadCachedSectors(dwJob, b.data(), 3, 1)) return false;
    for (BYTE x : b)
      if (x != fill) return false;
    return true;
  }
};

TEST_F(CacheTest, TheThirteenthIsBuiltAndASweepTakesEveryUnreferencedEntry) {
  for (DWORD j = 30; j <= 43; ++j) OneBlockSnapshot(j, static_cast<BYTE>(j));
  for (DWORD j = 30; j < 42; ++j) ASSERT_NE(nullptr, FSI_S_GetCacheVolumeMapping(j));
  EXPECT_EQ(12u, FSI_dwNumberOfCachedVolumeMappings);
  // Every entry is referenced: the 13th is added anyway.
  FS_VOLUME_INFO_def* thirteenth = FSI_S_GetCacheVolumeMapping(42);
  ASSERT_NE(nullptr, thirteenth);
  EXPECT_EQ(13u, FSI_dwNumberOfCachedVolumeMappings);
  // A second request for a cached job takes another reference of the same volume.
  EXPECT_EQ(thirteenth, FSI_S_GetCacheVolumeMapping(42));
  EXPECT_EQ(2u, References(42));
  for (DWORD j = 30; j <= 42; ++j) EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(j));
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(42));
  EXPECT_EQ(13u, FSI_dwNumberOfCachedVolumeMappings);  // a release only lowers the count
  ASSERT_NE(nullptr, FSI_S_GetCacheVolumeMapping(43));
  EXPECT_EQ(1u, FSI_dwNumberOfCachedVolumeMappings);  // all 13 swept at once
  EXPECT_EQ(1u, References(43));
}

TEST_F(CacheTest, ReleasesAndRefreshes) {
  OneBlockSnapshot(50, 0x50);
  EXPECT_EQ(0, FSI_S_ReleaseCacheVolumeMapping(51));  // not cached
  ASSERT_NE(nullptr, FSI_S_GetCacheVolumeMapping(50));
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(50));
  EXPECT_EQ(1, FSI_S_ReleaseCacheVolumeMapping(50));  // already at 0: stays 0
  EXPECT_EQ(0u, References(50));
  EXPECT_TRUE(TraceHas("DEBUG_STOP_EXECUTION"));

  // Held twice: no refresh. Held once: rebuilt, the caller holding the new one.
  FSI_S_GetCacheVolumeMapping(50);
  FSI_S_GetCacheVolumeMapping(50);
  EXPECT_EQ(nullptr, FSI_S_RefreshCacheVolumeMapping(50));
  EXPECT_TRUE(TraceHas("volume map in use can not refresh"));
  FSI_S_ReleaseCacheVolumeMapping(50);
  Holds(50, {1});  // the block map changed
  FS_VOLUME_INFO_def* v = FSI_S_RefreshCacheVolumeMapping(50);
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(1u, References(50));
  EXPECT_EQ(2u, v->psVolumeMap->dwNumberOfValidBlocks);
  EXPECT_EQ(1u, FSI_dwNumberOfCachedVolumeMappings);
}

TEST_F(CacheTest, TheReaderTableReplacesItsLeastRecentlyUsedSlot) {
  for (DWORD j = 60; j <= 70; ++j) OneBlockSnapshot(j, static_cast<BYTE>(j));
  for (DWORD j = 60; j < 70; ++j) {
    FSI_S_GetCacheVolumeMapping(j);  // the caller's own reference
    ASSERT_TRUE(ReadsAs(j, static_cast<BYTE>(j)));
    FSI_S_ReleaseCacheVolumeMapping(j);
  }
  for (DWORD j = 60; j < 70; ++j) EXPECT_EQ(1u, References(j));  // each held by its slot
  // Slot 3 (job 63) was used least recently.
  for (auto& s : FSI_sReadingSectorsCache) s.dwLastUseTime = 2000;
  FSI_sReadingSectorsCache[3].dwLastUseTime = 1000;
  FSI_S_GetCacheVolumeMapping(70);
  ASSERT_TRUE(ReadsAs(70, 70));
  FSI_S_ReleaseCacheVolumeMapping(70);
  EXPECT_EQ(70u, FSI_sReadingSectorsCache[3].dwJobID);
  EXPECT_EQ(0u, References(63));  // its reference went with the slot
  for (DWORD j : {60u, 62u, 64u, 69u}) EXPECT_EQ(1u, References(j));
  // A job whose snapshot volume can't be built takes no slot.
  EXPECT_FALSE(ReadsAs(99, 0));
  for (const auto& s : FSI_sReadingSectorsCache) EXPECT_TRUE(!s.flInUse || s.psVolumeInfo);
}

// One thread reads its snapshot over and over while another cycles other
// jobs through the reader table, taking the first one's slot and sweeping
// the cache; no read ever sees its volume freed.
TEST_F(CacheTest, ASweepRacingAReadNeverFreesTheVolumeUnderIt) {
  for (DWORD j = 80; j <= 100; ++j) OneBlockSnapshot(j, static_cast<BYTE>(j));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (!FSI_S_GetCacheVolumeMapping(80)) {
        ++bad;
        continue;
      }
      for (int k = 0; k < 20; ++k)
        if (!ReadsAs(80, 80)) ++bad;
      FSI_S_ReleaseCacheVolumeMapping(80);
    }
  });
  for (int round = 0; round < 15; ++round)
    for (DWORD j = 81; j <= 100; ++j) {
      ASSERT_NE(nullptr, FSI_S_GetCacheVolumeMapping(j));
      EXPECT_TRUE(ReadsAs(j, static_cast<BYTE>(j)));
      FSI_S_ReleaseCacheVolumeMapping(j);
    }
  stop = true;
  reader.join();
  EXPECT_EQ(0, bad.load());
}

// Test operations of types 2 and 13 stand in for the readers.
int g_inits = 0;
int CountInit(FS_VOLUME_INFO_def* v) {
  ++g_inits;
  v->qwSize = 777;
  return 1;
}
int FailInit(FS_VOLUME_INFO_def*) { return 0; }

TEST_F(CacheTest, SnapshotVolumesAreBoundByTheirVolumeType) {
  // The real readers' operations come back after the test.
  const FS_TYPE_OPERATIONS_def realExt2 = *FS_S_GetTypeOperations(FS_TYPE_EXT2);
  const FS_TYPE_OPERATIONS_def realReiser = *FS_S_GetTypeOperations(FS_TYPE_REISER_FS);
  FS_TYPE_OPERATIONS_def ext2{}, reiser{};
  ext2.pfnInitialize = CountInit;
  reiser.pfnInitialize = FailInit;
  ASSERT_EQ(1, FS_S_RegisterTypeOperations(FS_TYPE_EXT2, &ext2));
  ASSERT_EQ(1, FS_S_RegisterTypeOperations(FS_TYPE_REISER_FS, &reiser));
  OneBlockSnapshot(110, 1, VMDB_VOLUME_TYPE_X86_EXT3);
  OneBlockSnapshot(111, 1, VMDB_VOLUME_TYPE_X86_UFS);
  OneBlockSnapshot(112, 1, VMDB_VOLUME_TYPE_UNFORMATTED);
  OneBlockSnapshot(113, 1, VMDB_VOLUME_TYPE_REISER_FS);
  OneBlockSnapshot(114, 1, VMDB_VOLUME_TYPE_FAT32);
  OneBlockSnapshot(115, 1, VMDB_VOLUME_TYPE_SPARC_UFS);

  FS_VOLUME_INFO_def* ext3 = FSI_S_GetCacheVolumeMapping(110);
  ASSERT_NE(nullptr, ext3);
  EXPECT_EQ(FS_TYPE_EXT2, ext3->bFileSystemType);
  EXPECT_EQ(1, g_inits);
  EXPECT_EQ(777u, ext3->qwSize);  // the reader's, not the job's
  EXPECT_EQ(nullptr, ext3->pfnCreateMegaBlockLut);

  EXPECT_EQ(nullptr, FSI_S_GetCacheVolumeMapping(111));
  EXPECT_EQ(nullptr, FSI_S_GetCacheVolumeMapping(112));
  EXPECT_TRUE(TraceHas("FSI_S_GetCacheVolumeMapping: unsupported system type"));
  EXPECT_EQ(0xFFFFFFFFu, References(111));

  // A failed initialisation leaves the entry cached without a reference.
  EXPECT_EQ(nullptr, FSI_S_GetCacheVolumeMapping(113));
  EXPECT_EQ(0u, References(113));

  FS_VOLUME_INFO_def* fat = FSI_S_GetCacheVolumeMapping(114);
  ASSERT_NE(nullptr, fat);
  EXPECT_EQ(FS_TYPE_FAT32_REPOSITORY, fat->bFileSystemType);
  EXPECT_EQ(32u, fat->qwSize);  // no initialisation: the job's size

  // The UFS reader finds no super block in the job's one block of 0x01.
  EXPECT_EQ(nullptr, FSI_S_GetCacheVolumeMapping(115));
  EXPECT_TRUE(TraceHas("GetUFSSuperBlockInfo: could not find SuperBlock"));
  FS_S_RegisterTypeOperations(FS_TYPE_EXT2, &realExt2);
  FS_S_RegisterTypeOperations(FS_TYPE_REISER_FS, &realReiser);
}

}  // namespace
