// Indexed search. Outside scripts keep an index of the snapshots' files and
// answer queries against it; the server builds no index of its own. What it
// does: check at start-up the folder configured for the index database and
// the adapter dedicated to CIFS, publishing the result as the indexed-search
// status (SearchStatus.h); answer at once the calls the search, the command
// executor, the job and cleanup modules make; and read the computer's name
// out of a volume's user-friendly name.
#pragma once

#include "platform/WinTypes.h"

#include <vector>

struct JavaClientInfo;

// Constants
// Free bytes the index-database folder's volume must offer (1 GiB).
#define ADVANCED_SEARCH_MIN_FREE_BYTES 1073741824ULL
#define ADVANCED_SEARCH_REASON_SIZE 1000
#define ADVANCED_SEARCH_INDEXER_STACK_SIZE 131072
// Status codes.
#define ADVANCED_SEARCH_STATUS_NONE 0
#define ADVANCED_SEARCH_STATUS_UNAVAILABLE 4
#define ADVANCED_SEARCH_STATUS_NO_CIFS 6
#define ADVANCED_SEARCH_STATUS_LOCATION 13
#define ADVANCED_SEARCH_LOCATION_PROBLEM_TEXT "The index database location problem: "
#define ADVANCED_SEARCH_NO_CIFS_TEXT                                                                         \
  "No CIFS card is installed. Advanced search will not work properly. Basic search won't open explorer for " \
  "found snapshots."
#define ADVANCED_SEARCH_UNAVAILABLE_TEXT "Indexed search is not available on this server."
#define ADVANCED_SEARCH_REASON_INVALID "empty or invalid location"
#define ADVANCED_SEARCH_REASON_SPACE "not enough free space (less than 1 GB)"

// Where the free bytes of a folder's volume come from: 1 with the bytes
// available to the caller, 0 when they cannot be read.
typedef int (*ADVANCED_SEARCH_FREE_SPACE_SOURCE_def)(const char* pszPath, ULONGLONG* pqwFreeBytes);

// Operations
// Start-up step "Advanced Search": the status from the configured index
// location and the CIFS adapter (neither fails the start), then the install
// folder the outside scripts live in. 1, or 0 when there is no install folder.
int ADVANCED_SEARCH_S_Init(void);
// 1 when the folder (a drive path "X:\...") can hold the index; 0 with the
// reason in the buffer (at least ADVANCED_SEARCH_REASON_SIZE bytes or dwSize).
int checkIndexDBLocation(const char* pszPath, char* pszReason, DWORD dwSize = ADVANCED_SEARCH_REASON_SIZE);
// A search request that asks for indexed search: 0, starting nothing.
int ADVANCED_SEARCH_S_Activate(JavaClientInfo* psSession);
// The console's test query: 0, with no other effect.
int ADVANCED_SEARCH_Query(JavaClientInfo* psSession);
// Starts a short-lived "Indexer" thread that sets the status to 4; 1 (also
// when the thread could not be started).
int ADVANCED_SEARCH_S_IndexSnapshotsActivation(void);
// A job's index entries are no longer wanted: 0. The job is remembered for
// ADVANCED_SEARCH_S_GetDeindexedJobs.
int ADVANCED_SEARCH_S_deindexJob(DWORD dwJobID);
// The jobs asked for so far, oldest first (at most 10,000).
std::vector<DWORD> ADVANCED_SEARCH_S_GetDeindexedJobs(void);
// The computer that owns a volume, from its friendly name, in the first form
// that applies: after "Signature 0x0 on share VolLetter " the text before its
// last backslash; after "Signature 0x0 on vault VolLetter " (with at least
// two backslashes) the text between the last two; after " on " the word up
// to the first blank (none: no name). 1 with the name in the buffer of
// dwSize bytes, 0 when there is none or it does not fit. The friendly name
// is left unchanged.
int parseComputerNameFromUserFriendlyName(const char* pszName, char* pszOut, DWORD dwSize);
// Sets the free-space source of the location check; null restores the
// file system's own count.
void ADVANCED_SEARCH_S_SetFreeSpaceSource(ADVANCED_SEARCH_FREE_SPACE_SOURCE_def pfnSource);
