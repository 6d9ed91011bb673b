// The copy-on-write synchroniser on a private root, with the data mover's
// queue (without its thread) to watch what it posts there and active job
// records. "tCOWSync" is stopped unless a test starts it: its messages wait
// in the queue and a test handles them with COW_SYNC_S_DispatchPosted.
#pragma once

#include "cow/CowSync.h"
#include "datamover/DmFixture.h"
#include "foundation/SemPool.h"
#include "foundation/SignatureList.h"

#include <vector>

namespace cow_test {

class CowTest : public dm_test::DmTest {
 protected:
  void SetUp() override {
    DmTest::SetUp();
    DM_S_Stop();
    DM_S_ClearPostedMessages();
    ASSERT_EQ(1, SEM_POOL_S_Init());
    ASSERT_EQ(1, SignaturesList_S_Init());
    ASSERT_EQ(1, COW_SYNC_S_Init());
    COW_SYNC_S_Stop();
  }
  void TearDown() override {
    COW_SYNC_S_Stop();
    for (DWORD c : {COW_NOTIFICATION_MESSAGE, COW_AGENT_DATA_MESSAGE, COW_BITMAP_REPLY_MESSAGE, COW_CHECKPOINT_MESSAGE,
                    COW_READ_COMPLETED_MESSAGE})
      COW_SYNC_S_RegisterHandler(c, nullptr);
    // Everything the synchroniser took went back.
    EXPECT_EQ(0, msCOWJobs.iInUse);
    EXPECT_EQ(0, msCOWVolumes.iInUse);
    EXPECT_EQ(0, msCOWRefineMessages.iInUse);
    EXPECT_EQ(0, msCOWSectorMemPool.iInUse);
    DmTest::TearDown();
  }

  // The data mover's posts of one command.
  static std::vector<DM_POSTED_MESSAGE_def> DmPosts(DWORD dwCommand) {
    std::vector<DM_POSTED_MESSAGE_def> out;
    for (const DM_POSTED_MESSAGE_def& m : DM_S_GetPostedMessages())
      if (m.dwCommand == dwCommand) out.push_back(m);
    return out;
  }
  // The synchroniser's waiting messages of one code.
  static size_t CowPosts(DWORD dwCode) {
    size_t n = 0;
    for (const COW_SYNC_MESSAGE_def& m : COW_SYNC_S_GetPostedMessages()) n += m.dwCode == dwCode;
    return n;
  }
  // A registered job's record, read under the jobs lock by the caller's f.
  template <class F>
  static auto WithJob(DWORD dwJobID, F f) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    auto r = f(FindMatchingJobInList(dwJobID));
    M_SemaphoreGive(hCowJobListsSemaphore);
    return r;
  }
  static bool Registered(DWORD dwJobID) {
    return WithJob(dwJobID, [](COW_JOB_def* j) { return j != nullptr; });
  }
  // A block read of the job at a logical start, in one of its lists; with a
  // data-mover block buffer unless asked otherwise.
  static COW_DATA* AddRead(DWORD dwJobID, LIST_ENTRY COW_JOB_def::*list, QWORD qwStart, DWORD dwVolume = 0x77,
                           DWORD eType = COW_QUELM_DATA_PREFETCH_TYPE, bool withBuffer = true) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    COW_JOB_def* j = FindMatchingJobInList(dwJobID);
    COW_DATA* r = j ? GetNewCOWData() : nullptr;
    if (r) {
      r->eType = eType;
      r->dwID = GetNewReadID();
      r->dwVolumeID = dwVolume;
      r->dwJobID = dwJobID;
      r->qwStartSector = qwStart;
      r->qwLengthInSectors = 32;
      r->psSignatures = SignaturesManagment_S_GetNew();
      if (withBuffer) r->pbBuffer = static_cast<BYTE*>(MEM_S_GetChunk(&DM_sStorageBlocksMemoryPool));
      EXPECT_EQ(1, InsertCOWReadInList(&(j->*list), r));
    }
    M_SemaphoreGive(hCowJobListsSemaphore);
    return r;
  }
  // Takes a read out of its list and frees it with its buffer.
  static void DropRead(COW_DATA* r) {
    M_SemaphoreTake(hCowJobListsSemaphore);
    RemoveCOWReadFromList(r);
    SignaturesManagment_S_ReleaseBlock(r->psSignatures);
    if (r->pbBuffer) MEM_S_FreeChunk(&DM_sStorageBlocksMemoryPool, r->pbBuffer);
    ReleaseCOWData(r);
    M_SemaphoreGive(hCowJobListsSemaphore);
  }
};

}  // namespace cow_test
