/*
 * Gives the data mover's extern block pool its storage; DM_S_Init builds it.
 */
#include "datamover/DM.h"

MEM_POOL_def DM_sStorageBlocksMemoryPool;
