#include "volumes/EFI.h"

#include "foundation/Crc32.h"
#include "service/EventLog.h"
#include "volumes/VM.h"

#include <cstring>

int EFI_S_IsPmbrValid(const BYTE* p) {
  if (!p || p[510] != 0x55 || p[511] != 0xAA) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_IsPmbrValid: uwSignature is not EFI_MSDOS_MBR_SIGNATURE \n");
    return 0;
  }
  for (int i = 0; i < 4; ++i) {
    const BYTE* e = p + 446 + 16 * i;
    DWORD start = e[8] | e[9] << 8 | e[10] << 16 | static_cast<DWORD>(e[11]) << 24;
    if (e[4] == 0xEE && start == 1) return 1;
  }
  EVENT_LOG_TRACE(12, VM_IF, "EFI_S_IsPmbrValid: all sPartitionRecords are invalid \n");
  return 0;
}

DWORD EFI_S_GetDiskSignatureFromGUID(DWORD dwDiskNumber) {
  BYTE lba1[VM_SECTOR_SIZE];
  if (VM_ReadSector(dwDiskNumber, 1, lba1) != 0) {
    EVENT_LOG_TRACE(12, VM_IF, "EFI_S_GetDiskSignatureFromGUID: failed to read disk [%d] \n",
                    static_cast<int>(dwDiskNumber));
    return 0xFFFFFFFFu;
  }
  return CalcHashValueWithLength(lba1 + 56, 0xFFFFFFFFu, 16);
}
