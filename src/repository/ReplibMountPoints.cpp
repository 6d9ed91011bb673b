/*
 * Holds the counter of repository disks, which starts at zero.
 */
#include "repository/ReplibMountPoints.h"

std::atomic<DWORD> REP_MGR_KZRepNoDisks{0};
