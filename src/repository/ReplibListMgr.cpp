// The location list's flags that lower modules set.
#include "repository/ReplibListMgr.h"

volatile DWORD REPLIB_LISTMGR_flNetShareUserAndDomainProblem = 0;
