// The storage bins of a repository disk as the administrative commands ask
// for them. The system creates no bins, so every disk answers as one
// without bins until the bin records land.
#pragma once

#include "platform/WinTypes.h"

// Operations
// The bin dimensions text of a disk into the buffer (*pdwLength its length,
// 0 for a disk without bins); 1.
int StorageBins_MGR_S_CalculateBinNumbersAndSizes(DWORD dwDisk, char* pszOut, DWORD dwSize, DWORD* pdwLength);
// 1 with the location of the bin labelled so; 0 when there is none.
int StorageBins_MGR_S_GetBinLocationIDFromBinLabel(const char* pszLabel, DWORD* pdwLocationID);
