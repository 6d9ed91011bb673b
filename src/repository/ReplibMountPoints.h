// What the volume manager's update asks of the repository location list: the
// refresh of the locations' mount points and the sanity check
// (ReplibSanity.h), and the counter of repository disks.
#pragma once

#include "platform/WinTypes.h"
#include "repository/ReplibSanity.h"

#include <atomic>

// Globals
// Repository disks of this server, counted again by every full rebuild.
extern std::atomic<DWORD> REP_MGR_KZRepNoDisks;
