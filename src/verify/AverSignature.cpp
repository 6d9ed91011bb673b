// The signature of a block of memory.
#include "verify/Aver.h"

#include "foundation/Crc32.h"

DWORD AVER_S_CalculateMemoryBlockCRC(const void* pData, int iLength) {
  if (iLength <= 0) return 0xFFFFFFFFu;
  return CalcHashValueWithLength(pData, 0xFFFFFFFFu, static_cast<size_t>(iLength));
}
