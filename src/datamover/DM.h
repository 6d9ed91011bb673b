// The data mover: the names lower modules need of it until its engine lands.
#pragma once

#include "foundation/MemPool.h"

// Globals
// The 16 KB data blocks of the data mover. The pool module takes and releases
// this pool's allocations as virtual memory (mapped read-write) instead of
// heap memory.
extern MEM_POOL_def DM_sStorageBlocksMemoryPool;
