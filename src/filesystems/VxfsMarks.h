// Marking the used 16 KB blocks of one megablock look-up table from an
// allocation bitmap or a byte range: the primitives of the VxFS used-block
// map, which the UFS reader shares.
//
// M is the byte offset on the volume of the megablock's first entry, S the
// bytes per entry (16,384) and N the entries of this megablock. *pqwLast is
// the index of the last entry marked so far in the megablock (all ones when
// none), kept across the calls of one map so that an entry marked at the end
// of one call and again at the start of the next is counted once.
#pragma once

#include "platform/WinTypes.h"

struct FSI_MEGABLOCK_LUT;

// Operations
// Marks the entries covered by the groups of bits with a clear (in use) bit.
// qwBitmapStart is the byte offset on the volume of the block the first bit
// stands for, qwBytesPerBit the block size (at most S). The entries marked.
QWORD VxFSSetMegaBlockLutByBitMap(FSI_MEGABLOCK_LUT* psLut, QWORD qwMegaBlockStart, QWORD qwEntrySize, QWORD qwEntries,
                                  QWORD qwBitmapStart, const BYTE* pbBitmap, QWORD qwBits, QWORD qwBytesPerBit,
                                  DWORD dwJobID, QWORD* pqwLast);
// Marks the entries a byte range covers; the range must overlap the
// megablock (0 is returned otherwise). The entries marked.
QWORD VxFSSetMegaBlockLutByRange(FSI_MEGABLOCK_LUT* psLut, QWORD qwMegaBlockStart, QWORD qwEntrySize,
                                 QWORD qwEntries, QWORD qwRangeStart, QWORD qwRangeLength, DWORD dwJobID,
                                 QWORD* pqwLast);
