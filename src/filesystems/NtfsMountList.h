// The NTFS reader's lists of mount points inside the volumes, rebuilt after
// every volume-manager update. Until the reader lands there are none.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Rebuilds the mount lists of one agent's volumes or of all (-1); 1.
int NTFS_BuildMountListInAllVolume(DWORD dwAgentID);
