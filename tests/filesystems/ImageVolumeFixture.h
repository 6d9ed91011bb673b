// A disk image in the test's own root, entered by the volume layer as a
// volume of a given type, and the used-block map of its megablocks as the map
// builder asks for it (a private copy of the volume info per megablock).
#pragma once

#include "CowJobFixture.h"
#include "common/LogFixture.h"
#include "common/QuietShell.h"
#include "cow/CowBitmapReads.h"
#include "cow/CowSync.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "foundation/MsgQPriority.h"
#include "repository/BlockMapRecords.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"
#include "volumes/VmdbBuild.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace image_volume {

// Standard output of a command ("" when it cannot run).
inline std::string Output(const std::string& cmd) { return ShOutput(cmd); }

// Overwrites bytes of a file in place.
inline bool Patch(const std::string& path, long offset, const void* bytes, size_t size) {
  FILE* f = fopen(path.c_str(), "r+b");
  if (!f) return false;
  const bool ok = fseek(f, offset, SEEK_SET) == 0 && fwrite(bytes, 1, size, f) == size;
  return fclose(f) == 0 && ok;
}
inline bool Read(const std::string& path, long offset, void* bytes, size_t size) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  const bool ok = fseek(f, offset, SEEK_SET) == 0 && fread(bytes, 1, size, f) == size;
  fclose(f);
  return ok;
}

// The entries one megablock's map marks, and the count the reader returned.
struct MegablockMarks {
  std::set<QWORD> entries;
  QWORD qwReturned = 0;
};

class ImageVolumeTest : public LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    ASSERT_EQ(1, MSGQPRIORITY_S_Init());
    ASSERT_EQ(1, VM_S_Init());
    GEN_flInitializationStageCompleted = 1;
    ASSERT_EQ(1, FSWINDOWS_S_Init());
    ASSERT_EQ(1, DC_S_Init());
    ASSERT_EQ(1, FSInitialize());
    vmdb_build::Reset();
    mkdir((root / "disks").c_str(), 0755);
    mkdir((root / "devices").c_str(), 0755);
    started = true;
    // The maps read the file system's bitmaps through the copy-on-write
    // synchroniser, which serves only a job it knows: job 7, as from its
    // start of copy-on-write.
    ASSERT_NO_FATAL_FAILURE(StartTestCowJob(kCowJob));
    cow = true;
  }
  void TearDown() override {
    if (cow) StopTestCowJob(kCowJob);
    if (started) {
      FS_S_Stop();
      DC_S_Stop();
      FSWINDOWS_S_Stop();
      GEN_flInitializationStageCompleted = 0;
      vmdb_build::Reset();
    }
    LoggingTest::TearDown();
  }
  // The image of disk 0, which holds the volume from its first sector.
  // The image of a disk (the disk layer keeps a disk open once read: a
  // changed image goes on a disk of its own).
  std::string Image(DWORD dwDisk = 0) { return root / ("disks/PHYSICALDRIVE" + std::to_string(dwDisk)); }
  QWORD ImageSectors(DWORD dwDisk = 0) {
    struct stat st{};
    return stat(Image(dwDisk).c_str(), &st) == 0 ? static_cast<QWORD>(st.st_size) / 512 : 0;
  }
  // A copy of disk 0's image as disk n, for a changed volume.
  bool CopyImage(DWORD dwDisk) { return Sh("cp --sparse=always " + Image() + " " + Image(dwDisk)) == 0; }
  // The volume layer enters the volume that fills a disk's image as the given
  // type; its record, or null.
  FS_VOLUME_INFO_def* Enter(DWORD dwType, DWORD dwDisk = 0) {
    using namespace vmdb_build;
    const QWORD sectors = ImageSectors(dwDisk);
    VMDB_DISK* d = Disk(dwDisk, 0x1234 + dwDisk, sectors);
    volume = Volume(0x9abc + dwDisk, sectors, dwType);
    Partition(Component(volume, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
    if (!FS_AddPhysicalVolume(volume, nullptr)) return nullptr;
    return GetPVolumeInfoByVMVolume(volume);
  }
  // The map of megablock m built on a private copy, as the map builder does.
  static constexpr DWORD kCowJob = 7;
  bool cow = false;
  MegablockMarks Map(FS_VOLUME_INFO_def* v, QWORD m, DWORD dwDisk = 0, DWORD dwJob = kCowJob) {
    MegablockMarks out;
    const QWORD sectors = ImageSectors(dwDisk);
    const QWORD perMegablock = static_cast<QWORD>(FSI_BLOCKS_IN_MEGABLOCK) * 32;
    QWORD blocks = FSI_BLOCKS_IN_MEGABLOCK;
    if ((m + 1) * perMegablock > sectors) blocks = (sectors - m * perMegablock + 31) / 32;
    auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
    memset(lut.get(), 0xFF, sizeof *lut);
    FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
    EXPECT_NE(nullptr, copy);
    if (!copy) return out;
    EXPECT_NE(nullptr, copy->pfnCreateMegaBlockLut);
    if (copy->pfnCreateMegaBlockLut)
      out.qwReturned = copy->pfnCreateMegaBlockLut(copy, lut.get(), 16384, blocks, m * perMegablock * 512, dwJob);
    FreeVolumeInfo(copy);
    for (QWORD i = 0; i < FSI_BLOCKS_IN_MEGABLOCK; ++i) {
      // Copied out: the table's entries are packed.
      const DWORD offset = lut->asEntries[i].dwOffset, job = lut->asEntries[i].dwJobId;
      if (offset == FSI_LUT_OFFSET_NOT_READ && job == dwJob) {
        out.entries.insert(i);
      } else {
        EXPECT_EQ(0xFFFFFFFFu, offset) << "entry " << i;
        EXPECT_EQ(0xFFFFFFFFu, job) << "entry " << i;
      }
      EXPECT_TRUE(i < blocks || offset == 0xFFFFFFFFu) << "entry " << i << " beyond the volume";
    }
    return out;
  }
  // The 16 KB blocks of each megablock that hold a unit sleuthkit lists as
  // allocated (units of the given size).
  std::vector<std::set<QWORD>> AllocatedBlocks(QWORD qwUnitSize) {
    std::vector<std::set<QWORD>> out((ImageSectors() + FSI_BLOCKS_IN_MEGABLOCK * 32 - 1) /
                                     (FSI_BLOCKS_IN_MEGABLOCK * 32));
    std::istringstream in(Output("blkls -a -l " + Image()));
    std::string line;
    while (std::getline(in, line)) {
      const size_t bar = line.find('|');
      if (bar == std::string::npos || line.compare(bar, 3, "|a") != 0 || !isdigit(static_cast<unsigned char>(line[0])))
        continue;
      const QWORD block = std::stoull(line.substr(0, bar)) * qwUnitSize / 16384;
      if (block / FSI_BLOCKS_IN_MEGABLOCK < out.size())
        out[block / FSI_BLOCKS_IN_MEGABLOCK].insert(block % FSI_BLOCKS_IN_MEGABLOCK);
    }
    return out;
  }
  bool started = false;
  VMDB_VOLUME* volume = nullptr;
};

}  // namespace image_volume
