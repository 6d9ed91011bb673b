// The verification process: the thread "tAVER" walks the snapshot chains of
// the repository, one chain (policy, volume) at a time and, inside a chain,
// its completed snapshots by start time, one step per message of its queue
// "AVER_sMessageQueue". Each job it reaches is signed if it never was,
// compared with its signatures when it is due or forced, or passed over.
// When the last completed job of a chain is invalid the chain is marked for
// a repair snapshot. The walk holds the chain lock for verification from
// choosing a chain until closing it.
//
// In this server the walk runs on an administrator's request (verify a
// chain now, verify everything again now). After every signing or
// comparison the process posts its own continue, so a chain is walked to its
// end under the idle rules and its lock released when it is done.
#pragma once

#include "foundation/List.h"
#include "foundation/MsgQ.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define AVER_ACTION_VERIFY_JOB 2
#define AVER_ACTION_CONTINUE 3
#define AVER_ACTION_VERIFY_CHAIN 4
#define AVER_ACTION_VERIFY_ALL 6
#define AVER_QUEUE_NAME "AVER_sMessageQueue"
#define AVER_QUEUE_MAXIMUM 20000
#define AVER_IDLE_WAIT_SECONDS 60
#define AVER_EMPTY_PASS_HOLD_OFF_SECONDS 600
#define AVER_MSG_CHAIN_VALID_AGAIN 1521

// Records
// The message of "AVER_sMessageQueue" (20 bytes).
struct AVER_MESSAGE_def {
  DWORD dwSerial;
  DWORD dwAction;
  DWORD dwJobID;
  DWORD dwVolumeID;
  DWORD dwPolicyID;
};
static_assert(sizeof(AVER_MESSAGE_def) == 20);

// Where the walk stands; touched by the verification thread only, except the
// two pending marks, which the posters set.
struct AVER_PROCESS_STATE_def {
  DWORD dwPolicyID;
  DWORD dwVolumeID;  // 0: no current chain
  DWORD dwJobID;     // 0: no current job
  std::atomic<DWORD> flContinuePending;
  std::atomic<DWORD> flVerifyPending;
  DWORD dwIdleSince;  // UTC seconds, 0 not yet seen idle
  DWORD dwNotBefore;  // UTC seconds
  DWORD dwComparedCount;
  DWORD flForced;
};

// One chain of the chain list.
struct AVER_CHAIN_INFO_NODE_def {
  LIST_ENTRY sLink;
  DWORD dwPolicyID;
  DWORD dwVolumeID;
  DWORD dwRetryCount;
  DWORD dwPassCount;
  DWORD flForced;
};

// Globals
extern MSGQ_def* AVER_sMessageQueue;
extern AVER_PROCESS_STATE_def AVER_sProcessState;
extern LIST_ENTRY AVER_sChainInformation;
extern DWORD AVER_dwChainInformationCount;
extern DWORD AVER_flRebuildChainInformation;
extern DWORD AVER_flMarkFollowingJobsInActionItemAsInValid;
extern std::atomic<DWORD> AVER_dwMessageIdCounter;

// Operations: start and stop
// Start-up step: the pools, the queue, the lists, the state and the thread
// "tAVER"; 1/0.
int AVER_S_Init(void);
// The same; with flThread 0 no thread is started and the caller dispatches
// the queue itself (AVER_S_RunQueuedMessages).
int AVER_S_InitEx(int flThread);
// Stops and joins the thread, empties the lists and clears the state; 1.
int AVER_S_Stop(void);
// Dispatches the queued messages on the caller's thread (no thread
// running); the number dispatched.
int AVER_S_RunQueuedMessages(void);

// Operations: requests
// Verify the chain of a job now (action 4); 1 posted, 0 failed.
int AVER_S_ManualAddChainToVerificationProcess(DWORD dwJobID);
// Verify every completed snapshot again now (action 6); 1/0.
int AVER_S_ReVerifyAllChainsNow(void);
// One step of the walk (action 3) unless one is pending; 1/0.
int AVER_S_ContinueAutoVerificationProcessOnTimer(void);

// Operations: for other modules
// 1 when start-up has finished, no chain erase or cleanup runs and no job is
// active.
int AVER_IsSystemInIdleState(void);
// A repair snapshot of a chain that needed one has completed: customer-log
// entry 1521 with the chain's description, and the job flagged as changed
// for every administrative client; 1.
int AVER_ReportChainAsValid(DWORD dwJobID);

// Operations: the actions, open to tests (run on the verification thread)
int AVER_Action(const AVER_MESSAGE_def* psMessage);
int AVER_VerifyJobSignatures(DWORD dwJobID);
int AVER_OnTimer(void);
