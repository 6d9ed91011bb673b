// Sparse bitmaps over very large address spaces (the sectors of a disk, the
// 16 KB blocks of a volume) that pay only for the regions where a bit was
// ever changed, and the controls that track bitmaps received from agents.
//
// Layout (part of the interface: the agent link fills received bitmaps
// directly). A bitmap holds up to 2^39 bits in a table of 64 page entries;
// a page entry points to a LUT page of 16,384 block entries; a block entry
// points to a bit block of 65,536 bytes (524,288 bits). Every page or block
// entry is either null (every bit under it clear), the all-set marker (every
// bit under it set) or a pointer to real memory. Bit n lives in page n >> 33,
// block entry (n >> 19) & 0x3FFF, byte (n >> 3) & 0xFFFF, bit n & 7 (least
// significant first). A LUT page filled with zero bytes is all null entries,
// one filled with 0xFF bytes all all-set markers.
//
// Bit blocks come from "Bitmap-Block-Pool" (BITMAP_S_GetNewBitBlock). A LUT
// page holds 16,384 pointers, 128 KB with 64-bit pointers, so LUT pages come
// from a pool of their own, "Bitmap-Lut-Pool" (BITMAP_S_GetNewLutPage).
//
// Positions: the operations take a 64-bit position p and the caller's scale
// s (log2 of the caller's unit). p lies in the bitmap when
// start <= p < start + size (raw values, no scaling); its bit number is
// (p - start) >> (shift - s) when shift >= s, else (p - start) << (s - shift).
//
// A bitmap's pages and blocks are not locked: one thread at a time works on
// one bitmap. hBitmapControlListSemaphore guards the two lists of controls
// and holders and nothing else.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define BITMAP_PAGES 64
#define BITMAP_LUT_ENTRIES 16384
#define BITMAP_BLOCK_BYTES 65536
#define BITMAP_BITS_PER_BLOCK (BITMAP_BLOCK_BYTES * 8)
#define BITMAP_PAGE_SHIFT 33
#define BITMAP_BLOCK_SHIFT 19
#define BITMAP_MAX_BITS (1ULL << 39)
// A page or block entry whose bits are all set.
#define BITMAP_ALL_SET_BLOCK ((BYTE*)~(uintptr_t)0)
#define BITMAP_ALL_SET_PAGE ((BITMAP_LUT_def*)~(uintptr_t)0)
// Control states; deletion tests the stable bit.
#define BITMAP_CONTROL_STATE_RECEIVING 1
#define BITMAP_CONTROL_STATE_STABLE 2
// Volume bitmaps count 16 KB blocks of 32 sectors of 512 bytes.
#define BITMAP_SECTOR_SIZE 512
#define BITMAP_VOLUME_BLOCK_SIZE 16384
#define BITMAP_SECTORS_PER_VOLUME_BLOCK 32
#define BITMAP_POOL_INITIAL 2
#define BITMAP_POOL_GROWTH 2

// Records
// A LUT page: one entry per 64 KB bit block.
struct BITMAP_LUT_def {
  BYTE* apbyBlocks[BITMAP_LUT_ENTRIES];
};

struct BITMAP_def {
  INT iScalingShift;  // each bit stands for 2^shift units
  QWORD qwStart;      // unit position of bit 0
  QWORD qwSize;       // units covered
  BITMAP_LUT_def* apsPages[BITMAP_PAGES];
};

// Kept by a caller across calls so that consecutive bits cost no look-up.
// Start one by zeroing dwValid.
struct BITMAP_POSITION_CURSOR_def {
  DWORD dwValid;              // 0 forces a full look-up
  DWORD dwSequential;         // 1 when the last access advanced from the previous bit
  DWORD dwInRange;            // 0 when the last position lay outside the bitmap
  QWORD qwBitNumber;
  QWORD qwByteNumber;
  QWORD qwBlockFirstByte;     // number of the first byte of the current bit block
  DWORD dwBitInByte;
  DWORD dwByteOffset;         // within the bit block
  DWORD dwLutEntry;           // within the LUT page
  DWORD dwPage;
  BITMAP_LUT_def* psPageEntry;
  BYTE* pbyLutEntry;
  BYTE* pbyByte;              // into the bit block, or the block's marker
};

struct BITMAP_CONTROL_LIST_HOLDER_def;

struct BITMAP_CONTROL_def {
  DWORD dwJobID;
  DWORD dwSource;             // the agent connection the bitmap comes from
  DWORD dwBitmapID;           // number within its set
  DWORD dwDiskSignature;
  LIST_ENTRY sGlobalLink;     // in sBitmapsControlList (points to itself when not registered)
  LIST_ENTRY sHolderLink;     // in its holder's control list
  DWORD dwBlocksExpected;     // pieces not yet arrived; deletion is refused while not 0
  DWORD dwState;              // 1 receiving, 2 stable
  BITMAP_def* psBitmap;
  BITMAP_CONTROL_LIST_HOLDER_def* psHolder;
};

// The bitmaps of one job and one source. A private holder (the sets built by
// BITMAP_S_ConvertToPhysical) is not in sBitmapsControlListHolders: its
// global link points to itself.
struct BITMAP_CONTROL_LIST_HOLDER_def {
  DWORD dwSource;
  DWORD dwJobID;
  DWORD dwRequestID;          // the multi-agent request answered; 0 for sets built by the server
  LIST_ENTRY sGlobalLink;     // in sBitmapsControlListHolders
  LIST_ENTRY sControls;       // head of its controls
  DWORD dwBitmapsIncomplete;  // counted down by the agent link
  DWORD dwType;               // bitmap type of the set, as the agent request names it
};

// Globals
extern LIST_ENTRY sBitmapsControlList;
extern LIST_ENTRY sBitmapsControlListHolders;
// Guards the two lists above and the fields of the control records in them.
extern M_SEMAPHORE_HANDLE_def* hBitmapControlListSemaphore;
extern MEM_POOL_def sBitmap_BlockPool;          // "Bitmap-Block-Pool": 64 KB bit blocks, receive buffers
extern MEM_POOL_def sBitmap_LutPool;            // "Bitmap-Lut-Pool": LUT pages
extern MEM_POOL_def sBitmap_MapPool;            // "Bitmap-Pool": BITMAP_def
extern MEM_POOL_def sBitmap_Control_Pool;       // "Bitmap-Control-Pool"
extern MEM_POOL_def sBitmap_Control_Holder_Pool;  // "Bitmap-Control-Holder-Pool"

// Operations
// Lists, lock and pools (block, LUT, bitmap, control, holder); 1, or 0 at the
// first failure. A second call finds them in place and returns 1.
int BITMAP_S_Init(void);

// Bitmaps
// Every page entry null; null on failure (also for a shift outside 0..63 or a
// range that passes the last 64-bit position).
BITMAP_def* BITMAP_S_Create(QWORD qwStart, QWORD qwSize, INT iScalingShift);
// Releases the bitmap, its registered control and, when emptied, its holder.
// 0 when refused (pieces still expected, control not stable) or null.
int BITMAP_S_Delete(BITMAP_def* psBitmap);
// 1 when set; 0 when clear, outside the bitmap or for a null bitmap.
int BITMAP_S_GetBit(BITMAP_def* psBitmap, QWORD qwPosition, INT iScale, BITMAP_POSITION_CURSOR_def* psCursor);
// Sets (iSet non-zero) or clears the bit; with a scale above the bitmap's
// shift, all 2^(scale - shift) bits of the position. The previous state of
// the first bit, 0 on failure.
int BITMAP_S_UpdateBit(BITMAP_def* psBitmap, QWORD qwPosition, INT iSet, INT iScale,
                       BITMAP_POSITION_CURSOR_def* psCursor);
// Block entries that are not null; an all-set page counts 16,384.
INT BITMAP_S_CountBlocks(BITMAP_def* psBitmap);
// The next run of set bits at or after the position, in units of scale 0;
// start 0 and length 0 when none. 1, or 0 for a null bitmap or output.
int BITMAP_S_GetNextSetRange(BITMAP_def* psBitmap, QWORD qwPosition, QWORD* pqwStart, QWORD* pqwLength);
// ORs source into destination; both must have the same start, size and
// shift. With iCopy 0 the source's blocks that the destination lacked move
// over (their source entries become null) and the caller deletes the source.
int BITMAP_S_Merge(BITMAP_def* psDest, BITMAP_def* psSource, INT iCopy);
// Complements every bit of the whole page table; 1 (0 for null).
int BITMAP_S_Invert(BITMAP_def* psBitmap);
// A deep copy, or null.
BITMAP_def* BITMAP_S_Duplicate(BITMAP_def* psBitmap);
// log2 of a power of two, else -1 (also for 0).
INT BITMAP_S_log2(DWORD dwValue);

// Pages and blocks
// A zero-filled bit block, or null.
BYTE* BITMAP_S_GetNewBitBlock(void);
// Returns a bit block; null and the all-set marker are refused with a warning.
int BITMAP_S_FreeBitBlock(BYTE* pbyBlock);
// A LUT page of null entries, or null.
BITMAP_LUT_def* BITMAP_S_GetNewLutPage(void);
// Returns a LUT page (its blocks are the caller's); markers refused.
int BITMAP_S_FreeLutPage(BITMAP_LUT_def* psPage);

// Controls and holders
// A registered control (state 2, the bitmap, all else 0), or null.
BITMAP_CONTROL_def* BITMAP_S_CreateControl(BITMAP_def* psBitmap);
BITMAP_CONTROL_def* BITMAP_S_FindControlByPointer(BITMAP_def* psBitmap);
BITMAP_CONTROL_def* BITMAP_S_FindControlByIDJobIDAndSource(DWORD dwBitmapID, DWORD dwJobID, DWORD dwSource);
// A registered holder with no controls, or null.
BITMAP_CONTROL_LIST_HOLDER_def* BITMAP_S_CreateControlListHolder(DWORD dwJobID, DWORD dwBitmapsExpected,
                                                                 DWORD dwRequestID, DWORD dwType, DWORD dwSource);
BITMAP_CONTROL_LIST_HOLDER_def* BITMAP_S_FindControlListHolderByIDAndSource(DWORD dwJobID, DWORD dwSource);
// Deletes every bitmap of the holder in list order; 0 at the first refusal.
// A private holder goes together with its controls.
int BITMAP_S_DeleteControlListHolder(BITMAP_CONTROL_LIST_HOLDER_def* psHolder);
// Drops every registered holder of the job with all its bitmaps, whatever
// their state; 1.
int BITMAP_S_DeleteBitmapInTransitionByJobID(DWORD dwJobID);
