// Verification as the rest of the server uses it: the 32-bit signature of a
// block of memory. Every stored 16 KB block is signed with it, and the
// signature tables of the repository hold its values.
#pragma once

#include "platform/WinTypes.h"

// Operations
// The signature of dwLength bytes: the CRC-32 register run from 0xFFFFFFFF
// without a final complement (the complement of the standard CRC-32; "abc"
// gives 0xCADBBE3D, no bytes 0xFFFFFFFF). Pure and re-entrant.
DWORD AVER_S_CalculateMemoryBlockCRC(const void* pData, int iLength);
