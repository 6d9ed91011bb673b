// Names of neighbouring modules that the volume manager's rebuild calls. The
// ones whose modules are not linked in yet are weak: a null address means the
// step has nothing to do (dynamic disks and GUID partition tables are then
// left unparsed, the volume groups keep their signatures).
#pragma once

#include "platform/WinTypes.h"

struct VMDB_PHYSICAL_DISK;

// Start-up of the GUID-partition-table and logical-volume readers; 1/0. The
// volume manager's own minimal forms (weak) answer 1 until the readers land.
int EFI_S_Init(void);
int LVM_S_Init(void);

// The layout parsers of dynamic disks and GUID-partition-table disks: the parse state.
int VM_parseDynamicDisk(VMDB_PHYSICAL_DISK* psDisk) __attribute__((weak));
int VM_parseGPT(VMDB_PHYSICAL_DISK* psDisk) __attribute__((weak));

// The manager's volume groups: recomputes the volume signatures they keep; 1/0.
int MGR_S_UpdateVolumesSignaturessInClasses(int iFlag) __attribute__((weak));

#include "agents/VokAgent.h"              // SetUpdateStatus
#include "filesystems/NtfsMountList.h"    // NTFS_BuildMountListInAllVolume
#include "manager/MgrVolumeGroups.h"      // MGR_S_CheckClassesListWithAgentVolumes, MGR_S_RedundentConfigurationFiles
#include "repository/ReplibMountPoints.h" // REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList, REPLIB_LISTMGR_S_SanityCheck
#include "volumes/VMReport.h"             // VM_S_PrintPhysicalSignatures, VM_S_DumpDataBaseToBuffer
