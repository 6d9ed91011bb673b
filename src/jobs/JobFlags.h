// The job manager's names that the status indications and the debug console
// read, until the job manager lands here: the chain-erase flags, the running
// cleanup's chain progress and the indexed job table.
#pragma once

#include "foundation/SharedFlag.h"
#include "foundation/TableIndex.h"
#include "platform/WinTypes.h"

// Records
// The rotating list of chains for automatic consolidation (JobShowUntil.cpp):
// its nodes (JOB_CLEANUP_CHAIN_NODE_def), their number now and at the last
// rebuild (read without a lock by the status indications), and the flag the
// manager raises to have the list rebuilt at the next look-up.
struct JOB_CLEANUP_CHAIN_INFORMATION_def {
  LIST_ENTRY sList;                 // guarded by JOB_hCleanUpChainInformationLock
  Relaxed<DWORD> dwNodes;
  Relaxed<DWORD> dwNodesAtLastRebuild;
  Relaxed<DWORD> flRebuild;
};

// Globals
// Non-zero while an erase of a chain runs, asked for by an administrator or
// started internally.
// 1: chains are cleaned by consolidation (always, in this server).
extern Relaxed<DWORD> JOB_flUseCleanUpAlgorithm;
extern Relaxed<DWORD> JOB_flInManualEraseChain;
extern Relaxed<DWORD> JOB_flInInternalEraseChain;
extern JOB_CLEANUP_CHAIN_INFORMATION_def JOB_sCleanUpChainInformation;
// The indexed table of jobs (the debug console's "%" key replaces it).
extern TBLINDX_TABLE_def* JOB_sIndexedTableOfSnapShots;

// Operations
// Fills the indexed job table from every job of the in-progress file and of
// the history database and sorts it; 1 (JobIndex.cpp).
int JOB_UpdateDataBase(void);
