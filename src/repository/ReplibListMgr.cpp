// The location list's flags that lower modules set.
#include "repository/ReplibListMgr.h"

Relaxed<DWORD> REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
char REPLIB_LISTMGR_szRepositoryName[REPLIB_LISTMGR_REPOSITORY_NAME_SIZE] = "";

int REPLIB_LISTMGR_S_IsExistsRepositoryOnDiskByDiskSignature(DWORD) { return 0; }
