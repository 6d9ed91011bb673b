// A list's records copied out, for a walk that must not hold the list's
// lock while it works on them (the registries of pools and queues, whose
// records never leave their lists).
#pragma once

#include "foundation/List.h"

#include <cstddef>
#include <vector>

// The entries of a list, in order, as the records holding them at the given
// offset of their link; the caller holds the list's lock. Empty for a head
// never initialised.
template <class T>
std::vector<T*> ListRecords(const LIST_ENTRY* head, size_t linkOffset) {
  std::vector<T*> records;
  if (!head->Flink) return records;
  for (LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
    records.push_back(reinterpret_cast<T*>(reinterpret_cast<char*>(e) - linkOffset));
  return records;
}
