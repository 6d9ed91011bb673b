// The NTFS reader's lists of mount points inside the volumes (the mount table
// of NtfsMountTable.h), rebuilt after every volume-manager update and when a
// volume is initialised.
#pragma once

#include "platform/WinTypes.h"

struct FS_VOLUME_INFO_def;

// Operations
// Rebuilds the mount lists of one agent's NTFS volumes or of all (-1); 1.
int NTFS_BuildMountListInAllVolume(DWORD dwAgentID);
// Rebuilds one volume's mount-point list; 1.
int NTFSBuildMountList(FS_VOLUME_INFO_def* psVolume);
