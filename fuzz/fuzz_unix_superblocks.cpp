// Fuzz target of the UFS, ReiserFS and VxFS readers. The first byte picks the form;
// the rest is placed on an image disk (disk 0 under a private root) that
// holds one volume:
//   0, 1  a UFS volume (1 big-endian): the input's first 1,377 bytes are the
//         super block at sector 16 with its magic set in that order, the rest
//         follows from sector 32 (cylinder-group headers and bitmaps, which
//         the super block's fields place); when the super block is accepted
//         the used-block map of the first megablock is built;
//   2     a ReiserFS volume: the input from byte 65,536, its magic text set;
//   3     a VxFS volume: the next byte picks a generated 2 MiB volume (layout
//         1, 2 or 4, host order or byte-reversed), the byte after it the
//         structure overwritten (super block, OLT or AU header, initial
//         inode list, primary inodes with their extent descriptors, inode-AU
//         file or extent map, typed indirect extent), two more its offset
//         there, the rest the bytes written; the volume structure is read,
//         the used-block map of its megablock built and every inode read
//         with its file.
// No crash, no endless walk, no sanitizer report.
#include "FuzzImageDisk.h"
#include "cow/CowSync.h"
#include "filesystems/ReiserFs.h"
#include "filesystems/VxFS.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "volumes/FSTree.h"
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

#include "../tests/fixtures/vxfs_image.h"
#include "../tests/volumes/VmdbBuild.h"

static std::string s_image;

// VxFS: the generated volumes (one file each beside the image) and the one
// the image holds now.
static constexpr DWORD kVxfsJob = 77;
static constexpr QWORD kVxfsBlocks = 2048;  // of 1 KB
static std::string s_vxfsBase[6];
static QWORD s_vxfsRegions[6][6];
static int s_vxfsInImage = -1;

static void VxfsStart() {
  // The map reads bitmaps through the copy-on-write synchroniser, which
  // serves a job it knows: one is registered as from its start.
  if (SEM_POOL_S_Init() != 1 || SignaturesList_S_Init() != 1 || COW_SYNC_S_Init() != 1) abort();
  COW_SYNC_S_Stop();
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* j = GetNewCOWJob();
  if (!j) abort();
  j->dwJobID = kVxfsJob;
  j->dwState = COW_JOB_STATE_RUNNING;
  InsertTailList(&sJOBList, &j->sListEntry);
  M_SemaphoreGive(hCowJobListsSemaphore);
  const uint32_t versions[3] = {1, 2, 4};
  for (int i = 0; i < 6; ++i) {
    vxfs_image::Options o;
    o.version = versions[i % 3];
    o.reversed = i >= 3;
    o.blocks = kVxfsBlocks;
    o.auLength = 2048;
    vxfs_image::Generator g(o);
    // Beside the disks folder, so that the disk layer never sees them.
    s_vxfsBase[i] = s_image.substr(0, s_image.rfind("/disks/")) + "/vxfs" + std::to_string(i);
    if (!g.Write(s_vxfsBase[i])) abort();
    const QWORD k = 1024;
    QWORD* r = s_vxfsRegions[i];
    r[0] = 8192;
    r[1] = o.version == 1 ? g.AUStart(0) * k : g.OltBlock() * k;
    r[2] = o.version == 1 ? g.InodeOffset(0) : g.StructuralListBlock() * k;
    r[3] = g.InodeOffset(0);
    r[4] = o.version == 1 ? (g.AUStart(0) + g.ExtentMapOffset()) * k : g.InodeAUBlock() * k;
    r[5] = g.TypedIndirectBlock() * k;
  }
  // Before the image disk's own clean-up, which removes the folder.
  atexit([] {
    for (const std::string& base : s_vxfsBase) unlink(base.c_str());
  });
}

static std::vector<BYTE> ReadBytes(const std::string& path, QWORD at, size_t n) {
  std::vector<BYTE> out(n, 0);
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, out.data(), n, static_cast<off_t>(at)) < 0) abort();
  close(fd);
  return out;
}

static void WriteBytes(const std::string& path, QWORD at, const BYTE* bytes, size_t n) {
  int fd = open(path.c_str(), O_WRONLY);
  if (fd < 0 || pwrite(fd, bytes, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) abort();
  close(fd);
}

static void Vxfs(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const int layout = data[0] % 6;
  const QWORD at = s_vxfsRegions[layout][data[1] % 6] + ((data[2] | data[3] << 8) % 16384);
  data += 4;
  size -= 4;
  if (at >= kVxfsBlocks * 1024) return;
  if (size > kVxfsBlocks * 1024 - at) size = kVxfsBlocks * 1024 - at;
  if (s_vxfsInImage != layout) {
    const std::vector<BYTE> base = ReadBytes(s_vxfsBase[layout], 0, kVxfsBlocks * 1024);
    int fd = open(s_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, base.data(), base.size()) != static_cast<ssize_t>(base.size())) abort();
    close(fd);
    s_vxfsInImage = layout;
  }
  const std::vector<BYTE> saved = ReadBytes(s_image, at, size);
  WriteBytes(s_image, at, data, size);
  const QWORD sectors = kVxfsBlocks * 2;
  vmdb_build::Reset();
  VMDB_DISK* d = vmdb_build::Disk(0, 0x1234, sectors);
  VMDB_VOLUME* volume = vmdb_build::Volume(0x9abc, sectors, VMDB_VOLUME_TYPE_SOLARIS_VXFS);
  vmdb_build::Partition(vmdb_build::Component(volume, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
  FS_VOLUME_INFO_def* v = AllocateVolumeInfo();
  if (v) {
    v->psVMDBVolume = volume;
    v->bFileSystemType = FS_TYPE_VXFS;
    v->flBigEndian = 1;
    if (VxFSGetVolumeStructure(v)) {
      auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
      memset(lut.get(), 0xFF, sizeof *lut);
      if (FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v)) {
        VxFSCreateMegaBlockLut(copy, lut.get(), 16384, kVxfsBlocks * 1024 / 16384, 0, kVxfsJob);
        FreeVolumeInfo(copy);
      }
      std::vector<BYTE> buffer(16384 + 512);
      for (QWORD inode = 0; inode < 40; ++inode) {
        FS_FILE_INFO_ENTRY_def* f = nullptr;
        VxFSReadInodeInfo(v, inode, &f);
        if (!f) continue;
        if (f->wFlags & FS_FD_RESIDENT_DATA)
          VxFSReadResidentFile(0, 512, f, buffer.data(), v);
        else
          VxFSReadFile(0, 16384, f, buffer.data());
        FreeFileInfoEntry(f);
      }
    }
    FreeVolumeInfo(v);
  }
  WriteBytes(s_image, at, saved.data(), saved.size());
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_image = FuzzImageDiskStart("unixfs");
  // The volume table keeps a hash of its volumes: the module must be up first.
  if (HASH_InitializeHashModule() != 1 || DC_S_Init() != 1 || FSInitialize() != 1) abort();
  VxfsStart();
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
  const int form = data[0] % 4;
  ++data;
  --size;
  if (form == 3) {
    Vxfs(data, size);
    return 0;
  }
  s_vxfsInImage = -1;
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
