// Buffer transactions with agents and the transfer of sector bitmaps (see
// Vab.h).
#include "agents/Vab.h"

#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/VacCommand.h"
#include "agents/VokAgent.h"
#include "foundation/Date.h"
#include "foundation/Endian.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

// Exchanges multi-buffer transactions with agents and uses them, together with plain commands, to
// move bitmaps both ways. A sender starts a transaction, adds buffers and ends it; from then on
// the agent's replies drive VAB_PostNextBuffer, which sends one transaction at a time per agent.
// Incoming fragments fill buffers supplied by a chain of functions, and the finished record is
// posted to the message queue like a command. For bitmaps, a job list must arrive first, then the
// start of a bitmap, then its pieces. Progress is kept in the agent's record, and VAB_S_Init must
// have run before anything is sent.
MEM_POOL_def VAB_sTransactionMemoryPool;
MEM_POOL_def VAB_sBufferMemoryPool;
// Chunks for buffer 0 of a transaction, which holds the application code as text.
MEM_POOL_def VAB_sCommandBufferMemoryPool;
// Source of the bitmap IDs that VAB_SendBitmap gives out. The first one handed out is
// VAB_FIRST_CONTROL_ID + 1.
std::atomic<INT> VAB_iControlID{VAB_FIRST_CONTROL_ID};

// Set only when all three pools exist. Starting, dropping and the zombie check do nothing while it
// is false.
static bool VAB_flPoolsCreated = false;

// The handles of received bit blocks waiting for their 0x5030 record: only
// these are taken back, whatever word a record from an agent carries.
static std::mutex& VAB_sBlockHandlesLock = *new std::mutex;
// Both the set and its lock are allocated and never deleted, so no destructor runs on them at
// exit.
static std::set<DWORD>& VAB_sBlockHandles = *new std::set<DWORD>;  // under VAB_sBlockHandlesLock

static void VAB_KeepBlockHandle(DWORD dwHandle) {
  std::lock_guard<std::mutex> g(VAB_sBlockHandlesLock);
  VAB_sBlockHandles.insert(dwHandle);
}

// The block of a handle the buffer layer gave out, or null.
static BYTE* VAB_TakeBlock(DWORD dwHandle) {
  {
    std::lock_guard<std::mutex> g(VAB_sBlockHandlesLock);
    // The erase is the claim: when two records name the same handle, only one gets the block and
    // the other gets null.
    if (!VAB_sBlockHandles.erase(dwHandle)) return nullptr;
  }
  return static_cast<BYTE*>(AGI_S_ReleaseHandle(dwHandle));
}

// Only traces the place. Execution goes on, so the caller must still return by itself.
#define VAB_DEBUG_STOP() EVENT_LOG_TRACE(16, VAB_VAC, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__)

static DWORD VAB_NowSeconds(void) { return static_cast<DWORD>(DATE_S_GetNowInMilisecs() / 1000); }

// ---------------------------------------------------------------- start-up

static int VAB_JobBitmapHandler(AGI_MESSAGE_def* m) {
  // These three adapters unpack the queue message into the agent ID and the command record that
  // the receiving functions take.
  return VAB_StartReceivingJobBitmap(m->dwAgentID, m->psCommand);
}
static int VAB_BitmapHandler(AGI_MESSAGE_def* m) { return VAB_StartReceivingBitmap(m->dwAgentID, m->psCommand); }
static int VAB_SingleBitmapHandler(AGI_MESSAGE_def* m) {
  return VAB_ReceiveSingleBitmap(m->dwAgentID, m->psCommand);
}

// May be called again: existing pools are kept, while the ID counter is reset and the handlers and
// hooks are set anew.
int VAB_S_Init(void) {
  if (!VAB_flPoolsCreated) {
    if (!MEM_S_CreateMEMPool(&VAB_sTransactionMemoryPool, sizeof(VAB_TRANSACTION_def), 10, 1,
                             "VAB_sTransactionMemoryPool")) {
      EVENT_LOG_TRACE(18, VAB_VAC, "AGI_S_Init: Could not create AGI_sTransactionMemoryPool.\n");
      return 0;
    }
    if (!MEM_S_CreateMEMPool(&VAB_sBufferMemoryPool, sizeof(VAB_BUFFER_def), 10, 1, "VAB_sBufferMemoryPool")) {
      EVENT_LOG_TRACE(18, VAB_VAC, "VAB_S_Init: Could not create AGI_sBufferMemoryPool.\n");
      return 0;
    }
    if (!MEM_S_CreateMEMPool(&VAB_sCommandBufferMemoryPool, VAB_COMMAND_TEXT_SIZE, 10, 1,
                             "VAB_sCommandBufferMemoryPool")) {
      EVENT_LOG_TRACE(18, VAB_VAC, "VAB_S_Init: Could not create VAB_sCommandBufferMemoryPool.\n");
      return 0;
    }
    VAB_flPoolsCreated = true;
  }
  if (!BITMAP_S_Init()) return 0;
  VAB_iControlID.store(VAB_FIRST_CONTROL_ID, std::memory_order_relaxed);
  AGI_S_SetCommandHandler(VAC_COMMAND_TYPE_JOB_BITMAP_LIST, VAB_JobBitmapHandler);
  AGI_S_SetCommandHandler(VAC_COMMAND_TYPE_START_BITMAP, VAB_BitmapHandler);
  // Serves the agents' all-set markers as well as the records that VAB_BitmapBuffersDone builds
  // here for received blocks of bits.
  AGI_S_SetCommandHandler(VAC_COMMAND_TYPE_SINGLE_BITMAP, VAB_SingleBitmapHandler);
  // The link's buffer hooks; set before the link starts.
  VOK_AGENT_HOOKS_def& hooks = VOK_AGENT_sVokAgentInfo.sHooks;
  hooks.pfnReceiveBuffer = VAC_C_ReceiveBuffer;
  hooks.pfnSendBufferReply = VAC_C_SendBufferReply;
  hooks.pfnOnBufferSent = VAB_C_OnBufferSent;
  hooks.pfnHandleZombieTransactions = VAB_S_HandleZombieTransactions;
  // These two belong together: a successful hold leaves a lock taken that only the release gives
  // back.
  hooks.pfnHoldChunkBuffer = VAB_C_HoldChunkBuffer;
  hooks.pfnReleaseChunkBuffer = VAB_C_ReleaseChunkBuffer;
  return 1;
}

// ---------------------------------------------------------------- sending

static void VAB_AddBuffer(VAB_TRANSACTION_def* t, VAB_BUFFER_def* b, DWORD dwLength, void* pData,
                          MEM_POOL_def* psPool) {
  b->dwLength = dwLength;
  // The index is the count before this buffer, so the code text gets 0. VAB_RemoveTransaction
  // relies on that to choose how a buffer is freed.
  b->dwIndex = t->dwBuffers++;
  b->psPool = psPool;
  b->pbData = static_cast<BYTE*>(pData);
  InsertTailList(&t->sBuffers, &b->sLink);
}

// On success the agent's hTransactionSemaphore stays taken until VAB_EndBufferTransaction, so one
// transaction per agent is built at a time and a started one must be ended. On failure the
// semaphore is given back and 0 returned.
int VAB_StartBufferTransaction(AGI_AGENT_INFORMATION_def* psAgent, DWORD dwCode, VAB_RELEASE_def pfnRelease) {
  if (!psAgent || !VAB_flPoolsCreated) return 0;
  M_SemaphoreTake(psAgent->hTransactionSemaphore);
  auto* t = static_cast<VAB_TRANSACTION_def*>(MEM_S_GetChunk(&VAB_sTransactionMemoryPool));
  if (!t) {
    EVENT_LOG_TRACE(16, VAB_VAC, "VAB_StartBufferTransaction: Sorry can't allocate psNewTransaction\n");
    M_SemaphoreGive(psAgent->hTransactionSemaphore);
    return 0;
  }
  memset(t, 0, sizeof *t);
  InitializeHeadList(&t->sBuffers);
  // Starts at the list head rather than at a buffer, because VAB_SendNext steps forward before it
  // sends and so lands on buffer 0 first.
  t->psCurrent = &t->sBuffers;
  t->dwAgentID = psAgent->dwAgentID;
  t->dwCode = dwCode;
  t->pfnRelease = pfnRelease;
  char* text = static_cast<char*>(MEM_S_GetChunk(&VAB_sCommandBufferMemoryPool));
  // The record is requested only when the text chunk was obtained, so the single test of b below
  // covers both failures.
  auto* b = text ? static_cast<VAB_BUFFER_def*>(MEM_S_GetChunk(&VAB_sBufferMemoryPool)) : nullptr;
  if (!b) {
    EVENT_LOG_TRACE(16, VAB_VAC, "VAB_StartBufferTransaction: Sorry can't allocate pcBuffer\n");
    if (text) MEM_S_FreeChunk(&VAB_sCommandBufferMemoryPool, text);
    MEM_S_FreeChunk(&VAB_sTransactionMemoryPool, t);
    M_SemaphoreGive(psAgent->hTransactionSemaphore);
    return 0;
  }
  // The length leaves out the terminator: code 12 travels as two bytes. VAB_ReceiveBuffer adds its
  // own zero before reading the number.
  const int n = snprintf(text, VAB_COMMAND_TEXT_SIZE, "%u", dwCode);
  VAB_AddBuffer(t, b, static_cast<DWORD>(n), text, &VAB_sCommandBufferMemoryPool);
  // The ID counter is guarded by the list lock, not by the building semaphore taken above.
  M_SemaphoreTake(psAgent->hTransactionListSemaphore);
  t->dwTransactionID = psAgent->dwNextTransactionID++;
  M_SemaphoreGive(psAgent->hTransactionListSemaphore);
  // Listed only when ended, so that a transaction is never sent while it grows.
  psAgent->psBuildingTransaction = t;
  return 1;
}

// Only queues the buffer; nothing is sent before the transaction ends. When it is queued, the data
// belongs to the transaction and goes to pfnRelease later, so it must not be freed or changed by
// the caller. On 0 the caller still owns it.
int VAB_SendBuffer(AGI_AGENT_INFORMATION_def* psAgent, DWORD dwLength, void* pData, MEM_POOL_def* psPool) {
  if (!psAgent || !psAgent->psBuildingTransaction || !pData) return 0;
  // An empty buffer counts as success but is not queued, so the data stays with the caller.
  if (!dwLength) return 1;
  auto* t = static_cast<VAB_TRANSACTION_def*>(psAgent->psBuildingTransaction);
  auto* b = static_cast<VAB_BUFFER_def*>(MEM_S_GetChunk(&VAB_sBufferMemoryPool));
  if (!b) return 0;
  VAB_AddBuffer(t, b, dwLength, pData, psPool);
  return 1;
}

// Makes the transaction visible to the sender and lets the next builder in. A 0 that comes from
// the posting does not undo this: the transaction is listed by then.
int VAB_EndBufferTransaction(AGI_AGENT_INFORMATION_def* psAgent) {
  if (!psAgent || !psAgent->psBuildingTransaction) return 0;
  auto* t = static_cast<VAB_TRANSACTION_def*>(psAgent->psBuildingTransaction);
  // Cleared while the building semaphore is still held; done later, it could wipe out the pointer
  // that the next builder has just set.
  psAgent->psBuildingTransaction = nullptr;
  M_SemaphoreTake(psAgent->hTransactionListSemaphore);
  // Added at the tail, so transactions go out in the order in which they were ended.
  InsertTailList(&psAgent->sTransactions, &t->sLink);
  M_SemaphoreGive(psAgent->hTransactionListSemaphore);
  M_SemaphoreGive(psAgent->hTransactionSemaphore);
  return VAB_PostNextBuffer(psAgent->dwAgentID, t->dwTransactionID);
}

// Unlinks a transaction and gives back its buffers and record.
static void VAB_RemoveTransaction(VAB_TRANSACTION_def* t) {
  // The caller must hold the list lock, and pfnRelease runs under it as well. With no pfnRelease,
  // the data of the buffers after the first is left alone.
  RemoveEntryList(&t->sLink);
  while (!IsListEmpty(&t->sBuffers)) {
    auto* b = CONTAINING_RECORD(RemoveHeadList(&t->sBuffers), VAB_BUFFER_def, sLink);
    if (b->dwIndex == 0)
      MEM_S_FreeChunk(&VAB_sCommandBufferMemoryPool, b->pbData);
    else if (t->pfnRelease)
      t->pfnRelease(b->pbData, b->psPool, t->dwCode);
    MEM_S_FreeChunk(&VAB_sBufferMemoryPool, b);
  }
  MEM_S_FreeChunk(&VAB_sTransactionMemoryPool, t);
}

// The caller must hold the list lock, and the pointer is good only while it does: another thread
// may remove the transaction afterwards.
static VAB_TRANSACTION_def* VAB_FindTransaction(AGI_AGENT_INFORMATION_def* a, DWORD dwTransactionID) {
  for (LIST_ENTRY* e = a->sTransactions.Flink; e != &a->sTransactions; e = e->Flink) {
    auto* t = CONTAINING_RECORD(e, VAB_TRANSACTION_def, sLink);
    if (t->dwTransactionID == dwTransactionID) return t;
  }
  return nullptr;
}

// Sends the transaction's next buffer; 2 when it has none left.
static int VAB_SendNext(VAB_TRANSACTION_def* t) {
  // The step comes before the send, so a buffer whose send failed is not tried again by the next
  // call. With buffers 0, 1 and 2, three calls send them and the fourth reaches the head and
  // returns 2.
  t->psCurrent = t->psCurrent->Flink;
  if (t->psCurrent == &t->sBuffers) return 2;
  auto* b = CONTAINING_RECORD(t->psCurrent, VAB_BUFFER_def, sLink);
  // Zero means not yet reported as written. It keeps the zombie check away until
  // VAB_S_OnBufferSent stamps a time.
  t->dwLastWritten = 0;
  return VAC_C_SendBuffer(t->dwTransactionID, t->dwAgentID, b->pbData, b->dwLength);
}

// Moves the agent's sending on by one buffer. It is called when a transaction ends, when the agent
// replies and when the zombie check finds a stall. The list lock is held across the send.
int VAB_PostNextBuffer(DWORD dwAgentID, DWORD dwTransactionID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    EVENT_LOG_TRACE(16, VAB_VAC, "VAB_PostNextBuffer: Agent ID [%d] was not found\n", static_cast<int>(dwAgentID));
    VAB_DEBUG_STOP();
    return 0;
  }
  M_SemaphoreTake(a->hTransactionListSemaphore);
  VAB_TRANSACTION_def* t = nullptr;
  // 0xFFFFFFFF means that nothing is being sent. The oldest listed transaction is then taken,
  // whichever ID the caller passed.
  if (a->dwSendingTransactionID == 0xFFFFFFFFu) {
    if (IsListEmpty(&a->sTransactions)) {
      M_SemaphoreGive(a->hTransactionListSemaphore);
      return 1;
    }
    t = CONTAINING_RECORD(a->sTransactions.Flink, VAB_TRANSACTION_def, sLink);
    a->dwSendingTransactionID = t->dwTransactionID;
  } else if (a->dwSendingTransactionID != dwTransactionID) {
    EVENT_LOG_TRACE(4, VAB_VAC, "VAB_PostNextBuffer: Tried to send transaction # %d while sending transaction %d\n",
                    static_cast<int>(dwTransactionID), static_cast<int>(a->dwSendingTransactionID));
    M_SemaphoreGive(a->hTransactionListSemaphore);
    // Not an error: a transaction that has just ended is already listed and gets its turn when
    // those before it are finished.
    return 1;
  } else {
    t = VAB_FindTransaction(a, dwTransactionID);
  }
  int r = 1;
  // A finished transaction is removed and the next one starts in the same call. If 5 has no buffer
  // left and 6 is waiting, 5 is freed, 6 becomes current and its buffer 0 goes out.
  while (t) {
    r = VAB_SendNext(t);
    if (r != 2) break;
    VAB_RemoveTransaction(t);
    t = IsListEmpty(&a->sTransactions) ? nullptr
                                       : CONTAINING_RECORD(a->sTransactions.Flink, VAB_TRANSACTION_def, sLink);
    a->dwSendingTransactionID = t ? t->dwTransactionID : 0xFFFFFFFFu;
    // Replaces the 2, so that running out of transactions is reported as success.
    r = 1;
  }
  // Also covers an ID that is current but no longer listed; without this the agent would stay
  // marked as busy.
  if (!t) a->dwSendingTransactionID = 0xFFFFFFFFu;
  M_SemaphoreGive(a->hTransactionListSemaphore);
  return r;
}

int VAB_S_OnBufferSent(DWORD dwAgentID, DWORD dwTransactionID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    EVENT_LOG_TRACE(8, VAB_VAC, "VAB_S_OnBufferSent : Agent %d not found \n", static_cast<int>(dwAgentID));
    return 0;
  }
  M_SemaphoreTake(a->hTransactionListSemaphore);
  if (a->dwSendingTransactionID != dwTransactionID)
    EVENT_LOG_TRACE(8, VAB_VAC,
                    "VAB_S_OnBufferSent : Sent Transaction(%d) doesn't match to Agent's Current Transaction ID (%d)\n",
                    static_cast<int>(dwTransactionID), static_cast<int>(a->dwSendingTransactionID));
  // A mismatch with the current transaction is only traced. The stamp still goes to the named one
  // if it is listed, and from then on its stall time is counted.
  VAB_TRANSACTION_def* t = VAB_FindTransaction(a, dwTransactionID);
  if (t) t->dwLastWritten = VAB_NowSeconds();
  else
    EVENT_LOG_TRACE(8, VAB_VAC, "VAB_S_OnBufferSent : Transaction %d not found\n", static_cast<int>(dwTransactionID));
  M_SemaphoreGive(a->hTransactionListSemaphore);
  return t ? 1 : 0;
}

void VAB_S_HandleZombieTransactions(void) {
  if (!VAB_flPoolsCreated) return;
  const DWORD now = VAB_NowSeconds();
  // IDs are tried upwards from 1. A node without an agent record is passed over, and the first ID
  // with neither ends the walk.
  for (DWORD id = 1;; ++id) {
    VOK_AGENT_SERVER_INFO_def* node = AGI_S_GetAgentNode(id);
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(id);
    if (!a) {
      if (!node) break;
      continue;
    }
    DWORD stalled = 0xFFFFFFFFu;
    M_SemaphoreTake(a->hTransactionListSemaphore);
    if (a->dwSendingTransactionID != 0xFFFFFFFFu) {
      VAB_TRANSACTION_def* t = VAB_FindTransaction(a, a->dwSendingTransactionID);
      // A stall counts only from a recorded write: stamped at second 1000, a transaction is
      // stalled once the clock reaches 1000 + VAB_ZOMBIE_SECONDS. One still being written has 0
      // here and is left alone.
      if (t && t->dwLastWritten && now >= t->dwLastWritten + VAB_ZOMBIE_SECONDS) stalled = t->dwTransactionID;
    }
    M_SemaphoreGive(a->hTransactionListSemaphore);
    if (stalled == 0xFFFFFFFFu) continue;
    EVENT_LOG_TRACE(4, VAB_VAC, "VAB_S_HandleZombieTransactions: Transaction=%d Stalled: sending next buffer\n",
                    static_cast<int>(stalled));
    // VAB_PostNextBuffer takes the list lock itself, so only the ID leaves the locked part above,
    // and the transaction is looked up again there.
    VAB_PostNextBuffer(id, stalled);
  }
}

// Frees the ended transactions, sent or not. One still being built is not listed and is untouched.
// The result is 1 even when the agent is unknown.
int VAB_S_DropTransactions(DWORD dwAgentID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a || !VAB_flPoolsCreated) return 1;
  M_SemaphoreTake(a->hTransactionListSemaphore);
  while (!IsListEmpty(&a->sTransactions))
    VAB_RemoveTransaction(CONTAINING_RECORD(a->sTransactions.Flink, VAB_TRANSACTION_def, sLink));
  // Marks the agent idle again, so the next transaction to end can start sending at once.
  a->dwSendingTransactionID = 0xFFFFFFFFu;
  M_SemaphoreGive(a->hTransactionListSemaphore);
  return 1;
}

// The release function for bitmap transactions. A null pool means that the data came from malloc,
// which is how VAB_SendBitBlock passes its copy of the bits.
void VAB_FreeBitmapInfo(void* pData, MEM_POOL_def* psPool, DWORD) {
  if (!pData) return;
  if (psPool)
    MEM_S_FreeChunk(psPool, pData);
  else
    free(pData);
}

// ---------------------------------------------------------------- the link's hooks

int VAC_C_SendBuffer(DWORD dwTransactionID, DWORD dwAgentID, const void* pData, DWORD dwLength) {
  VOK_AGENT_SERVER_INFO_def* node = AGI_S_GetAgentNode(dwAgentID);
  if (!node) return 0;
  // The transaction ID travels as the chunk ID, which is how the reply hook and
  // VAB_C_HoldChunkBuffer find the transaction again.
  return VOK_AGENT_S_SendChunks(&VOK_AGENT_sVokAgentInfo, pData, VOK_AGENT_CHUNK_SOURCE_BUFFER, dwTransactionID, 0, 0,
                                dwLength, node);
}

int VAC_C_SendBufferReply(DWORD dwTransactionID, VOK_AGENT_SERVER_INFO_def* psNode) {
  // The agent's reply to one buffer is what triggers the next one.
  return VAB_PostNextBuffer(AGI_S_GetAgentIDOfNode(psNode), dwTransactionID);
}

void VAB_C_OnBufferSent(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwTransactionID) {
  VAB_S_OnBufferSent(AGI_S_GetAgentIDOfNode(psNode), dwTransactionID);
}

// A queued chunk names its transaction and one of its buffers. A transaction
// moved on by the zombie check leaves the chunks of the buffers it skipped in
// the send queue, and it is removed, its buffers given back, while they wait:
// the link reads a buffer only while the transaction still holds it, under
// the transaction-list lock, which the removal takes too. Transaction IDs are
// not given twice, so a buffer given back and taken again for a later
// transaction never matches an old chunk.
int VAB_C_HoldChunkBuffer(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbBuffer, DWORD dwEnd,
                          void** ppHold) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(AGI_S_GetAgentIDOfNode(psNode));
  if (!a || !ppHold) return 0;
  M_SemaphoreTake(a->hTransactionListSemaphore);
  if (VAB_TRANSACTION_def* t = VAB_FindTransaction(a, dwChunkID)) {
    for (LIST_ENTRY* e = t->sBuffers.Flink; e != &t->sBuffers; e = e->Flink) {
      const VAB_BUFFER_def* b = CONTAINING_RECORD(e, VAB_BUFFER_def, sLink);
      // Both the address and the range must fit: a chunk that ends past the buffer's length is
      // refused as well.
      if (b->pbData == pbBuffer && dwEnd <= b->dwLength) {
        *ppHold = a->hTransactionListSemaphore;
        // Returns with the list lock still taken. The caller must hand *ppHold to
        // VAB_C_ReleaseChunkBuffer, or the agent's transactions stay blocked. On the refusals
        // nothing is left locked.
        return 1;
      }
    }
  }
  M_SemaphoreGive(a->hTransactionListSemaphore);
  EVENT_LOG_TRACE(8, VAB_VAC, "VAB_C_HoldChunkBuffer: buffer %p of transaction %d was given back before it was sent\n",
                  static_cast<const void*>(pbBuffer), static_cast<int>(dwChunkID));
  return 0;
}

void VAB_C_ReleaseChunkBuffer(void* pHold) {
  if (pHold) M_SemaphoreGive(static_cast<M_SEMAPHORE_HANDLE_def*>(pHold));
}

int VAC_C_ReceiveBuffer(VOK_AGENT_SERVER_INFO_def* psNode, DWORD dwChunkID, const BYTE* pbData, DWORD dwLength) {
  return VAB_ReceiveBuffer(AGI_S_GetAgentIDOfNode(psNode), dwChunkID, pbData, dwLength);
}

// ---------------------------------------------------------------- receiving

VAB_BUFFER_FUNCTION_def VAB_GetBufferFunction(DWORD dwCode) {
  // Picks the function that supplies the first buffer. Null makes VAB_ReceiveBuffer refuse the
  // code.
  switch (dwCode) {
    case VAB_APPLICATION_COW_DATA:
      return AGI_COWDataCreateCtrlBlock;
    case VAB_APPLICATION_BITMAP:
      return VAB_GetBufferFunctionForBitmap;
    default:
      return nullptr;
  }
}

// Runs twice in a transaction: first, with no first buffer yet, it supplies room for the
// arguments; then, with these filled, it supplies the block for the bits. VAB_BitmapBuffersDone
// follows.
int VAB_GetBufferFunctionForBitmap(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  if (!pbFirstBuffer) {
    // This memory is freed by VAB_BitmapBuffersDone when the block is complete, or by
    // VAB_AbandonReceive when the transaction ends early.
    BYTE* arguments = static_cast<BYTE*>(calloc(1, VAC_COMMAND_ARGUMENTS_SIZE));
    if (!arguments) return 0;
    *ppbBuffer = arguments;
    *pdwSize = VAC_COMMAND_ARGUMENTS_SIZE;
    psNext->pfnNext = VAB_GetBufferFunctionForBitmap;
    return 1;
  }
  const DWORD length = LoadBe32(pbFirstBuffer + 8);
  // The length comes from the agent and sets how much is copied into a block of
  // BITMAP_BLOCK_BYTES, so a larger one would write past its end.
  if (length > BITMAP_BLOCK_BYTES || length == 0) {
    EVENT_LOG_TRACE(16, VAB_VAC, "VAB_GetBufferFunctionForBitmap: Buffer too big [%d]\n", static_cast<int>(length));
    return 0;
  }
  BYTE* block = BITMAP_S_GetNewBitBlock();
  const DWORD handle = block ? AGI_S_NewHandle(block) : 0;
  // Covers both a missing block and a missing handle; only in the second case is there a block to
  // give back.
  if (!handle) {
    if (block) BITMAP_S_FreeBitBlock(block);
    return 0;
  }
  // A handle, in host order, where the record's arguments keep the block. It
  // is kept for a 0x5030 record only once the block is whole
  // (VAB_BitmapBuffersDone): a record naming it while the block still fills
  // must not take it from under the receive.
  memcpy(pbFirstBuffer + 20, &handle, sizeof handle);
  *ppbBuffer = block;
  *pdwSize = length;
  psNext->pfnNext = VAB_BitmapBuffersDone;
  return 1;
}

int VAB_BitmapBuffersDone(AGI_COW_NEXT_def* psNext, BYTE** ppbBuffer, DWORD* pdwSize, BYTE* pbFirstBuffer) {
  // Allocated before anything changes hands: if it fails, VAB_AbandonReceive still finds the
  // arguments and the block in the agent's record and frees both.
  auto* record = static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  if (!record) {
    EVENT_LOG_TRACE(16, VAB_VAC, "VAB_BitmapBuffersDone: Sorry can't allocate psQUELMCommand\n");
    return 0;
  }
  DWORD handle;
  memcpy(&handle, pbFirstBuffer + 20, sizeof handle);
  // The block is whole now, so its handle may be claimed. This must come before the record is
  // posted, or VAB_ReceiveSingleBitmap would not find it.
  VAB_KeepBlockHandle(handle);
  memset(record, 0, sizeof *record);
  // Gives the record the same command code as a marker sent by the agent, so one handler deals
  // with both.
  StoreBe32(&record->dwCommandCode, VAC_COMMAND_TYPE_SINGLE_BITMAP);
  memcpy(record->abArguments, pbFirstBuffer, VAC_COMMAND_ARGUMENTS_SIZE);
  record->hExtraBuffer.set(0);
  free(pbFirstBuffer);
  // A null next function with size 0 tells VAB_NextBuffer that the transaction is complete and
  // that the buffer is the finished record.
  psNext->pfnNext = nullptr;
  *ppbBuffer = reinterpret_cast<BYTE*>(record);
  *pdwSize = 0;
  return 1;
}

// The record a transaction left behind when it ended early: its first buffer
// and, for a bitmap block, the block.
static void VAB_AbandonReceive(AGI_AGENT_INFORMATION_def* a) {
  BYTE* first = static_cast<BYTE*>(a->pReceiveFirstBuffer);
  if (first && a->dwReceiveApplicationCode == VAB_APPLICATION_BITMAP) {
    // Past the arguments the block being filled, and the handle written
    // over them, are this receive's own (not yet kept for a record).
    if (a->pReceiveCurrentBuffer && a->pReceiveCurrentBuffer != first) {
      DWORD handle;
      memcpy(&handle, first + 20, sizeof handle);
      if (BYTE* block = static_cast<BYTE*>(AGI_S_ReleaseHandle(handle))) BITMAP_S_FreeBitBlock(block);
    }
    free(first);
  } else if (first && a->dwReceiveApplicationCode == VAB_APPLICATION_COW_DATA) {
    // Data of this kind is laid out by its own functions, so cleaning up is left to them.
    AGI_COWDataAbandon(first);
  }
  // A null function is the idle mark: the next fragment will be read as the code of a new
  // transaction.
  a->pfnReceiveCompletion = nullptr;
  a->pReceiveFirstBuffer = nullptr;
  a->pReceiveCurrentBuffer = nullptr;
  a->dwReceiveBytes = a->dwReceiveExpectedBytes = 0;
}

// Takes over the record: it goes out with the message, or is freed here when no message can be had
// or posted.
int VAB_NotifyApplicationBufferReady(AGI_AGENT_INFORMATION_def* psAgent, BYTE* pbRecord) {
  auto* record = reinterpret_cast<VAC_AGENT_COMMAND_INFORMATION*>(pbRecord);
  record->dwCommandNumber.set(0);
  // The chunk ID under which the transaction arrived is passed on as the sender's handle.
  StoreBe32(&record->hSenderHandle, psAgent->dwReceiveReserved);
  AGI_MESSAGE_def* m =
      AGI_sMessageQueue ? static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sMessageQueue)) : nullptr;
  if (m) {
    m->dwMessageNumber = psAgent->dwReceiveReserved;
    m->dwAgentID = psAgent->dwAgentID;
    m->psCommand = record;
    if (MSGQ_S_PostMessage(AGI_sMessageQueue, m, 0)) return 1;
    MSGQ_S_FreeMessage(AGI_sMessageQueue, m);
  }
  EVENT_LOG_TRACE(12, VAB_VAC, "Sorry, can't post message \n");
  AGI_S_FreeCommand(record);
  return 0;
}

// Calls the current function for the next buffer; 1 while the transaction
// goes on, 2 when its record was handed over, 0 on a refusal.
static int VAB_NextBuffer(AGI_AGENT_INFORMATION_def* a) {
  // The called function fills these in: what runs after the coming buffer, where the bytes go and
  // how many are expected.
  AGI_COW_NEXT_def next = {nullptr};
  BYTE* buffer = nullptr;
  DWORD length = 0;
  auto fn = reinterpret_cast<VAB_BUFFER_FUNCTION_def>(a->pfnReceiveCompletion);
  BYTE* first = static_cast<BYTE*>(a->pReceiveFirstBuffer);
  if (!fn(&next, &buffer, &length, first)) {
    EVENT_LOG_TRACE(10, VAB_VAC, "VAB_ReceiveBuffer:pGetBufferFunction failed");
    VAB_AbandonReceive(a);
    return 0;
  }
  // The first buffer is remembered because later functions in the chain read their arguments from
  // it. A null one tells a function that it is the first call.
  if (!first) a->pReceiveFirstBuffer = buffer;
  if (next.pfnNext || length) {
    a->pfnReceiveCompletion = reinterpret_cast<void*>(next.pfnNext);
    a->pReceiveCurrentBuffer = buffer;
    a->dwReceiveBytes = 0;
    a->dwReceiveExpectedBytes = length;
    return 1;
  }
  // The receive state is cleared before the record is handed over, so the agent's next transaction
  // can begin with a clean start.
  a->pfnReceiveCompletion = nullptr;
  a->pReceiveFirstBuffer = nullptr;
  a->pReceiveCurrentBuffer = nullptr;
  a->dwReceiveBytes = a->dwReceiveExpectedBytes = 0;
  if (buffer) VAB_NotifyApplicationBufferReady(a, buffer);
  return 2;
}

// Takes one fragment from the link. The first of a transaction carries only the application code;
// the later ones fill buffers and need not line up with their edges.
int VAB_ReceiveBuffer(DWORD dwAgentID, DWORD dwChunkID, const BYTE* pbData, DWORD dwLength) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    EVENT_LOG_TRACE(16, VAB_VAC, "VAB_ReceiveBuffer: No agent\n");
    return 0;
  }
  if (!dwLength) return 1;
  if (!a->pfnReceiveCompletion) {
    char text[VAB_COMMAND_TEXT_SIZE] = "";
    // At most one byte less than the array is copied, so the zero from its initialisation always
    // ends the text.
    memcpy(text, pbData, dwLength < sizeof text - 1 ? dwLength : sizeof text - 1);
    const DWORD code = static_cast<DWORD>(strtoul(text, nullptr, 10));
    VAB_BUFFER_FUNCTION_def fn = VAB_GetBufferFunction(code);
    if (!fn) {
      EVENT_LOG_TRACE(10, VAB_VAC, "VAB_ReceiveBuffer: no buffer function for application code [%u]\n", code);
      return 0;
    }
    a->dwReceiveAgent = dwAgentID;
    // The chunk ID is kept for VAB_NotifyApplicationBufferReady, which puts it into the finished
    // record.
    a->dwReceiveReserved = dwChunkID;
    a->dwReceiveApplicationCode = code;
    a->pReceiveFirstBuffer = nullptr;
    a->pfnReceiveCompletion = reinterpret_cast<void*>(fn);
    return VAB_NextBuffer(a) ? 1 : 0;
  }
  DWORD at = 0;
  while (at < dwLength) {
    BYTE* current = static_cast<BYTE*>(a->pReceiveCurrentBuffer);
    if (!current) return 0;
    const DWORD room = a->dwReceiveExpectedBytes - a->dwReceiveBytes;
    // Copies no more than the buffer still lacks. If 64 bytes are missing and 100 arrive, 64
    // complete this buffer and the loop puts the other 36 into the next one.
    const DWORD n = room < dwLength - at ? room : dwLength - at;
    memcpy(current + a->dwReceiveBytes, pbData + at, n);
    a->dwReceiveBytes += n;
    at += n;
    if (a->dwReceiveBytes < a->dwReceiveExpectedBytes) continue;
    const int r = VAB_NextBuffer(a);
    if (r == 0) return 0;
    if (r == 2) return 1;  // the rest of the fragment is dropped
  }
  return 1;
}

// ---------------------------------------------------------------- bitmaps

int VAB_S_RequestBitmap(DWORD dwAgentID, DWORD dwBitmapID, DWORD dwJobID, DWORD dwReference, DWORD dwType,
                        DWORD dwCurrentJobID) {
  EVENT_LOG_TRACE(4, VAB_VAC,
                  "VAB_S_RequestBitmap: Requesting bitmap of type %d, job %d, bitmapID 0x%x, From agent 0x%x, "
                  "CurrentJob %d\n",
                  static_cast<int>(dwType), static_cast<int>(dwJobID), dwBitmapID, dwAgentID,
                  static_cast<int>(dwCurrentJobID));
  if (!AGI_GetAgentInformationByID(dwAgentID)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_S_RequestBitmap: Sorry, cant find the agent by ID [0x%x]\n", dwAgentID);
    return 0;
  }
  // Argument offsets are in bytes: 0 job, 4 type, 8 bitmap, 16 reference, 44 current job. The rest
  // stay zero. A result of 1 says only that the request was posted.
  VAC_AGENT_COMMAND_INFORMATION record;
  memset(&record, 0, sizeof record);
  VAC_S_SetArgument32(&record, 0, dwJobID);
  VAC_S_SetArgument32(&record, 4, dwType);
  VAC_S_SetArgument32(&record, 8, dwBitmapID);
  VAC_S_SetArgument32(&record, 16, dwReference);
  // Word 44 travels little-endian and is not converted.
  StoreLe32(record.abArguments + 44, dwCurrentJobID);
  if (!AGI_PostAgentCommand(dwAgentID, VAC_COMMAND_TYPE_BITMAP_REQUEST, record.abArguments, nullptr)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "Sorry, can't send VAC_COMMAND_TYPE_BITMAP_REQUEST to agent 0x%x\n", dwAgentID);
    return 0;
  }
  return 1;
}

// Announces an all-set page or block without sending its bits, hence the length 0 at offset 8. The
// layout is otherwise that of the arguments in VAB_SendBitBlock. For a page, dwIndex is the page
// number; for a block, it counts blocks through the whole bitmap.
static int VAB_PostSingle(DWORD dwAgentID, DWORD dwJobID, DWORD dwKind, DWORD dwIndex, DWORD dwBitmapID) {
  VAC_AGENT_COMMAND_INFORMATION record;
  memset(&record, 0, sizeof record);
  VAC_S_SetArgument32(&record, 0, dwJobID);
  VAC_S_SetArgument32(&record, 4, dwKind);
  VAC_S_SetArgument32(&record, 8, 0);
  VAC_S_SetArgument32(&record, 12, dwIndex);
  VAC_S_SetArgument32(&record, 16, dwBitmapID);
  if (AGI_PostAgentCommand(dwAgentID, VAC_COMMAND_TYPE_SINGLE_BITMAP, record.abArguments, nullptr)) return 1;
  EVENT_LOG_TRACE(12, VAB_VAC, "Sorry, can't send VAC_COMMAND_TYPE_SINGLE_BITMAP to agent [0x%x]\n", dwAgentID);
  return 0;
}

// One block of bits as a transaction of three buffers; 1 when it was queued.
static int VAB_SendBitBlock(AGI_AGENT_INFORMATION_def* a, DWORD dwJobID, DWORD dwIndex, DWORD dwBitmapID,
                            const BYTE* pbBlock) {
  // Both pieces of memory are obtained before the transaction starts, so running out leaves no
  // half-built transaction behind.
  BYTE* arguments = static_cast<BYTE*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  BYTE* copy = arguments ? static_cast<BYTE*>(malloc(BITMAP_BLOCK_BYTES)) : nullptr;
  if (!copy) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_SendBitmap: No memory for bit block\n");
    if (arguments) MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, arguments);
    return 0;
  }
  memset(arguments, 0, VAC_COMMAND_ARGUMENTS_SIZE);
  // The third word is the length that the receiver reads at offset 8 to size its second buffer.
  const DWORD words[5] = {dwJobID, VAB_BITMAP_KIND_BITS, BITMAP_BLOCK_BYTES, dwIndex, dwBitmapID};
  for (int i = 0; i < 5; ++i) StoreBe32(arguments + 4 * i, words[i]);
  // The transaction may wait behind others, so it carries its own copy and does not depend on the
  // bitmap's block staying as it is.
  memcpy(copy, pbBlock, BITMAP_BLOCK_BYTES);
  if (!VAB_StartBufferTransaction(a, VAB_APPLICATION_BITMAP, VAB_FreeBitmapInfo)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_SendBitmap: VAB_StartBufferTransaction failed\n");
    MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, arguments);
    free(copy);
    return 0;
  }
  if (!VAB_SendBuffer(a, VAC_COMMAND_ARGUMENTS_SIZE, arguments, &AGI_sAgentCommandsMemoryPool)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_SendBitmap: VAB_SendBuffer failed\n");
    // A refused buffer was not taken over by the transaction, so it is freed here.
    MEM_S_FreeChunk(&AGI_sAgentCommandsMemoryPool, arguments);
    arguments = nullptr;
  }
  if (!VAB_SendBuffer(a, BITMAP_BLOCK_BYTES, copy, nullptr)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_SendBitmap: VAB_SendBuffer failed\n");
    free(copy);
  }
  // Called whatever the two sends returned, because it gives back the semaphore taken at the
  // start.
  if (!VAB_EndBufferTransaction(a)) EVENT_LOG_TRACE(12, VAB_VAC, "VAB_SendBuffer: VAB_EndBufferTransaction failed\n");
  return 1;
}

// Posts the description of the bitmap first, then its pieces in rising order. The receiver needs
// the description to have a control to put pieces in. Clear pages and blocks are not sent at all.
int VAB_SendBitmap(DWORD dwAgentID, DWORD dwDiskID, DWORD dwReference, BITMAP_def* psBitmap, DWORD dwJobID,
                   DWORD dwType) {
  if (!psBitmap) {
    EVENT_LOG_TRACE(18, VAB_VAC, "VAB_SendBitmap: Trying to send a NULL bitmap\n");
    return 0;
  }
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_SendBitmap: Cannot find the agent by ID [0x%x]\n", dwAgentID);
    VAB_DEBUG_STOP();
    return 0;
  }
  const DWORD count = static_cast<DWORD>(BITMAP_S_CountBlocks(psBitmap));
  if (!count) EVENT_LOG_TRACE(8, VAB_VAC, "VAB_SendBitmap: We are sending an empty bitmap\n");
  // fetch_add returns the old value, so adding 1 gives the new one. The pieces carry this ID,
  // which ties them to the description.
  const DWORD bitmapID = static_cast<DWORD>(VAB_iControlID.fetch_add(1, std::memory_order_relaxed) + 1);
  VAC_AGENT_COMMAND_INFORMATION record;
  memset(&record, 0, sizeof record);
  VAC_S_SetArgument32(&record, 0, dwJobID);
  VAC_S_SetArgument32(&record, 4, dwType);
  VAC_S_SetArgument32(&record, 8, dwDiskID);
  VAC_S_SetArgument32(&record, 12, count);
  VAC_S_SetArgument32(&record, 16, dwReference);
  VAC_S_SetArgument32(&record, 20, static_cast<DWORD>(psBitmap->iScalingShift));
  VAC_S_SetArgument64(&record, 24, psBitmap->qwStart);
  VAC_S_SetArgument64(&record, 32, psBitmap->qwSize);
  VAC_S_SetArgument32(&record, 40, bitmapID);
  if (!AGI_PostAgentCommand(dwAgentID, VAC_COMMAND_TYPE_START_BITMAP, record.abArguments, nullptr)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "Sorry, can't send VAC_COMMAND_TYPE_START_BITMAP to agent 0x%x\n", dwAgentID);
    return 0;
  }
  DWORD sent = 0;
  for (DWORD page = 0; page < BITMAP_PAGES && sent < count; ++page) {
    BITMAP_LUT_def* lut = psBitmap->apsPages[page];
    if (!lut) continue;
    // The all-set page is a marker address, not a table, so it must be recognised before anything
    // is read through it.
    if (lut == BITMAP_ALL_SET_PAGE) {
      if (!VAB_PostSingle(dwAgentID, dwJobID, VAB_BITMAP_KIND_PAGE, page, bitmapID)) return 0;
      // One marker stands for a whole page of blocks; the receiver takes the same number off its
      // count.
      sent += BITMAP_LUT_ENTRIES;
      continue;
    }
    for (DWORD block = 0; block < BITMAP_LUT_ENTRIES && sent < count; ++block) {
      BYTE* bits = lut->apbyBlocks[block];
      if (!bits) continue;
      // Numbers blocks through the whole bitmap: block 5 of page 2 is 2 * BITMAP_LUT_ENTRIES + 5.
      // The receiver splits it again by division and remainder.
      const DWORD index = page * BITMAP_LUT_ENTRIES + block;
      if (bits == BITMAP_ALL_SET_BLOCK) {
        if (!VAB_PostSingle(dwAgentID, dwJobID, VAB_BITMAP_KIND_BLOCK, index, bitmapID)) return 0;
      } else if (!VAB_SendBitBlock(a, dwJobID, index, bitmapID, bits)) {
        return 0;
      }
      ++sent;
    }
  }
  // The receiver was told to wait for count blocks, so with fewer sent its bitmap would not become
  // complete.
  if (sent != count) {
    EVENT_LOG_TRACE(18, VAB_VAC, "internal error - sent %d bitmaps, while only %d are available\n", static_cast<int>(sent),
                    static_cast<int>(count));
    return 0;
  }
  return 1;
}

int VAB_StartReceivingJobBitmap(DWORD dwAgentID, const VAC_AGENT_COMMAND_INFORMATION* psRecord) {
  const DWORD job = VAC_S_GetArgument32(psRecord, 0);
  const DWORD bitmaps = VAC_S_GetArgument32(psRecord, 4);
  const DWORD type = VAC_S_GetArgument32(psRecord, 8);
  const DWORD reference = VAC_S_GetArgument32(psRecord, 12);
  // A job has one holder per sending agent; a repeated list replaces the earlier one instead of
  // adding to it.
  if (BITMAP_CONTROL_LIST_HOLDER_def* old = BITMAP_S_FindControlListHolderByIDAndSource(job, dwAgentID)) {
    EVENT_LOG_TRACE(8, VAB_VAC, "VAB_StartReceivingJobBitmap: This control already exists we free it and building new one\n");
    BITMAP_S_DeleteControlListHolder(old);
  }
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_CreateControlListHolder(job, bitmaps, reference, type, dwAgentID);
  if (!h) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_StartReceivingJobBitmap : Could not create new Control List holder\n");
    return 0;
  }
  if (!bitmaps) EVENT_LOG_TRACE(8, VAB_VAC, "We are not waiting for any bitmaps\n");
  return 1;
}

// A control whose last piece arrived: stable, and its holder told.
static void VAB_ControlComplete(BITMAP_CONTROL_def* c, DWORD dwAgentID) {
  c->dwState = BITMAP_CONTROL_STATE_STABLE;
  BITMAP_CONTROL_LIST_HOLDER_def* h = c->psHolder;
  // Keeps the count from wrapping below zero. The monitor is told once, when the last outstanding
  // bitmap of the holder is complete.
  if (!h || !h->dwBitmapsIncomplete) return;
  if (--h->dwBitmapsIncomplete == 0)
    AGI_S_MonitorCtrlReply(AGI_MONITOR_BITMAPS_ARRIVED, 0, dwAgentID, 0, 0, h->dwRequestID, h, 0, 0);
}

// Reads the arguments at the offsets where VAB_SendBitmap writes them. The job's holder must exist
// already, so a bitmap that comes before its job list is refused.
int VAB_StartReceivingBitmap(DWORD dwAgentID, const VAC_AGENT_COMMAND_INFORMATION* psRecord) {
  const DWORD job = VAC_S_GetArgument32(psRecord, 0);
  const DWORD disk = VAC_S_GetArgument32(psRecord, 8);
  const DWORD count = VAC_S_GetArgument32(psRecord, 12);
  const INT shift = static_cast<INT>(VAC_S_GetArgument32(psRecord, 20));
  const QWORD start = VAC_S_GetArgument64(psRecord, 24);
  const QWORD size = VAC_S_GetArgument64(psRecord, 32);
  const DWORD id = VAC_S_GetArgument32(psRecord, 40);
  BITMAP_CONTROL_LIST_HOLDER_def* h = BITMAP_S_FindControlListHolderByIDAndSource(job, dwAgentID);
  if (!h) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_StartReceivingBitmap: Could not find a control holder for this bitmap ERROR\n");
    return 0;
  }
  // The range must fit what a bitmap can hold.
  if (shift < 0 || shift > 63 || size == 0 || ((size - 1) >> shift) >= BITMAP_MAX_BITS || start + size < start) {
    // The order of the tests matters: the shift is checked before it is used, and a zero size
    // before 1 is taken from it. With size 1000 and shift 3 the last bit is 999 >> 3 = 124, which
    // must be below BITMAP_MAX_BITS. The last test refuses a range whose end wraps around.
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_StartReceivingBitmap: **** Error in Bitmap Create ****\n");
    return 0;
  }
  BITMAP_def* b = BITMAP_S_Create(start, size, shift);
  if (!b) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_StartReceivingBitmap: **** Error in Bitmap Create ****\n");
    return 0;
  }
  BITMAP_CONTROL_def* c = BITMAP_S_CreateControl(b);
  if (!c) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_StartReceivingBitmap: Could not create bitmap control\n");
    // No control took the bitmap over, so it is deleted here.
    BITMAP_S_Delete(b);
    return 0;
  }
  // The control is filled in and linked in one hold of the lock, so others that take it see the
  // control complete or not at all.
  M_SemaphoreTake(hBitmapControlListSemaphore);
  c->dwJobID = job;
  c->dwBlocksExpected = count;
  c->dwState = BITMAP_CONTROL_STATE_RECEIVING;
  c->dwDiskSignature = disk;
  c->dwSource = dwAgentID;
  c->dwBitmapID = id;
  c->psHolder = h;
  InsertHeadList(&h->sControls, &c->sHolderLink);
  M_SemaphoreGive(hBitmapControlListSemaphore);
  // With no blocks expected no piece will follow, so an empty bitmap is completed at once.
  if (!count) VAB_ControlComplete(c, dwAgentID);
  return 1;
}

// Puts one piece into its bitmap: an all-set page, an all-set block or a block of real bits. The
// checks on index and kind come before the bitmap is touched.
int VAB_ReceiveSingleBitmap(DWORD dwAgentID, const VAC_AGENT_COMMAND_INFORMATION* psRecord) {
  const DWORD job = VAC_S_GetArgument32(psRecord, 0);
  const DWORD kind = VAC_S_GetArgument32(psRecord, 4);
  const DWORD index = VAC_S_GetArgument32(psRecord, 12);
  const DWORD id = VAC_S_GetArgument32(psRecord, 16);
  // A received block travels as a handle in host order.
  DWORD handle = 0;
  if (kind == VAB_BITMAP_KIND_BITS) memcpy(&handle, psRecord->abArguments + 20, sizeof handle);
  BYTE* received = handle ? VAB_TakeBlock(handle) : nullptr;
  // Frees the received block on every way out, success included, because its bits are copied into
  // the bitmap's own block.
  struct Release {
    BYTE* p;
    ~Release() {
      if (p) BITMAP_S_FreeBitBlock(p);
    }
  } release{received};
  // The ID, the job and the sending agent must all match, so a piece is not put into a bitmap that
  // came from another agent.
  BITMAP_CONTROL_def* c = BITMAP_S_FindControlByIDJobIDAndSource(id, job, dwAgentID);
  if (!c || !c->psBitmap) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_ReceiveSingleBitmap: This bitmap does not exist\n");
    return 0;
  }
  BITMAP_def* b = c->psBitmap;
  // Only for a page is the index the page number itself. Otherwise 2 * BITMAP_LUT_ENTRIES + 5
  // gives page 2 here and slot 5 below.
  const DWORD page = kind == VAB_BITMAP_KIND_PAGE ? index : index / BITMAP_LUT_ENTRIES;
  const DWORD slot = index % BITMAP_LUT_ENTRIES;
  if (page >= BITMAP_PAGES || (kind != VAB_BITMAP_KIND_PAGE && index >= BITMAP_PAGES * BITMAP_LUT_ENTRIES)) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_ReceiveSingleBitmap: index [%u] of kind [%u] is out of the bitmap\n", index, kind);
    return 0;
  }
  if (kind == VAB_BITMAP_KIND_BITS && !received) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_ReceiveSingleBitmap: no block of bits came with index [%u]\n", index);
    return 0;
  }
  if (kind != VAB_BITMAP_KIND_PAGE && kind != VAB_BITMAP_KIND_BLOCK && kind != VAB_BITMAP_KIND_BITS) {
    EVENT_LOG_TRACE(12, VAB_VAC, "VAB_ReceiveSingleBitmap: unknown kind [%u]\n", kind);
    return 0;
  }
  DWORD pieces = 1;
  if (kind == VAB_BITMAP_KIND_PAGE) {
    BITMAP_LUT_def* old = b->apsPages[page];
    // A real page is freed before the marker replaces it, together with its real blocks. The
    // marker addresses were not allocated and must not be freed.
    if (old && old != BITMAP_ALL_SET_PAGE) {
      for (BYTE*& block : old->apbyBlocks)
        if (block && block != BITMAP_ALL_SET_BLOCK) BITMAP_S_FreeBitBlock(block);
      BITMAP_S_FreeLutPage(old);
    }
    b->apsPages[page] = BITMAP_ALL_SET_PAGE;
    pieces = BITMAP_LUT_ENTRIES;
  } else {
    if (b->apsPages[page] == BITMAP_ALL_SET_PAGE) {
      // Already all set: the piece counts, nothing changes.
    } else {
      // The page table is created with the first piece that falls into it. If that fails, the
      // piece is not counted and the bitmap stays incomplete.
      if (!b->apsPages[page] && !(b->apsPages[page] = BITMAP_S_GetNewLutPage())) {
        EVENT_LOG_TRACE(12, VAB_VAC, "Unable To Allocate new bitblock\n");
        return 0;
      }
      BYTE*& entry = b->apsPages[page]->apbyBlocks[slot];
      if (kind == VAB_BITMAP_KIND_BLOCK) {
        if (entry && entry != BITMAP_ALL_SET_BLOCK) BITMAP_S_FreeBitBlock(entry);
        entry = BITMAP_ALL_SET_BLOCK;
      } else {
        // The all-set marker cannot be written to, so a real block takes its place. A real block
        // already there is reused and overwritten.
        if (!entry || entry == BITMAP_ALL_SET_BLOCK) entry = BITMAP_S_GetNewBitBlock();
        if (!entry) {
          EVENT_LOG_TRACE(12, VAB_VAC, "BIT_MAP_REGULAR: out of memory\n");
          return 0;
        }
        memcpy(entry, received, BITMAP_BLOCK_BYTES);
      }
    }
  }
  // Stops at 0 instead of wrapping: with 3 blocks missing, a page marker worth more than 3 leaves
  // 0. A repeated piece is counted again.
  c->dwBlocksExpected = c->dwBlocksExpected > pieces ? c->dwBlocksExpected - pieces : 0;
  EVENT_LOG_TRACE(4, VAB_VAC,
                  kind == VAB_BITMAP_KIND_PAGE    ? "LUT ALL ONES, still missing %d\n"
                  : kind == VAB_BITMAP_KIND_BLOCK ? "BITMAP ALL ONES, still missing %d\n"
                                                  : "DEBUG_ONLY: NO Compression, Got one, still missing %d\n",
                  static_cast<int>(c->dwBlocksExpected));
  // The state test lets a bitmap complete only once; pieces that arrive afterwards do not lower
  // the holder's count again.
  if (!c->dwBlocksExpected && c->dwState == BITMAP_CONTROL_STATE_RECEIVING) VAB_ControlComplete(c, dwAgentID);
  return 1;
}
