// The file-system reader benchmarks' world: the modules the volume layer and
// the readers need, and a copy-on-write job the synchroniser serves (the
// maps read the file systems' bitmaps through it), its thread stopped.
#pragma once

#include "cow/CowSync.h"
#include "foundation/HandleMgr.h"
#include "foundation/HashTable.h"
#include "foundation/MemPool.h"
#include "foundation/MsgQ.h"
#include "foundation/MsgQPriority.h"
#include "foundation/SFile.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"
#include "service/Init.h"
#include "volumes/DC.h"
#include "volumes/FS.h"
#include "volumes/FSWindows.h"
#include "volumes/VM.h"

// Starts the modules and the readers' table; false when one fails.
inline bool BENCH_StartFsReaders() {
  if (MEM_S_Init() != 1 || HASH_InitializeHashModule() != 1 || MSGQ_S_Init() != 1 || HANDLE_MGR_S_Init() != 1 ||
      MSGQPRIORITY_S_Init() != 1 || SEM_POOL_S_Init() != 1 || SignaturesList_S_Init() != 1)
    return false;
  SFILE_S_Init();
  VM_S_Init();
  GEN_flInitializationStageCompleted = 1;
  FSWINDOWS_S_Init();
  DC_S_Init();
  FSInitialize();
  return true;
}

// Registers a running copy-on-write job with the synchroniser; false when
// it cannot.
inline bool BENCH_RegisterCowJob(DWORD dwJobID) {
  if (COW_SYNC_S_Init() != 1) return false;
  COW_SYNC_S_Stop();
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* j = GetNewCOWJob();
  if (j) {
    j->dwJobID = dwJobID;
    j->dwState = COW_JOB_STATE_RUNNING;
    InsertTailList(&sJOBList, &j->sListEntry);
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  return j != nullptr;
}
