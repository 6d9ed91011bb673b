// GUID partition tables (see EFI.h).
#include "volumes/EFI.h"

#include "foundation/Crc32.h"
#include "foundation/EventLog.h"
#include "volumes/Ldm.h"
#include "volumes/VM.h"

#include <cstdio>
#include <cstring>

// Decides whether a disk carries a usable GUID partition table and turns its entries into volume
// database records. VM_parseGPT drives the work: EFI_S_FindValidGpt checks sector 0, the primary
// header, the entry array and the alternate header in that order, and each step must succeed
// before the next. Headers, entry records and the sector 0 buffer come from three shared pools, so
// EFI_S_Init has to run first. A successful search passes ownership of one header and one circular
// entry list to its caller, who gives both back through EFI_S_ReleaseGPT.
MEM_POOL_def EFI_GPTHeaderMemoryPool, EFI_GPTEntrListMemoryPool, EFI_LegacyMbrMemoryPool;

namespace {

// A type GUID as stored (first three groups little-endian) and the flag it sets.
enum EntryFlag { kNone, kEISA, kEFISystem, kLDMMetadata, kLDMData };
struct KnownType {
  BYTE guid[16];
  EntryFlag flag;
};

// Builds the stored form of "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE".
constexpr KnownType Type(DWORD a, WORD b, WORD c, QWORD d, EntryFlag flag) {
  // The first three groups are written low byte first and the last eight bytes high byte first.
  // For basic data, 0xEBD0A0A2 becomes A2 A0 D0 EB, while the tail 0x87C0... stays 87 C0 and so
  // on. The result can therefore be compared byte for byte with an entry as read from disk.
  KnownType t{{}, flag};
  for (int i = 0; i < 4; ++i) t.guid[i] = static_cast<BYTE>(a >> (8 * i));
  for (int i = 0; i < 2; ++i) t.guid[4 + i] = static_cast<BYTE>(b >> (8 * i));
  for (int i = 0; i < 2; ++i) t.guid[6 + i] = static_cast<BYTE>(c >> (8 * i));
  for (int i = 0; i < 8; ++i) t.guid[8 + i] = static_cast<BYTE>(d >> (8 * (7 - i)));
  return t;
}

// The eight non-zero types an entry may have; the all-zero type is an unused entry.
constexpr KnownType kTypes[] = {
    Type(0xEBD0A0A2, 0xB9E5, 0x4433, 0x87C068B6B72699C7ull, kNone),         // basic data
    Type(0xAF9B60A0, 0x1431, 0x4F62, 0xBC683311714A69ADull, kLDMData),      // LDM data
    Type(0x5808C8AA, 0x7E8F, 0x42E0, 0x85D2E1E90434CFB3ull, kLDMMetadata),  // LDM metadata
    Type(0xC12A7328, 0xF81F, 0x11D2, 0xBA4B00A0C93EC93Bull, kEFISystem),    // EFI system partition
    Type(0xE3C9E316, 0x0B5C, 0x4DB8, 0x817DF92DF00215AEull, kNone),         // Microsoft reserved
    Type(0x024DEE41, 0x33E7, 0x11D3, 0x9D690008C781F39Full, kNone),         // legacy MBR partition
    Type(0x75894C1E, 0x3AEB, 0x11D3, 0xB7C17B03A0000000ull, kNone),         // HP-UX data
    Type(0xE2A1E728, 0x32E3, 0x11D6, 0xA6827B03A0000000ull, kEISA),         // HP-UX service
};

QWORD Le64(const BYTE* p) {
  QWORD v = 0;
  // Starts at the highest byte so that each shift makes room for the next lower one: the bytes 22
  // 00 00 00 00 00 00 00 (hex) give 0x22, which is 34. It works at any alignment.
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

// The trace formats print disk numbers with %d, which takes an int, while the code holds them as
// DWORD.
int Disk(DWORD n) { return static_cast<int>(n); }

void EFI_FreeEntryList(EFI_GPT_ENTRY_def* first) {
  // A null list means no valid entries. Beyond this point the list has at least one record, which
  // the do loop relies on.
  if (!first) return;
  EFI_GPT_ENTRY_def* e = first;
  do {
    // The successor is fetched before the chunk goes back, because the link lives inside the
    // chunk. The walk ends when the successor is the first record again; by then only its address
    // is compared and its contents are not read.
    auto* next = CONTAINING_RECORD(e->sLink.Flink, EFI_GPT_ENTRY_def, sLink);
    MEM_S_FreeChunk(&EFI_GPTEntrListMemoryPool, e);
    e = next;
  } while (e != first);
}

// Appends to the circular list whose head is *first.
void Append(EFI_GPT_ENTRY_def** first, EFI_GPT_ENTRY_def* e) {
  // There is no separate list head: the first record links to itself and serves as the head.
  // Inserting at the head's tail puts a record just before the first one, so walking forward from
  // *first gives the entries in their order on disk.
  if (!*first) {
    InitializeHeadList(&e->sLink);
    *first = e;
    return;
  }
  InsertTailList(&(*first)->sLink, &e->sLink);
}

// The valid entries of the array named by the header; false when an entry
// cannot be had or read (nothing is handed out then).
bool ReadEntries(DWORD disk, QWORD lastLba, const PLAT_GPT_HEADER_def& h, EFI_GPT_ENTRY_def** list, DWORD* dynamic) {
  *list = nullptr;
  // Both kinds must turn up among the valid entries before the disk counts as dynamic; an LDM
  // entry that fails its range check does not count.
  bool data = false, metadata = false;
  BYTE sector[VM_SECTOR_SIZE];
  QWORD cached = ~0ull;  // entries sharing a sector are read with one transfer
  for (DWORD i = 0; i < h.dwEntries; ++i) {
    // The chunk is taken before the entry is looked at, so each way out of this iteration must
    // either link it into the list or return it.
    auto* e = static_cast<EFI_GPT_ENTRY_def*>(MEM_S_GetChunk(&EFI_GPTEntrListMemoryPool));
    if (!e) {
      EVENT_LOG_TRACE(12, VM_IF, "EFI_IsGptValid: failed to allocate psCurrentEntryList - disk [%d]\n", Disk(disk));
      EFI_FreeEntryList(*list);
      *list = nullptr;
      return false;
    }
    // Widened to 64 bits before multiplying. With 128-byte entries, 512-byte sectors and an array
    // at LBA 2, entry 5 starts at byte 640, which is LBA 3, offset 128.
    const QWORD byte = static_cast<QWORD>(i) * h.dwEntrySize;
    const QWORD lba = h.qwEntryLba + byte / VM_SECTOR_SIZE;
    if (lba != cached) {
      // The bound is tested first, so a sector past the end of the disk is not requested. Either
      // failure drops the whole list instead of handing out a partial one.
      if (lba > lastLba || VM_ReadSector(disk, lba, sector) != 0) {
        EVENT_LOG_TRACE(12, VM_IF, "EFI_ReadGptEntry: failed to read disk [%d] \n", Disk(disk));
        EVENT_LOG_TRACE(12, VM_IF, "EFI_IsGptValid: failed to read entry [%d] - disk [%d]\n", static_cast<int>(i),
                        Disk(disk));
        // This record is not linked yet, so freeing the list would not reach it.
        MEM_S_FreeChunk(&EFI_GPTEntrListMemoryPool, e);
        EFI_FreeEntryList(*list);
        *list = nullptr;
        return false;
      }
      cached = lba;
    }
    // The copy stays inside the sector because EFI_IsGptValidGPT accepts only entry sizes that are
    // multiples of 128, so an entry starts on a 128-byte boundary. With larger entries only the
    // first 128 bytes are kept.
    memcpy(e->abEntry, sector + byte % VM_SECTOR_SIZE, EFI_ENTRY_SIZE);
    // An unused, unlisted or out-of-range entry is skipped without failing the table, so one such
    // slot does not hide the entries after it.
    if (!EFI_IsPteValid(lastLba, e)) {
      MEM_S_FreeChunk(&EFI_GPTEntrListMemoryPool, e);
      continue;
    }
    if (e->flLDMData)
      data = true;
    else if (e->flLDMMetadata)
      metadata = true;
    Append(list, e);
  }
  *dynamic = data && metadata ? 1 : 0;
  return true;
}

void ReleaseHeader(EFI_GPT_HEADER_def* h) {
  // Accepting null lets failure paths call this without knowing whether a header was obtained.
  if (h) MEM_S_FreeChunk(&EFI_GPTHeaderMemoryPool, h);
}

}  // namespace

int EFI_S_Init(void) {
  // A pool whose lock is already set is left alone, so a call after a partial failure creates just
  // the pools that are still lacking.
  if (!EFI_GPTHeaderMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&EFI_GPTHeaderMemoryPool, sizeof(EFI_GPT_HEADER_def), 2, 1, "EFI_GPTHeaderMemoryPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "EFI_S_Init: Failed to create  EFI_GPTHeaderMemoryPool \n");
    return 0;
  }
  if (!EFI_GPTEntrListMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&EFI_GPTEntrListMemoryPool, sizeof(EFI_GPT_ENTRY_def), 8, 4, "EFI_GPTEntrListMemoryPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "EFI_S_Init: Failed to create  EFI_GPTEntrListMemoryPool \n");
    return 0;
  }
  if (!EFI_LegacyMbrMemoryPool.hLock &&
      !MEM_S_CreateMEMPool(&EFI_LegacyMbrMemoryPool, VM_SECTOR_SIZE, 4, 1, "EFI_LegacyMbrMemoryPool")) {
    EVENT_LOG_TRACE(18, VM_IF, "EFI_S_Init: Failed to create  EFI_LegacyMbrMemoryPool \n");
    return 0;
  }
  return 1;
}

int EFI_S_IsPmbrValid(const BYTE* p) {
  // The null test comes first, so a missing buffer is reported like a wrong closing signature.
  if (!p || p[510] != 0x55 || p[511] != 0xAA) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_IsPmbrValid: uwSignature is not EFI_MSDOS_MBR_SIGNATURE \n");
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    // The four 16-byte records start at 446, 462, 478 and 494 and end right before the signature
    // at 510.
    const BYTE* e = p + 446 + 16 * i;
    // The top byte is widened to DWORD before the shift, since a value of 0x80 or more moved up by
    // 24 would not fit a signed int.
    DWORD start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<DWORD>(e[11]) << 24;
    if (e[4] == 0xEE && start == 1) return 1;
  }
  EVENT_LOG_TRACE(12, VM_IF, "EFI_S_IsPmbrValid: all sPartitionRecords are invalid \n");
  return 0;
}

DWORD EFI_S_GetDiskSignatureFromGUID(DWORD dwDiskNumber) {
  BYTE lba1[VM_SECTOR_SIZE];
  // Only the read is checked here. The bytes are hashed without testing that LBA 1 holds a valid
  // header, so the result alone does not show that the disk has a GPT.
  if (VM_ReadSector(dwDiskNumber, 1, lba1) != 0) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_GetDiskSignatureFromGUID: failed to read disk [%d] \n",
                    static_cast<int>(dwDiskNumber));
    return 0xFFFFFFFFu;
  }
  return CalcHashValueWithLength(lba1 + 56, 0xFFFFFFFFu, 16);
}

QWORD EFI_LastLba(DWORD disk) {
  const QWORD size = VM_GetDiskSizeInSectors(disk, nullptr, nullptr, nullptr);
  // An unknown size must not wrap to the largest QWORD, which would let every LBA pass the range
  // checks. With 0 as the last LBA, a header at LBA 1 is refused instead.
  return size ? size - 1 : 0;
}

EFI_GPT_HEADER_def* EFI_IsGptValidGPT(DWORD disk, QWORD lba) {
  auto* h = static_cast<EFI_GPT_HEADER_def*>(MEM_S_GetChunk(&EFI_GPTHeaderMemoryPool));
  if (!h) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_IsGptValidGPT: failed to allocate psNewGptHeader disk [%d]\n", Disk(disk));
    return nullptr;
  }
  const QWORD last = EFI_LastLba(disk);
  // Holds the trace format of the first failed check; null at the end means the header passed.
  // Each format takes just the disk number, so one trace call and one release below serve all
  // failures.
  const char* why = nullptr;
  if (lba > last) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_ReadLba: Lba bigger then last Lba disk [%d] \n", Disk(disk));
    why = "EFI_IsGptValidGPT: failed to EFI_ReadGptHeader disk [%d]\n";
  } else if (VM_ReadSector(disk, lba, h->abSector) != 0) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_ReadGptHeader: failed to read Lba disk [%d] \n", Disk(disk));
    why = "EFI_IsGptValidGPT: failed to EFI_ReadGptHeader disk [%d]\n";
  } else {
    PLAT_GPT_HEADER_def& f = h->sFields;
    // The LBA the sector was read from is passed along so that it can be held against the header's
    // own idea of its place.
    switch (PLAT_DecodeGptHeader(h->abSector, lba, &f)) {
      case PLAT_GPT_HEADER_BAD_SIGNATURE:
        why = "EFI_IsGptValidGPT: GUID Partition Table signature not valid disk [%d]\n";
        break;
      case PLAT_GPT_HEADER_BAD_SIZE:
        why = "EFI_IsGptValidGPT: GUID Partition Table header size not valid disk [%d]\n";
        break;
      case PLAT_GPT_HEADER_BAD_CRC:
        why = "EFI_IsGptValidGPT: GUID Partition Table CRC not valid disk [%d]\n";
        break;
      case PLAT_GPT_HEADER_BAD_MY_LBA:
        why = "EFI_IsGptValidGPT: my Lba error disk [%d]\n";
        break;
      default:
        // These limits protect ReadEntries. Zero needs its own test because 0 % 128 is 0. The
        // array size is computed in 64 bits: 33554432 entries of 128 bytes would wrap to 0 in 32
        // bits and pass. A usual table of 128 entries of 128 bytes takes 16384 bytes.
        if (f.qwFirstUsableLba > last)
          why = "EFI_IsGptValidGPT: first Lba range error disk [%d]\n";
        else if (f.qwLastUsableLba > last)
          why = "EFI_IsGptValidGPT: last Lba range error disk [%d]\n";
        else if (f.dwEntrySize == 0 || f.dwEntrySize % EFI_ENTRY_SIZE != 0 ||
                 static_cast<QWORD>(f.dwEntries) * f.dwEntrySize > PLAT_GPT_MAX_ENTRY_ARRAY)
          why = "EFI_IsGptValidGPT: partition entry array not valid disk [%d]\n";
    }
  }
  if (!why) return h;
  EVENT_LOG_TRACE(12, VM_IF, why, Disk(disk));
  ReleaseHeader(h);
  return nullptr;
}

int EFI_IsPteValid(QWORD last, EFI_GPT_ENTRY_def* e) {
  // Cleared before the lookup, so an entry of an unlisted type leaves with defined flags. Later at
  // most one of the four is set, since a known type carries a single flag value.
  e->flEISA = e->flEFISystem = e->flLDMMetadata = e->flLDMData = 0;
  const KnownType* known = nullptr;
  for (const KnownType& t : kTypes)
    if (memcmp(e->abEntry, t.guid, 16) == 0) known = &t;
  if (!known) return 0;  // the unused (all-zero) type and every unlisted one
  e->flEISA = known->flag == kEISA;
  e->flEFISystem = known->flag == kEFISystem;
  e->flLDMMetadata = known->flag == kLDMMetadata;
  e->flLDMData = known->flag == kLDMData;
  const QWORD first = Le64(e->abEntry + 32), end = Le64(e->abEntry + 40);
  // Both LBAs are inclusive, so an entry with first equal to end is valid and covers one sector.
  // The flags stay set when this range test fails, so callers must go by the return value.
  return first <= last && end <= last && first <= end ? 1 : 0;
}

int EFI_CompareGpts(const EFI_GPT_HEADER_def* p, const EFI_GPT_HEADER_def* a) {
  if (!p || !a) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_CompareGpts: null input\n");
    return 0;
  }
  const PLAT_GPT_HEADER_def &x = p->sFields, &y = a->sFields;
  // The place fields are compared crosswise: on a disk whose last LBA is 999, a primary with place
  // 1 and alternate 999 matches a header with place 999 and alternate 1. The array CRCs compared
  // are the values stored in the two headers; no entries are read here.
  return x.qwMyLba == y.qwAlternateLba && y.qwMyLba == x.qwAlternateLba && x.qwFirstUsableLba == y.qwFirstUsableLba &&
                 x.qwLastUsableLba == y.qwLastUsableLba && memcmp(x.abDiskGuid, y.abDiskGuid, 16) == 0 &&
                 x.dwEntries == y.dwEntries && x.dwEntrySize == y.dwEntrySize &&
                 x.dwEntryArrayCrc == y.dwEntryArrayCrc
             ? 1
             : 0;
}

int EFI_S_ReleaseGPT(EFI_GPT_HEADER_def* h, EFI_GPT_ENTRY_def* list) {
  ReleaseHeader(h);
  EFI_FreeEntryList(list);
  return 1;
}

int EFI_S_FindValidGpt(DWORD disk, EFI_GPT_HEADER_def** ppHeader, EFI_GPT_ENTRY_def** ppList, DWORD* pflDynamic) {
  *ppHeader = nullptr;
  *ppList = nullptr;
  *pflDynamic = 0;
  // Taken once and used as the upper bound for the entry sectors and the entries' own ranges.
  const QWORD last = EFI_LastLba(disk);
  auto* mbr = static_cast<BYTE*>(MEM_S_GetChunk(&EFI_LegacyMbrMemoryPool));
  if (!mbr) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_FindValidGpt: failed to allocate failed to allocate psLegacyMbr - disk [%d]\n",
                    Disk(disk));
    return 0;
  }
  const bool read = VM_ReadSector(disk, 0, mbr) == 0;
  // The buffer is examined only after a successful read. Both outcomes are kept in flags so that
  // the chunk can go back before any return below.
  const bool protective = read && EFI_S_IsPmbrValid(mbr);
  MEM_S_FreeChunk(&EFI_LegacyMbrMemoryPool, mbr);
  if (!read) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_FindValidGpt: failed to EFI_ReadLba 0 - disk [%d]\n", Disk(disk));
    return 0;
  }
  if (!protective) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_FindValidGpt: flMbrValid not valid - disk [%d]\n", Disk(disk));
    return 0;
  }
  EFI_GPT_HEADER_def* primary = EFI_IsGptValidGPT(disk, 1);
  EFI_GPT_ENTRY_def* list = nullptr;
  DWORD dynamic = 0;
  if (!primary) EVENT_LOG_TRACE(12, VM_IF, "EFI_IsGptValid: EFI_IsGptValidGPT failed - disk [%d]\n", Disk(disk));
  // The header must be valid first, as it gives the array's place and dimensions. When ReadEntries
  // fails it has already freed its records, so only the header is left to release.
  if (!primary || !ReadEntries(disk, last, primary->sFields, &list, &dynamic)) {
    ReleaseHeader(primary);
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_FindValidGpt: Primary Gpt not valid - disk [%d]\n", Disk(disk));
    return 0;
  }
  // The alternate's place comes from the primary, so this step cannot come earlier. From here on
  // each failure must release both the primary and the entry list.
  EFI_GPT_HEADER_def* alternate = EFI_IsGptValidGPT(disk, primary->sFields.qwAlternateLba);
  if (!alternate) alternate = EFI_IsGptValidGPT(disk, last);
  if (!alternate) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_FindValidGpt: Alternate Gpt not valid - disk [%d]\n", Disk(disk));
    EFI_S_ReleaseGPT(primary, list);
    return 0;
  }
  const int agree = EFI_CompareGpts(primary, alternate);
  // The alternate serves only for the comparison and is returned to its pool whatever the result;
  // the caller receives the primary.
  ReleaseHeader(alternate);
  if (!agree) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_FindValidGpt: Compare GPTs failed - disk [%d]\n", Disk(disk));
    EFI_S_ReleaseGPT(primary, list);
    return 0;
  }
  *ppHeader = primary;
  *ppList = list;
  *pflDynamic = dynamic;
  return 1;
}

// The disk record of a GPT disk that is not dynamic, bound to its physical disk.
static VMDB_DISK* EFI_AddDisk(VMDB_PHYSICAL_DISK* pd) {
  VMDB_DISK* d = VMDB_AddDisk();
  // Nothing has been changed on the physical disk at this point, so a failed allocation leaves it
  // as it was.
  if (!d) return nullptr;
  // The counter's value makes up the texts: number 7 gives GPTDisk-7 as GUID and name and
  // GPTGroup-7 as the disk group's GUID.
  d->uiDiskID = VM_uiDiskDummyID++;
  snprintf(d->szDiskGUID, sizeof d->szDiskGUID, "GPTDisk-%u", d->uiDiskID);
  snprintf(d->szName, sizeof d->szName, "GPTDisk-%u", d->uiDiskID);
  snprintf(d->szDiskGroupGUID, sizeof d->szDiskGroupGUID, "GPTGroup-%u", d->uiDiskID);
  d->pPhysicalDisk = pd;
  // VM_parseGPT later looks the disk record up by the physical disk's GUID text, so it must be the
  // same as the record's. The group texts differ: the physical disk gets the fixed GPTDisksGroup.
  memcpy(pd->sGUID, d->szDiskGUID, sizeof pd->sGUID);
  snprintf(pd->sGroupGUID, sizeof pd->sGroupGUID, "GPTDisksGroup");
  return d;
}

int VM_parseGPT(VMDB_PHYSICAL_DISK* pd) {
  if (!pd) return 0;
  const DWORD disk = pd->uiPhysicalDiskNumber;
  // Only a zero value is filled in, so a signature set earlier survives. This happens before the
  // table is checked and therefore stays even when the parse fails.
  if (pd->dwUniqueDiskSignature == 0) {
    pd->dwUniqueDiskSignature = pd->dwDiskSignature;
    EVENT_LOG_TRACE(4, VM_IF,
                    "VM_parseGPT:Start on disk [%d] dwDiskSignature 0x%x, dwUniqueDiskSignature = 0x%x (CRC of GUID)\n",
                    Disk(disk), pd->dwDiskSignature, pd->dwUniqueDiskSignature);
  } else {
    EVENT_LOG_TRACE(4, VM_IF, "VM_parseGPT:Start on disk [%d] dwDiskSignature 0x%x, dwUniqueDiskSignature = 0x%x\n",
                    Disk(disk), pd->dwDiskSignature, pd->dwUniqueDiskSignature);
  }
  EFI_GPT_HEADER_def* header = nullptr;
  EFI_GPT_ENTRY_def* list = nullptr;
  DWORD dynamic = 0;
  if (!EFI_S_FindValidGpt(disk, &header, &list, &dynamic)) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_parseGPT:failed to find valid GPT disk - [%d]\n", Disk(disk));
    return 0;
  }
  // A valid table without valid entries counts as success. It returns before EFI_AddDisk, so no
  // disk record is made, and the loop below can rely on a first entry.
  if (!list) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_parseGPT:empty disk no GPT entries - [%d]\n", Disk(disk));
    EFI_S_ReleaseGPT(header, list);
    return 1;
  }
  // Without a disk record no volume could be added: end before adding any.
  if (!dynamic && !EFI_AddDisk(pd)) {
    EVENT_LOG_TRACE(12, VM_IF, "VM_parseGPT:failed to get disk - [%d]\n", Disk(disk));
    EFI_S_ReleaseGPT(header, list);
    return 0;
  }
  int result = 1;
  EFI_GPT_ENTRY_def* e = list;
  do {
    const QWORD start = Le64(e->abEntry + 32), end = Le64(e->abEntry + 40);
    // An LDM metadata entry on a disk without LDM data is not dynamic and falls to the next
    // branch, where it gets a simple volume like other types. LDM data entries get no volume in
    // this loop on either kind of disk.
    if (e->flLDMMetadata && dynamic) {
      pd->flDynamic = 1;
      VM_parseDynamicDiskData(pd, nullptr, end, start + 1, static_cast<long long>((end - start - 1) * VM_SECTOR_SIZE));
    } else if (!e->flLDMData) {
      // On a disk that is not dynamic, EFI_AddDisk has supplied the record. On a dynamic disk this
      // function does not call it, so an ordinary entry needs a record that exists by the time it
      // is reached.
      if (!VMDB_GetDiskByGUID(pd->sGUID)) {
        EVENT_LOG_TRACE(12, VM_IF, "VM_parseGPT:failed to get disk - [%d]\n", Disk(disk));
        result = 0;
        break;
      }
      // The end LBA is inclusive, hence the added 1: an entry from 2048 to 4095 has 2048 sectors.
      VMDB_VOLUME* v = VM_S_AddSimpleVolume(pd, start, end - start + 1, 0);
      // The partition is found through the counter instead of the volume: the ID just below the
      // next free one is taken as that of the partition just added. Nothing may draw another ID
      // between these two lines.
      VMDB_PARTITION* p = v ? VMDB_GetPartitonByID(VM_uiPartitonDummyID - 1) : nullptr;
      if (!p) {
        EVENT_LOG_TRACE(12, VM_IF, "VM_parseGPT:failed to add volume managment structures - [%d]\n", Disk(disk));
        result = 0;
        break;
      }
      // The EISA and EFI flags exclude each other, and other types keep the name the partition
      // already has. Partition 5 of the EFI kind becomes EFI-5.
      if (e->flEISA)
        snprintf(p->sPartitonName, sizeof p->sPartitonName, "EISA-%u", p->uiPartitonID);
      else if (e->flEFISystem)
        snprintf(p->sPartitonName, sizeof p->sPartitonName, "EFI-%u", p->uiPartitonID);
      if (dynamic) p->flStartAdjusted = 1;
      EVENT_LOG_TRACE(4, VM_IF, "VM_parseGPT:Add Volume Name %s length %lld uiVolumeID 0x%x physicalSig 0x%x\n",
                      v->VolumeName, static_cast<long long>(v->qwSize), v->uiVolumeID, v->physicalSig);
      EVENT_LOG_TRACE(4, VM_IF,
                      "VM_parseGPT:Add partition uiPartitonID 0x%x sPartitonName %s onDiskID 0x%x Physical sig 0x%x, "
                      "Start %lld Size %lld\n",
                      p->uiPartitonID, p->sPartitonName, p->onDiskID, p->dwPhysicalSignature,
                      static_cast<long long>(p->qwStart), static_cast<long long>(p->qwSize));
    }
    e = CONTAINING_RECORD(e->sLink.Flink, EFI_GPT_ENTRY_def, sLink);
  } while (e != list);
  // Reached both after a full walk and after a break, so header and list are released once in
  // either case.
  EFI_S_ReleaseGPT(header, list);
  if (result)
    EVENT_LOG_TRACE(4, VM_IF, "VM_parseGPT:End on disk [%d] dwDiskSignature 0x%x, dwUniqueDiskSignature = 0x%x\n",
                    Disk(disk), pd->dwDiskSignature, pd->dwUniqueDiskSignature);
  return result;
}
