// The disk data channel's table of agent disks: numbers 10000 + slot, a slot
// table that gives slots back only when it is full, and the look-ups.
#include "agents/AGI.h"
#include "agents/DAS.h"
#include "agents/DasInternal.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <cstring>

// Keeps one record per agent disk, reachable by signature through this list and by number through
// a slot array. DAS_S_AddPhysicalDisk creates a record or settles who owns a known one,
// DAS_S_UpdatePhysicalDisk fills in name and geometry, and the removal calls end the disk's
// requests before freeing it. List changes are made under DAS_hProtectionSemaphore, while the slot
// pointers and the owning agent are also read atomically without it. The list must be initialised
// before the first walk, as an empty list is one whose head points to itself.
LIST_ENTRY DAS_sPhysicalDisksList;
// Nonzero marks a slot handed out since the last reset, not one in use: removing a disk leaves its
// mark, which keeps a freed number from being reused at once.
BYTE DAS_dwPhysicalDiskCounterAvailability[DAS_MAX_PHYSICAL_DISKS];
MEM_POOL_def DAS_sPhysicalDiskInformationMemoryPool;

// A fixed table the lock-free look-ups index by slot: records are freed only
// under the lock, and a reader without it gets the record or null.
static DAS_PHYSICAL_DISK_INFORMATION_def* DAS_apsDisksBySlot[DAS_MAX_PHYSICAL_DISKS];

// Clears only the marks; the disk list and the slot pointers stay as they are.
void DAS_ResetSlots(void) { memset(DAS_dwPhysicalDiskCounterAvailability, 0, sizeof DAS_dwPhysicalDiskCounterAvailability); }

// Before DAS_S_Init the table has no lock and holds no disk (a rebuild of
// the server's own disks may ask it first): look-ups find nothing, and
// nothing is added or removed.
static bool DAS_TableReady(void) { return DAS_hProtectionSemaphore != nullptr; }

static bool DAS_IsAgentDiskNumber(DWORD dwDiskNumber) {
  // Also guards the array index: a number below the first would wrap round in the unsigned
  // subtraction that callers make next.
  return dwDiskNumber >= DAS_FIRST_DISK_NUMBER && dwDiskNumber < DAS_FIRST_DISK_NUMBER + DAS_MAX_PHYSICAL_DISKS;
}

DAS_PHYSICAL_DISK_INFORMATION_def* DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(DWORD dwDiskNumber) {
  if (!DAS_IsAgentDiskNumber(dwDiskNumber)) return nullptr;
  // The acquire load pairs with the release store in DAS_S_AddPhysicalDisk, so a reader that sees
  // the pointer also sees the signature, number and agent written before it.
  return __atomic_load_n(&DAS_apsDisksBySlot[dwDiskNumber - DAS_FIRST_DISK_NUMBER], __ATOMIC_ACQUIRE);
}

DAS_PHYSICAL_DISK_INFORMATION_def* DAS_GetPhysicalDiskByNumber(DWORD dwDiskNumber) {
  return DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber);
}

static DAS_PHYSICAL_DISK_INFORMATION_def* DAS_GetPhysicalDiskBySignature_ASSUME_LOCK(DWORD dwSignature) {
  // A linear walk of the circular list, ending when it is back at the head. Signatures are unique
  // here because DAS_S_AddPhysicalDisk looks one up before inserting it, under the same lock.
  for (LIST_ENTRY* e = DAS_sPhysicalDisksList.Flink; e != &DAS_sPhysicalDisksList; e = e->Flink) {
    auto* d = CONTAINING_RECORD(e, DAS_PHYSICAL_DISK_INFORMATION_def, sLink);
    if (d->dwDiskSignature == dwSignature) return d;
  }
  return nullptr;
}

static int DAS_LowestFreeSlot(void) {
  for (DWORD i = 0; i < DAS_MAX_PHYSICAL_DISKS; ++i)
    if (!DAS_dwPhysicalDiskCounterAvailability[i]) return static_cast<int>(i);
  // No unmarked slot is left, which does not mean that as many disks exist.
  return -1;
}

// The next disk number, or 0.
static DWORD DAS_FindEmptySlot_ASSUME_LOCK(void) {
  int slot = DAS_LowestFreeSlot();
  if (slot < 0) {
    // The marks have run out, so they are rebuilt from the disks still listed. If those hold slots
    // 0 and 2, only these are marked again, the next search finds slot 1, and the new number is
    // DAS_FIRST_DISK_NUMBER + 1.
    DAS_ResetSlots();
    for (LIST_ENTRY* e = DAS_sPhysicalDisksList.Flink; e != &DAS_sPhysicalDisksList; e = e->Flink) {
      auto* d = CONTAINING_RECORD(e, DAS_PHYSICAL_DISK_INFORMATION_def, sLink);
      const DWORD index = d->dwDiskNumber - DAS_FIRST_DISK_NUMBER;
      // Two listed disks with one number would share a slot pointer, so no number is given out.
      if (DAS_dwPhysicalDiskCounterAvailability[index]) {
        EVENT_LOG_TRACE(16, DAS, "DAS_FindEmptySlot_ASSUME_LOCK: 2 diffrent disks with the same index (%d)",
                        static_cast<int>(index));
        return 0;
      }
      DAS_dwPhysicalDiskCounterAvailability[index] = 1;
    }
    slot = DAS_LowestFreeSlot();
    // Reached only when listed disks fill the whole table.
    if (slot < 0) {
      EVENT_LOG_TRACE(16, DAS, "DAS_FindEmptySlot_ASSUME_LOCK: Cant find empty slots");
      return 0;
    }
  }
  // Marked at once, so the next call picks another slot even before this disk is listed.
  DAS_dwPhysicalDiskCounterAvailability[slot] = 1;
  return DAS_FIRST_DISK_NUMBER + static_cast<DWORD>(slot);
}

int DAS_S_MovePhysicalDiskToNewAgent(DWORD dwSignature, DWORD dwNewAgentID, DWORD* pdwPreviousAgentID) {
  // Takes no lock itself. DAS_S_AddPhysicalDisk calls it with the lock held, which the list walk
  // relies on.
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskBySignature_ASSUME_LOCK(dwSignature);
  if (!d) return 0;
  if (pdwPreviousAgentID) *pdwPreviousAgentID = d->dwAgentID;
  // Atomic because DAS_S_GetAgentIDOfDiskNumber reads the field without the lock. The disk keeps
  // its number, so those who hold the number reach the new agent through it.
  __atomic_store_n(&d->dwAgentID, dwNewAgentID, __ATOMIC_RELAXED);
  return 1;
}

static const char* DAS_AgentName(DWORD dwAgentID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  // An unknown agent gives an empty name, so the log call is not handed a null pointer. Otherwise
  // the pointer refers into the agent's own record.
  return a ? a->szLogicName : "";
}

// Returns the disk's number, or 0 when the table is not ready, no record or slot can be had, or
// the disk stays with another connected agent.
int DAS_S_AddPhysicalDisk(DWORD dwSignature, DWORD dwAgentID, const AGI_AGENT_KNOWN_PHYSICAL_DISK* psKnownDisk) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  // Look-up and insertion share one hold of the lock, so two agents reporting the same signature
  // together cannot create two records.
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskBySignature_ASSUME_LOCK(dwSignature);
  if (!d) {
    d = static_cast<DAS_PHYSICAL_DISK_INFORMATION_def*>(MEM_S_GetChunk(&DAS_sPhysicalDiskInformationMemoryPool));
    if (!d) {
      M_SemaphoreGive(DAS_hProtectionSemaphore);
      EVENT_LOG_TRACE(16, DAS, "DAS_S_AddPhysicalDisk: Could not get chunk for psPhysicalDisk\n");
      return 0;
    }
    // Name, length and geometry stay zero until DAS_S_UpdatePhysicalDisk supplies them.
    memset(d, 0, sizeof *d);
    const DWORD number = DAS_FindEmptySlot_ASSUME_LOCK();
    if (!number) {
      // The record is not linked or published yet, so giving it back to the pool is the only
      // undoing needed.
      MEM_S_FreeChunk(&DAS_sPhysicalDiskInformationMemoryPool, d);
      M_SemaphoreGive(DAS_hProtectionSemaphore);
      EVENT_LOG_TRACE(16, DAS, "DAS_S_AddPhysicalDisk: Could not get empty slot for disk with signature [%x]\n",
                      dwSignature);
      return 0;
    }
    d->dwDiskSignature = dwSignature;
    d->dwDiskNumber = number;
    d->dwAgentID = dwAgentID;
    InsertTailList(&DAS_sPhysicalDisksList, &d->sLink);
    // Published last, after the fields are filled in, since look-ups without the lock can find the
    // disk from here on.
    __atomic_store_n(&DAS_apsDisksBySlot[number - DAS_FIRST_DISK_NUMBER], d, __ATOMIC_RELEASE);
    M_SemaphoreGive(DAS_hProtectionSemaphore);
    return static_cast<int>(number);
  }
  // A known signature keeps its number whichever agent reports it.
  const DWORD number = d->dwDiskNumber;
  const DWORD previous = d->dwAgentID;
  int result = static_cast<int>(number);
  if (previous == dwAgentID) {
    EVENT_LOG_TRACE(4, DAS, "DAS_S_AddPhysicalDisk: disk with signature [%x] belongs to BriskoClient [%d]\n",
                    dwSignature, static_cast<int>(dwAgentID));
  } else if (psKnownDisk && psKnownDisk->flClusterDisk == 1) {
    // A cluster disk follows the latest agent to report it, without asking whether the previous
    // one is connected.
    DAS_S_MovePhysicalDiskToNewAgent(dwSignature, dwAgentID, nullptr);
    EVENT_LOG_TRACE(4, DAS, "DAS_S_AddPhysicalDisk: disk with signature [%x] move to new BriskoClient [%d]\n",
                    dwSignature, static_cast<int>(dwAgentID));
  } else {
    // A shared disk that is not a cluster disk stays with its connected owner,
    // so no agent takes over another machine's reads and restore writes.
    CLOG_Add(7548, DAS_AgentName(dwAgentID), dwSignature, DAS_AgentName(previous));
    EVENT_LOG_TRACE(12, DAS, "DAS_S_AddPhysicalDisk: none cluster disk with signature [%x] reported from new BriskoClient [%d]\n",
                    dwSignature, static_cast<int>(dwAgentID));
    // If agent 3 owns the disk and agent 5 reports it, agent 5 gets 0 while agent 3 is connected.
    // Once agent 3 is gone, the disk moves to agent 5 and its number is returned.
    if (AGI_S_IsAgentConnected(previous)) result = 0;
    else DAS_S_MovePhysicalDiskToNewAgent(dwSignature, dwAgentID, nullptr);
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return result;
}

int DAS_S_UpdatePhysicalDisk(DWORD dwDiskNumber, DWORD dwAgentID, QWORD qwLengthInSectors, const char* pszName,
                             QWORD qwCylinders, DWORD dwTracksPerCylinder, DWORD dwSectorsPerTrack,
                             DWORD dwClusterFlag) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber);
  if (d) {
    // An agent ID of 0 leaves the owner unchanged.
    if (dwAgentID) __atomic_store_n(&d->dwAgentID, dwAgentID, __ATOMIC_RELAXED);
    // A null name means that only the owner is being updated: length, geometry and cluster flag
    // are then ignored too.
    if (pszName) {
      // A name too long for the field is cut short and still terminated.
      snprintf(d->szName, sizeof d->szName, "%s", pszName);
      d->qwLengthInSectors = qwLengthInSectors;
      d->qwCylinders = qwCylinders;
      d->dwTracksPerCylinder = dwTracksPerCylinder;
      d->dwSectorsPerTrack = dwSectorsPerTrack;
      d->dwClusterFlag = dwClusterFlag;
    }
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return d ? 1 : 0;
}

// Ends the disk's requests with 4 and frees it; its slot stays taken.
static int DAS_RemoveDisk_ASSUME_LOCK(DAS_PHYSICAL_DISK_INFORMATION_def* d) {
  // Comes first because the requests are matched by the signature, which is read from the record
  // about to be freed.
  DAS_EndRequestsOfDisk_ASSUME_LOCK(d->dwDiskSignature);
  // Withdrawn before the record is freed, so that later look-ups by number get null.
  __atomic_store_n(&DAS_apsDisksBySlot[d->dwDiskNumber - DAS_FIRST_DISK_NUMBER], nullptr, __ATOMIC_RELEASE);
  RemoveEntryList(&d->sLink);
  return MEM_S_FreeChunk(&DAS_sPhysicalDiskInformationMemoryPool, d);
}

void DAS_RemoveAllDisks_ASSUME_LOCK(void) {
  // Restarts from the head, since each pass unlinks the first disk. The loop therefore ends even
  // if a record cannot be freed.
  while (!IsListEmpty(&DAS_sPhysicalDisksList))
    DAS_RemoveDisk_ASSUME_LOCK(CONTAINING_RECORD(DAS_sPhysicalDisksList.Flink, DAS_PHYSICAL_DISK_INFORMATION_def, sLink));
}

int DAS_S_RemovePhysicalDisksByAgentID(DWORD dwAgentID) {
  // With no table there is nothing to remove, which counts as success.
  if (!DAS_TableReady()) return 1;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  int result = 1;
  LIST_ENTRY* e = DAS_sPhysicalDisksList.Flink;
  while (e != &DAS_sPhysicalDisksList) {
    auto* d = CONTAINING_RECORD(e, DAS_PHYSICAL_DISK_INFORMATION_def, sLink);
    // Stepped on before the removal, which frees the record holding the link.
    e = e->Flink;
    if (d->dwAgentID != dwAgentID) continue;
    // The first failed free stops the walk, so later disks of this agent stay listed.
    if (!DAS_RemoveDisk_ASSUME_LOCK(d)) {
      result = 0;
      break;
    }
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return result;
}

int DAS_S_RemovePhysicalDiskBySignature(DWORD dwSignature) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskBySignature_ASSUME_LOCK(dwSignature);
  // Gives 0 both for an unknown signature and for a failed free.
  const int result = d ? DAS_RemoveDisk_ASSUME_LOCK(d) : 0;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return result;
}

// One field of a disk found under the lock, or 0.
template <class Find, class Field>
static DWORD DAS_LockedField(Find find, Field field) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_PHYSICAL_DISK_INFORMATION_def* d = find();
  // Copied while the lock is held, so that no caller needs the record afterwards.
  const DWORD value = d ? field(d) : 0;
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return value;
}

DWORD DAS_S_GetPhysicalDiskNumberBySignature(DWORD dwSignature) {
  // A result of 0 can only mean that no disk was found, as slot numbers start at
  // DAS_FIRST_DISK_NUMBER.
  return DAS_LockedField([&] { return DAS_GetPhysicalDiskBySignature_ASSUME_LOCK(dwSignature); },
                         [](const DAS_PHYSICAL_DISK_INFORMATION_def* d) { return d->dwDiskNumber; });
}

DWORD DAS_S_GetDiskSignature(DWORD dwDiskNumber) {
  return DAS_LockedField([&] { return DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber); },
                         [](const DAS_PHYSICAL_DISK_INFORMATION_def* d) { return d->dwDiskSignature; });
}

int DAS_S_GetDiskName(DWORD dwDiskNumber, char* pszDestination) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber);
  // The destination must hold DAS_DISK_NAME_SIZE bytes, and is left untouched when the disk is
  // unknown.
  if (d) snprintf(pszDestination, DAS_DISK_NAME_SIZE, "%s", d->szName);
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return d ? 1 : 0;
}

int DAS_S_GetDiskAgentName(DWORD dwDiskNumber, char* pszDestination) {
  const DWORD agent = DAS_S_GetAgentIDOfDiskNumber(dwDiskNumber);
  // The all-ones value is the look-up's answer for no such disk. A disk whose agent is not
  // connected yields no name either.
  if (agent == static_cast<DWORD>(-1) || !AGI_S_IsAgentConnected(agent)) return 0;
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(agent);
  if (!a) return 0;
  // The destination must hold AGI_NAME_SIZE bytes.
  snprintf(pszDestination, AGI_NAME_SIZE, "%s", a->szLogicName);
  return 1;
}

QWORD DAS_S_GetDiskLengthInSectors(DWORD dwDiskNumber, QWORD* pqwCylinders, DWORD* pdwTracksPerCylinder,
                                   DWORD* pdwSectorsPerTrack) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(dwDiskNumber);
  // Stays 0 for an unknown disk, as it does for one added but not yet updated. The three optional
  // outputs are written only when the disk is found, so callers should set them beforehand.
  QWORD length = 0;
  if (d) {
    length = d->qwLengthInSectors;
    if (pqwCylinders) *pqwCylinders = d->qwCylinders;
    if (pdwTracksPerCylinder) *pdwTracksPerCylinder = d->dwTracksPerCylinder;
    if (pdwSectorsPerTrack) *pdwSectorsPerTrack = d->dwSectorsPerTrack;
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return length;
}

DWORD DAS_S_GetAgentIDOfDiskNumber(DWORD dwDiskNumber) {
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskByNumber(dwDiskNumber);
  // Reads the owner without the lock, hence the atomic load. It answers all ones, not 0, when
  // there is no such disk.
  return d ? __atomic_load_n(&d->dwAgentID, __ATOMIC_RELAXED) : static_cast<DWORD>(-1);
}

int DAS_S_GetAgentSAN_EnableOfDiskNumber(DWORD dwDiskNumber) {
  const DWORD agent = DAS_S_GetAgentIDOfDiskNumber(dwDiskNumber);
  if (agent == static_cast<DWORD>(-1)) return 0;
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(agent);
  // An unknown disk, an unknown agent and a cleared flag all give 0.
  return a ? static_cast<int>(a->flSANEnabled) : 0;
}

int DAS_S_GetSetLongOperationState(DWORD dwSignature, DWORD* pdwState) {
  if (!DAS_TableReady()) return 0;
  M_SemaphoreTake(DAS_hProtectionSemaphore);
  DAS_PHYSICAL_DISK_INFORMATION_def* d = DAS_GetPhysicalDiskBySignature_ASSUME_LOCK(dwSignature);
  if (d) {
    // The argument works both ways: DAS_LONG_OPERATION_QUERY is replaced by the stored state, and
    // any other value is stored. The query value itself can therefore not be set as a state.
    if (*pdwState == DAS_LONG_OPERATION_QUERY) *pdwState = d->dwLongOperationState;
    else d->dwLongOperationState = *pdwState;
  }
  M_SemaphoreGive(DAS_hProtectionSemaphore);
  return d ? 1 : 0;
}
