// The mount table of an NTFS volume from its root record's
// $MountMgrRemoteDatabase.
#include "filesystems/NtfsMountTable.h"

#include "agents/DAS.h"
#include "filesystems/NtfsInternal.h"
#include "filesystems/NtfsScan.h"
#include "foundation/Crc32.h"
#include "foundation/EventLog.h"
#include "volumes/VM.h"
#include "volumes/VMDB.h"

#include <cstring>

namespace {

// The entry's table of volumes: head insertion, as the table is rebuilt.
void PutAtHead(NTFS_VOLUME_INFO_def* n, NTFS_MOUNT_TABLE_ENTRY_def* e) {
  // Head insertion leaves the table in the reverse of database order, and nothing here looks for a
  // duplicate. The link to the old head has to be set before the head moves, or the rest of the
  // list is lost.
  e->psNext = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(n->pvMountTable);
  n->pvMountTable = e;
}

// Meant for an entry that is no longer, or not yet, in the table, since nothing is unlinked here.
// A failed free is only traced, so the callers carry on.
void Drop(NTFS_MOUNT_TABLE_ENTRY_def* e) {
  if (!MEM_S_FreeChunk(&msMountTableEntries, e))
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry: Failed to Free a mount table entry.\n");
}

// The volume holding a basic-disk entry's first sector, or null with a trace;
// *pflStop when the entry ends the parse.
VMDB_VOLUME* BasicVolume(FS_VOLUME_INFO_def* v, DWORD signature, QWORD firstSector, bool* pflStop) {
  *pflStop = true;
  // The stop flag is already true here, so each early return up to the disk look-up ends the whole
  // parse. It turns false only once the disk is known.
  if (!FS_IsBound(v)) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:psVolInfo->psVolume IS NULL.\n");
    return nullptr;
  }
  // Mapping one sector at logical sector 0 tells which disk this volume itself lies on, and so
  // whether the mounted volume's disk must be looked up as an agent's. The extents belong to this
  // function afterwards, so the disk number is copied out before they are freed.
  VM_PHYSICAL_PARTITION_def* place = nullptr;
  if (!FS_MapBoundRange(v, 0, 1, &place)) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:VM_S_GetPhysicalSectorsFromLogicalSectors FAILED \n");
    return nullptr;
  }
  const DWORD diskNumber = place->dwDiskNumber;
  VM_S_FreeExtents(place);
  VMDB_DISK* disk = nullptr;
  if (VMDB_IS_AGENT_DISK_NUMBER(diskNumber)) {
    // An agent's disks carry their signature plus the hash of the agent's name.
    char agent[VMDB_NAME_SIZE + 1] = "";
    if (!DAS_S_GetDiskAgentName(diskNumber, agent)) {
      EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:DAS_S_GetDiskAgentName FAILED \n");
      return nullptr;
    }
    disk = VMDB_GetDiskByDiskIdAndStart(signature + CalcHashValue(agent, 0xFFFFFFFFu));
  }
  // Reached for a disk that is not an agent's and also when the salted signature found nothing, so
  // the plain signature is the fallback for both.
  if (!disk) disk = VMDB_GetDiskByDiskIdAndStart(signature);
  if (!disk || !VMDB_IS_SET(disk->pPhysicalDisk)) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:VMDB_GetDiskByDiskIdAndStart FAILED \n");
    return nullptr;
  }
  *pflStop = false;
  // From here a failure means only that no volume is known at that sector. The caller then keeps
  // the entry without a volume and goes on with the next one.
  VMDB_VOLUME* found = nullptr;
  QWORD logical = 0, remaining = 0;
  // The search uses the signature held by the physical disk that was found, which need not equal
  // the one stored in the entry.
  if (!VM_GetLogicalSectorFromPhysicalSector(disk->pPhysicalDisk->dwDiskSignature, firstSector, &found, &logical,
                                             &remaining))
    return nullptr;
  return found;
}

}  // namespace

// The head is cleared first, so the volume no longer refers to entries that are going back to the
// pool. Each successor is read before its entry is dropped, because a freed chunk may not be read.
// The mounted volumes' own records are left untouched.
void NtfsFreeMountTable(NTFS_VOLUME_INFO_def* n) {
  auto* e = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(n->pvMountTable);
  n->pvMountTable = nullptr;
  while (e) {
    NTFS_MOUNT_TABLE_ENTRY_def* next = e->psNext;
    Drop(e);
    e = next;
  }
}

DWORD ParseMountTableEntry(FS_VOLUME_INFO_def* v, const BYTE* p, DWORD bytes) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:psVolInfo IS NULL.\n");
    return 0;
  }
  // The fixed head is 16 bytes, and all of it must be present before any field is read.
  if (!p || bytes < NTFS_MOUNT_ENTRY_HEAD) return 0;
  const DWORD sw = v->flBigEndian;
  const DWORD length = NtfsGet32(p, sw);
  // A zero-filled tail ends the parse here, on the flag bit, before the length is looked at.
  if (!(NtfsGet32(p + 4, sw) & 1)) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:invalid mount mgr entry\n");
    return 0;
  }
  if (length == 0) return 0;
  const DWORD nameAt = NtfsGet16(p + 8, sw), nameLength = NtfsGet16(p + 10, sw), idLength = NtfsGet16(p + 14, sw);
  // The sum of three 16-bit values cannot overflow a DWORD. With length 64, name offset 16, name
  // length 20 and id length 12 the sum is 48, which fits. The minimum length of 16 also guarantees
  // that a caller stepping by the returned length moves forward.
  if (length < NTFS_MOUNT_ENTRY_HEAD || length > bytes || nameAt < NTFS_MOUNT_ENTRY_HEAD ||
      nameAt + nameLength + idLength > length) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:mount mgr entry outside its database\n");
    return 0;
  }
  // Such an entry is well formed but too long for abName, so its length is returned and the
  // entries after it are still read. A name of exactly 100 bytes is accepted and fills the array
  // with no terminator.
  if (nameLength > NTFS_MOUNT_NAME_SIZE) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:mount name of %u bytes does not fit; entry skipped\n",
                    static_cast<unsigned>(nameLength));
    return length;
  }
  const BYTE* id = p + nameAt + nameLength;
  // Exactly 12 bytes means a basic disk and 16 or more a GUID, of which the first 16 are used.
  // Other lengths, such as 8 or 14, end the parse.
  if (idLength != NTFS_MOUNT_BASIC_ID_LENGTH && idLength < 16) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:unique id of %u bytes names no volume\n",
                    static_cast<unsigned>(idLength));
    return 0;
  }
  auto* e = static_cast<NTFS_MOUNT_TABLE_ENTRY_def*>(MEM_S_GetChunk(&msMountTableEntries));
  if (!e) {
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:Error could not allocate from msMountTableEntries.\n");
    return 0;
  }
  // Zeroing pads a short name and leaves psMountedVolume null unless a volume is found below.
  memset(e, 0, sizeof *e);
  memcpy(e->abName, p + nameAt, nameLength);
  VMDB_VOLUME* mounted = nullptr;
  if (idLength == NTFS_MOUNT_BASIC_ID_LENGTH) {
    e->dwKind = NTFS_MOUNT_KIND_BASIC;
    const DWORD signature = NtfsGet32(id, sw);
    // The stored value is a byte offset, while the look-up wants sectors: with 512-byte sectors,
    // 1048576 becomes 2048.
    const QWORD firstSector = NtfsGet64(id + 4, sw) / NTFS_SECTOR_SIZE;
    memcpy(e->abIdentifier, &signature, sizeof signature);
    // Copied bytewise because the 64-bit value sits at offset 4 of a byte array, where it may be
    // unaligned.
    memcpy(e->abIdentifier + 4, &firstSector, sizeof firstSector);
    bool stop = false;
    mounted = BasicVolume(v, signature, firstSector, &stop);
    if (stop) {
      // The entry is not linked yet, so returning it to the pool is all the clean-up needed.
      Drop(e);
      return 0;
    }
  } else {
    e->dwKind = NTFS_MOUNT_KIND_GUID;
    const DWORD first = NtfsGet32(id, sw);
    const WORD second = NtfsGet16(id + 4, sw), third = NtfsGet16(id + 6, sw);
    // Shifting the decoded value gives the same bytes on either byte order of volume: 0x12345678
    // becomes 12 34 56 78. The last eight bytes of the GUID are a plain byte string and are copied
    // as they stand.
    for (int i = 0; i < 4; ++i) e->abIdentifier[i] = static_cast<BYTE>(first >> (24 - 8 * i));
    e->abIdentifier[4] = static_cast<BYTE>(second >> 8);
    e->abIdentifier[5] = static_cast<BYTE>(second);
    e->abIdentifier[6] = static_cast<BYTE>(third >> 8);
    e->abIdentifier[7] = static_cast<BYTE>(third);
    memcpy(e->abIdentifier + 8, id + 8, 8);
    mounted = VMDB_GetVolumeByGUID(e->abIdentifier);
  }
  if (mounted)
    e->psMountedVolume = GetPVolumeInfoByVMVolume(mounted);
  else
    EVENT_LOG_TRACE(14, NTFS, "ParseMountTableEntry:FAILED to found VMDB_VOLUME of mounted volume\n");
  PutAtHead(n, e);
  return length;
}

void ParseMountTable(FS_VOLUME_INFO_def* v, FS_FILE_INFO_ENTRY_def*, int* piFAIndex) {
  NTFS_VOLUME_INFO_def* n = v ? NtfsOf(v) : nullptr;
  if (!n) return;
  // The old table goes before anything is checked, so a record without the database ends with an
  // empty table.
  NtfsFreeMountTable(n);
  const int saved = *piFAIndex;
  int i = 0;
  FindFileAttrInList(v, NTFS_FA_DATA, &i);
  if (i >= NTFS_MAX_FA_ENTRIES || i >= n->iFAsCount) {
    *piFAIndex = saved;
    return;
  }
  *piFAIndex = i;
  const BYTE* attr = n->sFAsList[i].pdwAttrAddress;
  if (!attr) {
    EVENT_LOG_TRACE(18, NTFS,
                    "ParseMountTable: FA_DATA In entry %d (psNTFSVolumeInfo->sFAsList[*piFAIndex].pdwAttrAddress)is "
                    "NULL\n",
                    i);
    return;
  }
  const DWORD sw = v->flBigEndian;
  NTFS_ATTR_VIEW_def a;
  // Only the $DATA entry found above is tried. When its name differs the table stays empty, yet
  // *piFAIndex already points at that entry.
  if (!NtfsAttrView(NtfsRecordOfEntry(n, i), attr, sw, &a) || !NtfsAttrNameIs(a, NTFS_MOUNT_DATABASE_NAME, sw)) return;
  if (!a.bNonResident) {
    DWORD at = 0;
    while (at < a.dwValueLength) {
      // The returned length never exceeds the bytes passed in, so the position cannot run past the
      // value.
      const DWORD length = ParseMountTableEntry(v, a.pbValue + at, a.dwValueLength - at);
      if (!length) break;
      at += length;
    }
    return;
  }
  const bool small = n->iScanBufferSectors == 32;
  // The pool is remembered because the buffer must go back to the one it came from.
  MEM_POOL_def* pool = small ? &msScan16kBuffers : &msScan64kBuffers;
  auto* buffer = static_cast<BYTE*>(MEM_S_GetChunk(pool));
  if (!buffer) {
    EVENT_LOG_TRACE(14, NTFS, small ? "ParseMountTable:Error could not allocate from msScan16kBuffers.\n"
                                    : "ParseMountTable:Error could not allocate from msScan64kBuffers.\n");
    return;
  }
  const DWORD pieceSectors = small ? 32 : 128;
  memset(buffer, 0, static_cast<size_t>(pieceSectors) * NTFS_SECTOR_SIZE);
  FS_SECTORS_LIST_def list{};
  FS_SECTORS_BLOCK_def* tail = nullptr;
  // The database ends at its data size: the last cluster's slack is not read.
  QWORD left = a.qwDataSize;
  // A failed build skips the reading loop but still reaches the clean-up below, which frees
  // whatever the list holds.
  bool failed = !BuildSectorsList(a.pbRuns, a.dwRunsLength, v->bSectorsPerCluster, &list, &tail, nullptr, sw);
  for (const FS_SECTORS_BLOCK_def* b = list.psFirst; !failed && b && left; b = b->psNext)
    for (int x = 0; !failed && x < b->bCount && x < 2 && left; ++x) {
      QWORD sector = b->asExtents[x].dwStart;
      QWORD sectors = b->asExtents[x].dwLength;
      while (sectors && left && !failed) {
        const QWORD count = sectors < pieceSectors ? sectors : pieceSectors;
        if (NtfsReadSectors(v, sector, count, buffer) != 0) {
          // Entries parsed from earlier pieces stay in the table after a failed read.
          failed = true;
          break;
        }
        const QWORD read = count * NTFS_SECTOR_SIZE;
        // Whole sectors are read but only the database's bytes are parsed. With a 32-sector
        // buffer, 512-byte sectors and 20000 bytes in one 40-sector extent, the pieces are 16384
        // and then 3616 bytes, although the second read brings 4096.
        const DWORD bytes = static_cast<DWORD>(read < left ? read : left);
        DWORD at = 0;
        while (at < bytes) {
          const DWORD length = ParseMountTableEntry(v, buffer + at, bytes - at);
          if (!length) break;
          at += length;
        }
        left -= bytes;
        sector += count;
        sectors -= count;
      }
    }
  FreeSectorsBlock(&list);
  if (!MEM_S_FreeChunk(pool, buffer)) EVENT_LOG_TRACE(14, NTFS, "ParseMountTable: Failed to Free the scan buffer.\n");
}
