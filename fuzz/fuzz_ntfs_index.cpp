// Fuzz target of the NTFS catalog parsers: arbitrary bytes as the entries of
// a directory index node, as an index record, as $SII entries, as a
// security-descriptor stream rewritten into the agent layout, and as a mount
// database.
//
// Input: byte 0 chooses the parser (modulo 5), byte 1 is the byte-swap flag
// (bit 0); the rest is the structure.
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsMountTable.h"
#include "filesystems/NtfsScan.h"
#include "filesystems/NtfsSecurity.h"
#include "foundation/DataList.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "volumes/FSTree.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pools and hash tables first: without them the descriptor pool cannot
  // be made and the volume layer's fatal path waits for a restart for ever.
  static const bool ready = MEM_S_Init() == 1 && HASH_InitializeHashModule() == 1 &&
                            AllocateFreeFileInfoBlock() == 1 && DATA_LIST_S_Init() == 1 &&
                            MEM_S_CreateMEMPool(&msMountTableEntries, sizeof(NTFS_MOUNT_TABLE_ENTRY_def), 2, 2,
                                                "msMountTableEntries") == 1;
  if (!ready || size < 2) return 0;
  const int which = data[0] % 5;
  const DWORD sw = data[1] & 1;
  std::vector<BYTE> body(data + 2, data + size);
  static auto ntfs = std::make_unique<NTFS_VOLUME_INFO_def>();
  memset(ntfs.get(), 0, sizeof *ntfs);
  ntfs->iSecurityFile = -1;
  FS_VOLUME_INFO_def volume{};
  volume.pvFSVolumeInfo = ntfs.get();
  volume.flBigEndian = sw;
  FS_FILE_INFO_ENTRY_def dir{};
  dir.wFlags = FS_FD_DIRECTORY;
  dir.qwFileRefIndex = 5;
  NTFS_INDEX_SINK_def sink{};
  sink.psVolume = &volume;
  sink.psDirectory = &dir;
  ntfs->psLastFileAdded = &dir;
  switch (which) {
    case 0:
      ParseIndexEntries(&sink, body.data(), static_cast<DWORD>(body.size()));
      break;
    case 1: {
      // Whole sectors of an index record.
      const DWORD sectors = static_cast<DWORD>(body.size() / 512);
      if (sectors) ParseINDXRecord(body.data(), sectors, &sink);
      break;
    }
    case 2:
      NTFS_ACLsParseIndexEntries(ntfs.get(), body.data(), static_cast<DWORD>(body.size()), sw);
      break;
    case 3:
      if (DATA_LIST_CHUNK_def* chain = NTFS_S_ChainFromBytes(body.data(), static_cast<DWORD>(body.size())))
        DATA_LIST_S_FreeChunkList(NTFS_ACLChangeFormat(chain));
      break;
    case 4: {
      // The entries of a resident database, as the mount table parses them.
      DWORD at = 0;
      while (at < body.size()) {
        const DWORD length = ParseMountTableEntry(&volume, body.data() + at, static_cast<DWORD>(body.size()) - at);
        if (!length) break;
        at += length;
      }
      NtfsFreeMountTable(ntfs.get());
      break;
    }
  }
  RemoveBranch(&dir);
  return 0;
}
