// The job history database's pools for the object caches: the database hands
// them to CacheManager::init_cache_memory_management when it starts, before
// the block-map library, so every object cache of the server takes its
// elements and list nodes from them.
#pragma once

#include "foundation/Infrastructure.h"

// Globals
// Cache elements.
extern MemPoolObj CacheManagerElementMemPool;
// The nodes of both kinds of list: the LRU list and the hash buckets.
extern MemPoolObj CacheManagerElementListMemPool;
