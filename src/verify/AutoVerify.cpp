#include "verify/AutoVerify.h"

std::atomic<DWORD> AVER_dwStandInChainsReportedValid{0};

int AVER_ReportChainAsValid(DWORD) {
  AVER_dwStandInChainsReportedValid.fetch_add(1, std::memory_order_relaxed);
  return 1;
}
