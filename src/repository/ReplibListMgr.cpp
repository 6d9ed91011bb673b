// The location list's flags that lower modules set.
#include "repository/ReplibListMgr.h"

Relaxed<DWORD> REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
