// Conversions between per-disk sector bitmaps and a volume's block bitmap,
// through a volume database filled with its own records.
#include "datamover/DmBitmapExtents.h"
#include "datamover/FSI.h"
#include "foundation/Bitmap.h"
#include "volumes/FS.h"
#include "volumes/VM.h"
#include "repository/test_blockmap_fixture.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

namespace {

// The signatures tie the tests' bitmaps to disks: a bitmap's control carries a disk signature, not
// a disk number, so these values must differ from each other.
const DWORD kSig0 = 0xAAAA0001, kSig1 = 0xBBBB0002, kVolumeSig = 0x5151;

// Position in the array matters as much as the values: a piece's logical start is not stored but
// is the sum of the lengths before it, here 0, 10000 and 15000.
struct Extent {
  DWORD disk;
  uint64_t physical, length;
};

// One volume spanning two disks in three pieces; disk 0 also holds sectors
// that belong to no volume.
const Extent kExtents[] = {{0, 2048, 10000}, {1, 63, 5000}, {0, 50000, 3000}};
// Must equal the sum of the lengths above, 10000 + 5000 + 3000. At 32 sectors a block that is
// 562.5 blocks, so the volume ends in a half-filled block 562, which exercises the rounding up.
const uint64_t kVolumeSectors = 18000;

// Chunks in use in the pools the conversions draw from. A test takes one before and one after its
// work; a difference means something was not given back.
struct PoolCounts {
  int blocks, luts, maps, controls, holders, physical, logical;
  bool operator==(const PoolCounts&) const = default;
};

PoolCounts InUse() {
  return {sBitmap_BlockPool.iInUse,
          sBitmap_LutPool.iInUse,
          sBitmap_MapPool.iInUse,
          sBitmap_Control_Pool.iInUse,
          sBitmap_Control_Holder_Pool.iInUse,
          VM_sPhysicalPartitionsMemoryPool.iInUse,
          VM_sLogicalPartitionsMemoryPool.iInUse};
}

// GoogleTest finds this by argument-dependent lookup and prints the counts when a comparison
// fails, in the order of the fields.
void PrintTo(const PoolCounts& p, std::ostream* os) {
  *os << "{" << p.blocks << "," << p.luts << "," << p.maps << "," << p.controls << "," << p.holders << ","
      << p.physical << "," << p.logical << "}";
}

// Expands the set ranges of a bitmap into single positions, so that results compare as plain sets
// however the ranges were split. The search resumes just past each range, and a zero length ends
// it as a failed call does, since the position would otherwise stand still.
std::set<uint64_t> SetUnits(BITMAP_def* b) {
  std::set<uint64_t> s;
  uint64_t pos = 0, start = 0, len = 0;
  while (BITMAP_S_GetNextSetRange(b, pos, &start, &len) == 1 && len) {
    for (uint64_t i = 0; i < len; ++i) s.insert(start + i);
    pos = start + len;
  }
  return s;
}

class BitmapConvertTest : public ::testing::Test {
 protected:
  // The pools are set up before a test takes its first counts, and the volume database is rebuilt
  // for each test from empty.
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(BITMAP_S_Init(), 1);
    ASSERT_EQ(VM_S_Init(), 1);
    vmdb_build::Reset();
    VMDB_DISK* disks[2] = {vmdb_build::Disk(0, kSig0), vmdb_build::Disk(1, kSig1)};
    volume = vmdb_build::Volume(kVolumeSig, kVolumeSectors);
    ASSERT_NE(volume, nullptr);
    // A concatenation: each piece stands at the sum of the lengths before it.
    VMDB_COMPONENT* c = vmdb_build::Component(volume, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 3);
    uint64_t logical = 0;
    for (const Extent& x : kExtents) {
      ASSERT_NE(vmdb_build::Partition(c, disks[x.disk], x.physical, x.length, logical), nullptr);
      logical += x.length;
    }
    info.psVMDBVolume = volume;
    // The jobs' block maps live in memory here: no repository is reached.
    static bool started = false;
    // Started once per process and kept for the later tests, so stored blocks can outlive the test
    // that wrote them. Each map therefore uses a job number of its own: 78, 80, and 100 plus the
    // sectors per bit.
    if (!started) {
      ASSERT_EQ(HASH_InitializeHashModule(), 1);
      ASSERT_EQ(HANDLE_MGR_S_Init(), 1);
      ASSERT_EQ(StartBlockMaps(), 1);
      started = true;
    }
  }
  void TearDown() override { vmdb_build::Reset(); }

  // A map of a job that stores the given blocks.
  static FSI_VOLUME_MAP_def StoredMap(FS_VOLUME_INFO_def* psInfo, DWORD dwJob, const std::set<uint64_t>& blocks) {
    // Writes the same entry for each block under the job's number; the returned map refers to them
    // by that number and keeps only a pointer to psInfo, which must outlive it. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    VolumeControlHandle_def h;
    VCMLIB_INIT_S_InitializeVolumeControlHandle(&h, dwJob);
    const FSI_MEGABLOCK_LUT_ENTRY_def stored{0, dwJob, 0xFF};
    for (uint64_t b : blocks) EXPECT_EQ(1, VCMLIB_S_SetBlockControlData(&h, b, &stored));
    FSI_VOLUME_MAP_def map{};
    map.psVolumeInfo = psInfo;
    map.dwBlockMapJobID = dwJob;
    map.dwNumberOfValidBlocks = static_cast<DWORD>(blocks.size());
    return map;
  }

  // Logical sector of a physical one, or -1 when it is in no piece of the volume.
  static int64_t Logical(DWORD disk, uint64_t sector) {
    // The plain reference the conversion is checked against. Pieces on other disks still add their
    // length: sector 63 of disk 1 gives 10000 and sector 50000 of disk 0 gives 15000, while sector
    // 2047 of disk 0 gives -1.
    uint64_t logical = 0;
    for (const Extent& x : kExtents) {
      if (x.disk == disk && sector >= x.physical && sector < x.physical + x.length)
        return static_cast<int64_t>(logical + sector - x.physical);
      logical += x.length;
    }
    return -1;
  }

  VMDB_VOLUME* volume = nullptr;
  FS_VOLUME_INFO_def info{};
};

// Sets the same sectors in a disk bitmap and, through Logical, in an expected set of blocks, then
// compares the converted bitmap with that set. The fixed seed makes each run repeat the same
// sectors.
TEST_F(BitmapConvertTest, TwoDiskBitmapsBecomeTheVolumesBlocks) {
  PoolCounts before = InUse();
  std::mt19937_64 rng(3);
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(12, 2, 0, 1, 4);
  std::set<uint64_t> expected;
  const DWORD sigs[2] = {kSig0, kSig1};
  const uint64_t diskSectors[2] = {60000, 6000};
  for (DWORD disk = 0; disk < 2; ++disk) {
    BITMAP_def* b = BITMAP_S_Create(0, diskSectors[disk], 0);
    std::vector<std::pair<uint64_t, uint64_t>> runs;  // (start, length)
    for (int i = 0; i < 60; ++i) runs.push_back({rng() % diskSectors[disk], 1 + rng() % 200});
    // The fixed runs fall differently on disk 1, whose piece is 63..5062: 0..99 crosses its start
    // and 2040..2059 lies inside it.
    runs.push_back({0, 100});                    // before any volume piece
    runs.push_back({2040, 20});                  // straddles the start of a piece
    runs.push_back({diskSectors[disk] - 1, 1});  // the last sector
    for (auto [s, l] : runs)
      for (uint64_t p = s; p < s + l && p < diskSectors[disk]; ++p) {
        BITMAP_S_UpdateBit(b, p, 1, 0, nullptr);
        int64_t lg = Logical(disk, p);
        // Many sectors fold into one block, and a single set sector is enough to mark it: logical
        // sectors 0 to 31 all give block 0. Sectors outside the volume must leave no trace.
        if (lg >= 0) expected.insert(static_cast<uint64_t>(lg) / 32);
      }
    BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(b);
    c->dwDiskSignature = sigs[disk];
    c->dwJobID = 12;
    c->psHolder = h;
    // Once linked, the control and its bitmap go with the holder; the test deletes neither by
    // itself.
    InsertTailList(&h->sControls, &c->sHolderLink);
  }
  // Without this, an empty result could match an empty expectation and prove nothing.
  ASSERT_FALSE(expected.empty());

  BITMAP_def* logical = nullptr;
  ASSERT_EQ(BITMAP_S_ConvertToLogical(&logical, h, kVolumeSectors), 1);
  ASSERT_NE(logical, nullptr);
  EXPECT_EQ(logical->qwSize, (kVolumeSectors + 31) / 32);
  EXPECT_EQ(SetUnits(logical), expected);

  // The logical bitmap belongs to the caller and is not part of the holder, so both must be
  // deleted before the counts can match.
  EXPECT_EQ(BITMAP_S_Delete(logical), 1);
  EXPECT_EQ(BITMAP_S_DeleteControlListHolder(h), 1);
  EXPECT_EQ(InUse(), before);
}

TEST_F(BitmapConvertTest, ToLogicalWithoutHolderOrWithAFailingMap) {
  PoolCounts before = InUse();
  BITMAP_def* logical = nullptr;
  ASSERT_EQ(BITMAP_S_ConvertToLogical(&logical, nullptr, 33), 1);
  // 33 sectors need two blocks, as (33 + 31) / 32 = 2; with no holder none of them is set.
  EXPECT_EQ(logical->qwSize, 2u);
  EXPECT_EQ(BITMAP_S_CountBlocks(logical), 0);
  BITMAP_S_Delete(logical);

  // A control without a bitmap fails the walk; the output is still the caller's.
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(13, 1, 0, 1, 4);
  BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(nullptr);
  c->psHolder = h;
  InsertTailList(&h->sControls, &c->sHolderLink);
  logical = nullptr;
  EXPECT_EQ(BITMAP_S_ConvertToLogical(&logical, h, kVolumeSectors), 0);
  ASSERT_NE(logical, nullptr);
  BITMAP_S_Delete(logical);
  // Frees the holder through the job number it was created with instead of its pointer; the counts
  // below show that its control went too.
  EXPECT_EQ(BITMAP_S_DeleteBitmapInTransitionByJobID(13), 1);
  EXPECT_EQ(InUse(), before);
}

// Stored blocks of a job back to one bitmap per physical piece, for several
// sector counts per bit.
TEST_F(BitmapConvertTest, StoredBlocksBecomeDiskBitmaps) {
  for (DWORD sectorsPerBit : {1u, 8u, 32u, 64u}) {
    SCOPED_TRACE(sectorsPerBit);
    PoolCounts before = InUse();
    std::mt19937_64 rng(sectorsPerBit);
    std::set<uint64_t> blocks;
    // Repeated numbers collapse in the set, so there may be fewer than 120; StoredMap takes the
    // valid block count from the set's size.
    for (int i = 0; i < 120; ++i) blocks.insert(rng() % ((kVolumeSectors + 31) / 32));
    // Runs inside a piece and across both piece boundaries (sectors 10000 and 15000).
    for (uint64_t b = 60; b < 90; ++b) blocks.insert(b);
    // Block 312 covers sectors 9984..10015, half in the first piece and half in the second.
    for (uint64_t b = 300; b < 330; ++b) blocks.insert(b);
    // Block 468 covers sectors 14976..15007, 24 in the second piece and 8 in the third.
    for (uint64_t b = 460; b < 480; ++b) blocks.insert(b);
    blocks.insert((kVolumeSectors + 31) / 32 - 1);  // the last, partial block
    FSI_VOLUME_MAP_def map = StoredMap(&info, 100 + sectorsPerBit, blocks);

    // (disk signature, piece start, unit) expected
    std::set<std::tuple<DWORD, uint64_t, uint64_t>> expected;
    for (uint64_t b : blocks)
      for (uint64_t lg = b * 32; lg < b * 32 + 32 && lg < kVolumeSectors; ++lg) {
        uint64_t at = 0;
        for (const Extent& x : kExtents) {
          if (lg < at + x.length) {
            uint64_t phys = x.physical + (lg - at);
            // Units count from the start of the piece, not of the disk. With 8 sectors per bit,
            // logical sector 10015 is sector 78 of disk 1, and (78 - 63) / 8 gives unit 1. The
            // piece start is in the key because two pieces share disk 0's signature.
            expected.insert({x.disk ? kSig1 : kSig0, x.physical, (phys - x.physical) / sectorsPerBit});
            break;
          }
          at += x.length;
        }
      }

    BITMAP_CONTROL_LIST_HOLDER_def* out = nullptr;
    ASSERT_EQ(BITMAP_S_ConvertToPhysical(&out, &map, sectorsPerBit), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(BITMAP_S_FindControlListHolderByIDAndSource(0, 0));  // private: not registered
    std::set<std::tuple<DWORD, uint64_t, uint64_t>> got;
    int controls = 0;
    for (LIST_ENTRY* e = out->sControls.Flink; e != &out->sControls; e = e->Flink) {
      BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink);
      ++controls;
      EXPECT_EQ(c->dwState, 0u);
      EXPECT_EQ(c->psBitmap->iScalingShift, BITMAP_S_log2(sectorsPerBit));
      // The positions are disk sectors, so the bitmap's start is taken off before scaling; sectors
      // under the same bit collapse into one entry.
      for (uint64_t s : SetUnits(c->psBitmap))
        got.insert({c->dwDiskSignature, c->psBitmap->qwStart, (s - c->psBitmap->qwStart) / sectorsPerBit});
    }
    // One control per piece, not per disk: disk 0 gets two.
    EXPECT_EQ(controls, 3);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(BITMAP_S_DeleteControlListHolder(out), 1);
    EXPECT_EQ(InUse(), before);
  }
}

TEST_F(BitmapConvertTest, ToPhysicalFailuresLeaveNothingBehind) {
  PoolCounts before = InUse();
  std::set<uint64_t> every3rd;
  for (uint64_t b = 0; b < 500; b += 3) every3rd.insert(b);
  FSI_VOLUME_MAP_def map = StoredMap(&info, 78, every3rd);
  // Separates what the stored map itself may hold from what a failed conversion would leave
  // behind.
  PoolCounts withMap = InUse();
  BITMAP_CONTROL_LIST_HOLDER_def* out = nullptr;

  EXPECT_EQ(BITMAP_S_ConvertToPhysical(&out, &map, 24), 0);  // not a power of two
  EXPECT_EQ(out, nullptr);

  FS_VOLUME_INFO_def none{};
  FSI_VOLUME_MAP_def noVolume = map;
  noVolume.psVolumeInfo = &none;
  EXPECT_EQ(BITMAP_S_ConvertToPhysical(&out, &noVolume, 32), 0);
  EXPECT_EQ(BITMAP_S_ConvertToPhysical(&out, nullptr, 32), 0);

  // A job that stored nothing gives empty disk bitmaps.
  FSI_VOLUME_MAP_def noBlocks = StoredMap(&info, 80, {});
  ASSERT_EQ(BITMAP_S_ConvertToPhysical(&out, &noBlocks, 32), 1);
  ASSERT_NE(out, nullptr);
  for (LIST_ENTRY* e = out->sControls.Flink; e != &out->sControls; e = e->Flink)
    EXPECT_TRUE(SetUnits(CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink)->psBitmap).empty());
  EXPECT_EQ(BITMAP_S_DeleteControlListHolder(out), 1);
  // Cleared after the delete so that the null check after the next failure means something.
  out = nullptr;
  EXPECT_EQ(InUse(), withMap);

  // A piece on a disk that is no longer valid.
  VMDB_DISK* gone = vmdb_build::Disk(9, 0x9999);
  // Only the second of the two pieces stands on this disk. The good first piece must not yield a
  // partial result: the call fails, out stays null and the counts do not move.
  gone->pPhysicalDisk->flValid = 0;
  VMDB_VOLUME* broken = vmdb_build::Volume(0x7777, 1000);
  VMDB_COMPONENT* bc = vmdb_build::Component(broken, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
  vmdb_build::Partition(bc, VMDB_GetDiskByDiskIdAndStart(kSig0), 100, 500, 0);
  vmdb_build::Partition(bc, gone, 100, 500, 500);
  FS_VOLUME_INFO_def brokenInfo{};
  brokenInfo.psVMDBVolume = broken;
  FSI_VOLUME_MAP_def brokenMap = map;
  brokenMap.psVolumeInfo = &brokenInfo;
  EXPECT_EQ(BITMAP_S_ConvertToPhysical(&out, &brokenMap, 32), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(InUse(), withMap);
  EXPECT_EQ(InUse(), before);
}

// The mapping the conversions rest on: units touched, clipping, sectors of no volume.
TEST_F(BitmapConvertTest, SectorMappingOfTheVolumeDatabase) {
  VM_LOGICAL_PARTITION_def* list = nullptr;
  // Disk 0 sectors 2040..2100: 2040..2047 are in no volume, 2048..2099 are logical 0..51.
  ASSERT_EQ(VM_S_GetLogicalSectorsFromPhysicalSectors(kSig0, 2040, 60, 32, &list), 1);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  for (VM_LOGICAL_PARTITION_def* e = list; e;) {
    got.push_back({e->qwStartSector, e->qwLength});
    VM_LOGICAL_PARTITION_def* next = e->psNext;
    // The caller frees the list entry by entry, so the next pointer is read before the chunk goes
    // back to its pool.
    MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, e);
    e = next;
  }
  // Logical sectors 0..51 touch units 0 and 1 of 32 sectors, and each is reported whole, so the
  // second reaches 64 although the run ends at 52.
  std::vector<std::pair<uint64_t, uint64_t>> want = {{32, 32}, {0, 32}};  // last piece first
  EXPECT_EQ(got, want);
  EXPECT_EQ(VM_S_GetLogicalSectorsFromPhysicalSectors(kSig0, 2040, 60, 0, &list), 0);

  VM_PHYSICAL_PARTITION_def* phys = nullptr;
  ASSERT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(volume, 9990, 100000, &phys), 1);  // cut at the end
  std::vector<std::tuple<DWORD, uint64_t, uint64_t>> pieces;
  for (VM_PHYSICAL_PARTITION_def* e = phys; e;) {
    pieces.push_back({e->dwDiskNumber, e->qwStartSector, e->qwLength});
    VM_PHYSICAL_PARTITION_def* next = e->psNext;
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, e);
    e = next;
  }
  // Unlike the list above, this one comes in logical order. The first piece has 10 sectors left
  // from 9990, at 2048 + 9990 = 12038, and the requested length is cut at sector 18000.
  std::vector<std::tuple<DWORD, uint64_t, uint64_t>> wantPieces = {
      {0, 12038, 10}, {1, 63, 5000}, {0, 50000, 3000}};
  EXPECT_EQ(pieces, wantPieces);
  // The call must also overwrite phys, which still points at a freed entry. A start equal to the
  // volume's size is a valid empty request; one sector further is an error.
  EXPECT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(volume, kVolumeSectors, 1, &phys), 1);  // at the end: empty
  EXPECT_EQ(phys, nullptr);
  EXPECT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(volume, kVolumeSectors + 1, 1, &phys), 0);
  EXPECT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(nullptr, 0, 1, &phys), 0);
  EXPECT_EQ(VM_GetPhysicalDiskBYPhysicalDiskNumber(1)->dwDiskSignature, kSig1);
  EXPECT_EQ(VM_GetPhysicalDiskBYPhysicalDiskNumber(2), nullptr);
}

}  // namespace
