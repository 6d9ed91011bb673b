// The file-system layer's record of one volume, as far as the modules built so
// far read it, and the disks manager's update request. The layer itself
// (parsers, disk manager, read queue) grows here with the volume subsystem.
#pragma once

#include "volumes/VM.h"

// Records
struct FS_VOLUME_INFO_def {
  VMDB_VOLUME* psVMDBVolume;  // the volume in the volume database, null when it is not there
};

// Operations
// Asks the disks manager for a volume-manager update of one agent, or of all
// (-1). Defined by the disks manager; weak here so that the raw disk layer
// links before it: a null address means no disks manager is linked in.
int FS_S_Send_VM_S_Update(DWORD dwAgentID) __attribute__((weak));
