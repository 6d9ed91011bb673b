// Names of neighbouring modules that the volume manager's rebuild calls.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/EFI.h"  // EFI_S_Init, VM_parseGPT
#include "volumes/LVM.h"  // LVM_S_Init
#include "volumes/Ldm.h"  // VM_parseDynamicDisk

#include "manager/MgrClasses.h"          // MGR_S_UpdateVolumesSignaturessInClasses, MGR_S_CheckClassesListWithAgentVolumes

#include "agents/VokAgent.h"              // SetUpdateStatus
#include "filesystems/NtfsMountList.h"    // NTFS_BuildMountListInAllVolume
#include "manager/MGR.h"                  // MGR_S_RedundentConfigurationFiles
#include "repository/ReplibMountPoints.h" // REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList, REPLIB_LISTMGR_S_SanityCheck
#include "volumes/VMReport.h"             // VM_S_PrintPhysicalSignatures, VM_S_DumpDataBaseToBuffer
