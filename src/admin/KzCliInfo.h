// The information commands of the administrative clients: the agents the
// server knows with their volumes, databases, priorities and disk layouts,
// the running jobs, the run events and filtered job lists, the trace and
// customer logs, the module versions, the schedule summary and the
// continuous-protection time line; with the few changes they allow (an agent
// let back in, its priority, a disk's world-wide name, a log cleared, a
// client's version registered). The text parsers are shared with the fuzz
// target.
#pragma once

#include "platform/WinTypes.h"

// Constants
// Lines of the trace log offered to a client at most, counted back from its
// next line.
#define KZCLI_TRACE_LINES_OFFERED 100000u
#define KZCLI_LOG_LINE_SIZE 256u
// The log selectors of the log commands.
#define KZCLI_LOG_CUSTOMER 0
#define KZCLI_LOG_TRACE 1
// A filter listing's first part longer than this is refused by the filter.
#define KZCLI_FILTER_RESULT_LIMIT 32767u
#define KZCLI_VERSION_DESCRIPTION_SIZE 256u
#define KZCLI_GUI_MODULE_TYPE 2
#define KZCLI_BOARD_WWN_TEXT ",1111111111,2222222222"
#define KZCLI_NO_EVENTS_TEXT "No Events Found$"
#define KZCLI_NO_UPDATE_FORMAT "No Update - %d"

// Records
// A client's version text of 0x1013.
struct KZCLI_VERSION_REQUEST_def {
  DWORD dwMajor, dwMinor, dwPatch, dwBuild, dwCreated;
  char szDescription[KZCLI_VERSION_DESCRIPTION_SIZE];
};

// Registration (1/0); KZ_CLI_S_Init calls it.
int KZCLI_S_RegisterInfoCommands(void);

// Parsers
// A whole decimal text (optional sign, no trailing characters other than
// blanks) within the range of a 32-bit integer; 1, or 0 for anything else.
int KZCLI_ParseDecimal(const char* pszText, INT* piValue);
// A whole hexadecimal text of at most eight digits (optional "0x"); 1/0.
int KZCLI_ParseHex(const char* pszText, DWORD* pdwValue);
// "RunId: %d, File: %d" (the file number is not used); 1 with the run, 0.
int KZCLI_ParseRunEventsRequest(const char* pszText, INT* piRun);
// "FileType: %d ,Start: %d, Length: %d"; 1 with the three numbers, 0.
int KZCLI_ParseLogEventsRequest(const char* pszText, INT* piType, INT* piStart, INT* piLength);
// "%d;%s": the property kind and the value after the first ';' (cut to
// dwValueSize - 1 bytes); 1, 0 without kind or separator.
int KZCLI_ParseDiskProperty(const char* pszText, INT* piKind, char* pszValue, DWORD dwValueSize);
// "Version %d.%d.%d.%d, Created %d, Description %s", the description being
// the rest of the text (cut to its field); 1, 0 for another text or a
// negative number.
int KZCLI_ParseVersionRequest(const char* pszText, KZCLI_VERSION_REQUEST_def* psRequest);

// Log windows
// The first line offered of a log whose kept lines are first .. next - 1:
// the trace log's never more than KZCLI_TRACE_LINES_OFFERED before next.
DWORD KZCLI_OfferedFirstLine(DWORD dwFirst, DWORD dwNext, int flTrace);
// The lines of a read from start (0: the first line) of at most length lines,
// the length cut to next - first and to dwMaxLines; the count (0 for a
// negative or zero length) and the start line in *pdwStart.
DWORD KZCLI_LogReadWindow(DWORD dwFirst, DWORD dwNext, INT iStart, INT iLength, DWORD dwMaxLines, DWORD* pdwStart);
