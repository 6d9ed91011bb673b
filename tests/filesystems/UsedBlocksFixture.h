// Used-block maps of images made by the real tools (mke2fs, mkntfs), entered
// by the volume layer on a server image disk and mapped megablock by
// megablock through the reader's bound operation on a copy of the volume
// record, as the data mover's map builder does. The expected map comes from
// sleuthkit's blkls: every 16 KB block that covers an allocated unit.
#pragma once

#include "CowJobFixture.h"
#include "NtfsImageFixture.h"
#include "common/Blkls.h"

#include "cow/CowBitmapReads.h"
#include "cow/CowSync.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "repository/BlockMapRecords.h"

#include <memory>
#include <set>

namespace used_blocks {

using ntfs_test::Output;

constexpr DWORD kJob = 4242;


class UsedBlocksTest : public ntfs_test::NtfsImageTest {
 protected:
  void SetUp() override {
    ntfs_test::NtfsImageTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* tool : {"mke2fs", "blkls", "debugfs"})
      if (!HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    ASSERT_NO_FATAL_FAILURE(StartTestCowJob(kJob));
    cow = true;
  }
  void TearDown() override {
    if (cow) StopTestCowJob(kJob);
    ntfs_test::NtfsImageTest::TearDown();
  }
  // The volume layer enters the image of disk 0 as a volume of that type.
  FS_VOLUME_INFO_def* EnterAs(DWORD type, QWORD sectors) {
    using namespace vmdb_build;
    VMDB_DISK* d = Disk(0, 0x1234, sectors);
    volume = Volume(0x9abc, sectors, type);
    Partition(Component(volume, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
    if (!FS_AddPhysicalVolume(volume, nullptr)) return nullptr;
    return GetPVolumeInfoByVMVolume(volume);
  }
  // The blocks the reader's map marks for the job over the whole volume, as
  // the map builder asks for them; false when a megablock failed.
  bool Map(FS_VOLUME_INFO_def* v, QWORD sectors, std::set<QWORD>* out, DWORD job = kJob) {
    FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
    if (!copy || !copy->pfnInitialize || !copy->pfnCreateMegaBlockLut || !copy->pfnInitialize(copy)) {
      FreeVolumeInfo(copy);
      return false;
    }
    auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
    const QWORD blocks = (sectors * 512 + FSI_BLOCK_SIZE - 1) / FSI_BLOCK_SIZE;
    bool ok = true;
    for (QWORD k = 0; ok && k * FSI_BLOCKS_IN_MEGABLOCK < blocks; ++k) {
      memset(lut.get(), 0xFF, sizeof *lut);
      const QWORD left = blocks - k * FSI_BLOCKS_IN_MEGABLOCK;
      const QWORD n = left < FSI_BLOCKS_IN_MEGABLOCK ? left : FSI_BLOCKS_IN_MEGABLOCK;
      const QWORD used =
          copy->pfnCreateMegaBlockLut(copy, lut.get(), FSI_BLOCK_SIZE, n, k * FSI_BLOCK_SIZE * FSI_BLOCKS_IN_MEGABLOCK, job);
      if (used == ~0ull) {
        ok = false;
        break;
      }
      QWORD marked = 0;
      for (QWORD l = 0; l < FSI_BLOCKS_IN_MEGABLOCK; ++l) {
        // The entries are packed: their words are copied out, never bound.
        const DWORD offset = lut->asEntries[l].dwOffset, owner = lut->asEntries[l].dwJobId;
        if (offset == FSI_LUT_OFFSET_NOT_READ && owner == job) {
          EXPECT_LT(l, n) << "a block past the volume is marked";
          out->insert(k * FSI_BLOCKS_IN_MEGABLOCK + l);
          ++marked;
        } else {
          EXPECT_EQ(offset, FSI_LUT_INVALID) << "an entry other than a mark was changed";
        }
      }
      EXPECT_EQ(used, marked) << "megablock " << k;
    }
    FreeVolumeInfo(copy);
    return ok;
  }
  bool cow = false;
};

// Blocks that differ between two sets, for a readable failure.
inline std::string Differences(const std::set<QWORD>& got, const std::set<QWORD>& want) {
  std::ostringstream s;
  int shown = 0;
  for (QWORD b : got)
    if (!want.count(b) && shown++ < 10) s << " extra " << b;
  for (QWORD b : want)
    if (!got.count(b) && shown++ < 20) s << " missing " << b;
  return s.str();
}

}  // namespace used_blocks
