// Preserved sectors an agent sends on request: a data command (0x2000,
// sub-type 0x400) followed by the sectors, received either as a buffer
// transaction of the agent link (application code 8192) or as a
// copy-on-write transaction of the disk data channel. Both pour the stream
// into the buffers that a chain of callbacks hands out: the first supplies
// the 794-byte command record, the second checks it, creates the data record
// (a COW_DATA of type 0x101, kept through a 32-bit handle in the command
// record's extra-buffer slot) and hands out the first sector chunk, each later
// one the next chunk, one per sector, numbered from the data's first sector.
// When every announced sector has arrived the last callback turns the command
// record back into wire order and ends the chain with the record itself; the
// agent link then delivers it as an ordinary command, whose handler takes the
// data record out of the slot and gives it to the copy-on-write synchroniser
// (message 0x201). The disk data channel takes it out itself at the end of
// its transaction.
//
// Data is taken only from the agent to which the server sent the accept for
// that job and read ID (AGI_S_SendAcceptCOWData keeps who got which).
#pragma once

#include "agents/VacCommand.h"
#include "platform/WinTypes.h"

struct COW_DATA;

// Constants
#define AGI_COW_DATA_COMMAND 0x2000u
#define AGI_COW_SERVER_COMMAND 0x2010u
#define AGI_COW_NOTIFICATION_SUB_TYPE 0x100u
#define AGI_COW_ACK_SUB_TYPE 0x110u
#define AGI_COW_ACCEPT_SUB_TYPE 0x200u
#define AGI_COW_DISCARD_SUB_TYPE 0x300u
#define AGI_COW_DATA_SUB_CODE 0x400u
#define AGI_COW_SECTOR_BYTES 512u
// Most sectors one data command may announce (64 MB).
#define AGI_COW_DATA_MAX_SECTORS 131072u

// A callback's out value: the callback to call for the next buffer.
struct AGI_COW_NEXT_def;
typedef int (*AGI_COW_GETTER_def)(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
struct AGI_COW_NEXT_def {
  AGI_COW_GETTER_def pfnNext;
};

// Operations: the buffer callbacks (receiving thread of the agent link or of
// the disk data channel; each touches only its own record)
// First call: with no first buffer yet, 1 with a zeroed command record from
// AGI_sAgentCommandsMemoryPool, size 794 and AGI_COWDataGetCtrlBlock next; 0
// when called with a first buffer or when no record can be had.
int AGI_COWDataCreateCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
// The record arrived: converts it to host order, checks it (0x2000, sub-type
// 0x400, 1 to AGI_COW_DATA_MAX_SECTORS sectors), creates the data record and
// hands out the first sector chunk (512 bytes), AGI_COWDataGetNextSector next.
int AGI_COWDataGetCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
// A sector arrived: the next chunk, or with every sector in the record back
// in wire order as the final buffer (size 0, no next callback).
int AGI_COWDataGetNextSector(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);

// Operations: the record's data
// The data record of a command record whose sectors have all been handed
// out, taken out of its slot (the slot cleared), its chunks in sector order;
// null when the record holds none or the transfer is not complete.
COW_DATA* AGI_COWDataTakeCompleted(VAC_AGENT_COMMAND_INFORMATION* psRecord);
// Frees what a stopped transfer left: its data record and the command record
// (null is fine).
void AGI_COWDataAbandon(BYTE* pbFirstBuffer);
// When the record's extra-buffer slot holds a data record of these
// callbacks, frees it, clears the slot and returns 1; else 0 (the slot is
// something else). Called when a command record is freed.
int AGI_COWDataReleaseRecordData(VAC_AGENT_COMMAND_INFORMATION* psRecord);
// Hands received data to the synchroniser (0x201) as coming from the agent:
// 1 posted; 0 refused (logged) when no accept for its job and read ID went to
// that agent, or when the post failed; the record is released then.
int AGI_COWDataDeliver(DWORD dwAgentID, COW_DATA* psData);

// Operations: who got which accept (AgiCowData.cpp)
// Notes an accept sent to an agent for a job and read ID.
void AGI_COW_S_NoteAccept(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID);
// Forgets one accept that was not sent.
void AGI_COW_S_ForgetAccept(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID);
// Takes one accept of the agent for the job and read ID: 1 when there was
// one, else 0.
int AGI_COW_S_TakeAccept(DWORD dwAgentID, DWORD dwJobID, DWORD dwReadID);
