// The repository location list, as far as the lower modules reach it: the
// flag the share operations raise when the repository share account is not
// known to the system (read when the share user's state is reported).
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Globals
extern Relaxed<DWORD> REPLIB_LISTMGR_flNetShareUserAndDomainProblem;
