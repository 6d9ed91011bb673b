// The used-block maps read the file system's bitmaps through the
// copy-on-write synchroniser, which serves only a job it knows: the tests
// register one as from its start of copy-on-write, with the synchroniser's
// modules started and its thread stopped (the tests answer its reads).
#pragma once

#include "cow/CowSync.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"

#include <gtest/gtest.h>

inline void StartTestCowJob(DWORD dwJobID) {
  ASSERT_EQ(1, SEM_POOL_S_Init());
  ASSERT_EQ(1, SignaturesList_S_Init());
  ASSERT_EQ(1, COW_SYNC_S_Init());
  COW_SYNC_S_Stop();
  M_SemaphoreTake(hCowJobListsSemaphore);
  COW_JOB_def* j = GetNewCOWJob();
  if (j) {
    j->dwJobID = dwJobID;
    j->dwState = COW_JOB_STATE_RUNNING;
    InsertTailList(&sJOBList, &j->sListEntry);
  }
  M_SemaphoreGive(hCowJobListsSemaphore);
  ASSERT_NE(nullptr, j);
}

inline void StopTestCowJob(DWORD dwJobID) {
  COW_SYNC_S_ReleaseJobMemory(dwJobID);
  COW_SYNC_S_Stop();
}
