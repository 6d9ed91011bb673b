// Names of neighbouring modules that the volume manager's rebuild calls. The
// ones whose modules are not linked in yet are weak: a null address means the
// step has nothing to do (the volume groups keep their signatures).
#pragma once

#include "platform/WinTypes.h"
#include "volumes/EFI.h"  // EFI_S_Init, VM_parseGPT
#include "volumes/LVM.h"  // LVM_S_Init
#include "volumes/Ldm.h"  // VM_parseDynamicDisk

// The manager's volume groups: recomputes the volume signatures they keep; 1/0.
int MGR_S_UpdateVolumesSignaturessInClasses(int iFlag) __attribute__((weak));

#include "agents/VokAgent.h"              // SetUpdateStatus
#include "filesystems/NtfsMountList.h"    // NTFS_BuildMountListInAllVolume
#include "manager/MgrVolumeGroups.h"      // MGR_S_CheckClassesListWithAgentVolumes, MGR_S_RedundentConfigurationFiles
#include "repository/ReplibMountPoints.h" // REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList, REPLIB_LISTMGR_S_SanityCheck
#include "volumes/VMReport.h"             // VM_S_PrintPhysicalSignatures, VM_S_DumpDataBaseToBuffer
