// The support staff's debug command (0x2000, "kzcli -c exec debug"): one
// text sub-command, recognised by its name as a prefix without regard to
// case, answered with a text report. Sub-commands dump internal tables to the
// trace, add, remove or take over repository disks, switch the disk filter's
// protection of a disk and look up named symbols.
//
// Symbols are never resolved: every name is answered as an unknown one, and
// nothing is read, written or called at an address a client names.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define KZCLI_DEBUG_NOT_GIVEN 300  // a disk number or request the text does not give
#define KZCLI_DEBUG_SYMBOL_NAME_SIZE 1024

// Operations
// Runs the sub-command in pszCommand and writes its report into pszOut.
// *pdwLength is the buffer's size on entry and the report's length (without
// its terminating zero, which is written when room is left) on return; a
// report longer than the buffer is cut. 1.
int KZCLI_DebugDispatch(char* pszOut, const char* pszCommand, DWORD* pdwLength);
