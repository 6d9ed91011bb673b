// Sector mapping and signatures over a database built record by record:
// simple, striped and RAID-5 volumes both ways, the cover, and the
// partition and volume signature rules.
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace {

using Extents = std::vector<std::tuple<DWORD, uint64_t, uint64_t, uint64_t>>;  // disk, start, length, offset

Extents Take(VM_PHYSICAL_PARTITION_def* list) {
  Extents out;
  while (list) {
    out.push_back({list->dwDiskNumber, list->qwStartSector, list->qwLength, list->qwOffset});
    VM_PHYSICAL_PARTITION_def* next = list->psNext;
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, list);
    list = next;
  }
  return out;
}

class MapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(VM_S_Init(), 1);
    vmdb_build::Reset();
    for (DWORD i = 0; i < 3; ++i) disks[i] = vmdb_build::Disk(i, 0x100 + i);
    physicalInUse = VM_sPhysicalPartitionsMemoryPool.iInUse;
    logicalInUse = VM_sLogicalPartitionsMemoryPool.iInUse;
  }
  void TearDown() override {
    EXPECT_EQ(VM_sPhysicalPartitionsMemoryPool.iInUse, physicalInUse);
    EXPECT_EQ(VM_sLogicalPartitionsMemoryPool.iInUse, logicalInUse);
    vmdb_build::Reset();
  }
  // A set of three columns of 1024 sectors (eight units) at 5000 on each disk.
  VMDB_VOLUME* Striped(DWORD type, DWORD sig) {
    const uint64_t size = type == VMDB_COMPONENT_TYPE_STRIPE ? 3072 : 2048;
    VMDB_VOLUME* v = vmdb_build::Volume(sig, size);
    VMDB_COMPONENT* c = vmdb_build::Component(v, type, 128, 3, 3);
    for (DWORD col = 0; col < 3; ++col) vmdb_build::Partition(c, disks[col], 5000, 1024, 0, col);
    return v;
  }
  VMDB_DISK* disks[3] = {};
  int physicalInUse = 0, logicalInUse = 0;
};

struct OneSector {
  uint64_t logical;
  int mapped;
  DWORD disk;
  uint64_t physical, remaining;
};

TEST_F(MapTest, OneSectorForwardSimpleStripeAndRaid5) {
  VMDB_VOLUME* simple = vmdb_build::Volume(1, 1000);
  vmdb_build::Partition(vmdb_build::Component(simple, VMDB_COMPONENT_TYPE_BASIC), disks[0], 2048, 1000);
  VMDB_VOLUME* stripe = Striped(VMDB_COMPONENT_TYPE_STRIPE, 2);
  VMDB_VOLUME* raid = Striped(VMDB_COMPONENT_TYPE_RAID5, 3);
  const struct {
    VMDB_VOLUME* v;
    std::vector<OneSector> cases;
  } table[] = {
      {simple, {{0, 1, 0, 2048, 1000}, {999, 1, 0, 3047, 1}, {1000, 0, 0, 0, 0}}},
      // 3 columns of 128: logical 300 is row 0, column 2, u 44; 384 is row 1, column 0.
      {stripe, {{300, 1, 2, 5044, 84}, {384, 1, 0, 5128, 128}, {0, 1, 0, 5000, 128}}},
      // Row 0: parity in column 2, data 0 in column 0, data 1 in column 1; row 1:
      // parity in column 1, data 0 in column 2, data 1 in column 0; row 2: parity in column 0.
      {raid, {{0, 1, 0, 5000, 128}, {128, 1, 1, 5000, 128}, {256, 1, 2, 5128, 128}, {384 + 5, 1, 0, 5133, 123},
              {512, 1, 1, 5256, 128}, {640, 1, 2, 5256, 128}}},
  };
  for (const auto& t : table)
    for (const OneSector& c : t.cases) {
      SCOPED_TRACE(c.logical);
      uint64_t physical = 0, remaining = 0;
      DWORD disk = 99;
      ASSERT_EQ(VM_Get_PhysicalSectorFromLogicSector(c.logical, t.v, &physical, &remaining, &disk), c.mapped);
      if (!c.mapped) continue;
      EXPECT_EQ(disk, c.disk);
      EXPECT_EQ(physical, c.physical);
      EXPECT_EQ(remaining, c.remaining);
    }
}

TEST_F(MapTest, ReverseIsTheInverseAndParityMapsToNothing) {
  for (DWORD type : {VMDB_COMPONENT_TYPE_STRIPE, VMDB_COMPONENT_TYPE_RAID5}) {
    vmdb_build::Reset();
    for (DWORD i = 0; i < 3; ++i) disks[i] = vmdb_build::Disk(i, 0x100 + i);
    VMDB_VOLUME* v = Striped(type, 2);
    for (uint64_t L = 0; L < v->qwSize; L += 37) {
      uint64_t physical, remaining, logical = 0;
      DWORD disk;
      ASSERT_EQ(VM_Get_PhysicalSectorFromLogicSector(L, v, &physical, &remaining, &disk), 1);
      VMDB_VOLUME* back = nullptr;
      ASSERT_EQ(VM_GetLogicalSectorFromPhysicalSector(0x100 + disk, physical, &back, &logical, &remaining), 1) << L;
      EXPECT_EQ(back, v);
      EXPECT_EQ(logical, L);
    }
  }
  vmdb_build::Reset();
  for (DWORD i = 0; i < 3; ++i) disks[i] = vmdb_build::Disk(i, 0x100 + i);
  Striped(VMDB_COMPONENT_TYPE_RAID5, 3);
  // Column 1's row-1 unit is parity: nothing, and the rest of the unit is skipped.
  VMDB_VOLUME* v = nullptr;
  uint64_t logical, remaining = 0;
  EXPECT_EQ(VM_GetLogicalSectorFromPhysicalSector(0x101, 5128 + 10, &v, &logical, &remaining), 0);
  EXPECT_EQ(remaining, 118u);
  // Before the partition: the distance to it; beyond every partition: 0.
  EXPECT_EQ(VM_GetLogicalSectorFromPhysicalSector(0x101, 4990, &v, &logical, &remaining), 0);
  EXPECT_EQ(remaining, 10u);
  EXPECT_EQ(VM_GetLogicalSectorFromPhysicalSector(0x101, 7000, &v, &logical, &remaining), 0);
  EXPECT_EQ(remaining, 0u);
}

TEST_F(MapTest, RangesGiveOneExtentPerContiguousPiece) {
  VMDB_VOLUME* stripe = Striped(VMDB_COMPONENT_TYPE_STRIPE, 2);
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  // 100 sectors from 100 cross from column 0 into column 1.
  ASSERT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(stripe, 100, 100, &list), 1);
  EXPECT_EQ(Take(list), (Extents{{0, 5100, 28, 0}, {1, 5000, 72, 28}}));
  // A range running past the end stops there.
  ASSERT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(stripe, 3062, 500, &list), 1);
  EXPECT_EQ(Take(list), (Extents{{2, 5000 + 7 * 128 + 118, 10, 0}}));
  // At the volume's size: empty; beyond it: failure.
  list = nullptr;
  EXPECT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(stripe, 3072, 5, &list), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(stripe, 3073, 5, &list), 0);
  // An invalid database maps nothing.
  VM_flDataBaseIsValid = 0;
  EXPECT_EQ(VM_S_GetPhysicalSectorsFromLogicalSectors(stripe, 0, 5, &list), 0);
  EXPECT_EQ(VM_S_GetPhysicalCoverOfVolume(stripe, 0, 0, &list), 0);
  VM_flDataBaseIsValid = 1;
}

TEST_F(MapTest, ReverseRangesRoundToBlocks) {
  VMDB_VOLUME* simple = vmdb_build::Volume(1, 1000);
  vmdb_build::Partition(vmdb_build::Component(simple, VMDB_COMPONENT_TYPE_BASIC), disks[0], 2048, 1000);
  VM_LOGICAL_PARTITION_def* list = nullptr;
  // 8 sectors at logical 40 with blocks of 32: one piece, start 32, length 32, offset 8.
  ASSERT_EQ(VM_S_GetLogicalSectorsFromPhysicalSectors(0x100, 2048 + 40, 8, 32, &list), 1);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->psVolume, simple);
  EXPECT_EQ(list->qwStartSector, 32u);
  EXPECT_EQ(list->qwLength, 32u);
  EXPECT_EQ(list->qwOffset, 8u);
  EXPECT_EQ(list->qwPhysicalSector, 2048u + 40);
  EXPECT_EQ(list->qwPhysicalLength, 8u);
  EXPECT_EQ(list->psNext, nullptr);
  MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, list);
  // From before the volume to past its end: pieces of whole blocks, last first.
  ASSERT_EQ(VM_S_GetLogicalSectorsFromPhysicalSectors(0x100, 2000, 2000, 512, &list), 1);
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> got;  // logical start, length, physical length
  while (list) {
    got.push_back({list->qwStartSector, list->qwLength, list->qwPhysicalLength});
    VM_LOGICAL_PARTITION_def* next = list->psNext;
    MEM_S_FreeChunk(&VM_sLogicalPartitionsMemoryPool, list);
    list = next;
  }
  EXPECT_EQ(got, (std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>{{512, 488, 488}, {0, 512, 512}}));
  EXPECT_EQ(VM_S_GetLogicalSectorsFromPhysicalSectors(0x100, 0, 8, 0, &list), 0);
}

TEST_F(MapTest, CoverListsEveryPartitionFromTheStart) {
  VMDB_VOLUME* stripe = Striped(VMDB_COMPONENT_TYPE_STRIPE, 2);
  VMDB_VOLUME* span = vmdb_build::Volume(7, 1500);
  VMDB_COMPONENT* c = vmdb_build::Component(span, VMDB_COMPONENT_TYPE_BASIC, 0, 0, 2);
  vmdb_build::Partition(c, disks[0], 100, 1000, 0);
  vmdb_build::Partition(c, disks[1], 300, 500, 1000);
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  ASSERT_EQ(VM_S_GetPhysicalCoverOfVolume(span, 0, 0, &list), 1);
  EXPECT_EQ(Take(list), (Extents{{1, 300, 500, 1000}, {0, 100, 1000, 0}}));
  ASSERT_EQ(VM_S_GetPhysicalCoverOfVolume(span, 1200, 0, &list), 1);
  EXPECT_EQ(Take(list), (Extents{{1, 500, 300, 1200}}));
  // A stripe is cut by whole rows: logical 800 is in row 2 (384 sectors a row).
  ASSERT_EQ(VM_S_GetPhysicalCoverOfVolume(stripe, 800, 0, &list), 1);
  EXPECT_EQ(Take(list), (Extents{{2, 5256, 768, 256}, {1, 5256, 768, 256}, {0, 5256, 768, 256}}));
}

TEST_F(MapTest, SignaturesOfPartitionsAndVolumes) {
  VMDB_DISK* one = vmdb_build::Disk(5, 1);
  VMDB_VOLUME* simple = vmdb_build::Volume(0, 1000);
  VMDB_PARTITION* p = vmdb_build::Partition(vmdb_build::Component(simple, VMDB_COMPONENT_TYPE_BASIC), one, 63, 1000);
  VMDB_VOLUME* orphan = vmdb_build::Volume(0, 10);
  VMDB_PARTITION* q = vmdb_build::Partition(vmdb_build::Component(orphan, VMDB_COMPONENT_TYPE_BASIC), nullptr, 0, 10);
  VMDB_VOLUME* empty = vmdb_build::Volume(0, 0);
  // Three partitions: the smallest signature plus three.
  VMDB_VOLUME* stripe = Striped(VMDB_COMPONENT_TYPE_STRIPE, 0);
  ASSERT_EQ(VM_CreatePhysicalSignatures(static_cast<DWORD>(-1)), 1);
  EXPECT_EQ(p->dwPhysicalSignature, 64000u);
  EXPECT_EQ(simple->physicalSig, 64001u);
  EXPECT_EQ(q->dwPhysicalSignature, 0xAABBCCDDu);
  EXPECT_EQ(orphan->physicalSig, 0xAABBCCDEu);
  EXPECT_EQ(empty->physicalSig, 0xFFFFFFFFu);
  DWORD smallest = 0xFFFFFFFFu;
  for (DWORD col = 0; col < 3; ++col) {
    const uint64_t v = (0x100ull + col + 5000) * 1024;
    const DWORD sig = static_cast<DWORD>(v) ^ static_cast<DWORD>(v >> 32);
    if (sig < smallest) smallest = sig;
  }
  EXPECT_EQ(stripe->physicalSig, smallest + 3);
  // The same layout signs the same way again.
  ASSERT_EQ(VM_CreatePhysicalSignatures(static_cast<DWORD>(-1)), 1);
  EXPECT_EQ(simple->physicalSig, 64001u);
}

TEST_F(MapTest, InquiryDescriptorWalkClearsTargetPortsAndStopsOnAZeroStep) {
  BYTE page[VM_INQUIRY_DATA_SIZE] = {};
  page[3] = 24;  // two descriptors of 12 bytes
  BYTE* d = page + 4;
  d[1] = 0x03;  // logical unit: kept
  d[3] = 8;
  memset(d + 4, 0x11, 8);
  d = page + 16;
  d[1] = 0x13;  // target port: cleared
  d[3] = 8;
  memset(d + 4, 0x22, 8);
  CheckValidityOfInquiry83(page);
  EXPECT_EQ(page[8], 0x11);
  for (int i = 16; i < 28; ++i) EXPECT_EQ(page[i], 0) << i;
  // A descriptor length of 252 makes an 8-bit step of 0: the walk ends.
  BYTE loop[VM_INQUIRY_DATA_SIZE] = {};
  loop[3] = 100;
  loop[4 + 1] = 0x13;
  loop[4 + 3] = 252;
  CheckValidityOfInquiry83(loop);
  EXPECT_EQ(loop[4 + 3], 252);
}

}  // namespace
