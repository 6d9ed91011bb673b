// Per-location job sizes. Every completed snapshot records in its history
// record, as "Job Location Sizes", what its folder holds in each of its
// locations: items "0x%x=%I64d," (location ID in hexadecimal, bytes as a
// signed decimal, a comma after every item, the last included), built in a
// 520-byte buffer. The sizes are added to each folder or share location's
// size calculated from history when a snapshot completes, subtracted when
// it is erased, and rebuilt from the whole history at start-up.
//
// Location problems never stop an operation: the item is skipped and logged.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define JOB_LOCATION_SIZES_KEY "Job Location Sizes"
#define JOB_LOCATION_SIZES_TEXT_SIZE 520

// Operations (1 success, 0 failure)
// Measures the job's folder in each location of its location list and writes
// the text (JOB_LOCATION_SIZES_TEXT_SIZE bytes); 0 only for a null buffer.
int JOB_CalculateAndFormatJobLocationSizeString(DWORD dwJobID, char* pszText);
// The item after the first item of dwAfter (0: the first item); 0 at the end,
// for an ID not in the text, a malformed item or a null argument.
int JOB_S_GetNextLocationAndSizeFromString(const char* pszText, DWORD dwAfter, DWORD* pdwLocationID,
                                           LONGLONG* pllSize);
// Adds (flAdd 1) or subtracts the job's sizes to or from its locations. The
// text given, or else the job's stored text (a completed snapshot's only;
// built when empty and, with flStore, stored).
int JOB_S_AddOrRemoveJobSizeToJobLocations(DWORD dwJobID, int flAdd, const char* pszText, int flStore);
// Stores the text (built when null) in the job's history record.
int JOB_S_WriteJobLocationSizeListToHistory(DWORD dwJobID, const char* pszText);
// Folder and share locations' sizes made anew from every completed snapshot
// of the history; a snapshot without a stored text gets one. 1.
// (Declared in JOB.h as well: the job manager's start-up calls it.)
int JOB_S_SetAllLocationSizesCalculatedFromHistory(void);
// A job that grew: its old sizes out, its folder measured again, the new
// sizes in and stored. 1 when every step succeeded.
int JOB_S_updateRepositoryFreeSpace(DWORD dwJobID);
