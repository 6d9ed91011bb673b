// Volume database: the server's picture of every disk it can read and of the
// volumes on them, in six record lists (disk groups, physical disks, disks,
// volumes, components, partitions). A volume is made of components (a simple
// or spanned set, a stripe set or a RAID-5 set), a component of partitions,
// and a partition lies on a disk bound to the physical disk that carries it.
//
// Records come from one pool per type and are zero-filled when added and
// again when removed. Add, find and remove take no lock: every writer runs
// inside the volume manager's rebuild, and readers either iterate a list
// (VM_DB_S_GetFirstFromVMDBList holds that list's lock until
// VM_DB_S_EndGetting, also for an empty list) or suspend rebuilds while they
// use records. Iterations nest volume -> component -> partition -> disk and
// disk -> volume; a thread never iterates a list it already holds.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define VMDB_GUID_TEXT_SIZE 92
#define VMDB_NAME_SIZE 255
#define VMDB_HOST_GUID_SIZE 64
#define VMDB_LVM_GROUP_GUID_SIZE 64
#define VMDB_OWNER_SIZE 520
#define VMDB_LABEL_TEXT_SIZE 20

#define VMDB_MAX_DISK_GROUPS 230
#define VMDB_MAX_PHYSICAL_DISKS 230
#define VMDB_MAX_DISKS 230
#define VMDB_MAX_VOLUMES 400
#define VMDB_MAX_COMPONENTS 400
#define VMDB_MAX_PARTITIONS 600

// Disk numbers: own disks below 256, agents' disks from 10000 to 39999,
// mounted volumes from 40000.
#define VMDB_FIRST_AGENT_DISK_NUMBER 10000u
#define VMDB_LAST_AGENT_DISK_NUMBER 39999u
#define VMDB_IS_AGENT_DISK_NUMBER(n) ((n) >= VMDB_FIRST_AGENT_DISK_NUMBER && (n) <= VMDB_LAST_AGENT_DISK_NUMBER)

// The marker a partition's disk and sub-volume pointers hold between the
// connection pass linking it and a real pointer being found; readers treat it
// like null.
#define VMDB_DEAD_POINTER ((void*)(uintptr_t)0xDEAD)
#define VMDB_IS_SET(p) ((p) != nullptr && (void*)(p) != VMDB_DEAD_POINTER)

// The signature of a partition on no known disk.
#define VMDB_NO_DISK_PARTITION_SIGNATURE 0xAABBCCDDu

// Volume types (rows of VMDB_szVolumeTypeAsString).
#define VMDB_VOLUME_TYPE_RAW 0
#define VMDB_VOLUME_TYPE_EXTENDED 1
#define VMDB_VOLUME_TYPE_SUB_DISK 2
#define VMDB_VOLUME_TYPE_NTFS 3
#define VMDB_VOLUME_TYPE_NTFS_REPOSITORY 4
#define VMDB_VOLUME_TYPE_FAT 5
#define VMDB_VOLUME_TYPE_X86_EXT2 6
#define VMDB_VOLUME_TYPE_SPARC_UFS 7
#define VMDB_VOLUME_TYPE_X86_UFS 8
#define VMDB_VOLUME_TYPE_SOLARIS_VXFS 9
#define VMDB_VOLUME_TYPE_FAT32 10
#define VMDB_VOLUME_TYPE_FAT32_REPOSITORY 11
#define VMDB_VOLUME_TYPE_UNFORMATTED 12
#define VMDB_VOLUME_TYPE_DISK 13
#define VMDB_VOLUME_TYPE_X86_EXT3 14
#define VMDB_VOLUME_TYPE_REISER_FS 15
#define VMDB_VOLUME_TYPES 16

// Component types.
#define VMDB_COMPONENT_TYPE_UNKNOWN 0
#define VMDB_COMPONENT_TYPE_STRIPE 1
#define VMDB_COMPONENT_TYPE_BASIC 2
#define VMDB_COMPONENT_TYPE_RAID5 3

// Records
enum VMDB_LIST_TYPE_def {
  VMDB_LIST_TYPE_DISK_GROUP = 1,
  VMDB_LIST_TYPE_PHYSICAL_DISK = 2,
  VMDB_LIST_TYPE_DISK = 3,
  VMDB_LIST_TYPE_VOLUME = 4,
  VMDB_LIST_TYPE_COMPONENT = 5,
  VMDB_LIST_TYPE_PARTITION = 6,
};

// A dynamic-disk or LVM disk group, or the pseudo group of basic disks.
struct VMDB_DISK_GROUP {
  LIST_ENTRY sLink;  // in VMDB_sDiskGroupList
  DWORD uiDiskGroupID;
  char szDiskGroupGUID[VMDB_GUID_TEXT_SIZE];
  char szName[VMDB_NAME_SIZE];
};

// One disk as the operating system or the agent sees it.
struct VMDB_PHYSICAL_DISK {
  LIST_ENTRY sLink;  // in VMDB_sPhysicalDiskList
  DWORD uiPhysicalDiskNumber;  // 0-255 own, 10000-39999 agent's
  QWORD qwSize;                // sectors
  DWORD flDynamic;             // a Windows dynamic disk
  DWORD flGPT;
  DWORD dwParseState;          // what the layout parser returned
  DWORD flValid;               // 1 while reachable
  char sGroupGUID[VMDB_GUID_TEXT_SIZE];
  char szHostGUID[VMDB_HOST_GUID_SIZE];
  char sGUID[VMDB_GUID_TEXT_SIZE];
  DWORD flLVM;
  LIST_ENTRY sLvmGUIDList;     // LVM identifiers found on the disk
  QWORD qwCreationTime;
  WORD wVersionMajor, wVersionMinor;
  QWORD qwLogicalStart;        // first sector of a dynamic disk's data area
  char szName[VMDB_NAME_SIZE];
  char szSerialNumber[VMDB_NAME_SIZE];
  DWORD dwDiskSignature;        // unique among the disks
  DWORD dwUniqueDiskSignature;  // the signature in the MBR (or from a GPT disk's GUID)
  DWORD flIsRepository;
  DWORD flKnownLocation;
  DWORD flOwnRepository;
  DWORD dwRepositoryVolumes;
  DWORD dwFirstRepositoryVolume;
  char szOwner[VMDB_OWNER_SIZE];
  QWORD qwCylinders;
  DWORD dwTracksPerCylinder;
  DWORD dwSectorsPerTrack;
  DWORD flClustered;
};

// A disk as a member of a disk group.
struct VMDB_DISK {
  LIST_ENTRY sLink;  // in VMDB_sDiskList
  DWORD uiDiskID;
  char szDiskGUID[VMDB_GUID_TEXT_SIZE];
  char szName[VMDB_NAME_SIZE];
  char szDiskGroupGUID[VMDB_GUID_TEXT_SIZE];
  VMDB_PHYSICAL_DISK* pPhysicalDisk;  // null when no physical disk has the GUID
};

struct VMDB_PARTITION;

struct VMDB_VOLUME {
  LIST_ENTRY sLink;  // in VMDB_sVolumeList
  DWORD uiVolumeID;
  DWORD dwType;  // VMDB_VOLUME_TYPE_*
  char VolumeName[VMDB_NAME_SIZE];
  char szState[VMDB_NAME_SIZE];
  char szMount[VMDB_NAME_SIZE];
  QWORD qwSize;  // sectors
  BYTE abGUID[16];
  DWORD flOnExtended;
  DWORD physicalSig;  // the name of the volume for the whole server
  char szDiskGroupGUID[VMDB_GUID_TEXT_SIZE];
  DWORD dwComponents;
  LIST_ENTRY sBaseLink;       // in the rebuild's list of volumes
  LIST_ENTRY sComponentList;  // components, through their sVolumeLink
  VMDB_PARTITION* psHolderPartition;  // for a sub-disk volume
  DWORD dwVolumeInfoIndex;
  BYTE bPartitionType;
  DWORD flOwnRepository;
  DWORD flMounted;
};

struct VMDB_COMPONENT {
  LIST_ENTRY sLink;  // in VMDB_sComponentList
  DWORD ComponentVBLK_ID;
  DWORD uiOnVolumeID;
  char szComponentName[VMDB_NAME_SIZE];
  char szComponentState[VMDB_NAME_SIZE];
  DWORD dwPartitionsAdded;  // linked into sPartitionList by the connection pass
  DWORD bNumberOfParts;     // announced by the volume metadata
  QWORD qwStripeSize;       // sectors
  DWORD dwColumns;
  DWORD eComponentType;     // VMDB_COMPONENT_TYPE_*
  char szDiskGroupGUID[VMDB_GUID_TEXT_SIZE];
  LIST_ENTRY sVolumeLink;     // in the volume's sComponentList
  LIST_ENTRY sPartitionList;  // partitions, through their sComponentLink
  VMDB_VOLUME* psVolume;
};

struct VMDB_PARTITION {
  LIST_ENTRY sLink;  // in VMDB_sPartitonList
  DWORD uiPartitonID;
  DWORD dwComponentID;
  DWORD onDiskID;
  DWORD flStartAdjusted;
  DWORD dwLVM;
  QWORD qwStart;   // first physical sector
  QWORD qwOffset;  // within the component (or the column)
  QWORD qwSize;    // sectors
  char sPartitonName[VMDB_NAME_SIZE];
  char szLabelText[VMDB_LABEL_TEXT_SIZE];
  DWORD dwColumn;
  char szDiskGroupGUID[VMDB_GUID_TEXT_SIZE];
  char szLvmGroupGUID[VMDB_LVM_GROUP_GUID_SIZE];
  LIST_ENTRY sComponentLink;  // in the component's sPartitionList
  VMDB_DISK* psDisk;          // VMDB_IS_SET
  VMDB_VOLUME* psSubVolume;   // VMDB_IS_SET
  VMDB_COMPONENT* psComponent;
  DWORD dwPhysicalSignature;
};

// Globals
extern LIST_ENTRY VMDB_sDiskGroupList, VMDB_sPhysicalDiskList, VMDB_sDiskList, VMDB_sVolumeList,
    VMDB_sComponentList, VMDB_sPartitonList;
// One lock per list above, held by a walk of its list from VM_DB_S_GetFirstFromVMDBList
// to VM_DB_S_EndGetting.
extern M_SEMAPHORE_HANDLE_def *VMDB_hDiskGroupListSemaphore, *VMDB_hPhysicalDiskListSemaphore,
    *VMDB_hDiskListSemaphore, *VMDB_hVolumeListSemaphore, *VMDB_hComponentListSemaphore,
    *VMDB_hPartitonListSemaphore;
extern DWORD VMDB_uiNumberOfDiskGroups, VMDB_uiNumberOfPhysicalDisks, VMDB_uiNumberOfDisks, VMDB_uiNumberOfVolumes,
    VMDB_uiNumberOfComponents, VMDB_uiNumberOfPartitons;
extern MEM_POOL_def msVMDB_sDiskGroup, msVMDB_sPhysicalDisk, msVMDB_sDisk, msVMDB_sVolume, msVMDB_sComponent,
    msVMDB_sPartiton;
extern const char* const VMDB_szVolumeTypeAsString[VMDB_VOLUME_TYPES];
extern const char* const VMDB_szComponentTypeAsString[4];

// Operations: start-up (lists, pools, locks); a second call finds them and returns 1.
int VM_DB_S_Init(void);

// Add: a zero-filled record at the tail of its list, or null (limit reached,
// with a warning naming the limit, or pool empty).
VMDB_VOLUME* VMDB_AddVolume(void);
VMDB_COMPONENT* VMDB_AddComponent(void);
VMDB_PARTITION* VMDB_AddPartition(void);
VMDB_DISK* VMDB_AddDisk(void);
VMDB_DISK_GROUP* VMDB_AddDiskGroup(void);
VMDB_PHYSICAL_DISK* VMDB_AddPhysicalDisk(void);

// Find: the first match from the head, or null; no lock taken.
VMDB_VOLUME* VMDB_GetVolumeByID(DWORD dwID);
VMDB_VOLUME* VMDB_GetVolumeBySignature(DWORD dwSignature);
VMDB_VOLUME* VMDB_GetVolumeByName(const char* pszName);
VMDB_VOLUME* VMDB_GetVolumeByGUID(const BYTE* pGUID);
VMDB_COMPONENT* VMDB_GetComponentByID(DWORD dwID);
VMDB_COMPONENT* VMDB_GetComponentByName(const char* pszName);
VMDB_PARTITION* VMDB_GetPartitonByID(DWORD dwID);
VMDB_DISK* VMDB_GetDiskByGUID(const char* pszGUID);
VMDB_DISK* VMDB_GetDiskByDiskIdAndStart(DWORD dwSignature);
VMDB_DISK_GROUP* VMDB_GetDiskGroupByGUID(const char* pszGUID);
VMDB_PHYSICAL_DISK* VMDB_GetPhysicalDiskByPhysicalID(DWORD dwNumber);
VMDB_PHYSICAL_DISK* VMDB_S_GetPhysicalDiskByPhysicalSignature(DWORD dwSignature);
VMDB_PHYSICAL_DISK* VMDB_GetPhysicalDiskByGUID(const char* pszGUID);

// Remove: unlink, zero, return the chunk; 1. Cross-links stay until the next
// connection pass.
int VMDB_RemoveVolume(VMDB_VOLUME* psRecord);
int VMDB_RemoveComponent(VMDB_COMPONENT* psRecord);
int VMDB_RemovePartition(VMDB_PARTITION* psRecord);
int VMDB_RemoveDisk(VMDB_DISK* psRecord);
int VMDB_RemoveDiskGroup(VMDB_DISK_GROUP* psRecord);
int VMDB_RemovePhysicalDisk(VMDB_PHYSICAL_DISK* psRecord);
int VMDB_RemoveAllVMDBVolumes(void);
int VMDB_RemoveAllVMDBComponents(void);
int VMDB_RemoveAllVMDBPartitions(void);
int VMDB_RemoveAllVMDBDisks(void);
int VMDB_RemoveAllVMDBDiskGroups(void);
int VMDB_RemoveAllVMDBPhysicalDisks(void);
// Every record of the six lists, volumes first; 1.
int VMDB_RemoveAllVMDBUnits(void);

// Iteration of a whole list (the cursor is a record pointer of the list's type).
int VM_DB_S_GetFirstFromVMDBList(int iType, void** ppCursor);
int VM_DB_S_GetNextFromVMDBList(int iType, void** ppCursor);
int VM_DB_S_EndGetting(int iType);

// Agent membership: an agent disk belongs to its owner, and one whose owner is
// unknown (-1) to every agent.
int VMDB_IsPartitionFromAgent(VMDB_PARTITION* psPartition, DWORD dwAgentID);
int VMDB_IsComponentFromAgent(VMDB_COMPONENT* psComponent, DWORD dwAgentID);
int VMDB_IsVolumeFromAgent(VMDB_VOLUME* psVolume, DWORD dwAgentID);
DWORD VM_DB_S_CountAgentDisks(DWORD dwAgentID);
int RemoveAllVMDBUnitsFromAgent(DWORD dwAgentID);

// Other queries.
// The volume of that signature, looked up with rebuilds held off; a rebuild
// may free it as soon as this returns, so only whether there is one is sure.
VMDB_VOLUME* VMDB_S_GetVolumeBySignature(DWORD dwSignature);
// The length in sectors, type and count of components of the volume of that
// signature, read with rebuilds held off (null pointers skip a fact); 0 when
// there is none.
int VMDB_S_GetVolumeFactsBySignature(DWORD dwSignature, QWORD* pqwSectors, DWORD* pdwType, DWORD* pdwComponents);
DWORD VMDB_S_GetPhysicalDiskSignatureOfVolume(const VMDB_VOLUME* psVolume);
VMDB_PHYSICAL_DISK* VMDB_S_GetPhysicalDiskFromMountVMDB_Volume(VMDB_VOLUME* psVolume);
// The number of the own disk with that signature; -1 after six look-ups a
// second apart, or for an agent disk.
int VMDB_S_GetDiskNumberByDiskSignature(DWORD dwSignature);

// The owning agent of an agent disk number (-1 unknown); the disk data
// channel's answer once it is linked in.
DWORD VMDB_AgentOfDiskNumber(DWORD dwDiskNumber);
