/*
 * Defines the two global memory pools which QVDB_ACCESS_S_Initialize passes to the database.
 */
#include "jobs/QvdbCachePools.h"

MemPoolObj CacheManagerElementMemPool;
MemPoolObj CacheManagerElementListMemPool;
