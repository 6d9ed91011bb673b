// The basic search and its second phase. A client names places of the
// advanced view, name patterns and a time range (command 0x1240); a thread
// "tSearch%d" of its own walks the view below each place with the find
// operations and writes every hit as a fixed-width line of the client's
// "results.txt"; the client pages through the hits, cancels or clears. For one
// hit the second phase lists, on the command's thread, every snapshot of the
// volume holding the object into "detailedresults.txt".
//
// A session's search state is a record of its own, reached from the session
// and held by the session and by a running scan (a count of holders), so a
// scan never touches a session that has ended. Every field of the state, and
// its holders count, is guarded by KZ_AGENT_hJavaClientInfoProtectionSemaphore.
//
// Results folder of a client: "<data folder>/SearchResults/<port>_<ADDRESS>"
// (port in decimal, the 32-bit address in upper-case hexadecimal).
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <string>
#include <vector>

struct JavaClientInfo;
struct SECURITY_SID_def;

// Constants
#define SEARCH_MAX_LOCATIONS 1000u
#define SEARCH_MAX_PATTERNS 100u  // a request may carry 99
#define SEARCH_LOCATION_SIZE 2080u
#define SEARCH_QUERY_SIZE 800u
#define SEARCH_PATH_SIZE 520u
#define SEARCH_STATUS_SIZE 520u
#define SEARCH_MAX_CONCURRENT 4
#define SEARCH_MAX_DEPTH 500
#define SEARCH_CANCEL_EVERY 100u
#define SEARCH_THREAD_STACK 131072u
#define SEARCH_RESULT_LINE 999u    // characters of a results line
#define SEARCH_RESULT_RECORD 1001u  // bytes a results line takes on disk
#define SEARCH_DETAIL_LINE 199u
#define SEARCH_DETAIL_RECORD 201u
#define SEARCH_RESULT_FIELD 1039u  // characters of one field of a split results line
#define SEARCH_SPLIT_LIMIT 5200u   // a path or line this long or longer is not split
#define SEARCH_VERSION_TEXT 519u   // characters of a version's date text
#define SEARCH_FOLDER "SearchResults"
#define SEARCH_RESULTS_FILE "results.txt"
#define SEARCH_DETAILS_FILE "detailedresults.txt"
#define SEARCH_INDEXED_FILE "IndexSearchResults.txt"
#define SEARCH_STRUCTURE_FILE "RepositoryStructure.txt"
// Criterion kinds of a request (bits of dwCriteria).
#define SEARCH_CRITERION_PATTERNS 1u
#define SEARCH_CRITERION_RANGE 2u
#define SEARCH_CRITERION_QUERY 4u
// Status codes.
#define SEARCH_STATUS_RUNNING 1
#define SEARCH_STATUS_CANCELLED 2
#define SEARCH_STATUS_FAILED 3
#define SEARCH_STATUS_DONE 4
#define SEARCH_STATUS_CLEARED 5
// The update category a search change raises for its client.
#define SEARCH_UPDATE_CATEGORY 11u

// Records
// The search request as 0x1240 leaves it.
struct SEARCH_PARAMETERS_def {
  std::vector<std::string> asLocations;  // each below SEARCH_LOCATION_SIZE bytes
  std::vector<std::string> asPatterns;
  char szQuery[SEARCH_QUERY_SIZE];
  INT iRangeLow;  // seconds since 1970, both ends included
  INT iRangeHigh;
  DWORD dwCriteria;
};

// A session's search state (see the file's head for its lock).
struct BASIC_SEARCH_STATE_def {
  SEARCH_PARAMETERS_def sParameters;
  char szResultsPath[SEARCH_PATH_SIZE];
  DWORD dwResults;
  char szStatus[SEARCH_STATUS_SIZE];
  DWORD flRunning;
  DWORD flCancel;
  char szDetailedPath[SEARCH_PATH_SIZE];
  DWORD dwDetailed;
  char szIndexedPath[SEARCH_PATH_SIZE];
  DWORD dwIndexed;
  char szFolder[SEARCH_PATH_SIZE];  // the client's results folder
  JavaClientInfo* psSession;        // null once the session has ended
  DWORD dwHolders;                  // the session and a running scan
  DWORD flRemoveAtEnd;              // the session ended mid-scan: the scan's end removes the folder
};

// One time of a snapshot or of a version of an object.
struct SEARCH_TIME_def {
  LONG lTime;
  DWORD flDeleted;
};
typedef std::vector<SEARCH_TIME_def> SEARCH_TIME_LIST;

// The five fields of a results line.
struct SEARCH_HIT_def {
  std::string sName, sVolume, sMiddle, sAgent, sPolicy;
};

// Globals
// Tests: called on a scan thread before each directory the scan opens.
typedef void (*BASIC_SEARCH_OPEN_HOOK)(const char* pszPath);
extern Relaxed<BASIC_SEARCH_OPEN_HOOK> BASIC_SEARCH_pfnOpenHook;
// Searches running (basic and indexed): SEARCH_MAX_CONCURRENT at most.
int BASIC_SEARCH_S_GetRunningCount(void);

// Operations: start-up and the command layer
// Removes the whole results folder of the data folder; 1, 0 when the second
// phase cannot be set up.
int BASIC_SEARCH_S_Init(void);
// 0x1240: stores the request (s1 tab-separated locations, s2 kind and value
// pairs) and starts the search; the reply's integer: 1 started; 0 refused.
int KZCLI_SearchForBackups(JavaClientInfo* psSession, const char* pszLocations, const char* pszCriteria);
// Starts the stored search (a query request starts nothing); 1/0.
int SEARCH_S_Activate(JavaClientInfo* psSession);
int BASIC_SEARCH_S_Activate(JavaClientInfo* psSession);
// Operations with a lock argument take the session-list lock themselves with
// 1; with 0 the caller holds it.
int BASIC_SEARCH_S_CancelOperation(JavaClientInfo* psSession, int iLock);
// Cancels and waits for the scan (only with iLock 1: with the lock held the
// scan's own end removes the folder), deletes the files and the folder,
// empties the state, status 5.
int BASIC_SEARCH_S_ClearAll(JavaClientInfo* psSession, int iLock);
// Empties the state (made on first use); 1, 0 without memory.
int BASIC_SEARCH_S_ClearSearchFields(JavaClientInfo* psSession, int iLock);
// Deletes the detailed, results and indexed files; 1, 0 on the first failure.
int BASIC_SEARCH_S_FinalizeFiles(JavaClientInfo* psSession, int iLock);
// The session has ended: cancels its scan and lets go of its state (the
// session-list lock held as iLock says); never waits.
void BASIC_SEARCH_S_SessionEnded(JavaClientInfo* psSession, int iLock);
// 1 with start 0 and end = the results count.
int BASIC_SEARCH_S_GetResultsFileStartEnd(JavaClientInfo* psSession, int* piStart, int* piEnd);
// Lines start to start + length - 1 of the results (line ends as single line
// feeds); the bytes written, 0 when none. The buffer holds length × 1,000.
int BASIC_SEARCH_S_GetResults(JavaClientInfo* psSession, int iStart, int iLength, char* pszBuffer);
// "status<TAB>count" into the buffer, cut to size - 1; 1.
int BASIC_SEARCH_S_GetUpdates(JavaClientInfo* psSession, char* pszOut, DWORD dwSize);
// Runs the second phase for results line iLine; 1 with start 0 and end the
// detailed count, 0 when it could not run.
int BASIC_SEARCH_S_GetDetailedResultFileStartEnd(JavaClientInfo* psSession, int iLine, int* piStart, int* piEnd);
int SEARCH_PHASE2_S_GetResults(JavaClientInfo* psSession, int iStart, int iLength, char* pszBuffer);
// Writes "RepositoryStructure.txt" of the data folder; 1/0.
int BASIC_SEARCH_S_scanRepositoryStructure(void);
// 1 while the session's scan runs.
int BASIC_SEARCH_S_IsRunning(JavaClientInfo* psSession);

// Operations: text rules (pure; the fuzz target and the tests reach them)
// 1 when the last component of the path (one trailing "\" ignored) matches a
// pattern ("*", "?", without regard to case).
int BASIC_SEARCH_filterPath(const char* pszPath, const std::vector<std::string>& asPatterns);
// The text after the last "\" (one trailing "\" ignored); 0 for none.
int BASIC_SEARCH_ExtractLastSectionOfPath(const char* pszPath, std::string* psOut);
// Splits "\\agent\policy\volume\rest" into a hit (folder names get "\"); 0
// for a path too long or with fewer components.
int BASIC_SEARCH_ExtractNamesFromResultPath(const char* pszPath, int flFile, SEARCH_HIT_def* psHit);
// Splits a results line back into its fields (an empty middle path kept as
// empty); 0 for a line too long or with fewer than five fields.
int BASIC_SEARCH_ExtractNamesFromResultLine(const char* pszLine, DWORD dwLength, SEARCH_HIT_def* psHit);
// The line text of a hit: "%s\t%s\t%s\t%s\t%s\t" cut to 999, padded with
// blanks, and CR LF (1,001 bytes).
std::string BASIC_SEARCH_FormatResultLine(const SEARCH_HIT_def& sHit);
// Parses a request's criteria text into the parameters; 1, 0 refused.
int BASIC_SEARCH_ParseCriteria(const char* pszCriteria, SEARCH_PARAMETERS_def* psParameters);
// Parses the tab-separated locations; 1, 0 refused (none, more than 1,000,
// one too long).
int BASIC_SEARCH_ParseLocations(const char* pszLocations, SEARCH_PARAMETERS_def* psParameters);
// A version entry's time from its name "...(date)..." and whether it is a
// deletion; -1 without a readable bracket pair.
LONG SEARCH_PHASE2_ExtractVersionTimeFromFilename(const char* pszName, DWORD* pflDeleted);
// Sorted insertion (equal times keep their order).
void SEARCH_PHASE2_InsertNodeToSortedList(SEARCH_TIME_LIST* psList, LONG lTime, DWORD flDeleted);
// Makes the first and last snapshot count as changes where needed; 1/0.
int SEARCH_PHASE2_FixList(SEARCH_TIME_LIST* psChanges, const SEARCH_TIME_LIST& sSnapshots);
// The snapshots in which the object exists (within the range when given).
SEARCH_TIME_LIST SEARCH_PHASE2_CreateResultsList(const SEARCH_TIME_LIST& sChanges, const SEARCH_TIME_LIST& sSnapshots,
                                                 const SEARCH_PARAMETERS_def* psParameters);
// The detailed line text: "%d\t%I64d\t%d\t%s\t%d\t%d\t" cut to 199 and padded, CR LF.
std::string SEARCH_PHASE2_FormatLine(LONG lModified, QWORD qwSize, LONG lSnapshot, const char* pszIntegrity,
                                     int flChanged, DWORD dwJob);

// Operations: the view walks of both phases
// The changes list of the object folder (UTF-8 path); 1/0.
int SEARCH_PHASE2_CreateSortedChangesList(const char* pszPath, SEARCH_TIME_LIST* psList, SECURITY_SID_def* psLogin);
// The snapshot times of an all-snapshots folder (within the range when the
// parameters give one); 1/0.
int SEARCH_PHASE2_S_CreateSortedAllSnapshotsList(const SEARCH_PARAMETERS_def* psParameters, const char* pszFolder,
                                                 SEARCH_TIME_LIST* psList, SECURITY_SID_def* psLogin);
// Builds the detailed file of the state for one hit; 1/0.
int SEARCH_PHASE2_S_Activate(JavaClientInfo* psSession, const SEARCH_HIT_def& sHit);
// The search's UTF-8 path as the UTF-16 path the find operations take.
std::vector<BYTE> SEARCH_ToUtf16(const std::string& sPath);
std::string SEARCH_FromUtf16(const BYTE* pbName);
