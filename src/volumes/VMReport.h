// Reports of the volume database: the signature print-out and the dumps
// "vminfo.htm" and "vminfo.txt". Until the reports are built they print and
// write nothing.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Prints the signatures of the database (1: the volumes, 0: the disks).
void VM_S_PrintPhysicalSignatures(int iFlag);
// The dump of the database in a format (256 HTML, 512 text) into a buffer of
// dwSize bytes; 1, or 0 when nothing was written.
int VM_S_DumpDataBaseToBuffer(char* pszBuffer, DWORD dwSize, DWORD dwFormat);
