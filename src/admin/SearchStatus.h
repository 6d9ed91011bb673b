// The search index's status as the status indications read it, until the
// administrative-client interface and its search land here.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define SEARCH_STATUS_TEXT_SIZE 520

// Globals
// The index process's status word, read without a lock: 0 idle, 1-3 working,
// 4 error, anything else unknown.
extern Relaxed<DWORD> indexProcessStatus;
// The status text (at most SEARCH_STATUS_TEXT_SIZE bytes with its terminator).
extern Relaxed<const char*> ptrSearchIndexStatus;

struct JavaClientInfo;
// A new session's search state (iLock as the session operations), and the
// release of a session's search; 1/0.
int BASIC_SEARCH_S_ClearSearchFields(JavaClientInfo* psSession, int iLock);
int BASIC_SEARCH_S_ClearAll(JavaClientInfo* psSession, int iLock);
