// Performance counters and status indications. The modules that move data
// count what they send and receive in fifteen bit counters; once a second the
// thread "tPERFMON" turns the counts into smoothed rates (0.2 of the old rate
// and 0.8 of the new one) and recomputes six status indications, each a state
// number and a short catalogue text: network traffic, repository, primary
// disks, the server itself, the search index and disaster recovery. The
// administrative clients and the debug console read them.
//
// States: 1 idle or normal, 2 active, 3 warning, 4 cleanup running, 5 error
// or busy with a long operation, 6 and 7 repository problem (7 in the
// repository's second limited mode). Until start-up completes every
// indication reads state 0 with an empty text.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Constants
#define PERFMON_COUNTERS 15
#define PERFMON_INDICATIONS 6
#define PERFMON_INDICATION_TEXT_SIZE 255
#define PERFMON_PROBLEM_TEXT_SIZE 1024
#define PERFMON_SANITY_TEXT_SIZE 255
#define PERFMON_THREAD_STACK_SIZE 65536
#define PERFMON_TICK_MS 1000
#define PERFMON_WAIT_MS 100
// Graphical-client rates below this many bits per second count as none.
#define PERFMON_CLIENT_RATE_FLOOR 4096u
// Counters.
#define PERFMON_CIFS_SENT 0
#define PERFMON_CIFS_RECEIVED 1
#define PERFMON_CLIENTS_SENT 2
#define PERFMON_CLIENTS_RECEIVED 3
#define PERFMON_LINK_SENT 4
#define PERFMON_LINK_RECEIVED 5
#define PERFMON_LINK_OTHER_SENT 6
#define PERFMON_LINK_OTHER_RECEIVED 7
#define PERFMON_DISK_READ 8
#define PERFMON_DISK_WRITE 9
#define PERFMON_REPOSITORY_READ 10
#define PERFMON_REPOSITORY_WRITE 11
#define PERFMON_CHANNEL_RECEIVED 12
#define PERFMON_CHANNEL_SENT 13
#define PERFMON_CONTINUOUS_RECEIVED 14
// Indications.
#define PERFMON_NETWORK 0
#define PERFMON_REPOSITORY 1
#define PERFMON_PRIMARY_DISKS 2
#define PERFMON_SERVER 3
#define PERFMON_SEARCH_INDEX 4
#define PERFMON_DISASTER_RECOVERY 5

// Records
struct PERFMON_INDICATION_def {
  INT iState;
  char szText[PERFMON_INDICATION_TEXT_SIZE];  // at most 254 bytes and the terminator
  DWORD dwTime;  // when the state was first set (0: never)
};

// Globals
extern Relaxed<QWORD> PERFMON_qwBitsCounter[PERFMON_COUNTERS];
extern Relaxed<QWORD> PERFMON_qwBitsPerSecond[PERFMON_COUNTERS];
extern Relaxed<DWORD> PERFMON_dwLastCIFSActivityTime;
extern Relaxed<DWORD> PERFMON_dwLastBriskoManagerActivityTime;
extern PERFMON_INDICATION_def PERFMON_sIndication[PERFMON_INDICATIONS];
extern char PERFMON_szSanityProblemTooltipString[PERFMON_SANITY_TEXT_SIZE];
extern Relaxed<DWORD> PERFMON_flBlinkIndicators;
// Guards the bit counters, PERFMON_sIndication and the sanity tooltip text.
extern M_SEMAPHORE_HANDLE_def* PERFMON_hProtectionSemaphore;

// Operations
// Clears the counters and indications, creates the lock and starts
// "tPERFMON"; 1 or 0.
int PERFMON_S_Init(void);
// Stops and joins "tPERFMON" (tests); 1.
int PERFMON_S_Stop(void);
// Adds bits to a counter (0-14); counters 0 and 1 also stamp the last CIFS
// activity. 1, or 0 for a counter out of range.
int PERFMON_S_UpdateCounter(DWORD dwCounter, QWORD qwBits);
// Copies an indication's state and text (PERFMON_INDICATION_TEXT_SIZE bytes)
// to the outputs given; 1, or 0 for an index out of range.
int PERFMON_S_GetIndication(DWORD dwIndex, INT* piState, char* pszText);
// Sets the sanity-problem text to catalogue message 10037 with the number,
// or empties it for 0; 1.
int PERFMON_S_UpdateSanityProblemTooltipString(DWORD dwProblem);
// One smoothing over dwSeconds seconds: the counts become rates and go back
// to 0; 0 for 0 seconds. Called with the lock held.
int PERFMON_Action(DWORD dwSeconds);
// Recomputes the six indications from the rates and the repository's sizes
// in sectors; 1. Called with the lock held.
int PERFMON_Analysis(DWORD dwSeconds, QWORD qwTotalSize, QWORD qwFreeSize);
// The thread.
void PERFMON_Cyclic(void* pArg);
