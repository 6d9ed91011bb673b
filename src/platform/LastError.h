// The thread's last system error: a per-thread number in the system's own
// numbering, set by the platform stand-ins and read by every module.
#pragma once

#include "platform/WinTypes.h"

DWORD GetLastError(void);
void SetLastError(DWORD dwError);

// Maps an errno value to the system error number callers test.
DWORD PLAT_ErrorFromErrno(int err);

// Sets the thread's last error from errno and returns it.
DWORD PLAT_SetLastErrorFromErrno(void);
