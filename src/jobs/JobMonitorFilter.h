// The job-monitor filter of the command-line administrative client: a filter
// filter text names, per criterion, the values a job must have, and the
// filter tests a job's browse information or a node of the indexed job table
// against it, or lists the IDs of every qualifying job of the in-progress file,
// of the history, or of the jobs marked changed for one client.
//
// A filter text is a text of blank-separated words. A tag word ("ID:",
// "ST:", "DA:", "VO:", "CL:", "JO:", "SS:") selects a criterion; every other
// word becomes the value of the criterion selected last (a later word
// replaces an earlier one). A value is a comma-separated list: decimal
// numbers, hexadecimal ones for "VO:", one decimal time for "DA:" (a job
// qualifies when it started at or after it). An empty criterion places no
// condition. No lock of its own: the listings read the job files through
// their readers, which take the files' locks.
#pragma once

#include "jobs/JOB.h"
#include "jobs/JobIndex.h"
#include "platform/WinTypes.h"

// Constants
#define JOBMF_CRITERIA 7
#define JOBMF_CRITERION_SIZE 0x8000
// A filter text of this length or more is not parsed (the parser returns
// its length); the listings refuse one of JOBMF_REFUSED_LENGTH or more.
#define JOBMF_MAX_PARSED_LENGTH 0x7FFF
#define JOBMF_REFUSED_LENGTH 0x8000
// Criteria (slots).
#define JOBMF_ID 0
#define JOBMF_STATE 1
#define JOBMF_DATE 2
#define JOBMF_VOLUME 3
#define JOBMF_VOLUME_GROUP 4
#define JOBMF_SCHEDULE 5
#define JOBMF_POLICY 6

// Records
// The parsed criteria: slot n holds criterion n's value list.
struct JOBMF_CRITERIA_def {
  char aszValue[JOBMF_CRITERIA][JOBMF_CRITERION_SIZE];
};

// Operations: parsing and tests
// Distributes the words of a filter text (tokenised in place) into the
// slots, which the caller has emptied; the filter text's length: 0 for an
// empty one, and a length of JOBMF_MAX_PARSED_LENGTH or more unparsed.
DWORD JOBMF_S_ParseFilterSpecString(char* pszFilter, JOBMF_CRITERIA_def* psCriteria);
// 1 when the job meets every criterion, else 0.
int JOBMF_S_CheckFilterQualification(const JOB_BROWSE_INFO_def* psInfo, const JOBMF_CRITERIA_def* psCriteria);
int JOBMF_S_CheckFilterQualificationByIndex(const JOB_INDEX_INFO_def* psNode, const JOBMF_CRITERIA_def* psCriteria);

// Operations: listings
// Writes "%d," for every qualifying job (catalog jobs never) of the
// in-progress file (file type 0) or the history (1) into a buffer of dwSize
// bytes, zero-terminated; returns the characters written, or the
// filter text's length when it is JOBMF_REFUSED_LENGTH or more (nothing
// written). An item that does not fit ends the listing at the last whole item
// and sets *pflCut (may be null) to 1.
DWORD JOBMF_S_GetFilterQualifiedJobsIDs(const char* pszFilter, char* pszOutput, DWORD dwSize, int iFileType,
                                        int* pflCut);
// The same over the jobs marked changed for one administrative client (each
// mark cleared as it is read); a job is read from the in-progress file and,
// when not there, from the history.
DWORD JOBMF_S_GetFilterQualifiedUpdatedJobsIDs(DWORD dwClientAddress, WORD wClientPort, const char* pszFilter,
                                               char* pszOutput, DWORD dwSize, int* pflCut);
