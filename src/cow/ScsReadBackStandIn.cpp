// Stand-in until continuous data is read back from its files: every job
// recorded nothing, so a point-in-time restore has no data to replay.
#include "cow/ScsReadBack.h"

#include <new>

QWORD SCS_S_CalculateCDPdataSizeByTime(DWORD, DWORD, int) { return 0; }

SCS_HEADER_CONTROL_def* SCS_AllocateHeaderControl(DWORD dwJobID) {
  auto* c = new (std::nothrow) SCS_HEADER_CONTROL_def{};
  if (!c) return nullptr;
  InitializeHeadList(&c->sHeaders);
  c->dwJobID = dwJobID;
  return c;
}

int SCS_ReleaseHeaderControl(SCS_HEADER_CONTROL_def* psControl) {
  delete psControl;
  return 1;
}

void* SCS_S_ReadSequentialDataFromRepositoryBySector(SCS_HEADER_CONTROL_def*, void*, DWORD, DWORD, void*,
                                                     DWORD* pdwSize, DWORD* pflFailed) {
  if (pdwSize) *pdwSize = 0;
  if (pflFailed) *pflFailed = 0;
  return nullptr;
}
