// Verification's answer to a completed repair snapshot, until verification
// lands here: the chain is recorded as valid again (counted for tests).
#pragma once

#include "platform/WinTypes.h"

#include <atomic>

// Globals
extern std::atomic<DWORD> AVER_dwStandInChainsReportedValid;

// Operations
// Tells verification that the chain of the repair snapshot is valid; 1.
int AVER_ReportChainAsValid(DWORD dwJobID);
