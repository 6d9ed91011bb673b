// Stand-in until copy-on-write arrival lands: a protected read's node and
// its buffer go back to their pools.
#include "datamover/DM.h"
#include "datamover/DmBlockIo.h"
#include "datamover/DmCow.h"

#include <cstring>

int DM_COW_ReadProtectedBlockReply(DM_MESSAGE_def* psMessage) {
  if (!psMessage) return 0;
  DM_BLOCK_REPLY_PAYLOAD_def reply;
  memcpy(&reply, psMessage->abPayload, sizeof reply);
  DM_STORAGE_BLOCK_CONTROL_def* node = reply.psBlock;
  if (!node) return 0;
  if (node->pbData) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, node->pbData);
  return DM_S_FreeStorageBlock(node);
}
