// Fuzz target of the UFS and ReiserFS readers. The first byte picks the form;
// the rest is placed on an image disk (disk 0 under a private root) that
// holds one volume:
//   0, 1  a UFS volume (1 big-endian): the input's first 1,377 bytes are the
//         super block at sector 16 with its magic set in that order, the rest
//         follows from sector 32 (cylinder-group headers and bitmaps, which
//         the super block's fields place); when the super block is accepted
//         the used-block map of the first megablock is built;
//   2     a ReiserFS volume: the input from byte 65,536, its magic text set.
// No crash, no endless walk, no sanitizer report.
#include "FuzzImageDisk.h"
#include "filesystems/ReiserFs.h"
#include "filesystems/Ufs.h"
#include "foundation/HashTable.h"
#include "repository/BlockMapRecords.h"
#include "volumes/DC.h"
#include "volumes/FS.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "../tests/volumes/VmdbBuild.h"

static std::string s_image;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_image = FuzzImageDiskStart("unixfs");
  // The volume table keeps a hash of its volumes: the module must be up first.
  if (HASH_InitializeHashModule() != 1 || DC_S_Init() != 1 || FSInitialize() != 1) abort();
  return 0;
}

static void WriteImage(const std::vector<BYTE>& image) {
  int fd = open(s_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (write(fd, image.data(), image.size()) != static_cast<ssize_t>(image.size())) abort();
  close(fd);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!size) return 0;
  const int form = data[0] % 3;
  ++data;
  --size;
  if (size > 1 << 20) size = 1 << 20;
  std::vector<BYTE> image;
  DWORD type;
  if (form < 2) {
    image.assign(32 * 512 + (size > UFS_SUPER_BLOCK_SIZE ? size - UFS_SUPER_BLOCK_SIZE : 0) + 512, 0);
    memcpy(&image[16 * 512], data, size < UFS_SUPER_BLOCK_SIZE ? size : UFS_SUPER_BLOCK_SIZE);
    const BYTE le[4] = {0x54, 0x19, 0x01, 0x00}, be[4] = {0x00, 0x01, 0x19, 0x54};
    memcpy(&image[16 * 512 + UFS_MAGIC_OFFSET], form == 1 ? be : le, 4);
    if (size > UFS_SUPER_BLOCK_SIZE) memcpy(&image[32 * 512], data + UFS_SUPER_BLOCK_SIZE, size - UFS_SUPER_BLOCK_SIZE);
    type = form == 1 ? VMDB_VOLUME_TYPE_SPARC_UFS : VMDB_VOLUME_TYPE_X86_UFS;
  } else {
    image.assign(65536 + (size > 1024 ? size : 1024), 0);
    memcpy(&image[65536], data, size);
    memcpy(&image[65536 + 0x34], REISER_FS_MAGIC, sizeof REISER_FS_MAGIC);
    type = VMDB_VOLUME_TYPE_REISER_FS;
  }
  image.resize((image.size() + 511) / 512 * 512);
  WriteImage(image);
  const QWORD sectors = image.size() / 512;
  vmdb_build::Reset();
  VMDB_DISK* d = vmdb_build::Disk(0, 0x1234, sectors);
  VMDB_VOLUME* volume = vmdb_build::Volume(0x9abc, sectors, type);
  vmdb_build::Partition(vmdb_build::Component(volume, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
  FS_VOLUME_INFO_def* v = AllocateVolumeInfo();
  if (!v) return 0;
  v->psVMDBVolume = volume;
  v->bFileSystemType = FS_PartitionType[type];
  v->flBigEndian = FS_flShouldSwapPartition[type];
  if (form < 2) {
    if (GetUFSSuperBlockInfo(0, v)) {
      auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
      memset(lut.get(), 0xFF, sizeof *lut);
      UFSCreateMegaBlockLut(v, lut.get(), 16384, FSI_BLOCKS_IN_MEGABLOCK, 0, 1);
    }
  } else {
    Get_REISER_FS_SuperBlockInfo(0, v);
  }
  FreeVolumeInfo(v);
  return 0;
}
