// Persistent copies of browse nodes: a private copy of a node of a catalog
// tree or of a logical view, linked both ways with it, that survives the
// node and finds a new node by its opened path when it is used again.
#include "catalog/CatalogViews.h"

#include "catalog/CatCache.h"
#include "foundation/EventLog.h"
#include "foundation/SharedFlag.h"
#include "volumes/FSTree.h"

#include <cstring>
#include <mutex>

namespace {
// Guards every node's apsBackLinks and the psUnderlying links of the copies
// made, reconnected and cut here: copies of one node are opened and closed
// by several threads at once (scans of the same folder).
std::mutex g_backLinksLock;

// Set once by file-level access at start-up (tests set theirs before use).
Published<SHARE_REOPEN_HOOK_def> g_pfnReopen{nullptr};
Published<SHARE_FREE_DIRECTORY_DATA_HOOK_def> g_pfnFreeDirectoryData{nullptr};

// Links the copy to its node both ways, under g_backLinksLock; false when
// the node has no free back link.
bool Link(FS_FILE_INFO_ENTRY_def* node, FS_FILE_INFO_ENTRY_def* copy) {
  std::lock_guard<std::mutex> links(g_backLinksLock);
  for (auto& slot : node->apsBackLinks)
    if (!slot) {
      slot = copy;
      copy->psUnderlying = node;
      return true;
    }
  return false;
}
}  // namespace

void SHARE_S_SetReopenHook(SHARE_REOPEN_HOOK_def pfn) { g_pfnReopen = pfn; }
void SHARE_S_SetFreeDirectoryDataHook(SHARE_FREE_DIRECTORY_DATA_HOOK_def pfn) { g_pfnFreeDirectoryData = pfn; }

FS_FILE_INFO_ENTRY_def* SHARE_S_CreatePersistentFD(FS_FILE_INFO_ENTRY_def* node) {
  if (!node) return nullptr;
  FS_FILE_INFO_ENTRY_def* copy = GetFreeFileInfoEntry();
  if (!copy) {
    EVENT_LOG_TRACE(18, CATALOG, "SHARE_S_CreatePersistentFD: can not allocate FD\n");
    return nullptr;
  }
  const WORD notPooled = copy->wFlags & FS_FD_NOT_POOLED;
  memcpy(static_cast<void*>(copy), node, sizeof *copy);
  copy->wFlags = static_cast<WORD>((node->wFlags & ~FS_FD_NOT_POOLED) | notPooled);
  // The copy owns nothing of the node's: not its sectors, security data,
  // opened path (a logical node's share folder) or directory data.
  copy->sSectorsList.psFirst = nullptr;
  copy->psSecurityDescriptor = nullptr;
  copy->pbOpenedPath = nullptr;
  copy->pvDirectoryData = nullptr;
  copy->psListingCursor = nullptr;
  copy->psUnderlying = nullptr;
  for (auto& b : copy->apsBackLinks) b = nullptr;
  copy->flPersistent = 1;
  if (!Link(node, copy)) {
    EVENT_LOG_TRACE(14, CATALOG, "SHARE_S_CreatePersistentFD: max back link count exeeded\n");
    FreeFileInfoEntry(copy);
    return nullptr;
  }
  return copy;
}

FS_FILE_INFO_ENTRY_def* SHARE_S_ReconnectPersistentFD(FS_FILE_INFO_ENTRY_def* copy) {
  if (!copy) return nullptr;
  if (copy->psUnderlying) return copy;
  if (!copy->pbOpenedPath || !(copy->pbOpenedPath[0] || (copy->flUnicode && copy->pbOpenedPath[1]))) {
    EVENT_LOG_TRACE(14, CATALOG, "SHARE_S_ReconnectPersistentFD: can not reconnect if name not specified\n");
    return nullptr;
  }
  SHARE_REOPEN_HOOK_def reopen = g_pfnReopen;
  FS_FILE_INFO_ENTRY_def* node = reopen ? reopen(copy->pbOpenedPath, copy->dwPathType, copy->flUnicode) : nullptr;
  if (!node) {
    if (SHARE_FREE_DIRECTORY_DATA_HOOK_def f = g_pfnFreeDirectoryData; f && copy->pvDirectoryData) f(copy);
    EVENT_LOG_TRACE(14, CATALOG, "SHARE_S_ReconnectPersistentFD: can not open the path\n");
    return nullptr;
  }
  if (!Link(node, copy)) {
    EVENT_LOG_TRACE(14, CATALOG, "SHARE_S_ReconnectPersistentFD: max back link count exeeded\n");
    return nullptr;
  }
  // The node may belong to the catalog opened again in another cache entry.
  copy->psCacheEntry = node->psCacheEntry;
  copy->dwCacheEntryJob = node->dwCacheEntryJob;
  return copy;
}

int SHARE_S_FreePersistentFD(FS_FILE_INFO_ENTRY_def* copy) {
  if (!copy) return 1;
  std::lock_guard<std::mutex> links(g_backLinksLock);
  if (FS_FILE_INFO_ENTRY_def* node = copy->psUnderlying) {
    for (auto& slot : node->apsBackLinks)
      if (slot == copy) {
        slot = nullptr;
        break;
      }
  }
  copy->psUnderlying = nullptr;
  return 1;
}

int SHARE_S_FreeFD(FS_FILE_INFO_ENTRY_def* node) {
  if (!node) return 1;
  std::lock_guard<std::mutex> links(g_backLinksLock);
  for (auto& slot : node->apsBackLinks)
    if (slot) {
      // The copy's links point into the tree that is going: it keeps none,
      // and lists from the start of its new node once reconnected.
      FS_FILE_INFO_ENTRY_def* copy = slot;
      copy->psUnderlying = nullptr;
      copy->psNextDir = copy->psSubDir = copy->psParent = copy->psNextFile = nullptr;
      copy->psOlderVersion = copy->psPartner = copy->psReplacement = copy->psNewCounterpart = nullptr;
      copy->psAddedChildren = copy->psLastVersionFound = copy->psLastVersionAbove = nullptr;
      copy->psNewestVersion = copy;
      copy->psListingCursor = nullptr;
      // A cut copy no longer counts in its catalog's open descriptors; it
      // counts in the entry it reconnects to.
      if (CAT_CACHE_ENTRY_def* e = copy->psCacheEntry; e && e->dwReferences) e->dwReferences = e->dwReferences - 1;
      copy->psCacheEntry = nullptr;  // the entry may go with the tree; dwCacheEntryJob names it
      slot = nullptr;
    }
  return 1;
}
