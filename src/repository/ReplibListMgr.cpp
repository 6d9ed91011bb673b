// The location list's flags that lower modules set.
#include "repository/ReplibListMgr.h"

volatile DWORD REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;

int REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(DWORD) { return 0; }
