// Intrusive lists: records are linked through link fields embedded in the
// records themselves; no list operation allocates, locks or checks its
// arguments. Every list is guarded, where needed, by its owner's lock.
//
// Two kinds:
//  - LIST_ENTRY, a circular doubly linked list with a head: an empty list's
//    head points at itself both ways.
//  - singly linked lists of records whose first word is the pointer to the
//    next record (null at the end), kept either by a bare head pointer or by
//    a counted control record, SL_LIST_CONTROL_def.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <cstdint>

// Marker values written into the links of an unlinked entry, so that a stale
// entry is recognisable in a dump. Nothing tests them.
#define LIST_REMOVED_ENTRY_FLINK ((LIST_ENTRY*)(uintptr_t)0xBB2)
#define LIST_REMOVED_ENTRY_BLINK ((LIST_ENTRY*)(uintptr_t)0xBB1)
#define LIST_REMOVED_HEAD_FLINK ((LIST_ENTRY*)(uintptr_t)0xCC1)
#define LIST_REMOVED_HEAD_BLINK ((LIST_ENTRY*)(uintptr_t)0xCC2)

// The record that holds an embedded entry.
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// Records
struct LIST_ENTRY {
  LIST_ENTRY* Flink;  // next entry, or the head after the last entry
  LIST_ENTRY* Blink;  // previous entry, or the head before the first entry
};

// Any record whose first word is the next pointer; a bare head pointer has
// the same layout, so its storage may be passed where an entry is expected.
struct SL_LIST_ENTRY {
  SL_LIST_ENTRY* Next;
};

// Counted singly linked list: head and tail are null exactly when count is 0.
struct SL_LIST_CONTROL_def {
  SL_LIST_ENTRY* Head;
  SL_LIST_ENTRY* Tail;
  DWORD dwCount;
};

// Doubly linked lists
inline LIST_ENTRY* InitializeHeadList(LIST_ENTRY* head) {
  head->Flink = head;
  head->Blink = head;
  return head;
}

inline int IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }

inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* first = head->Flink;
  entry->Flink = first;
  entry->Blink = head;
  first->Blink = entry;
  head->Flink = entry;
}

inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* entry) {
  LIST_ENTRY* last = head->Blink;
  entry->Blink = last;
  entry->Flink = head;
  last->Flink = entry;
  head->Blink = entry;
}

// newEntry goes right after entry (entry may be a head).
inline void InsertAfterEntry(LIST_ENTRY* entry, LIST_ENTRY* newEntry) { InsertHeadList(entry, newEntry); }

// The list must not be empty.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  LIST_ENTRY* r = head->Flink;
  r->Flink->Blink = head;
  head->Flink = r->Flink;
  r->Flink = LIST_REMOVED_HEAD_FLINK;
  r->Blink = LIST_REMOVED_HEAD_BLINK;
  return r;
}

inline LIST_ENTRY* RemoveEntryList(LIST_ENTRY* entry) {
  entry->Blink->Flink = entry->Flink;
  entry->Flink->Blink = entry->Blink;
  entry->Flink = LIST_REMOVED_ENTRY_FLINK;
  entry->Blink = LIST_REMOVED_ENTRY_BLINK;
  return entry;
}

DWORD GetListEntriesCount(const LIST_ENTRY* head);
// Appends the ring that first belongs to (first, then its successors round
// to the entry before it) after the last entry of the list at head.
LIST_ENTRY* JoinLists(LIST_ENTRY* head, LIST_ENTRY* first);

// Singly linked lists with a bare head pointer (head is its address)
inline SL_LIST_ENTRY* SLInitializeHeadList(SL_LIST_ENTRY* head) {
  head->Next = nullptr;
  return head;
}

// Also usable on an SL_LIST_CONTROL_def, whose first word is its head.
inline int SLIsListEmpty(const void* head) { return static_cast<const SL_LIST_ENTRY*>(head)->Next == nullptr; }

inline SL_LIST_ENTRY* SLInsertHeadList(SL_LIST_ENTRY* head, SL_LIST_ENTRY* entry) {
  entry->Next = head->Next;
  head->Next = entry;
  return head;
}

// entry->Next must already be null. Returns the link cell written.
SL_LIST_ENTRY* SLInsertTailList(SL_LIST_ENTRY* head, SL_LIST_ENTRY* entry);
SL_LIST_ENTRY* SLRemoveHeadList(SL_LIST_ENTRY* head);
SL_LIST_ENTRY* SLRemoveTailList(SL_LIST_ENTRY* head);
// Unlinks entry where found (its own next pointer is left as it was).
SL_LIST_ENTRY* SLRemoveEntryList(SL_LIST_ENTRY* head, SL_LIST_ENTRY* entry);

// Counted singly linked lists
void SLInitializeListControl(SL_LIST_CONTROL_def* list);
void SLInsertHeadListControl(SL_LIST_CONTROL_def* list, SL_LIST_ENTRY* entry);
// entry->Next must already be null.
void SLInsertTailListControl(SL_LIST_CONTROL_def* list, SL_LIST_ENTRY* entry);
SL_LIST_ENTRY* SLRemoveHeadListControl(SL_LIST_CONTROL_def* list);
SL_LIST_ENTRY* SLRemoveTailListControl(SL_LIST_CONTROL_def* list);
// entry must be in the list.
void SLRemoveEntryListControl(SL_LIST_CONTROL_def* list, SL_LIST_ENTRY* entry);
