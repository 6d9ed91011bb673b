// Tests: the jobs the activation stand-in was called for, in order; taken.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

std::vector<DWORD> AGI_S_TakeActivateCalls(void);
