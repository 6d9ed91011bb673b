#include "cow/Scs.h"

M_SEMAPHORE_HANDLE_def* SCS_hReadWriteProtectionSemaphore = nullptr;
std::atomic<DWORD> SCS_dwStandInFinalizeCalls{0};

int SCS_FinalizeContinuousJob(DWORD, DWORD) {
  SCS_dwStandInFinalizeCalls.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
