// Stand-in of the data mover's copy-on-write block intake until the snapshot
// pipeline lands: the block is posted to the job as 0x2100 with payload words
// 0 and 1 the sector, 2 the disk signature, 3 the physical flag, 4 the flag
// and the block's address in bytes 20 to 27.
#include "datamover/DM.h"
#include "datamover/DmCow.h"
#include "datamover/DmPost.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"

#include <cstring>

int DM_COW_S_CowData(DWORD dwJobID, DWORD dwSectorLow, DWORD dwSectorHigh, void* pBlock, DWORD flPhysical,
                     DWORD dwDiskSignature, DWORD dwFlag) {
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  const DWORD words[5] = {dwSectorLow, dwSectorHigh, dwDiskSignature, flPhysical, dwFlag};
  memcpy(payload, words, sizeof words);
  memcpy(payload + sizeof words, &pBlock, sizeof pBlock);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return job ? DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_COW_BLOCK_DATA, payload, 0) : 0;
}
