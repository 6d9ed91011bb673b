// Records of the repository's block maps, byte-packed as they are stored.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define FSI_MEGABLOCK_LUT_ENTRIES 8192
// The offset word of an entry whose block the job stores.
#define FSI_MEGABLOCK_LUT_USED 0xFFFFFFFEu

// Records
#pragma pack(push, 1)
// One 16 KB block of a megablock: where it is stored, by which job, its state.
struct FSI_MEGABLOCK_LUT_ENTRY_def {
  DWORD dwOffset;
  DWORD dwJobID;
  BYTE bState;
};

// The look-up table of one megablock: a head of five words, then its entries.
struct FSI_MEGABLOCK_LUT {
  DWORD adwHead[5];
  FSI_MEGABLOCK_LUT_ENTRY_def asEntries[FSI_MEGABLOCK_LUT_ENTRIES];
};
#pragma pack(pop)

static_assert(sizeof(FSI_MEGABLOCK_LUT_ENTRY_def) == 9, "a look-up-table entry is 9 bytes");
static_assert(sizeof(FSI_MEGABLOCK_LUT) == 20 + 9 * FSI_MEGABLOCK_LUT_ENTRIES, "a look-up table is 73,748 bytes");
