// Per-sector signatures of one copy-on-write read. Every notification
// attached to a read (a 16 KB block or a bitmap read) enters, per sector it
// covers, the agent's 32-bit signature of the sector's former contents (a
// READ signature) and of its new contents (a WRITE signature), tagged with
// its COW ID and agent. The rules of SignaturesManagment_S_Add keep, per
// sector, the READ signature that still describes the point in time; the
// synchroniser later asks the agents for exactly the sectors that hold one.
// Signatures are compared here, never computed.
//
// Rules of SignaturesManagment_S_Add (an entry matches a value and COW ID
// when it has that value under another COW ID):
//  - WRITE: a matching READ entry is removed, unless it comes from the same
//    agent with a smaller COW ID (the sector was written back to what it was:
//    the "XY-YX" case, logged); the WRITE entry is then entered.
//  - READ: not entered when a WRITE entry matches. Of one agent only the
//    earliest COW's READ entry is kept: when the first READ entry of the
//    sector comes from the same agent, a smaller COW ID takes its place and
//    a larger one is dropped.
//  - A value already in the target list is never entered twice.
// A notification's WRITE signatures are entered before its READ signatures.
//
// Tables are used under hCowJobListsSemaphore; a table's read-message count
// under hAgentRequestsCounterSemaphore.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define COW_SIGNATURE_SLOTS 32
#define COW_SIGNATURES_DISCARDS_NOT_SENT 54  // the discard counter of a new table
#define READ_SIGNATURE 1u
#define WRITE_SIGNATURE 2u

// Records
// One signature in a slot's list (pool "msSingleCOWSignature").
struct COW_SINGLE_SIGNATURE_def {
  LIST_ENTRY sListEntry;
  DWORD dwType;  // READ_SIGNATURE or WRITE_SIGNATURE
  DWORD dwSignature;
  DWORD dwCOWID;  // of one agent, a smaller COW ID is an earlier write
  DWORD dwAgent;
};

// The table of one read (pool "msReadBlockSignaturesList").
struct COW_READ_BLOCK_SIGNATURES_def {
  DWORD dwReadMessages;     // data requests sent and not yet answered
  DWORD dwDiscardMessages;  // 54 until the discards are sent, then the number sent
  struct {
    LIST_ENTRY sRead;   // by signature ascending
    LIST_ENTRY sWrite;  // by signature ascending
  } asSlots[COW_SIGNATURE_SLOTS];  // slot i: sector i of the read
};

// Globals
extern MEM_POOL_def msReadBlockSignaturesList;
extern MEM_POOL_def msSingleCOWSignature;

// Operations
// Creates the two pools (once); 1, or 0 (logged).
int SignaturesManagment_S_Init(void);
// A table with counters 0 and 54 and empty lists, or null (logged).
COW_READ_BLOCK_SIGNATURES_def* SignaturesManagment_S_GetNew(void);
// Frees every entry, then the table (null is ignored).
void SignaturesManagment_S_ReleaseBlock(COW_READ_BLOCK_SIGNATURES_def* psTable);
// Enters one signature at a sector offset by the rules above: 1 entered or
// skipped by a rule, 0 refused (offset 32 or more, an unknown type, a table
// found inconsistent) or out of memory; a refusal leaves the table unchanged.
int SignaturesManagment_S_Add(QWORD qwOffset, DWORD dwSignature, DWORD dwType, DWORD dwCOWID,
                              COW_READ_BLOCK_SIGNATURES_def* psTable, DWORD dwAgent);
// The table to the trace (level 4).
void PrintBlockSignatures(COW_READ_BLOCK_SIGNATURES_def* psTable);
