// The indexed search's status as the status indications read it: a code and
// a text, written at start-up and by each indexer thread, read without a lock.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define SEARCH_STATUS_TEXT_SIZE 520

// Globals
// The index process's status word, read without a lock: 0 idle, 1-3 working,
// 4 error, anything else (6 no CIFS adapter, 13 a bad index location) a
// warning.
extern Relaxed<DWORD> indexProcessStatus;
// The status text (at most SEARCH_STATUS_TEXT_SIZE bytes with its
// terminator). A text once published is never rewritten or freed, so a
// reader may keep the pointer.
extern Published<const char*> ptrSearchIndexStatus;

// Operations
// Publishes a status: the text (cut to SEARCH_STATUS_TEXT_SIZE - 1 bytes),
// then the code.
void SEARCH_S_SetIndexStatus(DWORD dwCode, const char* pszText);

struct JavaClientInfo;
// A new session's search state (iLock as the session operations), and the
// release of a session's search; 1/0.
int BASIC_SEARCH_S_ClearSearchFields(JavaClientInfo* psSession, int iLock);
int BASIC_SEARCH_S_ClearAll(JavaClientInfo* psSession, int iLock);
