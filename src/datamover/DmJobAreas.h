// The data mover's blocks inside a job record: counters, flags and lists
// that only the data mover (and, in area B, the copy-on-write side) reads
// and writes. The job manager clears them at creation and persists the few
// named members ("MBR Disk Signature", "Enable soft mirror", the
// verification members).
#pragma once

#include "agents/AgiScripts.h"
#include "cow/CowJobArea.h"
#include "foundation/List.h"
#include "platform/WinTypes.h"

struct FSI_VOLUME_MAP_def;

// Constants
// A differential snapshot asks the agent for this many block signatures at once.
#define DM_SIGNATURE_REQUEST_ENTRIES AGI_SIGNATURE_ENTRIES

// Records
// One entry of the batch of block-signature requests a differential job fills.
typedef AGI_SIGNATURE_REQUEST_ENTRY_def DM_BLOCK_SIGNATURE_REQUEST_def;

// Area A: the data mover's counters and flags of a running job.
// dwPendingOperation and dwLastCommand are written on other threads than
// the data mover's (scan threads, long loops) and are read and written with
// relaxed atomics (Ld/St of foundation/RelaxedCounter.h).
struct DM_JOB_AREA_A_def {
  DWORD dwFlags;
  DWORD dwCounters[4];
  DWORD dwPendingOperation;  // DM_PENDING_* (DM.h): what the job waits for
  DWORD dwLastCommand;       // the command of its last message, or a progress mark
  DWORD dwTimeOutTicks;      // zombie checks that found the job without progress
  DWORD flScriptBitmap;      // 1: the pre-script may hand over a bitmap file
  DWORD dwJobOption;         // the option word: 1 with a script bitmap
  DWORD dwEndReason;         // why a failed job ended (2, 3, 5: events 1044)
  DWORD flContinuousJob;     // 1: the snapshot runs with continuous protection
  INT iPostScriptResult;     // exit status of the post-script
  // The block iteration's cursor (the started flag is in the volume map),
  // and the differential look-ahead's own cursor and started flag.
  DWORD dwCurrentMegablock;
  DWORD dwCurrentBlock;
  DWORD dwLookAheadMegablock;
  DWORD dwLookAheadBlock;
  DWORD flLookAheadStarted;
  // A restore of a range of a chain: only the blocks of jobs after the range
  // job (or, with the single-job flag, of that job alone).
  DWORD flRestoreRange;
  DWORD flRestoreSingleJob;
  DWORD dwRestoreRangeJob;
  // The snapshot pipeline (the blocks in flight, their bound and the refine
  // list are the job record's sDataMoverList, dwMaximumOutstandingReads and
  // sRefineList; its read errors are qwErrorCount).
  DWORD dwRefinedUpToBlock;   // the agents need no copy-on-write below this block
  DWORD flRestartRequested;   // 1: the job is replaced; its next read aborts it (1056)
  DWORD dwReplacedBy;         // the replacement's kind: 2 differential, 3 full
  // Completed megablocks whose data files an I/O thread is flushing; the
  // job does not end before they are back.
  DWORD dwMegablockFlushesInFlight;
  // A differential snapshot: the blocks whose comparison with the base is
  // under way (DM_NBLOCKS_AND_SIGNATURES_ITEM_def, oldest first), the batch
  // being filled for the agent, the blocks still waiting in state 0xB1, the
  // entries of the batch, the items listed and the build steps counted in
  // flight. Only "tDM" reads and writes them once the reads have started.
  LIST_ENTRY sBlocksAndSignaturesList;
  DM_BLOCK_SIGNATURE_REQUEST_def sSignatureRequestTable[DM_SIGNATURE_REQUEST_ENTRIES];
  INT dwBlocksWaitingForCompare;
  INT iCounterOfItemsInTblSendToAgent;
  INT dwItemsInBlocksAndSignaturesList;
  INT dwSignatureRequestsInFlight;
  DWORD flConsolidationReadStopped;  // a paused consolidation stopped a repository read
  void* psChangeBitmapHolder;        // the agents' changed-block bitmaps (start reply word 7)
  // A volume restore: 1 once the main pass ended and block 0 is written
  // whole; 1 while a paused consolidation holds its next read back; the
  // continuous replay's phase (0 the first replay job, 1 the second) and
  // cursor; the largest progress reported.
  DWORD flFirstBlockWritten;
  DWORD flReadHeldBack;
  DWORD dwContReplayPhase;
  void* pvContReplayCursor;
  DWORD dwLargestProgress;
  // A volume restore's runs read so far and runs whose write has started:
  // the destination is written in the order of its reads.
  DWORD dwRunsRead;
  DWORD dwRunsWritten;
  // A catalog job: its kind (1 full, 2 incremental; it may turn full on
  // the scan thread) and the scan's result (0 done, 1 try later, 2 failed),
  // written on the scan thread before 0x401 is posted.
  DWORD dwCatalogKind;
  DWORD dwCatalogScanResult;
};

// Area B: the incremental map, the waiting copy-on-write requests, the
// physical disk and the verification members.
struct DM_JOB_AREA_B_def {
  FSI_VOLUME_MAP_def* psIncrementalVolumeMap;  // null when none
  DWORD dwNumberOfWaitingForWriteCowRequests;
  DWORD dwMBRDiskSignature;        // "MBR Disk Signature"
  DWORD dwEnableSoftMirror;        // "Enable soft mirror": first number of the job text
  DWORD dwVerificationSignature;   // 0 at creation
  DWORD dwLastVerificationTime;    // -1 at creation
  DWORD dwVerificationStatus;      // 1 at creation
  COW_JOB_AREA_def sCow;
};
