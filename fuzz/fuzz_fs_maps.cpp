// Fuzz target of the file-system readers' used-block maps and inode parsers:
// the first byte chooses the reader, the rest is the whole of an image disk
// (disk 0 under a private root) holding one volume from sector 0.
//   0: EXT2 (super block, backup search, group descriptors, block bitmaps)
//   1: NTFS ($Bitmap's record, its runs, the bitmap)
//   2: UFS inodes and directory pieces: 40 bytes of record geometry, a
//      128-byte inode, then the image (pointer blocks and directory pieces
//      are read from it)
// The map of every megablock is built through the reader's bound operation
// on a copy of the volume record, for a job the synchroniser knows.
#include "FuzzImageDisk.h"
#include "../tests/volumes/VmdbBuild.h"

#include "cow/CowSync.h"
#include "filesystems/Unix.h"
#include "foundation/HashTable.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "repository/BlockMapRecords.h"
#include "volumes/DC.h"
#include "volumes/FS.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

static std::string s_image;
static constexpr DWORD kJob = 77;
static constexpr size_t kGeometry = 40;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_image = FuzzImageDiskStart("fsmaps");
  if (!MSGQ_S_Init() || !MSGQPRIORITY_S_Init() || !HASH_InitializeHashModule() || !DC_S_Init() || !SEM_POOL_S_Init() || !SignaturesList_S_Init() ||
      !COW_SYNC_S_Init())
    abort();
  COW_SYNC_S_Stop();
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* j = GetNewCOWJob();
  if (!j) abort();
  j->dwJobID = kJob;
  j->dwState = COW_JOB_STATE_RUNNING;
  InsertTailList(&sJOBList, &j->sListEntry);
  M_SemaphoreGive(hCowJobListsSemaphore);
  return 0;
}

static DWORD Le32(const uint8_t* p) { return DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24; }

static void Maps(FS_VOLUME_INFO_def* v, QWORD sectors) {
  FS_VOLUME_INFO_def* copy = GetCopyOfVolumeInfo(v);
  if (copy && copy->pfnInitialize && copy->pfnCreateMegaBlockLut && copy->pfnInitialize(copy)) {
    auto lut = std::make_unique<FSI_MEGABLOCK_LUT>();
    const QWORD blocks = (sectors + 31) / 32;
    for (QWORD k = 0; k * FSI_BLOCKS_IN_MEGABLOCK < blocks && k < 4; ++k) {
      memset(lut.get(), 0xFF, sizeof *lut);
      const QWORD left = blocks - k * FSI_BLOCKS_IN_MEGABLOCK;
      if (copy->pfnCreateMegaBlockLut(copy, lut.get(), FSI_BLOCK_SIZE, left < 8192 ? left : 8192,
                                      k * FSI_BLOCK_SIZE * FSI_BLOCKS_IN_MEGABLOCK, kJob) == ~0ull)
        break;
    }
  }
  FreeVolumeInfo(copy);
}

static void Inodes(FS_VOLUME_INFO_def* v, const uint8_t* geometry, const uint8_t* inode) {
  UNIX_VOLUME_INFO_def* u = UnixAllocateVolumeInfo();
  if (!u) return;
  u->dwKind = UNIX_KIND_UFS;
  u->flBigEndian = geometry[0] & 1;
  u->dwFragmentShift = geometry[1] & 7;
  u->dwBlockSize = Le32(geometry + 4);
  u->dwInodesPerGroup = Le32(geometry + 8);
  u->qwSectorsPerGroup = Le32(geometry + 12);
  u->dwRotationModulus = Le32(geometry + 16);
  u->qwCylinderGroupStep = Le32(geometry + 20);
  u->qwCylinderGroupOffset = Le32(geometry + 24);
  void* own = v->pvFSVolumeInfo;
  v->pvFSVolumeInfo = u;
  if (FS_FILE_INFO_ENTRY_def* f = UpdateFileDescriptorFromInode(nullptr, inode, v, Le32(geometry + 28))) {
    GetInodeNumberOfFile(f, "KZ.id");
    FreeFileInfoEntry(f);
  }
  if (FS_FILE_INFO_ENTRY_def* d = CreateUnixFileDescriptorFromInode(Le32(geometry + 32), v)) {
    GetInodeNumberOfFile(d, "KZ.id");
    FreeFileInfoEntry(d);
  }
  UnixReleaseVolumeInfo(u);
  v->pvFSVolumeInfo = own;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t* geometry = data + 1;
  size_t head = 1;
  if (mode == 2) {
    if (size < 1 + kGeometry + 128) return 0;
    head = 1 + kGeometry + 128;
  }
  const int fd = open(s_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (size > head && write(fd, data + head, size - head) != static_cast<ssize_t>(size - head)) abort();
  close(fd);
  const QWORD sectors = (size - head + 511) / 512 + 1;
  if (!FSInitialize()) abort();
  vmdb_build::Reset();
  DC_S_ClearDiskCache(0);
  VMDB_DISK* d = vmdb_build::Disk(0, 0x1234, sectors);
  const DWORD type = mode == 0 ? VMDB_VOLUME_TYPE_X86_EXT2 : mode == 1 ? VMDB_VOLUME_TYPE_NTFS
                                                                       : VMDB_VOLUME_TYPE_UNFORMATTED;
  VMDB_VOLUME* volume = vmdb_build::Volume(0x9abc, sectors, type);
  vmdb_build::Partition(vmdb_build::Component(volume, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
  if (FS_AddPhysicalVolume(volume, nullptr)) {
    FS_VOLUME_INFO_def* v = GetPVolumeInfoByVMVolume(volume);
    if (v && mode < 2) Maps(v, sectors);
    if (v && mode == 2) Inodes(v, geometry, data + 1 + kGeometry);
  }
  FS_S_Stop();
  return 0;
}
