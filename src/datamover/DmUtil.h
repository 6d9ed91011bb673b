// The data mover's zombie-job watchdog and its diagnostics.
//
// A job advances only when its next message arrives, so a lost reply would
// keep it active for ever. The manager's tick posts 0x102 every 10 seconds;
// its handler, DM_UTIL_CheckJOMBIJobs, walks the active jobs on "tDM" and
// finalises or aborts those that stopped moving. Marks in the job's
// last-command field: 0xDEAD armed (no message since), 0xABCD progress seen,
// and for a running job 0xDEAD in the low half with the low half of its
// blocks-read count in the high half. Any message of the job overwrites the
// field and so disarms the watch.
//
// With the file "DumpOnJobTimeOut.txt" in the data folder a running job that
// timed out makes the server write a crash dump and restart instead.
//
// The diagnostics (look-up tables, volume maps, sector dumps, the comparison
// of two snapshots) run on the administrative client's thread and only read.
#pragma once

#include "platform/WinTypes.h"

#include "foundation/SharedFlag.h"

struct DM_MESSAGE_def;
struct JOB_RECORD_def;
struct FSI_MEGABLOCK_LUT;

// Constants
#define DM_ZOMBIE_ARMED 0xDEADu
#define DM_ZOMBIE_PROGRESS 0xABCDu
#define DM_ZOMBIE_LOCK_SECONDS 30
#define DM_ZOMBIE_NOT_RUNNING_TICKS 120      // 20 minutes of 10-second checks
#define DM_ZOMBIE_CATALOG_TICKS 360          // 60 minutes
#define DM_ZOMBIE_ABORTING_TICKS 5           // finalised on the sixth check
#define DM_ZOMBIE_BITMAP_SECONDS 1800        // agents that never activated copy-on-write
#define DM_ZOMBIE_RESTART_SLEEP_SECONDS 100
#define DM_DUMP_ON_TIMEOUT_FILE_NAME "DumpOnJobTimeOut.txt"
#define DM_COMPARISON_FILE_FORMAT "comparisonJob%dToJob%d.txt"
// Job event of a job aborted for want of progress; customer-log entry of a
// job whose agents never activated copy-on-write.
#define DM_EVENT_JOB_TIMED_OUT 7023
#define DM_CLOG_BITMAP_TIMEOUT 7543
// The per-block debug records of a job: two megablocks' worth, and the most
// records the error dump copies.
#define DEBUG_JOB_BLOCK_RECORDS 16384
#define DEBUG_JOB_ERROR_RECORDS 100

// Records
// The history of one block of a job while the differential debug switch is
// on: what the job did with it. A normal history is a block read as often as
// written, with as much new as old copy-on-write data and status 0.
struct DEBUG_JOB_BLOCK_RECORD_def {
  DWORD dwMegablock;
  DWORD dwBlock;
  DWORD dwReads;
  DWORD dwWrites;
  DWORD dwCowNew;
  DWORD dwCowOld;
  DWORD dwStatus;
};

// Globals
// The differential debug switch: with it the jobs keep per-block debug
// records and a stalled job's records are dumped to the trace.
extern Relaxed<DWORD> DF_S_DIFFERENTIAL_DEBUG;

// Operations
// Registers the 0x102 handler and the texts of the job events and
// customer-log entries of the watchdog; 1.
int DM_UTIL_S_RegisterHandlers(void);
// The handler of 0x102 (without a job); 1.
int DM_UTIL_CheckJOMBIJobs(DM_MESSAGE_def* psMessage);
// 0 when the data folder holds no "DumpOnJobTimeOut.txt". Otherwise the
// crash path writes a dump, the restart flag is raised and the calling
// thread parks until the data mover stops (then 1).
int DM_CheckIfNeedToDumpWhenJobTimesOutAndDump(void);

// The debug record of a block of the job (indexed by the megablock's lowest
// bit and the block), made on first use; null while the differential debug
// switch is off. Only the data-mover thread writes the records.
DEBUG_JOB_BLOCK_RECORD_def* DEBUG_S_GetJobBlockRecord(DWORD dwJobID, DWORD dwMegablock, DWORD dwBlock);
// Frees the debug records of a job (0: of every job).
void DEBUG_S_FreeJobRecords(DWORD dwJobID);
// Copies up to 100 records without a normal history into the job's error
// table; the number copied.
int DEBUG_FillJobErrorBuf(JOB_RECORD_def* psJob);
// Traces the job's counters and its error table; 1.
int DEBUG_PrintJobErrorBuf(JOB_RECORD_def* psJob);

// Debug commands. The look-up table printed by "DumpMegaBlockLUT" is named by
// the job and the megablock number (DM_SHOW_JobMegaBlockLUT).
int DM_SHOW_MegaBlockBlocksInformation(const FSI_MEGABLOCK_LUT* psLUT, DWORD dwJobID);
int DM_SHOW_JobMegaBlockLUT(DWORD dwJobID, DWORD dwMegablock);
int DM_SHOW_VolumeMappingInformation(DWORD dwJobID);
int DM_SNAPSHOT_JOB_DumpSectors(DWORD dwJobID, DWORD dwFirstSector, DWORD dwCount);
// "JOB%d,JOB%d": 1 when both snapshots hold the same sectors with the same
// contents, else 0. The report goes to "comparisonJob%dToJob%d.txt" in the
// data folder (the console when it can't be opened).
int DM_SNAPSHOT_JOB_Compare(const char* pszText);
