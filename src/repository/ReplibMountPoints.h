// What the volume manager's update asks of the repository location list: the
// refresh of the locations' mount points, the sanity check, and the counter
// of repository disks. Minimal until the location list's own issue lands.
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

// Globals
// Repository disks of this server, counted again by every full rebuild.
extern std::atomic<DWORD> REP_MGR_KZRepNoDisks;

// Operations
// Refreshes the mount points of the locations on the server's own disks; 1.
int REPLIB_LISTMGR_S_UpdateRepositoryMountPointsList(int iFlag);
// Checks every location; 1.
int REPLIB_LISTMGR_S_SanityCheck(void);
