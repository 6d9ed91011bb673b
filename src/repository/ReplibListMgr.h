// The repository location list, as far as the lower modules reach it: the
// flag the share operations raise when the repository share account is not
// known to the system (read when the share user's state is reported).
#pragma once

#include "platform/WinTypes.h"

// Globals
extern volatile DWORD REPLIB_LISTMGR_flNetShareUserAndDomainProblem;

// Operations
// 1 when the location list holds a location on the disk with this MBR
// signature; 0 until the location list is built.
int REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(DWORD dwDiskSignature);
