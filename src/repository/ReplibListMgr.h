// The repository location list, as far as the lower modules reach it: the
// name of this server's repository, and the flag the share operations raise
// when the repository share account is not known to the system (read when
// the share user's state is reported).
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define REPLIB_LISTMGR_REPOSITORY_NAME_SIZE 520

// Globals
// The owner name of this server: its repository's name in the location database.
extern char REPLIB_LISTMGR_szRepositoryName[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE];
extern Relaxed<DWORD> REPLIB_LISTMGR_flNetShareUserAndDomainProblem;

// Operations
// 1 when the location list holds a location on the disk with this MBR
// signature; 0 until the location list is built.
int REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(DWORD dwDiskSignature);
