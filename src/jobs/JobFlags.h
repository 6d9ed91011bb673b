// The job manager's names that the status indications and the debug console
// read, until the job manager lands here: the chain-erase flags, the running
// cleanup's chain progress and the indexed job table.
#pragma once

#include "foundation/SharedFlag.h"
#include "foundation/TableIndex.h"
#include "platform/WinTypes.h"

// Records
// The running cleanup's chain: how many of its jobs are done, of how many.
struct JOB_CLEANUP_CHAIN_INFORMATION_def {
  DWORD dwDone;
  DWORD dwTotal;
  LIST_ENTRY sList;  // the chain's nodes (initialised empty at start-up)
};

// Globals
// Non-zero while an erase of a chain runs, asked for by an administrator or
// started internally.
extern Relaxed<DWORD> JOB_flInManualEraseChain;
extern Relaxed<DWORD> JOB_flInInternalEraseChain;
extern JOB_CLEANUP_CHAIN_INFORMATION_def JOB_sCleanUpChainInformation;
// The indexed table of jobs (the debug console's "%" key replaces it).
extern TBLINDX_TABLE_def* JOB_sIndexedTableOfSnapShots;

// Operations
// Fills the indexed job table from every job of the in-progress file and of
// the history database and sorts it; 1 (JobIndex.cpp).
int JOB_UpdateDataBase(void);
