// The pool of the control records of blocks in flight.
#include "datamover/DmBlockIo.h"

#include <cstring>
#include <mutex>

// Hands out zeroed control records from one pool, which the first allocation creates if
// DM_S_InitStorageBlockControlPool has not run yet.
MEM_POOL_def DM_sStorageBlockControlMemoryPool;

static std::mutex s_lock;
static bool s_made = false;

int DM_S_InitStorageBlockControlPool(void) {
  std::lock_guard<std::mutex> g(s_lock);
  // A failed creation leaves s_made false, so the next call tries again.
  if (!s_made)
    s_made = MEM_S_CreateMEMPool(&DM_sStorageBlockControlMemoryPool, sizeof(DM_STORAGE_BLOCK_CONTROL_def), 100, 100,
                                 "DM_sStorageBlockControlMemoryPool") == 1;
  return s_made ? 1 : 0;
}

DM_STORAGE_BLOCK_CONTROL_def* DM_S_AllocateStorageBlock(void) {
  if (!DM_S_InitStorageBlockControlPool()) return nullptr;
  auto* b = static_cast<DM_STORAGE_BLOCK_CONTROL_def*>(MEM_S_GetChunk(&DM_sStorageBlockControlMemoryPool));
  if (!b) return nullptr;
  memset(b, 0, sizeof *b);
  // Zero is a valid file descriptor, so -1 stands for no file.
  b->hFile = -1;
  return b;
}

int DM_S_FreeStorageBlock(DM_STORAGE_BLOCK_CONTROL_def* psBlock) {
  // Null counts as freed.
  if (!psBlock) return 1;
  return MEM_S_FreeChunk(&DM_sStorageBlockControlMemoryPool, psBlock);
}
