// The volume maps of the data mover: the names lower modules need of them
// until the volume-map cache lands.
#pragma once

#include "platform/WinTypes.h"

// Records
// One job's volume map: which blocks of the volume the job holds.
struct FSI_VOLUME_MAP_def {
  void* psVolumeInfo;          // the volume's FS_VOLUME_INFO_def
  DWORD dwJobID;
  DWORD dwNumberOfValidBlocks;  // 16 KB blocks the job holds
  DWORD dwNumberOfValidBlocks2; // a running differential snapshot's own count
};
