// Progress of running jobs kept off the data path: the data mover records a
// job's running-state properties in memory (JOB_S_RecordProgress), and one
// writer thread puts what was recorded into the in-progress file, every job's
// latest record in one replacement of the file, at most every
// JOB_PROGRESS_WRITE_INTERVAL_MS. A record is the job's state when it was
// made, never read later from the live record, so the file is never ahead of
// what the data mover had done when it recorded; after a crash it may be
// behind by at most one interval.
//
// The immediate writer (JOB_S_UpdateConfigurationFile, mode 0) supersedes a
// job's record not yet written, and a record is written only into a section
// the file still holds, so a job that completed, was aborted or stopped never
// gets an older state written over its newer one, nor a section back once it
// was removed.
//
// Lock order: MGR_hConfigurationFilesProtectionSemaphore, then the records'
// own lock (a leaf).
#pragma once

#include "jobs/JOB.h"

// Constants
#define JOB_PROGRESS_WRITE_INTERVAL_MS 250

// Operations
// Records the job's running-state properties and events for the writer;
// starts the writer at its first use. Never waits on a file. 1, or 0 for a
// null job.
int JOB_S_RecordProgress(JOB_RECORD_def* psJob);
// Writes every record not yet written, now, on the caller's thread; 1, or 0
// when the file could not be written (the records are then dropped; the
// file holds the earlier state).
int JOB_S_FlushProgress(void);
// Writes what is left and stops the writer thread (a clean stop and tests);
// JOB_S_RecordProgress starts it again. 1.
int JOB_S_StopProgressWriter(void);
// Replacements of the in-progress file the writer has made since the
// process started, and records it has written (tests and benchmarks).
DWORD JOB_S_ProgressWrites(void);
DWORD JOB_S_ProgressRecordsWritten(void);
