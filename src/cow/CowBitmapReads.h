// Reads of a file system's allocation bitmap in step with copy-on-write.
//
// A used-block map is built while copy-on-write already runs on the job's
// agents, so a bitmap sector written since it started no longer holds the
// snapshot's point in time. COW_SYNC_S_ReadBitMapBlock reads a piece of the
// bitmap from the volume, asks every agent of the job that holds its physical
// sectors to mark them (one mark request per physical run, all in one
// multi-message), waits for their answers, and patches in the sectors the
// agents preserved, so that the caller sees the bitmap as it was when
// copy-on-write started. A piece that no agent holds returns the server's
// read at once.
//
// While the read is in flight the job is in COW_JOB_STATE_BITMAP_READ and
// every notification of the job goes to AddBitmapNotificationData. The
// agents' answers end in the bitmap reply (0x202, COW_SYNC_S_BitmapBlockReply,
// registered with the synchroniser's block reads), which asks the agents for
// the preserved sectors; their arrival completes the read and wakes the
// caller. A read that timed out is detached from the caller's buffer (it gets
// one of its own), so data that arrives late never reaches the caller's
// memory.
#pragma once

#include "platform/WinTypes.h"

struct COW_DATA;
struct FS_VOLUME_INFO_def;

// Constants
#define COW_SYNC_BITMAP_MAX_SECTORS 32u
#define COW_SYNC_BITMAP_WAIT_MS 300000u  // scaled by the service clock

// Operations
// Reads qwLength (at most 32) sectors from the volume's logical sector
// qwStart into pBuffer as of the job's point in time; 1, or 0 on any failure
// (no such job, a failed read, the agents not reachable, a time-out, the job
// released meanwhile). Synchronous; the caller holds no lock.
int COW_SYNC_S_ReadBitMapBlock(QWORD qwStart, QWORD qwLength, FS_VOLUME_INFO_def* psVolume, DWORD dwJobID,
                               void* pBuffer);
// The bitmap reply (0x202): every agent asked answered the mark request. 1,
// or 0 for an unknown job or read.
int COW_SYNC_S_BitmapBlockReply(DWORD dwJobID, DWORD dwReadID);
// A notification of a job in COW_JOB_STATE_BITMAP_READ (one job's copy, owned
// from the call on unless 0 is returned): attached to the job's bitmap read
// it overlaps, or dropped when it overlaps none. 1, or 0 when it cannot be
// mapped to a volume.
int AddBitmapNotificationData(COW_DATA* psNotification, DWORD dwJobID);
