// The synchroniser's block reads. For each agent notification of a snapshot
// job the 16 KB blocks that the write touches are read once from the job's
// point of view (a protected read in the data mover); every notification
// attached to a read enters its per-sector signatures. A read whose disk
// read has completed is ripe at once when no check point has passed since it
// was made, else at the next check point; a ripe read in the double list
// moves to the agent list once the agents confirmed a refine beyond it; then
// the agents are asked for exactly the runs of sectors whose former contents
// still describe the snapshot, those are patched into the block and the
// block goes to the data mover. Everything else is discarded at the agents.
//
// Messages (registered with COW_SYNC_S_RegisterHandler by
// COW_READS_S_RegisterHandlers): 0x200 one job's copy of a notification,
// 0x201 agent data, 0x210 a check point, 0x213 a completed disk read.
//
// Everything runs on "tCOWSync" except the disk read's completion
// (ReadVokBlockReply), which runs on the data mover's thread and posts 0x213.
// A read keeps its in-flight flag until its 0x213 has been handled: a job
// release that meets such a read only clears the flag, and whichever of the
// completion and its message then finds the flag clear frees the read and
// its buffer.
#pragma once

#include "cow/CowSync.h"

// Constants
#define COW_READ_BLOCK_SECTORS 32u
#define COW_READ_BLOCK_BYTES 16384u

// Job events raised here.
#define COW_EVENT_NOT_A_READ_IN_AGENT_LIST 1002
#define COW_EVENT_READ_NOT_STARTED 1034
#define COW_EVENT_JOB_GONE_AT_COMPLETION 1035
#define COW_EVENT_BAD_RECORD_IN_NEW_LIST 1036
#define COW_EVENT_PIECE_NOT_BUILT 1037
#define COW_EVENT_RUN_WITHOUT_NOTIFICATION 1038  // 1038 to 1040 by where the run closed
#define COW_EVENT_DISK_READ_FAILED 7032

// Operations (1 success, 0 failure unless said otherwise)
// Registers the entries of 0x200, 0x201, 0x210 and 0x213 and the texts of
// the job events; 1.
int COW_READS_S_RegisterHandlers(void);

// One job's copy of a notification (owned from the call on, except that a
// 0 leaves it to the caller with nothing of it kept).
int AddNotificationData(COW_DATA* psNotification);
// Message 0x210.
int ExecuteCheckpoint(DWORD dwJobID);
// Message 0x213.
int COWReadCompleted(COW_DATA* psRead);
// Message 0x201 (the record is owned from the call on).
int ReceiveAgentData(COW_DATA* psData);
// The data requests outstanding for the read after asking its agents (the
// caller holds hCowJobListsSemaphore).
DWORD RequestAgentsData(COW_DATA* psRead);
// Sends (flSend) a discard for each notification of the read, frees them and
// with flDecreaseCounter counts them off the job (the caller holds
// hCowJobListsSemaphore).
int RequestAgentDiscard(COW_DATA* psRead, int flSend, int flDecreaseCounter);
// The completion of a read's protected read (result 0 success).
void ReadVokBlockReply(DWORD dwError, void* pvRead);
// The read of the volume in the list that contains [S, S + L), or null
// (also for a read that covers the range only in part).
COW_DATA* FindMatchingCOWReadInList(DWORD dwVolumeID, QWORD qwStart, QWORD qwLength, LIST_ENTRY* psList);
// Releases a read whose 0x213 is dropped without being handled (the queue is
// emptied): freed when its job was released, else it just loses its flag.
void COW_READS_S_DropReadCompletion(COW_DATA* psRead);
