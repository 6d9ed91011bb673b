// Per-sector signatures of one copy-on-write read.
#include "cow/CowSignatures.h"

#include "foundation/DebugPrint.h"
#include "foundation/EventLog.h"

#include <cstring>

// Two pools back the signatures: one chunk for each table and one for each entry linked into a
// table's slots. A set hLock is the sign throughout this code that a pool has been created.
MEM_POOL_def msReadBlockSignaturesList;
MEM_POOL_def msSingleCOWSignature;

namespace {

const char kAsterisks[] = "************************************************************\n";

COW_SINGLE_SIGNATURE_def* EntryOf(LIST_ENTRY* e) { return CONTAINING_RECORD(e, COW_SINGLE_SIGNATURE_def, sListEntry); }

void FreeEntry(COW_SINGLE_SIGNATURE_def* s) { MEM_S_FreeChunk(&msSingleCOWSignature, s); }

// The first entry with the value under another COW ID; the walk stops at the
// first larger value.
COW_SINGLE_SIGNATURE_def* FindMatch(LIST_ENTRY* list, DWORD dwSignature, DWORD dwCOWID) {
  for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
    COW_SINGLE_SIGNATURE_def* s = EntryOf(e);
    if (s->dwSignature > dwSignature) break;
    if (s->dwSignature == dwSignature && s->dwCOWID != dwCOWID) return s;
  }
  return nullptr;
}

// Where a value goes in a sorted list: the entry to insert before (the head
// at the end), or null when the value is there already.
LIST_ENTRY* InsertionPoint(LIST_ENTRY* list, DWORD dwSignature) {
  LIST_ENTRY* e = list->Flink;
  for (; e != list; e = e->Flink) {
    const DWORD v = EntryOf(e)->dwSignature;
    if (v == dwSignature) return nullptr;
    if (v > dwSignature) break;
  }
  return e;
}

void InsertBefore(LIST_ENTRY* before, LIST_ENTRY* entry) { InsertTailList(before, entry); }

const char* TypeText(DWORD dwType) {
  return dwType == READ_SIGNATURE ? "READ" : dwType == WRITE_SIGNATURE ? "WRITE" : "UNKNOWN";
}

void PrintList(LIST_ENTRY* list, DWORD dwOffset) {
  for (LIST_ENTRY* e = list->Flink; e != list; e = e->Flink) {
    const COW_SINGLE_SIGNATURE_def* s = EntryOf(e);
    EVENT_LOG_TRACE(4, COW_SYNC, "Sector offset [%d]: signature [%d] from ID [0x%x] , %s\n", static_cast<int>(dwOffset),
                    static_cast<int>(s->dwSignature), s->dwCOWID, TypeText(s->dwType));
  }
}

}  // namespace

// Can be called again: a pool that exists is kept. If the second pool fails, the first one stays,
// and a later call creates only what is missing.
int SignaturesManagment_S_Init(void) {
  if (!msReadBlockSignaturesList.hLock &&
      !MEM_S_CreateMEMPool(&msReadBlockSignaturesList, sizeof(COW_READ_BLOCK_SIGNATURES_def), 20, 20,
                           "msReadBlockSignaturesList")) {
    EVENT_LOG_TRACE(18, COW_SYNC,
                    "SignaturesManagment_S_Init: FATAL Error could not allocate signatures for read blockList.\n");
    return 0;
  }
  if (!msSingleCOWSignature.hLock &&
      !MEM_S_CreateMEMPool(&msSingleCOWSignature, sizeof(COW_SINGLE_SIGNATURE_def), 10, 10, "msSingleCOWSignature")) {
    EVENT_LOG_TRACE(18, COW_SYNC,
                    "SignaturesManagment_S_Init: FATAL Error could not allocate signatures for single signature.\n");
    return 0;
  }
  return 1;
}

// Sets both counters and all list heads itself and does not rely on what the chunk contains. The
// empty heads point to themselves, so a table must not be copied or moved as raw bytes.
COW_READ_BLOCK_SIGNATURES_def* SignaturesManagment_S_GetNew(void) {
  auto* t = msReadBlockSignaturesList.hLock
                ? static_cast<COW_READ_BLOCK_SIGNATURES_def*>(MEM_S_GetChunk(&msReadBlockSignaturesList))
                : nullptr;
  if (!t) {
    EVENT_LOG_TRACE(16, Internal, "SignaturesManagment_S_GetNew: FATAL Error could not allocate memory.\n");
    return nullptr;
  }
  t->dwReadMessages = 0;
  // A marker rather than a count, which keeps "no discards sent yet" distinct from a number of
  // discards.
  t->dwDiscardMessages = COW_SIGNATURES_DISCARDS_NOT_SENT;
  for (auto& slot : t->asSlots) {
    InitializeHeadList(&slot.sRead);
    InitializeHeadList(&slot.sWrite);
  }
  return t;
}

void SignaturesManagment_S_ReleaseBlock(COW_READ_BLOCK_SIGNATURES_def* psTable) {
  if (!psTable) return;
  // The entries go back to their pool before the table does, because the list heads that lead to
  // them lie inside the table.
  for (auto& slot : psTable->asSlots)
    for (LIST_ENTRY* list : {&slot.sRead, &slot.sWrite})
      while (!IsListEmpty(list)) FreeEntry(EntryOf(RemoveHeadList(list)));
  MEM_S_FreeChunk(&msReadBlockSignaturesList, psTable);
}

// Enters one value for one sector, with qwOffset counted from the start of the block. A result of
// 1 does not mean that an entry was added: duplicates and values outranked by another entry also
// give 1. A 0 means a null table, an offset out of range, a wrong type or no memory.
int SignaturesManagment_S_Add(QWORD qwOffset, DWORD dwSignature, DWORD dwType, DWORD dwCOWID,
                              COW_READ_BLOCK_SIGNATURES_def* psTable, DWORD dwAgent) {
  if (!psTable || qwOffset >= COW_SIGNATURE_SLOTS) {
    EVENT_LOG_TRACE(16, COW_SYNC, "SignaturesManagment_S_Add: invalid offset in block\n");
    return 0;
  }
  LIST_ENTRY* read = &psTable->asSlots[qwOffset].sRead;
  LIST_ENTRY* write = &psTable->asSlots[qwOffset].sWrite;
  LIST_ENTRY* target;
  if (dwType == WRITE_SIGNATURE) {
    // A read value equal to what another COW ID writes is removed, as it may be that write's
    // result and not the older contents. It stays if the same agent made the write under a higher
    // ID. Say COW 5 reads X and writes Y, then COW 6 reads Y and writes X: the X written by 6
    // matches the read of 5, but 6 is later, so X stays.
    if (COW_SINGLE_SIGNATURE_def* m = FindMatch(read, dwSignature, dwCOWID)) {
      if (m->dwAgent == dwAgent && dwCOWID > m->dwCOWID) {
        EVENT_LOG_TRACE(10, COW_SYNC, "%s", kAsterisks);
        EVENT_LOG_TRACE(10, COW_SYNC, "Caught XY-YX Agent ID 0x%x, COW ID [0x%x] and [0x%x]\n", dwAgent, dwCOWID,
                        m->dwCOWID);
        EVENT_LOG_TRACE(10, COW_SYNC, "%s", kAsterisks);
      } else {
        RemoveEntryList(&m->sListEntry);
        FreeEntry(m);
      }
    }
    // The write value is entered whether or not a read was removed, so that read values arriving
    // later are checked against it.
    target = write;
  } else if (dwType == READ_SIGNATURE) {
    // The same test for the other order of arrival: the value was already written under another
    // COW ID, so it is not entered as a read value. In the example above, the Y read by COW 6 is
    // dropped here because COW 5 wrote it.
    if (COW_SINGLE_SIGNATURE_def* m = FindMatch(write, dwSignature, dwCOWID)) {
      EVENT_LOG_TRACE(16, COW_SYNC,
                      "SignaturesManagment_S_Add: not inserting this agents data [%d] COWID [0x%x] Existing in COWID "
                      "[0x%x]\n",
                      static_cast<int>(qwOffset), dwCOWID, m->dwCOWID);
      return 1;
    }
    EVENT_LOG_PrintCow("SignaturesManagment_S_Add: Inserting this agents data [%d] COWID [0x%x]\n",
                       static_cast<int>(qwOffset), dwCOWID);
    target = read;
  } else {
    EVENT_LOG_TRACE(16, COW_SYNC, "SignaturesManagment_S_Add: Wrong signature type \n");
    return 0;
  }

  auto* s = msSingleCOWSignature.hLock
                ? static_cast<COW_SINGLE_SIGNATURE_def*>(MEM_S_GetChunk(&msSingleCOWSignature))
                : nullptr;
  if (!s) {
    EVENT_LOG_TRACE(16, COW_SYNC, "SignaturesManagment_S_Add: Out of memory in GetFreeSingleSignature \n");
    return 0;
  }
  memset(s, 0, sizeof *s);
  s->dwType = dwType;
  s->dwSignature = dwSignature;
  s->dwCOWID = dwCOWID;
  s->dwAgent = dwAgent;

  // Found before the checks on read entries below and still valid at the final insert, since the
  // one branch that relinks an entry returns first. A duplicate leaves the existing entry with its
  // own COW ID and agent.
  LIST_ENTRY* before = InsertionPoint(target, dwSignature);
  if (!before) {  // the value is there already
    FreeEntry(s);
    return 1;
  }
  if (dwType == READ_SIGNATURE && !IsListEmpty(read)) {
    COW_SINGLE_SIGNATURE_def* first = EntryOf(read->Flink);
    if (first->dwType != READ_SIGNATURE) {
      EVENT_LOG_TRACE(16, COW_SYNC, "SignaturesManagment_S_Add: Wrong signature type \n");
      FreeEntry(s);
      return 0;
    }
    // Only the entry with the lowest value is compared. If it holds value 40 under COW 7 and the
    // same agent brings 90 under COW 3, the entry becomes 90 under COW 3; under COW 9 the new
    // value is dropped. Either way the new chunk is not needed and is freed.
    if (first->dwAgent == dwAgent) {
      if (dwCOWID < first->dwCOWID) {
        // The earlier write's value takes the place; the entry moves to where
        // its new value belongs, so the list stays sorted.
        first->dwSignature = dwSignature;
        first->dwCOWID = dwCOWID;
        // Must come before the search for the new place. While still linked, the entry would match
        // its own new value, and InsertionPoint would return null.
        RemoveEntryList(&first->sListEntry);
        InsertBefore(InsertionPoint(read, dwSignature), &first->sListEntry);
      } else {
        EVENT_LOG_TRACE(14, COW_SYNC,
                        "SignaturesManagment_S_Add: READ COWID [0x%x] is not added, because there is an earlier one "
                        "[0x%x]\n",
                        dwCOWID, first->dwCOWID);
      }
      FreeEntry(s);
      return 1;
    }
    // Values from different agents stand side by side, so a sector can hold more than one read
    // entry.
    EVENT_LOG_TRACE(10, COW_SYNC, "SignaturesManagment_S_Add: Another read signature is added COWID [0x%x] and prev [0x%x]\n",
                    dwCOWID, first->dwCOWID);
  }
  InsertBefore(before, &s->sListEntry);
  return 1;
}

void PrintBlockSignatures(COW_READ_BLOCK_SIGNATURES_def* psTable) {
  if (!psTable) return;
  EVENT_LOG_TRACE(4, COW_SYNC, "Signatures block: %d Read messages, %d Discard messages\n",
                  static_cast<int>(psTable->dwReadMessages), static_cast<int>(psTable->dwDiscardMessages));
  // Lists the read entries of all sectors first and then the write entries, each with its slot
  // index as the sector offset in the block. Empty slots are left out.
  for (DWORD i = 0; i < COW_SIGNATURE_SLOTS; ++i) {
    if (IsListEmpty(&psTable->asSlots[i].sRead)) continue;
    EVENT_LOG_TRACE(4, COW_SYNC, "READ List\n");
    PrintList(&psTable->asSlots[i].sRead, i);
  }
  for (DWORD i = 0; i < COW_SIGNATURE_SLOTS; ++i) {
    if (IsListEmpty(&psTable->asSlots[i].sWrite)) continue;
    EVENT_LOG_TRACE(4, COW_SYNC, "WRITE List\n");
    PrintList(&psTable->asSlots[i].sWrite, i);
  }
}
