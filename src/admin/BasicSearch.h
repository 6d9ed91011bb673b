// The basic search and its second phase as the administrative commands read
// them: a session's results files, page by page, and the search's progress.
#pragma once

#include "platform/WinTypes.h"

struct JavaClientInfo;

// Operations
// 1 with the first and last line of the session's results file; 0 when the
// session has no results.
int BASIC_SEARCH_S_GetResultsFileStartEnd(JavaClientInfo* psSession, int* piStart, int* piEnd);
// Lines from start into the buffer; the bytes written (0: none).
int BASIC_SEARCH_S_GetResults(JavaClientInfo* psSession, int iStart, int iLength, char* pszBuffer);
// The search's progress text into the buffer; 1.
int BASIC_SEARCH_S_GetUpdates(JavaClientInfo* psSession, char* pszOut, DWORD dwSize);
// Stops the session's search; 1.
int BASIC_SEARCH_S_CancelOperation(JavaClientInfo* psSession, int iLock);
// 1 with the first and last line of one result's detailed results; 0 when none.
int BASIC_SEARCH_S_GetDetailedResultFileStartEnd(JavaClientInfo* psSession, int iResult, int* piStart, int* piEnd);
// Detailed lines from start into the buffer; the bytes written (0: none).
int SEARCH_PHASE2_S_GetResults(JavaClientInfo* psSession, int iStart, int iLength, char* pszBuffer);
// Writes the repository structure file; 1/0.
int BASIC_SEARCH_S_scanRepositoryStructure(void);
// Starts indexing the snapshots not yet indexed; 1.
int ADVANCED_SEARCH_S_IndexSnapshotsActivation(void);
