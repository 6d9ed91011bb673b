/*
 * Weak do-nothing defaults; the dump empties a given buffer and returns 0.
 */
#include "volumes/VMReport.h"

__attribute__((weak)) void VM_S_PrintPhysicalSignatures(int) {}

__attribute__((weak)) int VM_S_DumpDataBaseToBuffer(char* pszBuffer, DWORD dwSize, DWORD) {
  if (pszBuffer && dwSize) pszBuffer[0] = 0;
  return 0;
}
