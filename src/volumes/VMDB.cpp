/*
 * Keeps the volume database: six lists of records for disk groups, physical disks, disks, volumes,
 * components and partitions, described by one table so that adding, removing and searching share
 * the same code. VM_DB_S_Init must succeed before a record can be added or found. Volumes link
 * their components and components their partitions, while a partition points to its disk and that
 * to a physical disk; the agent tests follow this chain down. Searches and changes take no list
 * lock themselves: only the first/next/end walk does, and two look-ups suspend the update instead.
 */
#include "volumes/VMDB.h"

#include "foundation/FileWrappers.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "volumes/LVM.h"
#include "volumes/VMAgentDisks.h"
#include "volumes/VMUpdate.h"

#include <cstring>

LIST_ENTRY VMDB_sDiskGroupList, VMDB_sPhysicalDiskList, VMDB_sDiskList, VMDB_sVolumeList, VMDB_sComponentList,
    VMDB_sPartitonList;
M_SEMAPHORE_HANDLE_def *VMDB_hDiskGroupListSemaphore = nullptr, *VMDB_hPhysicalDiskListSemaphore = nullptr,
                       *VMDB_hDiskListSemaphore = nullptr, *VMDB_hVolumeListSemaphore = nullptr,
                       *VMDB_hComponentListSemaphore = nullptr, *VMDB_hPartitonListSemaphore = nullptr;
DWORD VMDB_uiNumberOfDiskGroups = 0, VMDB_uiNumberOfPhysicalDisks = 0, VMDB_uiNumberOfDisks = 0,
      VMDB_uiNumberOfVolumes = 0, VMDB_uiNumberOfComponents = 0, VMDB_uiNumberOfPartitons = 0;
MEM_POOL_def msVMDB_sDiskGroup, msVMDB_sPhysicalDisk, msVMDB_sDisk, msVMDB_sVolume, msVMDB_sComponent,
    msVMDB_sPartiton;

const char* const VMDB_szVolumeTypeAsString[VMDB_VOLUME_TYPES] = {
    "RAW",       "EXTENDED", "SUB-DISK",    "NTFS", "NTFS",     "FAT",      "X86_EXT2",  "SPARC_UFS",
    "X86_UFS", "SOLARIS_VXFS", "FAT32", "FAT32", "UNFORMATTED", "DISK", "X86_EXT3", "REISER_FS"};
const char* const VMDB_szComponentTypeAsString[4] = {"UN-KNOWN", "STRIPE", "BASIC", "RAID5"};

namespace {

// One of the six lists: its head, lock, count, pool and limit.
struct VMDB_LIST_def {
  LIST_ENTRY* psHead;
  // Points to the global handle because the semaphore itself is made only in VM_DB_S_Init.
  M_SEMAPHORE_HANDLE_def** phLock;
  DWORD* pdwCount;
  MEM_POOL_def* psPool;
  DWORD dwLimit;
  DWORD dwSize;
  const char* pszAdd;      // the add operation's name
  const char* pszWhat;     // the limit message's plural
  const char* pszPool;     // the pool's name
  const char* pszLock;     // the lock's name
};

// Indexed by the VMDB_LIST_TYPE_ values 1 to 6, so the rows must keep that order; row 0 is a blank
// filler.
VMDB_LIST_def g_asLists[7] = {
    {},
    {&VMDB_sDiskGroupList, &VMDB_hDiskGroupListSemaphore, &VMDB_uiNumberOfDiskGroups, &msVMDB_sDiskGroup,
     VMDB_MAX_DISK_GROUPS, sizeof(VMDB_DISK_GROUP), "VMDB_AddDiskGroup", "disk groups", "msVMDB_sDiskGroup",
     "VMDB_hDiskGroupListSemaphore"},
    {&VMDB_sPhysicalDiskList, &VMDB_hPhysicalDiskListSemaphore, &VMDB_uiNumberOfPhysicalDisks, &msVMDB_sPhysicalDisk,
     VMDB_MAX_PHYSICAL_DISKS, sizeof(VMDB_PHYSICAL_DISK), "VMDB_AddPhysicalDisk", "physical disks",
     "msVMDB_sPhysicalDisk", "VMDB_hPhysicalDiskListSemaphore"},
    {&VMDB_sDiskList, &VMDB_hDiskListSemaphore, &VMDB_uiNumberOfDisks, &msVMDB_sDisk, VMDB_MAX_DISKS,
     sizeof(VMDB_DISK), "VMDB_AddDisk", "disks", "VMDB_sDiskList", "VMDB_hDiskListSemaphore"},
    {&VMDB_sVolumeList, &VMDB_hVolumeListSemaphore, &VMDB_uiNumberOfVolumes, &msVMDB_sVolume, VMDB_MAX_VOLUMES,
     sizeof(VMDB_VOLUME), "VMDB_AddVolume", "volumes", "msVMDB_sVolume", "VMDB_hVolumeListSemaphore"},
    {&VMDB_sComponentList, &VMDB_hComponentListSemaphore, &VMDB_uiNumberOfComponents, &msVMDB_sComponent,
     VMDB_MAX_COMPONENTS, sizeof(VMDB_COMPONENT), "VMDB_AddComponent", "components", "msVMDB_sComponent",
     "VMDB_hComponentListSemaphore"},
    {&VMDB_sPartitonList, &VMDB_hPartitonListSemaphore, &VMDB_uiNumberOfPartitons, &msVMDB_sPartiton,
     VMDB_MAX_PARTITIONS, sizeof(VMDB_PARTITION), "VMDB_AddPartition", "partititons", "msVMDB_sPartiton",
     "VMDB_hPartitonListSemaphore"},
};

// Set as the last step of VM_DB_S_Init; until then adding and searching give null and removing all
// records just returns 1.
int g_flInitialized = 0;

// Every record begins with its LIST_ENTRY, so a record and its link share an address.
void* VMDB_Add(int type) {
  VMDB_LIST_def& l = g_asLists[type];
  if (!g_flInitialized) return nullptr;
  if (*l.pdwCount == l.dwLimit) {
    EVENT_LOG_TRACE(10, VM_IF, "%s: Exceeding the maximum number of allowed %s [%d]\n", l.pszAdd, l.pszWhat,
                    static_cast<int>(l.dwLimit));
    return nullptr;
  }
  void* r = MEM_S_GetChunk(l.psPool);
  if (!r) {
    EVENT_LOG_TRACE(14, VM_IF, "%s: MEM_S_GetChunk return NULL\n", l.pszAdd);
    return nullptr;
  }
  // Clearing has to come before the insertion, which fills the links at the start of the record.
  // The zeros matter later: a null link or list head is read as not linked or not set up.
  memset(r, 0, l.dwSize);
  InsertTailList(l.psHead, static_cast<LIST_ENTRY*>(r));
  ++*l.pdwCount;
  return r;
}

int VMDB_Remove(int type, void* r) {
  VMDB_LIST_def& l = g_asLists[type];
  if (!r) return 1;
  // Unlinking needs the record's links and so comes before the clearing. The chunk goes back to
  // the pool last, when nothing here touches it any more.
  RemoveEntryList(static_cast<LIST_ENTRY*>(r));
  memset(r, 0, l.dwSize);
  MEM_S_FreeChunk(l.psPool, r);
  if (*l.pdwCount) --*l.pdwCount;
  return 1;
}

// Walks a list: at most count records, stopping at the head.
template <class T, class F>
T* VMDB_Find(int type, F match) {
  VMDB_LIST_def& l = g_asLists[type];
  if (!g_flInitialized) return nullptr;
  DWORD n = 0;
  // Records are appended at the tail, so the oldest match wins. The count is a second bound that
  // ends the walk even if the links never come back to the head.
  for (LIST_ENTRY* e = l.psHead->Flink; e != l.psHead && n < *l.pdwCount; e = e->Flink, ++n) {
    T* r = reinterpret_cast<T*>(e);
    if (match(r)) return r;
  }
  return nullptr;
}

// Takes the record at the head until the list is empty, so the function passed in must unlink its
// record or the loop would not end. Going through it also runs each type's own clean-up.
template <class T>
int VMDB_RemoveAll(int type, int (*remove)(T*)) {
  VMDB_LIST_def& l = g_asLists[type];
  if (!g_flInitialized) return 1;
  while (!IsListEmpty(l.psHead)) remove(reinterpret_cast<T*>(l.psHead->Flink));
  *l.pdwCount = 0;
  return 1;
}

bool VMDB_ValidType(int type, const char* file, int line) {
  if (type >= 1 && type <= 6) return true;
  PrintToTrace("DEBUG_STOP_EXECUTION at %s(%d)\n", file, line);
  return false;
}

}  // namespace

// A call that failed half way can be repeated: pools and locks already made are kept, and the list
// heads are simply set up again.
int VM_DB_S_Init(void) {
  if (g_flInitialized) return 1;
  for (int t = 1; t <= 6; ++t) InitializeHeadList(g_asLists[t].psHead);
  static const int order[6] = {VMDB_LIST_TYPE_VOLUME, VMDB_LIST_TYPE_COMPONENT, VMDB_LIST_TYPE_PARTITION,
                               VMDB_LIST_TYPE_DISK,   VMDB_LIST_TYPE_DISK_GROUP, VMDB_LIST_TYPE_PHYSICAL_DISK};
  for (int t : order) {
    VMDB_LIST_def& l = g_asLists[t];
    if (!l.psPool->hLock && !MEM_S_CreateMEMPool(l.psPool, l.dwSize, 1, 1, l.pszPool)) {
      EVENT_LOG_TRACE(18, VM_IF, "VM_DB_S_Init: Sorry, can't create the %s\n", l.pszPool);
      return 0;
    }
  }
  for (int t : order) {
    VMDB_LIST_def& l = g_asLists[t];
    if (!*l.phLock && !(*l.phLock = WIN_DebugSemaphoreCreate(1))) {
      EVENT_LOG_TRACE(18, VM_IF, "VM_DB_S_Init: Can't create %s semaphore \n", l.pszLock);
      return 0;
    }
    *l.pdwCount = 0;
  }
  g_flInitialized = 1;
  return 1;
}

VMDB_VOLUME* VMDB_AddVolume(void) { return static_cast<VMDB_VOLUME*>(VMDB_Add(VMDB_LIST_TYPE_VOLUME)); }
VMDB_COMPONENT* VMDB_AddComponent(void) {
  return static_cast<VMDB_COMPONENT*>(VMDB_Add(VMDB_LIST_TYPE_COMPONENT));
}
VMDB_PARTITION* VMDB_AddPartition(void) {
  return static_cast<VMDB_PARTITION*>(VMDB_Add(VMDB_LIST_TYPE_PARTITION));
}
VMDB_DISK* VMDB_AddDisk(void) { return static_cast<VMDB_DISK*>(VMDB_Add(VMDB_LIST_TYPE_DISK)); }
VMDB_DISK_GROUP* VMDB_AddDiskGroup(void) {
  return static_cast<VMDB_DISK_GROUP*>(VMDB_Add(VMDB_LIST_TYPE_DISK_GROUP));
}
VMDB_PHYSICAL_DISK* VMDB_AddPhysicalDisk(void) {
  auto* d = static_cast<VMDB_PHYSICAL_DISK*>(VMDB_Add(VMDB_LIST_TYPE_PHYSICAL_DISK));
  // The cleared record has null links, which is not a valid empty list, so this head is set up at
  // once. The component and partition list heads are left null on adding, and the walks below test
  // for that.
  if (d) InitializeHeadList(&d->sLvmGUIDList);
  return d;
}

VMDB_VOLUME* VMDB_GetVolumeByID(DWORD id) {
  return VMDB_Find<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [&](VMDB_VOLUME* v) { return v->uiVolumeID == id; });
}
// New records are cleared, so signature 0 finds the first volume that has none yet.
VMDB_VOLUME* VMDB_GetVolumeBySignature(DWORD sig) {
  return VMDB_Find<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [&](VMDB_VOLUME* v) { return v->physicalSig == sig; });
}
VMDB_VOLUME* VMDB_GetVolumeByName(const char* name) {
  if (!name) return nullptr;
  return VMDB_Find<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME,
                                [&](VMDB_VOLUME* v) { return strncmp(v->VolumeName, name, VMDB_NAME_SIZE) == 0; });
}
VMDB_VOLUME* VMDB_GetVolumeByGUID(const BYTE* guid) {
  if (!guid) return nullptr;
  return VMDB_Find<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [&](VMDB_VOLUME* v) { return memcmp(v->abGUID, guid, 16) == 0; });
}
VMDB_COMPONENT* VMDB_GetComponentByID(DWORD id) {
  return VMDB_Find<VMDB_COMPONENT>(VMDB_LIST_TYPE_COMPONENT,
                                   [&](VMDB_COMPONENT* c) { return c->ComponentVBLK_ID == id; });
}
VMDB_COMPONENT* VMDB_GetComponentByName(const char* name) {
  if (!name) return nullptr;
  return VMDB_Find<VMDB_COMPONENT>(VMDB_LIST_TYPE_COMPONENT, [&](VMDB_COMPONENT* c) {
    return strncmp(c->szComponentName, name, VMDB_NAME_SIZE) == 0;
  });
}
VMDB_PARTITION* VMDB_GetPartitonByID(DWORD id) {
  return VMDB_Find<VMDB_PARTITION>(VMDB_LIST_TYPE_PARTITION, [&](VMDB_PARTITION* p) { return p->uiPartitonID == id; });
}
VMDB_DISK* VMDB_GetDiskByGUID(const char* guid) {
  if (!guid) return nullptr;
  // All VMDB_GUID_TEXT_SIZE bytes are compared, also those behind the end of the text, so the
  // caller's buffer must have the full size and the same padding.
  return VMDB_Find<VMDB_DISK>(VMDB_LIST_TYPE_DISK,
                              [&](VMDB_DISK* d) { return memcmp(d->szDiskGUID, guid, VMDB_GUID_TEXT_SIZE) == 0; });
}
// Only the signature of the physical disk is compared, no start sector. Disks without a physical
// disk are passed over.
VMDB_DISK* VMDB_GetDiskByDiskIdAndStart(DWORD sig) {
  return VMDB_Find<VMDB_DISK>(VMDB_LIST_TYPE_DISK, [&](VMDB_DISK* d) {
    return VMDB_IS_SET(d->pPhysicalDisk) && d->pPhysicalDisk->dwDiskSignature == sig;
  });
}
VMDB_DISK_GROUP* VMDB_GetDiskGroupByGUID(const char* guid) {
  if (!guid) return nullptr;
  return VMDB_Find<VMDB_DISK_GROUP>(VMDB_LIST_TYPE_DISK_GROUP, [&](VMDB_DISK_GROUP* g) {
    return memcmp(g->szDiskGroupGUID, guid, VMDB_GUID_TEXT_SIZE) == 0;
  });
}
// Unlike VM_GetPhysicalDiskBYPhysicalDiskNumber, this takes no lock and also returns a record
// whose flValid is 0.
VMDB_PHYSICAL_DISK* VMDB_GetPhysicalDiskByPhysicalID(DWORD number) {
  return VMDB_Find<VMDB_PHYSICAL_DISK>(VMDB_LIST_TYPE_PHYSICAL_DISK,
                                       [&](VMDB_PHYSICAL_DISK* d) { return d->uiPhysicalDiskNumber == number; });
}
VMDB_PHYSICAL_DISK* VMDB_S_GetPhysicalDiskByPhysicalSignature(DWORD sig) {
  return VMDB_Find<VMDB_PHYSICAL_DISK>(VMDB_LIST_TYPE_PHYSICAL_DISK,
                                       [&](VMDB_PHYSICAL_DISK* d) { return d->dwDiskSignature == sig; });
}
VMDB_PHYSICAL_DISK* VMDB_GetPhysicalDiskByGUID(const char* guid) {
  if (!guid) return nullptr;
  return VMDB_Find<VMDB_PHYSICAL_DISK>(VMDB_LIST_TYPE_PHYSICAL_DISK, [&](VMDB_PHYSICAL_DISK* d) {
    return memcmp(d->sGUID, guid, VMDB_GUID_TEXT_SIZE) == 0 || (d->flLVM && LVM_S_IsLvmGUIDOnDisk(d, guid));
  });
}

// A record that goes leaves the list of its owner and the list it heads, so
// that no list points into a returned chunk before the next connection pass.
static void VMDB_Unlink(LIST_ENTRY* link) {
  // Null means never linked, the LIST_REMOVED_ENTRY_FLINK mark already removed, and a link to
  // itself stands alone. In each case there are no neighbours to join, and writing through the
  // first two would hit invalid memory.
  if (link->Flink && link->Flink != LIST_REMOVED_ENTRY_FLINK && link->Flink != link) RemoveEntryList(link);
}
static void VMDB_DetachMembers(LIST_ENTRY* head) {
  if (!head->Flink) return;
  while (head->Flink != head) {
    LIST_ENTRY* e = head->Flink;
    RemoveEntryList(e);
    // Null links make VMDB_Unlink skip this member when its own record is removed later.
    e->Flink = e->Blink = nullptr;
  }
}
int VMDB_RemoveVolume(VMDB_VOLUME* r) {
  if (r) VMDB_DetachMembers(&r->sComponentList);
  return VMDB_Remove(VMDB_LIST_TYPE_VOLUME, r);
}
// Leaves the volume's dwComponents alone; RemoveAllVMDBUnitsFromAgent lowers it itself before the
// call.
int VMDB_RemoveComponent(VMDB_COMPONENT* r) {
  if (r) {
    VMDB_Unlink(&r->sVolumeLink);
    VMDB_DetachMembers(&r->sPartitionList);
  }
  return VMDB_Remove(VMDB_LIST_TYPE_COMPONENT, r);
}
int VMDB_RemovePartition(VMDB_PARTITION* r) {
  if (r) VMDB_Unlink(&r->sComponentLink);
  return VMDB_Remove(VMDB_LIST_TYPE_PARTITION, r);
}
int VMDB_RemoveDisk(VMDB_DISK* r) { return VMDB_Remove(VMDB_LIST_TYPE_DISK, r); }
int VMDB_RemoveDiskGroup(VMDB_DISK_GROUP* r) { return VMDB_Remove(VMDB_LIST_TYPE_DISK_GROUP, r); }
int VMDB_RemovePhysicalDisk(VMDB_PHYSICAL_DISK* r) {
  // The GUID list hangs on a head inside the record, so it is freed before the record is cleared.
  if (r) LVM_S_FreeLvmDiskGUIDs(r);
  return VMDB_Remove(VMDB_LIST_TYPE_PHYSICAL_DISK, r);
}
int VMDB_RemoveAllVMDBVolumes(void) { return VMDB_RemoveAll<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, VMDB_RemoveVolume); }
int VMDB_RemoveAllVMDBComponents(void) { return VMDB_RemoveAll<VMDB_COMPONENT>(VMDB_LIST_TYPE_COMPONENT, VMDB_RemoveComponent); }
int VMDB_RemoveAllVMDBPartitions(void) { return VMDB_RemoveAll<VMDB_PARTITION>(VMDB_LIST_TYPE_PARTITION, VMDB_RemovePartition); }
int VMDB_RemoveAllVMDBDisks(void) { return VMDB_RemoveAll<VMDB_DISK>(VMDB_LIST_TYPE_DISK, VMDB_RemoveDisk); }
int VMDB_RemoveAllVMDBDiskGroups(void) { return VMDB_RemoveAll<VMDB_DISK_GROUP>(VMDB_LIST_TYPE_DISK_GROUP, VMDB_RemoveDiskGroup); }
int VMDB_RemoveAllVMDBPhysicalDisks(void) {
  return VMDB_RemoveAll<VMDB_PHYSICAL_DISK>(VMDB_LIST_TYPE_PHYSICAL_DISK, VMDB_RemovePhysicalDisk);
}

// Owners go before their members: removing a volume nulls its components' links, so their own
// removal has nothing left to unlink, and the same holds for components and partitions.
int VMDB_RemoveAllVMDBUnits(void) {
  VMDB_RemoveAllVMDBVolumes();
  VMDB_RemoveAllVMDBComponents();
  VMDB_RemoveAllVMDBPartitions();
  VMDB_RemoveAllVMDBDisks();
  VMDB_RemoveAllVMDBDiskGroups();
  VMDB_RemoveAllVMDBPhysicalDisks();
  return 1;
}

int VM_DB_S_GetFirstFromVMDBList(int type, void** ppCursor) {
  // A bad type returns 1 without a lock and without writing the cursor, so callers should start
  // from a null cursor and test it as well as the result.
  if (!VMDB_ValidType(type, __FILE__, __LINE__)) return 1;
  VMDB_LIST_def& l = g_asLists[type];
  // Held until VM_DB_S_EndGetting, also when this call returns 0, so each call with a valid type
  // needs one matching end.
  M_SemaphoreTake(*l.phLock);
  if (!ppCursor) return 0;
  if (IsListEmpty(l.psHead)) {
    *ppCursor = nullptr;
    return 0;
  }
  *ppCursor = l.psHead->Flink;
  return 1;
}

// Reaching the end still returns 1, with a null cursor; a further call then returns 0. With
// records A and B, a walk gives 1 with A, 1 with B, 1 with null, then 0.
int VM_DB_S_GetNextFromVMDBList(int type, void** ppCursor) {
  if (!VMDB_ValidType(type, __FILE__, __LINE__)) return 1;
  if (!ppCursor) return 0;
  VMDB_LIST_def& l = g_asLists[type];
  LIST_ENTRY* e = static_cast<LIST_ENTRY*>(*ppCursor);
  if (!e || e == l.psHead) {
    *ppCursor = nullptr;
    return 0;
  }
  *ppCursor = e->Flink == l.psHead ? nullptr : e->Flink;
  return 1;
}

int VM_DB_S_EndGetting(int type) {
  if (!VMDB_ValidType(type, __FILE__, __LINE__)) return 1;
  M_SemaphoreGive(*g_asLists[type].phLock);
  return 1;
}

DWORD VMDB_AgentOfDiskNumber(DWORD number) {
  if (!VMDB_IS_AGENT_DISK_NUMBER(number) ) return static_cast<DWORD>(-1);
  return DAS_S_GetAgentIDOfDiskNumber(number);
}

static int VMDB_IsPhysicalDiskFromAgent(const VMDB_PHYSICAL_DISK* d, DWORD agent) {
  if (!VMDB_IS_SET(d) || !VMDB_IS_AGENT_DISK_NUMBER(d->uiPhysicalDiskNumber)) return 0;
  DWORD owner = VMDB_AgentOfDiskNumber(d->uiPhysicalDiskNumber);
  // An owner of -1 counts as a match for whichever agent is asked, so a disk whose owner is
  // unknown is treated as this agent's.
  return owner == agent || owner == static_cast<DWORD>(-1);
}

int VMDB_IsPartitionFromAgent(VMDB_PARTITION* p, DWORD agent) {
  if (!p || !VMDB_IS_SET(p->psDisk)) return 0;
  return VMDB_IsPhysicalDiskFromAgent(p->psDisk->pPhysicalDisk, agent);
}

// One partition on the agent's disks is enough, so a component spread over two agents belongs to
// both.
int VMDB_IsComponentFromAgent(VMDB_COMPONENT* c, DWORD agent) {
  if (!c || !c->sPartitionList.Flink) return 0;
  for (LIST_ENTRY* e = c->sPartitionList.Flink; e != &c->sPartitionList; e = e->Flink)
    if (VMDB_IsPartitionFromAgent(CONTAINING_RECORD(e, VMDB_PARTITION, sComponentLink), agent)) return 1;
  return 0;
}

int VMDB_IsVolumeFromAgent(VMDB_VOLUME* v, DWORD agent) {
  if (!v || !v->sComponentList.Flink) return 0;
  for (LIST_ENTRY* e = v->sComponentList.Flink; e != &v->sComponentList; e = e->Flink)
    if (VMDB_IsComponentFromAgent(CONTAINING_RECORD(e, VMDB_COMPONENT, sVolumeLink), agent)) return 1;
  return 0;
}

DWORD VM_DB_S_CountAgentDisks(DWORD agent) {
  DWORD n = 0;
  // The search serves as a plain walk: the test always answers false, so it visits the whole list
  // and its null result is dropped.
  VMDB_Find<VMDB_DISK>(VMDB_LIST_TYPE_DISK, [&](VMDB_DISK* d) {
    if (VMDB_IsPhysicalDiskFromAgent(d->pPhysicalDisk, agent)) ++n;
    return false;
  });
  return n;
}

// Walks a list bounded by its count at the start, reading the next link
// before the record may go.
template <class T, class F>
static int VMDB_ForEachRemovable(int type, F f) {
  VMDB_LIST_def& l = g_asLists[type];
  int ok = 1;
  DWORD n = *l.pdwCount;
  LIST_ENTRY* e = l.psHead->Flink;
  for (DWORD i = 0; i < n && e != l.psHead; ++i) {
    LIST_ENTRY* next = e->Flink;
    // The function may remove the record it is given but not the following one, whose address is
    // already held in next. A failure is remembered and the walk goes on.
    if (!f(reinterpret_cast<T*>(e))) ok = 0;
    e = next;
  }
  return ok;
}

// Works from the partitions up by counts. A component with two partitions, one of them on this
// agent, drops to 1 and stays; if both go it reaches 0 and is removed, its volume's dwComponents
// falls by one, and a volume left with 0 goes as well.
int RemoveAllVMDBUnitsFromAgent(DWORD agent) {
  if (!g_flInitialized) return 1;
  int ok = VMDB_ForEachRemovable<VMDB_PARTITION>(VMDB_LIST_TYPE_PARTITION, [&](VMDB_PARTITION* p) {
    if (!VMDB_IsPartitionFromAgent(p, agent)) return true;
    // Read now, because removing the partition clears psComponent.
    VMDB_COMPONENT* c = VMDB_IS_SET(p->psComponent) ? p->psComponent : nullptr;
    if (!VMDB_RemovePartition(p)) {
      EVENT_LOG_TRACE(14, VM_IF, "RemoveAllVMDBUnitsFromAgent:VMDB_RemovePartition return FALSE\n");
      return false;
    }
    if (c && c->dwPartitionsAdded) --c->dwPartitionsAdded;
    return true;
  });
  if (!ok) EVENT_LOG_TRACE(14, VM_IF, "RemoveAllVMDBUnitsFromAgent:RemoveAllVMDBPartitionsFromAgent return FALSE\n");
  ok = VMDB_ForEachRemovable<VMDB_COMPONENT>(VMDB_LIST_TYPE_COMPONENT, [&](VMDB_COMPONENT* c) {
    if (c->dwPartitionsAdded) return true;
    if (VMDB_IS_SET(c->psVolume) && c->psVolume->dwComponents) --c->psVolume->dwComponents;
    return VMDB_RemoveComponent(c) == 1;
  });
  if (!ok) EVENT_LOG_TRACE(14, VM_IF, "RemoveAllVMDBUnitsFromAgent:RemoveAllVMDBZombiComponents return FALSE\n");
  ok = VMDB_ForEachRemovable<VMDB_VOLUME>(VMDB_LIST_TYPE_VOLUME, [&](VMDB_VOLUME* v) {
    return v->dwComponents ? true : VMDB_RemoveVolume(v) == 1;
  });
  if (!ok) EVENT_LOG_TRACE(14, VM_IF, "RemoveAllVMDBUnitsFromAgent:RemoveAllVMDBZombiVolumes return FALSE\n");
  // Disks go last since the partition test above follows psDisk and pPhysicalDisk to find the
  // agent.
  VMDB_ForEachRemovable<VMDB_DISK>(VMDB_LIST_TYPE_DISK, [&](VMDB_DISK* d) {
    if (!VMDB_IsPhysicalDiskFromAgent(d->pPhysicalDisk, agent)) return true;
    VMDB_PHYSICAL_DISK* pd = d->pPhysicalDisk;
    VMDB_RemoveDisk(d);
    VMDB_RemovePhysicalDisk(pd);
    return true;
  });
  return 1;
}

// The suspension ends before the return, so a caller that reads the record must keep updates away
// itself. VMDB_S_GetVolumeFactsBySignature copies the values within the suspension instead.
VMDB_VOLUME* VMDB_S_GetVolumeBySignature(DWORD sig) {
  VM_S_SuspendUpdate();
  VMDB_VOLUME* v = VMDB_GetVolumeBySignature(sig);
  VM_S_ResumeUpdate();
  return v;
}

int VMDB_S_GetVolumeFactsBySignature(DWORD sig, QWORD* pqwSectors, DWORD* pdwType, DWORD* pdwComponents) {
  VM_S_SuspendUpdate();
  const VMDB_VOLUME* v = VMDB_GetVolumeBySignature(sig);
  if (v) {
    if (pqwSectors) *pqwSectors = v->qwSize;
    if (pdwType) *pdwType = v->dwType;
    if (pdwComponents) *pdwComponents = v->dwComponents;
  }
  VM_S_ResumeUpdate();
  // Only tested for null here; the record may already be gone once updates resume.
  return v ? 1 : 0;
}

// The physical disk under the first partition of the volume's first component that has partitions.
static VMDB_PHYSICAL_DISK* VMDB_FirstPhysicalDisk(const VMDB_VOLUME* v) {
  if (!v || !v->sComponentList.Flink) return nullptr;
  for (LIST_ENTRY* e = v->sComponentList.Flink; e != &v->sComponentList; e = e->Flink) {
    VMDB_COMPONENT* c = CONTAINING_RECORD(e, VMDB_COMPONENT, sVolumeLink);
    if (!c->sPartitionList.Flink || IsListEmpty(&c->sPartitionList)) continue;
    VMDB_PARTITION* p = CONTAINING_RECORD(c->sPartitionList.Flink, VMDB_PARTITION, sComponentLink);
    if (!VMDB_IS_SET(p->psDisk) || !VMDB_IS_SET(p->psDisk->pPhysicalDisk)) return nullptr;
    return p->psDisk->pPhysicalDisk;
  }
  return nullptr;
}

DWORD VMDB_S_GetPhysicalDiskSignatureOfVolume(const VMDB_VOLUME* v) {
  VMDB_PHYSICAL_DISK* d = VMDB_FirstPhysicalDisk(v);
  // This is dwUniqueDiskSignature, a different field from the dwDiskSignature that the look-ups
  // compare; 0 is also the answer when no disk was found.
  return d ? d->dwUniqueDiskSignature : 0;
}

VMDB_PHYSICAL_DISK* VMDB_S_GetPhysicalDiskFromMountVMDB_Volume(VMDB_VOLUME* v) {
  return v && v->flMounted ? VMDB_FirstPhysicalDisk(v) : nullptr;
}

int VMDB_S_GetDiskNumberByDiskSignature(DWORD sig) {
  VMDB_PHYSICAL_DISK* d = nullptr;
  // Gives a missing disk time to appear: six tries with INI_S_Sleep(1000) before each but the
  // first, so five waits at most.
  for (int tries = 0; tries < 6; ++tries) {
    if (tries) INI_S_Sleep(1000);
    if ((d = VMDB_S_GetPhysicalDiskByPhysicalSignature(sig))) break;
  }
  if (!d) {
    EVENT_LOG_TRACE(14, VM_IF,
                    "VMDB_S_GetDiskNumberByDiskSignature: Failed to VMDB_S_GetPhysicalDiskByPhysicalSignature  [%d].\n",
                    static_cast<int>(sig));
    return -1;
  }
  // Only numbers below 256 are returned; an agent's disk such as 10000 is found but still gives
  // -1.
  if (d->uiPhysicalDiskNumber >= 256) {
    EVENT_LOG_TRACE(14, VM_IF, "VMDB_S_GetDiskNumberByDiskSignature: Failed to get disk number  [%d].\n",
                    static_cast<int>(sig));
    return -1;
  }
  return static_cast<int>(d->uiPhysicalDiskNumber);
}
