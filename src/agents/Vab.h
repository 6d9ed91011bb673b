// Buffer transactions with agents and the transfer of sector bitmaps.
//
// Data larger than an agent command record goes as a buffer transaction: an
// ordered group of buffers for one agent, each sent as chunk fragments of the
// agent link with the transaction id as chunk id, the next buffer queued only
// once the last fragment of the previous one was acknowledged (or after 30
// seconds without an acknowledgement), one transaction after the other. The
// first buffer is the application code in decimal digits without a
// terminator ("20528"); the receiving side picks a chain of buffer functions
// by that code and hands the finished record to the agent interface's queue.
//
// Bitmaps travel as 0x5020 (start: the block count, the range, the id), then
// per page and block a 0x5030 command of kind 1 (an all-set page) or 2 (an
// all-set block), or a transaction "20528" of the 778 argument bytes of a
// kind-3 0x5030 and the 65,536 bytes of the block.
//
// Locks: each agent record's transaction-building lock (one transaction built
// at a time) and its transaction-list lock (the list, the sending state, and
// the buffers while the link reads one; taken after the link's node lock).
// The receiving side runs only on the link's cyclic thread.
#pragma once

#include "cow/CowData.h"
#include "cow/AgiMonitor.h"
#include "foundation/Bitmap.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

#include <atomic>

struct AGI_AGENT_INFORMATION_def;
struct AGI_MESSAGE_def;
struct VOK_AGENT_SERVER_INFO_def;

// Constants
#define VAB_APPLICATION_COW_DATA 8192u
#define VAB_APPLICATION_BITMAP 20528u
#define VAB_FIRST_CONTROL_ID 4119
#define VAB_ZOMBIE_SECONDS 30u
#define VAB_BITMAP_KIND_PAGE 1u
#define VAB_BITMAP_KIND_BLOCK 2u
#define VAB_BITMAP_KIND_BITS 3u
#define VAB_COMMAND_TEXT_SIZE 16u
#define VAC_COMMAND_TYPE_JOB_BITMAP_LIST 0x5010u

// Records
// Called for every buffer but the first when its transaction is removed.
typedef void (*VAB_RELEASE_def)(void* pData, MEM_POOL_def* psPool, DWORD dwCode);
// A buffer function: f(&next, &buffer, &length, firstBuffer) -> 1/0.
typedef AGI_COW_GETTER_def VAB_BUFFER_FUNCTION_def;

struct VAB_BUFFER_def {
  LIST_ENTRY sLink;
  DWORD dwLength;
  DWORD dwIndex;  // 0 for the code text
  MEM_POOL_def* psPool;  // null: none
  BYTE* pbData;
};

struct VAB_TRANSACTION_def {
  LIST_ENTRY sLink;     // in the agent's transaction list
  LIST_ENTRY sBuffers;  // VAB_BUFFER_def
  LIST_ENTRY* psCurrent;  // the buffer being sent; the list head before the first
  DWORD dwAgentID;
  DWORD dwTransactionID;
  DWORD dwBuffers;
  DWORD dwCode;
  VAB_RELEASE_def pfnRelease;
  DWORD dwLastWritten;  // seconds of DATE_S_GetNowInMilisecs; 0 while none written
};

// Globals
extern MEM_POOL_def VAB_sTransactionMemoryPool;
extern MEM_POOL_def VAB_sBufferMemoryPool;
extern MEM_POOL_def VAB_sCommandBufferMemoryPool;
extern std::atomic<INT> VAB_iControlID;

// Operations: start-up
// Creates the pools, sets VAB_iControlID and registers the bitmap handlers
// (0x5010, 0x5020, 0x5030) with the agent interface; 1/0.
int VAB_S_Init(void);

// Operations: sending
int VAB_StartBufferTransaction(AGI_AGENT_INFORMATION_def* psAgent, DWORD dwCode, VAB_RELEASE_def pfnRelease);
// Adds a buffer to the transaction being built; the data stays the caller's
// until the release function gets it (a buffer of 0 bytes is not added).
int VAB_SendBuffer(AGI_AGENT_INFORMATION_def* psAgent, DWORD dwLength, void* pData, MEM_POOL_def* psPool);
int VAB_EndBufferTransaction(AGI_AGENT_INFORMATION_def* psAgent);
int VAB_PostNextBuffer(DWORD dwAgentID, DWORD dwTransactionID);
int VAB_S_OnBufferSent(DWORD dwAgentID, DWORD dwTransactionID);
void VAB_S_HandleZombieTransactions(void);
// The release function of bitmap transactions.
void VAB_FreeBitmapInfo(void* pData, MEM_POOL_def* psPool, DWORD dwCode);
// Drops an agent's transactions (its link closed); 1.
int VAB_S_DropTransactions(DWORD dwAgentID);

// Operations: receiving
int VAB_ReceiveBuffer(DWORD dwAgentID, DWORD dwChunkID, const BYTE* pbData, DWORD dwLength);
VAB_BUFFER_FUNCTION_def VAB_GetBufferFunction(DWORD dwCode);
int VAB_NotifyApplicationBufferReady(AGI_AGENT_INFORMATION_def* psAgent, BYTE* pbRecord);
int VAB_GetBufferFunctionForBitmap(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);
int VAB_BitmapBuffersDone(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer);

// Operations: the link's buffer hooks
int VAC_C_ReceiveBuffer(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbData, DWORD dwLength);
int VAC_C_SendBufferReply(DWORD dwTransactionID, VOK_AGENT_SERVER_INFO_def* psNode);
int VAC_C_SendBuffer(DWORD dwTransactionID, DWORD dwAgentID, const void* pData, DWORD dwLength);
void VAB_C_OnBufferSent(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwTransactionID);
// Before the link reads a queued chunk of a transaction: 1 when the buffer is
// still the transaction's, held (the transaction-list lock taken) until
// VAB_C_ReleaseChunkBuffer(*ppHold); 0 when the transaction gave it back.
int VAB_C_HoldChunkBuffer(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbBuffer, DWORD dwEnd,
                          void** ppHold);
void VAB_C_ReleaseChunkBuffer(void* pHold);

// Operations: bitmaps
int VAB_S_RequestBitmap(DWORD dwAgentID, DWORD dwBitmapID, DWORD dwJobID, DWORD dwReference, DWORD dwType,
                        DWORD dwCurrentJobID);
int VAB_SendBitmap(DWORD dwAgentID, DWORD dwDiskID, DWORD dwReference, BITMAP_def* psBitmap, DWORD dwJobID,
                   DWORD dwType);
// The handlers of 0x5010, 0x5020 and 0x5030 from an agent (record in host order).
int VAB_StartReceivingJobBitmap(DWORD dwAgentID, const VAC_AGENT_COMMAND_INFORMATION* psRecord);
int VAB_StartReceivingBitmap(DWORD dwAgentID, const VAC_AGENT_COMMAND_INFORMATION* psRecord);
int VAB_ReceiveSingleBitmap(DWORD dwAgentID, const VAC_AGENT_COMMAND_INFORMATION* psRecord);
