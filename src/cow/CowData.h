// The copy-on-write data of one agent transaction as the disk data channel
// assembles it: the agent's 794-byte command record (code 0x2000, sub-code
// 1024) followed by the preserved bytes. The channel pours the stream into
// buffers that a chain of getters hands out: the first supplies the record,
// the second checks it, creates the data object (kept through a handle in the
// record's extra-buffer slot) and hands out the first data buffer, and each
// later one the next data buffer. The object goes to the copy-on-write
// synchroniser with message 0x201, which owns it from then on.
#pragma once

#include "agents/VacCommand.h"
#include "platform/WinTypes.h"

// Constants
#define AGI_COW_DATA_COMMAND 0x2000u
#define AGI_COW_DATA_SUB_CODE 1024u
#define AGI_COW_DATA_BUFFER_SIZE 16384u
// A transaction's data never passes this many buffers (64 MB).
#define AGI_COW_DATA_MAX_BUFFERS 4096u
#define COW_SYNC_AGENT_COW_DATA 0x201u

// Records
// The data object: the job and COW id of the record and the data buffers in
// stream order, each AGI_COW_DATA_BUFFER_SIZE bytes (the last one filled as
// far as the stream went).
struct AGI_COW_DATA_def {
  DWORD dwJobID;
  DWORD dwCowID;
  DWORD dwBuffers;
  BYTE* apbBuffers[AGI_COW_DATA_MAX_BUFFERS];
  VAC_AGENT_COMMAND_INFORMATION sCommand;  // the record in host order
};

// A getter's out value: the getter to call for the next buffer.
struct AGI_COW_NEXT_def;
typedef int (*AGI_COW_GETTER_def)(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
struct AGI_COW_NEXT_def {
  AGI_COW_GETTER_def pfnNext;
};

// Operations
// The first getter: with no first buffer yet, 1 with a zeroed record from
// AGI_sAgentCommandsMemoryPool, its size and AGI_COWDataGetCtrlBlock as next;
// 0 when called with a first buffer or when no record can be had.
int AGI_COWDataCreateCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
// The second getter: converts the filled record from wire order, checks it,
// creates the data object and hands out the first data buffer; 0 on a record
// of another code or sub-code.
int AGI_COWDataGetCtrlBlock(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
// Every later getter: the next data buffer; 0 past AGI_COW_DATA_MAX_BUFFERS.
int AGI_COWDataGetDataBuffer(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
// Takes the data object out of the record's extra-buffer slot (null when none).
AGI_COW_DATA_def* AGI_COWDataTakeObject(BYTE* pbFirstBuffer);
// Frees a data object and its buffers (null is fine).
void AGI_COWDataFree(AGI_COW_DATA_def* psData);
// Frees what a transaction that was stopped had: its data object and its record.
void AGI_COWDataAbandon(BYTE* pbFirstBuffer);

// The copy-on-write synchroniser's intake of agent data (0x201 with the
// object; the synchroniser owns it from then on); 1.
int COW_SYNC_S_AddMessage(DWORD dwCode, void* pData, DWORD dwJobID, DWORD dwCowID);
// Tests: the data objects posted with 0x201 so far (the newest 1,000), taken
// over by the caller, who frees them with AGI_COWDataFree.
#include <vector>
std::vector<AGI_COW_DATA_def*> COW_SYNC_S_TakePostedData(void);
