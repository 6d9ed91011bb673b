// The file-system layer's record of one volume, as far as the modules built so
// far read it. The layer itself (parsers, disk manager, read queue) grows here
// with the volume subsystem.
#pragma once

#include "volumes/VM.h"

// Records
struct FS_VOLUME_INFO_def {
  VMDB_VOLUME* psVMDBVolume;  // the volume in the volume database, null when it is not there
};
