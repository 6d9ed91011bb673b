// Fuzz target of the NTFS reader: the input is the whole of an image disk
// whose volume starts at sector 0. The reader boots it, reads $MFT (through
// its mirror when it must), its bitmap and the label, and reads the data of
// the first records as a file read does; the same bytes also go to the run
// decoder (ordinary and MFT run lists), the fix-ups and the dirty-flag
// reader. No crash, no sanitizer report, no endless walk.
#include "FuzzImageDisk.h"
#include "filesystems/Ntfs.h"
#include "foundation/HashTable.h"
#include "volumes/FS.h"
#include "volumes/FSTree.h"

#include "../tests/volumes/VmdbBuild.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static std::string s_image;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  s_image = FuzzImageDiskStart("ntfs");
  // The volume table keeps a hash of its volumes: the module must be up
  // first, or the table's start-up fails and waits for a restart forever.
  if (HASH_InitializeHashModule() != 1 || FSInitialize() != 1) abort();
  return 0;
}

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
};

int ReadInput(void* ctx, QWORD offset, void* buffer, DWORD length) {
  const auto* b = static_cast<const Bytes*>(ctx);
  if (offset > b->size || length > b->size - offset) return 0;
  memcpy(buffer, b->data + offset, length);
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = open(s_image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);

  // The pure parsers on the raw bytes.
  {
    FS_SECTORS_LIST_def list{};
    FS_SECTORS_BLOCK_def* last = nullptr;
    const int spc = size ? 1 << (data[0] % 8) : 1;
    BuildSectorsList(data, static_cast<DWORD>(size), spc, &list, &last, nullptr, size > 1 ? data[1] & 1 : 0);
    FreeSectorsBlock(&list);
    std::vector<BYTE> n(sizeof(NTFS_VOLUME_INFO_def));
    auto* ntfs = reinterpret_cast<NTFS_VOLUME_INFO_def*>(n.data());
    BuildSectorsList(data, static_cast<DWORD>(size), spc, nullptr, nullptr, ntfs, 0);
    for (QWORD r : {0ull, 1ull, 7ull, 100ull, 1000ull}) CalcMFTStartSector(ntfs, r, nullptr);
    FreeSkipListAndMFTSectorList(ntfs);
    std::vector<BYTE> record(4096, 0);
    memcpy(record.data(), data, size < record.size() ? size : record.size());
    ExchFILESequenceNo(record.data(), 8, 0);
    ExchINDXSequenceNo(record.data(), 8, 1);
    FindFileAttr(record.data(), NTFS_FA_DATA, 0);
    Bytes b{data, size};
    DWORD dirty = 0;
    NTFS_S_GetDirtyState(ReadInput, &b, &dirty);
  }

  // The volume through the volume layer.
  vmdb_build::Reset();
  const QWORD sectors = size / 512 + 1;
  VMDB_DISK* d = vmdb_build::Disk(0, 1, sectors);
  VMDB_VOLUME* vol = vmdb_build::Volume(2, sectors, VMDB_VOLUME_TYPE_NTFS);
  if (!d || !vol) return 0;
  vmdb_build::Partition(vmdb_build::Component(vol, VMDB_COMPONENT_TYPE_BASIC), d, 0, sectors);
  FS_VOLUME_INFO_def* v = AllocateVolumeInfo();
  if (!v) return 0;
  v->psVMDBVolume = vol;
  v->bFileSystemType = FS_TYPE_NTFS;
  v->bSectorsPerCluster = 1;
  if (NTFSInitVolumeInfo(v)) {
    CreateMFTBitMap(v);
    std::vector<BYTE> buffer(4096);
    for (QWORD r = 0; r < 24; ++r) {
      FS_FILE_INFO_ENTRY_def* file = GetFreeFileInfoEntry();
      if (!file) break;
      file->qwFileRefIndex = r;
      NTFS_S_ReadFileOnVolume(v, file, buffer.data(), 0, 4096);
      NTFS_S_ReadFileOnVolume(v, file, buffer.data(), 512, 1024);
      FreeFileInfoEntry(file);
    }
  }
  FreeVolumeInfo(v);
  return 0;
}
