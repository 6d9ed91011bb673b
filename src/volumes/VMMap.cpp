// Mapping between the logical sectors of a volume and the physical sectors of
// its disks, over the connected volume database.
#include "foundation/EventLog.h"
#include "volumes/VM.h"
#include "volumes/VMUpdate.h"

#include <cstring>

namespace {

template <class T>
void VM_FreeList(MEM_POOL_def* pool, T* list) {
  // The link is read before the chunk goes back to the pool, since the chunk may not be touched
  // afterwards. An empty list is fine.
  while (list) {
    T* next = list->psNext;
    MEM_S_FreeChunk(pool, list);
    list = next;
  }
}

// The partition's physical disk when it takes part in a mapping, else null.
VMDB_PHYSICAL_DISK* VM_PartitionDisk(const VMDB_PARTITION* p) {
  if (!VMDB_IS_SET(p->psDisk) || !VMDB_IS_SET(p->psDisk->pPhysicalDisk)) return nullptr;
  return p->psDisk->pPhysicalDisk;
}

// kNoMatch lets the search go on to the next partition; the other two end it, and only kMatch
// counts as success for the caller.
enum { kNoMatch = 0, kMatch = 1, kUnsupported = 2 };

// Tests one partition (start, offset, size and disk its own; type, parts,
// stripe and columns of the component c; column C) for logical sector L.
int VM_TestPartition(QWORD L, const VMDB_COMPONENT* c, DWORD C, const VMDB_PARTITION* p, QWORD* phys, QWORD* rem,
                     DWORD* disk) {
  VMDB_PHYSICAL_DISK* pd = VM_PartitionDisk(p);
  if (!pd) return kNoMatch;
  const QWORD S = p->qwStart, O = p->qwOffset, Z = p->qwSize;
  const QWORD U = c->qwStripeSize, N = c->dwColumns;
  QWORD v, u;
  switch (c->eComponentType) {
    case VMDB_COMPONENT_TYPE_BASIC:
      // A basic partition maps one to one, so the run lasts to the partition's end. L < O is
      // tested first because L - O would wrap.
      if (c->bNumberOfParts == 0 || L < O || L - O >= Z || pd->flValid != 1) return kNoMatch;
      *phys = S + (L - O);
      *rem = O + Z - L;
      *disk = pd->uiPhysicalDiskNumber;
      return kMatch;
    case VMDB_COMPONENT_TYPE_STRIPE: {
      if (U == 0 || N == 0) return kNoMatch;
      // W is the data in one row across the columns. With U = 128, N = 3 and L = 1000, W is 384,
      // so the sector lies in row v = 2, column 1, at u = 104 within the unit.
      const QWORD W = U * N, k = L % W, column = k / U;
      v = static_cast<DWORD>(L / W);
      u = k - column * U;
      if (C != column) return kNoMatch;
      break;
    }
    case VMDB_COMPONENT_TYPE_RAID5: {
      if (U == 0 || N < 2) return kNoMatch;
      // A row holds one unit less of data, as one column carries parity. Parity sits in the last
      // column in row 0 and moves one column to the left with each row; the data starts in the
      // column after it and wraps around. With U = 128, N = 3 and L = 1000, W is 256, v is 3, e is
      // 1 and P is 2, so the data is in column (1 + 2 + 1) % 3 = 1.
      const QWORD W = U * (N - 1), k = L % W, e = k / U;
      v = static_cast<DWORD>(L / W);
      u = k - e * U;
      const QWORD P = (N - 1) - (v % N);
      if (C != (e + P + 1) % N) return kNoMatch;
      break;
    }
    default:
      EVENT_LOG_TRACE(12, VM_IF, "VM_Get_PhysicalSectorFromLogicSector: Unsupported component type [%d]\n",
                      static_cast<int>(c->eComponentType));
      return kUnsupported;
  }
  // For striped types the partition's offset and size count sectors within its own column, so they
  // are turned into rows here. With U = 128, offset 256 and size 300, t is 2, w is 2 and z is 44:
  // the partition holds rows 2 and 3 and the first 44 sectors of row 4. The run stops at the
  // unit's edge, because the next logical sector lies in another column.
  const QWORD t = O / U, w = Z / U, z = Z % U, o = O % U;
  if (!(t <= v && (v < t + w || (v == t + w && u < z)))) return kNoMatch;
  *phys = S + (v - t) * U + u - o;
  *rem = U - u;
  *disk = pd->uiPhysicalDiskNumber;
  return kMatch;
}

// Calls f(component, partition) for every component of the volume and every
// partition in it; a partition carrying a sub-volume stands for the
// partitions of that sub-volume. Stops when f returns false.
template <class F>
bool VM_WalkVolume(VMDB_VOLUME* vol, F f) {
  // A null Flink marks a list head that was never set up. Following it would dereference null, so
  // such a list counts as empty.
  if (!vol->sComponentList.Flink) return true;
  for (LIST_ENTRY* ce = vol->sComponentList.Flink; ce != &vol->sComponentList; ce = ce->Flink) {
    VMDB_COMPONENT* c = CONTAINING_RECORD(ce, VMDB_COMPONENT, sVolumeLink);
    if (!c->sPartitionList.Flink) continue;
    for (LIST_ENTRY* pe = c->sPartitionList.Flink; pe != &c->sPartitionList; pe = pe->Flink) {
      VMDB_PARTITION* p = CONTAINING_RECORD(pe, VMDB_PARTITION, sComponentLink);
      if (!VMDB_IS_SET(p->psSubVolume)) {
        // False from f ends the whole walk, not just the current component.
        if (!f(c, p->dwColumn, p)) return false;
        continue;
      }
      // The inner partitions are passed with their own component but with the column of the
      // partition that carries the sub-volume, since that one holds the place in the outer volume.
      // Only one level is followed: a sub-volume inside a sub-volume is not opened.
      VMDB_VOLUME* sub = p->psSubVolume;
      if (!sub->sComponentList.Flink) continue;
      for (LIST_ENTRY* se = sub->sComponentList.Flink; se != &sub->sComponentList; se = se->Flink) {
        VMDB_COMPONENT* sc = CONTAINING_RECORD(se, VMDB_COMPONENT, sVolumeLink);
        if (!sc->sPartitionList.Flink) continue;
        for (LIST_ENTRY* spe = sc->sPartitionList.Flink; spe != &sc->sPartitionList; spe = spe->Flink)
          if (!f(c, p->dwColumn, CONTAINING_RECORD(spe, VMDB_PARTITION, sComponentLink))) return false;
      }
    }
  }
  return true;
}

// Partitions in list order, bounded by the count.
template <class F>
void VM_WalkPartitions(F f) {
  // The cast relies on the list link being the first member of VMDB_PARTITION. The count keeps the
  // walk finite even if the links do not lead back to the head.
  DWORD n = 0;
  for (LIST_ENTRY* e = VMDB_sPartitonList.Flink; e && e != &VMDB_sPartitonList && n < VMDB_uiNumberOfPartitons;
       e = e->Flink, ++n)
    f(reinterpret_cast<VMDB_PARTITION*>(e));
}

}  // namespace

// Tries the partitions in walk order and takes the first that holds L. It takes no semaphore;
// VM_S_GetPhysicalSectorsFromLogicalSectors calls it with the database semaphore already held. The
// outputs are written only on a match.
int VM_Get_PhysicalSectorFromLogicSector(QWORD L, VMDB_VOLUME* vol, QWORD* pqwPhysical, QWORD* pqwRemaining,
                                         DWORD* pdwDisk) {
  if (!vol || !pqwPhysical || !pqwRemaining || !pdwDisk || vol->dwComponents == 0) return 0;
  int result = kNoMatch;
  VM_WalkVolume(vol, [&](VMDB_COMPONENT* c, DWORD column, VMDB_PARTITION* p) {
    result = VM_TestPartition(L, c, column, p, pqwPhysical, pqwRemaining, pdwDisk);
    return result == kNoMatch;
  });
  return result == kMatch;
}

// Maps the range run by run, each run being as long as it stays contiguous on one disk. A range
// that passes the volume's end is cut there and still succeeds, and a start exactly at the end
// gives an empty list. *ppList is set only on success, and the caller then owns the list and
// returns it with VM_S_FreeExtents.
int VM_S_GetPhysicalSectorsFromLogicalSectors(VMDB_VOLUME* vol, QWORD start, QWORD length,
                                              VM_PHYSICAL_PARTITION_def** ppList) {
  if (!vol || !ppList || start > vol->qwSize || !VM_hDBProtectionSemaphore) return 0;
  M_SemaphoreTake(VM_hDBProtectionSemaphore);
  // Tested only once the semaphore is held, because the database could become invalid while this
  // call waits for it.
  if (!VM_flDataBaseIsValid.load()) {
    M_SemaphoreGive(VM_hDBProtectionSemaphore);
    return 0;
  }
  VM_PHYSICAL_PARTITION_def* head = nullptr;
  VM_PHYSICAL_PARTITION_def** tail = &head;
  QWORD offset = 0;
  while (length && start < vol->qwSize) {
    auto* x = static_cast<VM_PHYSICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sPhysicalPartitionsMemoryPool));
    if (!x) {
      EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetPhysicalSectorsFromLogicalSectors: Sorry, can't allocate physical partition\n");
      VM_FreeList(&VM_sPhysicalPartitionsMemoryPool, head);
      M_SemaphoreGive(VM_hDBProtectionSemaphore);
      return 0;
    }
    memset(x, 0, sizeof *x);
    x->qwOffset = offset;
    x->dwID = VM_uiPhysicalPartitonsIDCounter++;
    QWORD remaining = 0;
    // One sector that cannot be mapped fails the whole request, so a caller never gets a list with
    // a hole in it.
    if (!VM_Get_PhysicalSectorFromLogicSector(start, vol, &x->qwStartSector, &remaining, &x->dwDiskNumber)) {
      EVENT_LOG_TRACE(4, VM_IF, "VM_S_GetPhysicalSectorsFromLogicalSectors: Sorry, can't get logical sector [0x%x] on volume [%s] \n",
                      static_cast<unsigned>(start), vol->VolumeName);
      MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x);
      VM_FreeList(&VM_sPhysicalPartitionsMemoryPool, head);
      M_SemaphoreGive(VM_hDBProtectionSemaphore);
      return 0;
    }
    // A match leaves at least one sector remaining, so each pass advances. With U = 128 and N = 3,
    // 100 sectors from 1000 give a run of 24 up to the unit's edge, then one of 76 in the next
    // column.
    x->qwLength = length < remaining ? length : remaining;
    *tail = x;
    // Appending through tail keeps the runs in logical order, which VM_ReadLogicalSectors needs to
    // fill its buffer front to back.
    tail = &x->psNext;
    start += x->qwLength;
    offset += x->qwLength;
    length -= x->qwLength;
  }
  M_SemaphoreGive(VM_hDBProtectionSemaphore);
  *ppList = head;
  return 1;
}

// Maps the range first and reads afterwards, so the database semaphore is not held during disk
// access. Returns 8 if the mapping fails, otherwise the results of the single reads combined with
// OR; a failed read does not stop the later ones. pBuffer must have room for count sectors.
DWORD VM_ReadLogicalSectors(VMDB_VOLUME* vol, QWORD start, QWORD count, void* pBuffer) {
  VM_PHYSICAL_PARTITION_def* list = nullptr;
  if (!VM_S_GetPhysicalSectorsFromLogicalSectors(vol, start, count, &list)) return 8;
  DWORD result = 0;
  QWORD done = 0;
  for (VM_PHYSICAL_PARTITION_def* x = list; x;) {
    if (done < count) {
      QWORD n = count - done < x->qwLength ? count - done : x->qwLength;
      if (n > 0xFFFFFFFFu) n = 0xFFFFFFFFu;
      result |= VM_ReadSectors(x->dwDiskNumber, x->qwStartSector, static_cast<BYTE*>(pBuffer) + done * VM_SECTOR_SIZE,
                               static_cast<DWORD>(n));
      done += n;
    }
    VM_PHYSICAL_PARTITION_def* next = x->psNext;
    MEM_S_FreeChunk(&VM_sPhysicalPartitionsMemoryPool, x);
    x = next;
  }
  return result;
}

// Searches the partitions on the disk with this signature for the one that holds P, then reverses
// the arithmetic of VM_TestPartition. When 0 is returned, *pqwRemaining says how many sectors the
// caller may skip before asking again, and 0 there means there is nothing to skip to.
int VM_GetLogicalSectorFromPhysicalSector(DWORD sig, QWORD P, VMDB_VOLUME** ppsVolume, QWORD* pqwLogical,
                                          QWORD* pqwRemaining) {
  if (!ppsVolume || !pqwLogical || !pqwRemaining) return 0;
  int result = 0;
  bool done = false;
  QWORD ahead = ~0ULL;  // the smallest distance to a partition that lies ahead
  *pqwRemaining = 0;
  void* cursor = nullptr;
  for (int r = VM_DB_S_GetFirstFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor); r && cursor && !done;
       r = VM_DB_S_GetNextFromVMDBList(VMDB_LIST_TYPE_PARTITION, &cursor)) {
    auto* p = static_cast<VMDB_PARTITION*>(cursor);
    VMDB_PHYSICAL_DISK* pd = VM_PartitionDisk(p);
    if (!pd || pd->dwDiskSignature != sig) continue;
    const QWORD S = p->qwStart, Z = p->qwSize, O = p->qwOffset;
    if (S > P) {
      if (S - P < ahead) ahead = S - P;
      continue;
    }
    // S <= P is settled by now, so the subtraction cannot wrap.
    if (P - S >= Z) continue;
    if (!VMDB_IS_SET(p->psComponent) || !VMDB_IS_SET(p->psComponent->psVolume)) continue;
    VMDB_COMPONENT* c = p->psComponent;
    VMDB_VOLUME* vol = c->psVolume;
    // An extended partition spans the logical partitions inside it, so taking it here could hide
    // the volume that really holds the sector.
    if (vol->dwType == VMDB_VOLUME_TYPE_EXTENDED || vol->dwType == VMDB_VOLUME_TYPE_SUB_DISK) continue;
    const QWORD d = P - S, U = c->qwStripeSize, N = c->dwColumns, C = p->dwColumn;
    *ppsVolume = vol;
    done = true;
    switch (c->eComponentType) {
      case VMDB_COMPONENT_TYPE_BASIC:
        *pqwLogical = O + d;
        *pqwRemaining = Z - d;
        result = 1;
        break;
      case VMDB_COMPONENT_TYPE_STRIPE: {
        if (U == 0 || N == 0) break;
        // With U = 128, N = 3, C = 1, offset 0 and d = 360, row is 2 and u is 104, which gives 2 *
        // 384 + 128 + 104 = 1000, the same pair as in the forward mapping.
        const QWORD row = static_cast<DWORD>(d / U), u = d % U;
        *pqwLogical = row * U * N + O + C * U + u;
        *pqwRemaining = U - u;
        result = 1;
        break;
      }
      case VMDB_COMPONENT_TYPE_RAID5: {
        if (U == 0 || N < 2) break;
        const QWORD row = static_cast<DWORD>(d / U), u = d % U, parity = (N - 1) - (row % N);
        *pqwRemaining = U - u;
        // Parity has no logical address, so the result stays 0, but the remaining count is already
        // set and lets a caller step over the rest of the unit.
        if (parity == C) break;  // a parity unit
        // Columns after the parity hold the row's first data units, and those before it follow on.
        // With U = 128, N = 3, C = 1, offset 0 and d = 488, row is 3, u is 104 and parity is 2, so
        // L is 768 + 104 + 128 = 1000.
        QWORD L = row * U * (N - 1) + O + u;
        if (parity < C) L += (C - parity - 1) * U;
        if (parity > C) L += (C + N - 1 - parity) * U;
        *pqwLogical = L;
        result = 1;
        break;
      }
      default:
        EVENT_LOG_TRACE(12, VM_IF, "VM_GetLogicalSectorFromPhysicalSector: Unsupported component type [%d]\n",
                        static_cast<int>(c->eComponentType));
    }
  }
  // Ends the enumeration opened above. The loop leaves through done and never returns from inside,
  // so this call is always reached.
  VM_DB_S_EndGetting(VMDB_LIST_TYPE_PARTITION);
  // Nothing holds the sector: skip to the next partition ahead, 0 when none lies ahead.
  if (!done) *pqwRemaining = ahead == ~0ULL ? 0 : ahead;
  return result;
}

int VM_S_GetLogicalSectorFromPhysicalSector(DWORD sig, QWORD P, VMDB_VOLUME** ppsVolume, QWORD* pqwLogical,
                                            QWORD* pqwRemaining) {
  // Updates stay suspended for the length of the lookup. The volume handed back is the database's
  // own record, not a copy.
  VM_S_SuspendUpdate();
  int r = VM_GetLogicalSectorFromPhysicalSector(sig, P, ppsVolume, pqwLogical, pqwRemaining);
  VM_S_ResumeUpdate();
  return r;
}

// Cuts the physical range into pieces of at most B logical sectors, each starting on a multiple of
// B. Stretches without a logical address, such as gaps and parity units, are skipped and the call
// still returns 1. Pieces are added at the front, so the list runs from the last to the first.
int VM_S_GetLogicalSectorsFromPhysicalSectors(DWORD sig, QWORD start, QWORD length, DWORD B,
                                              VM_LOGICAL_PARTITION_def** ppList) {
  if (!ppList) return 0;
  *ppList = nullptr;
  if (B == 0) return 0;
  VM_S_SuspendUpdate();
  QWORD cur = start, left = length;
  while (left) {
    VMDB_VOLUME* vol = nullptr;
    QWORD L = 0, R = 0;
    if (!VM_GetLogicalSectorFromPhysicalSector(sig, cur, &vol, &L, &R)) {
      if (R == 0) {
        EVENT_LOG_TRACE(8, VM_IF, "VM_S_GetLogicalSectorsFromPhysicalSectors: We couldn't find all the peaces of the physical partiton [%x][%d] \n",
                        sig, static_cast<int>(start));
        break;
      }
      // The gap reaches the end of the range, so nothing more can be found.
      if (R >= left) break;
      cur += R;
      left -= R;
      continue;
    }
    // A piece starts at the block boundary below L, even if that lies before the range, and ends
    // at the block's end or where the contiguous run stops. With B = 8, L = 1003, left = 10 and a
    // long run, the first piece is 1000 to 1007 with offset 3 and covers 5 physical sectors; the
    // second starts at 1008 and covers the last 5.
    const QWORD Lr = L / B * B;
    const QWORD A = (L - Lr + left + B - 1) / B * B;
    const QWORD E = L - Lr + R;
    QWORD len = A < E ? A : E;
    if (len > B) len = B;
    auto* x = static_cast<VM_LOGICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sLogicalPartitionsMemoryPool));
    if (!x) {
      EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetLogicalSectorsFromPhysicalSectors: Can't allocate psLogicalPartition \n");
      VM_S_ResumeUpdate();
      return 0;
    }
    memset(x, 0, sizeof *x);
    x->psVolume = vol;
    x->qwStartSector = Lr;
    x->qwLength = len;
    x->qwOffset = L - Lr;
    x->qwPhysicalSector = cur;
    x->psNext = *ppList;
    *ppList = x;
    const QWORD covered = Lr + len - L;
    // The last piece may reach past the range, so its physical length is what was left and not
    // what the block covers.
    if (covered >= left) {
      x->qwPhysicalLength = left;
      break;
    }
    x->qwPhysicalLength = covered;
    cur += covered;
    left -= covered;
  }
  VM_S_ResumeUpdate();
  return 1;
}

// Lists whole partitions instead of mapping sector by sector, so parity units are included and the
// extents are not in logical order. The start sector comes in two 32-bit halves. The caller frees
// the list with VM_S_FreeExtents.
int VM_S_GetPhysicalCoverOfVolume(VMDB_VOLUME* vol, DWORD dwStartLow, DWORD dwStartHigh,
                                  VM_PHYSICAL_PARTITION_def** ppList) {
  if (!ppList) return 0;
  *ppList = nullptr;
  if (!vol || !VM_hDBProtectionSemaphore) return 0;
  const QWORD start = static_cast<QWORD>(dwStartHigh) << 32 | dwStartLow;
  M_SemaphoreTake(VM_hDBProtectionSemaphore);
  if (!VM_flDataBaseIsValid.load()) {
    M_SemaphoreGive(VM_hDBProtectionSemaphore);
    return 0;
  }
  const DWORD sig = vol->physicalSig;
  bool failed = false;
  VM_WalkPartitions([&](VMDB_PARTITION* p) {
    if (failed || !VMDB_IS_SET(p->psComponent) || !VMDB_IS_SET(p->psComponent->psVolume)) return;
    VMDB_PHYSICAL_DISK* pd = VM_PartitionDisk(p);
    if (!pd) return;
    VMDB_VOLUME* pv = p->psComponent->psVolume;
    // Volumes are compared by signature, not by pointer. The partitions of a sub-disk also count
    // when the partition that holds it belongs to the wanted volume.
    bool mine = pv->physicalSig == sig;
    if (!mine && pv->dwType == VMDB_VOLUME_TYPE_SUB_DISK && VMDB_IS_SET(pv->psHolderPartition) &&
        VMDB_IS_SET(pv->psHolderPartition->psComponent) && VMDB_IS_SET(pv->psHolderPartition->psComponent->psVolume))
      mine = pv->psHolderPartition->psComponent->psVolume->physicalSig == sig;
    if (!mine) return;
    const VMDB_COMPONENT* c = p->psComponent;
    const QWORD U = c->qwStripeSize, N = c->dwColumns, O = p->qwOffset, Z = p->qwSize;
    // span is how much of the volume the partition helps to hold: a column of 1000 sectors in a
    // three-column stripe reaches over 3000 logical ones, and over 2000 with parity. A partition
    // whose span ends at or before start is left out.
    QWORD span = Z;
    if (c->eComponentType == VMDB_COMPONENT_TYPE_STRIPE) span = Z * N;
    if (c->eComponentType == VMDB_COMPONENT_TYPE_RAID5 && N) span = Z * (N - 1);
    if (start >= O + span) return;
    auto* x = static_cast<VM_PHYSICAL_PARTITION_def*>(MEM_S_GetChunk(&VM_sPhysicalPartitionsMemoryPool));
    if (!x) {
      // The walk cannot be stopped from here, so the flag makes the remaining calls return at
      // once; the list is freed after the walk.
      failed = true;
      return;
    }
    memset(x, 0, sizeof *x);
    x->dwDiskNumber = pd->uiPhysicalDiskNumber;
    x->qwStartSector = p->qwStart;
    x->qwLength = Z;
    x->qwOffset = O;
    x->dwID = VM_uiPhysicalPartitonsIDCounter++;
    // Drops only the rows that lie wholly before start, so the cover may begin somewhat early but
    // misses nothing. With U = 128, N = 3, offset 0 and start 1000, a stripe column loses 1000 /
    // 384 * 128 = 256 sectors and a parity column 1000 / 256 * 128 = 384.
    if (start > O) {
      const QWORD k = start - O;
      QWORD cut = 0;
      if (c->eComponentType == VMDB_COMPONENT_TYPE_BASIC) cut = k;
      if (c->eComponentType == VMDB_COMPONENT_TYPE_STRIPE && U && N) cut = k / (U * N) * U;
      if (c->eComponentType == VMDB_COMPONENT_TYPE_RAID5 && U && N > 1) cut = k / (U * (N - 1)) * U;
      if (cut > x->qwLength) cut = x->qwLength;
      x->qwStartSector += cut;
      x->qwOffset += cut;
      x->qwLength -= cut;
    }
    x->psNext = *ppList;
    *ppList = x;
  });
  M_SemaphoreGive(VM_hDBProtectionSemaphore);
  if (failed) {
    EVENT_LOG_TRACE(16, VM_IF, "VM_S_GetPhysicalPartititonsOfVolume: Sorry, can't allocate physical partition\n");
    VM_FreeList(&VM_sPhysicalPartitionsMemoryPool, *ppList);
    *ppList = nullptr;
    return 0;
  }
  return 1;
}

void VM_S_FreeExtents(VM_PHYSICAL_PARTITION_def* psList) { VM_FreeList(&VM_sPhysicalPartitionsMemoryPool, psList); }
