/*
 * Holds the list operations that walk or relink more than a few fields. The bare-head routines
 * treat the head pointer as if it were an entry, so the first record needs no special case, but
 * reaching the end costs a walk. The control-record routines keep Head, Tail and dwCount in step,
 * which makes appending immediate.
 */
#include "foundation/List.h"

DWORD GetListEntriesCount(const LIST_ENTRY* head) {
  DWORD n = 0;
  for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) ++n;
  return n;
}

LIST_ENTRY* JoinLists(LIST_ENTRY* head, LIST_ENTRY* first) {
  // Both last entries are read before any link changes. Joining C, D to a list A, B links B to C
  // and D to the head. With an empty list lastA is the head itself, and the same steps work.
  LIST_ENTRY* lastA = head->Blink;
  LIST_ENTRY* lastB = first->Blink;
  lastA->Flink = first;
  lastB->Flink = head;
  first->Blink = lastA;
  head->Blink = lastB;
  return head;
}

SL_LIST_ENTRY* SLInsertTailList(SL_LIST_ENTRY* head, SL_LIST_ENTRY* entry) {
  SL_LIST_ENTRY* cell = head;
  while (cell->Next) cell = cell->Next;
  cell->Next = entry;
  return cell;
}

SL_LIST_ENTRY* SLRemoveHeadList(SL_LIST_ENTRY* head) {
  SL_LIST_ENTRY* e = head->Next;
  if (!e) return nullptr;
  head->Next = e->Next;
  e->Next = nullptr;
  return e;
}

SL_LIST_ENTRY* SLRemoveTailList(SL_LIST_ENTRY* head) {
  // Starting at the head means that removing a sole entry clears the head pointer.
  SL_LIST_ENTRY* prev = head;
  SL_LIST_ENTRY* e = head->Next;
  if (!e) return nullptr;
  while (e->Next) {
    prev = e;
    e = e->Next;
  }
  prev->Next = nullptr;
  return e;
}

SL_LIST_ENTRY* SLRemoveEntryList(SL_LIST_ENTRY* head, SL_LIST_ENTRY* entry) {
  for (SL_LIST_ENTRY* cell = head; cell->Next; cell = cell->Next) {
    if (cell->Next == entry) {
      cell->Next = entry->Next;
      break;
    }
  }
  return head;
}

void SLInitializeListControl(SL_LIST_CONTROL_def* list) {
  list->Head = nullptr;
  list->Tail = nullptr;
  list->dwCount = 0;
}

void SLInsertHeadListControl(SL_LIST_CONTROL_def* list, SL_LIST_ENTRY* entry) {
  entry->Next = list->Head;
  list->Head = entry;
  if (!list->Tail) list->Tail = entry;
  ++list->dwCount;
}

void SLInsertTailListControl(SL_LIST_CONTROL_def* list, SL_LIST_ENTRY* entry) {
  if (list->Tail)
    list->Tail->Next = entry;
  else
    list->Head = entry;
  list->Tail = entry;
  ++list->dwCount;
}

SL_LIST_ENTRY* SLRemoveHeadListControl(SL_LIST_CONTROL_def* list) {
  SL_LIST_ENTRY* e = list->Head;
  if (!e) return nullptr;
  list->Head = e->Next;
  // Removing the last entry must clear Tail too, or the next append would write into the removed
  // record.
  if (!list->Head) list->Tail = nullptr;
  e->Next = nullptr;
  --list->dwCount;
  return e;
}

SL_LIST_ENTRY* SLRemoveTailListControl(SL_LIST_CONTROL_def* list) {
  SL_LIST_ENTRY* e = list->Tail;
  if (!e) return nullptr;
  if (list->Head == e) {
    list->Head = nullptr;
    list->Tail = nullptr;
  } else {
    // There is no backward link, so the predecessor is found by walking from Head.
    SL_LIST_ENTRY* prev = list->Head;
    while (prev->Next != e) prev = prev->Next;
    prev->Next = nullptr;
    list->Tail = prev;
  }
  --list->dwCount;
  return e;
}

void SLRemoveEntryListControl(SL_LIST_CONTROL_def* list, SL_LIST_ENTRY* entry) {
  // Ends are delegated because Tail may change. A sole entry is both head and tail and is handled
  // here.
  if (entry == list->Head) {
    SLRemoveHeadListControl(list);
    return;
  }
  if (entry == list->Tail) {
    SLRemoveTailListControl(list);
    return;
  }
  for (SL_LIST_ENTRY* prev = list->Head; prev && prev->Next; prev = prev->Next) {
    if (prev->Next == entry) {
      // A middle entry keeps its own Next, unlike one removed from the head, whose Next is
      // cleared.
      prev->Next = entry->Next;
      --list->dwCount;
      return;
    }
  }
}
