/*
 * Stores large bitmaps sparsely in two levels: an array of pages, each a table of bit blocks. At
 * both levels a null pointer stands for all clear and a marker pointer for all set, so uniform
 * areas need no memory. BITMAP_S_Init has to succeed first, because it makes the pools and the
 * semaphore used by the rest. A position is turned into a bit number and looked up into a cursor,
 * from which reads, writes and searches continue. Controls and their holders tie bitmaps to jobs;
 * one semaphore guards the global lists, while the bits themselves are read and written without a
 * lock.
 */
#include "foundation/Bitmap.h"

#include "foundation/EventLog.h"

#include <cstring>

// A null Flink means the list head has not been set up yet; BITMAP_S_Init relies on this for both
// lists.
LIST_ENTRY sBitmapsControlList;
LIST_ENTRY sBitmapsControlListHolders;
M_SEMAPHORE_HANDLE_def* hBitmapControlListSemaphore = nullptr;
// There is one pool for each kind of object, and a chunk must go back to the pool it was taken
// from.
MEM_POOL_def sBitmap_BlockPool;
MEM_POOL_def sBitmap_LutPool;
MEM_POOL_def sBitmap_MapPool;
MEM_POOL_def sBitmap_Control_Pool;
MEM_POOL_def sBitmap_Control_Holder_Pool;

// Becomes 1 only when every step of BITMAP_S_Init has succeeded.
static int s_flInitialized = 0;

// Markers are values, not memory: they must not be read through, offset or freed, so code tests
// for them before touching a block or page.
static inline bool BITMAP_IsBlockMarker(const BYTE* p) { return p == nullptr || p == BITMAP_ALL_SET_BLOCK; }
static inline bool BITMAP_IsPageMarker(const BITMAP_LUT_def* p) { return p == nullptr || p == BITMAP_ALL_SET_PAGE; }

// The value of every byte under a marker, or of the byte a pointer points to.
static inline BYTE BITMAP_ByteValue(const BYTE* p) {
  if (p == nullptr) return 0;
  if (p == BITMAP_ALL_SET_BLOCK) return 0xFF;
  return *p;
}

// Comparing the distance from the start avoids a sum that could overflow, and the first test keeps
// the unsigned subtraction from wrapping. With start 100 and size 50, position 149 is inside and
// 150 is not.
static inline bool BITMAP_InRange(const BITMAP_def* b, QWORD p) { return p >= b->qwStart && p - b->qwStart < b->qwSize; }

// Each step is skipped when its object already exists, so a call after a failure goes on with what
// is still lacking instead of making things twice. Nothing is undone on failure. No lock covers
// this method, so the first call has to finish before other threads use the bitmaps.
int BITMAP_S_Init(void) {
  if (s_flInitialized) return 1;
  if (!sBitmapsControlList.Flink) InitializeHeadList(&sBitmapsControlList);
  if (!sBitmapsControlListHolders.Flink) InitializeHeadList(&sBitmapsControlListHolders);
  if (!hBitmapControlListSemaphore && !(hBitmapControlListSemaphore = WIN_DebugSemaphoreCreate(1))) {
    EVENT_LOG_TRACE(18, BITMAP, "BITMAP_S_Init: couldn't create bitmap control semaphore");
    return 0;
  }
  // A non-null hLock is taken as the sign that a pool has been created.
  if (!sBitmap_BlockPool.hLock && !MEM_S_CreateMEMPool(&sBitmap_BlockPool, BITMAP_BLOCK_BYTES, BITMAP_POOL_INITIAL,
                                                       BITMAP_POOL_GROWTH, "Bitmap-Block-Pool")) {
    EVENT_LOG_TRACE(18, BITMAP, "BITMAP_S_Init: couldn't create bit-block mem-pool");
    return 0;
  }
  if (!sBitmap_LutPool.hLock && !MEM_S_CreateMEMPool(&sBitmap_LutPool, sizeof(BITMAP_LUT_def), BITMAP_POOL_INITIAL,
                                                     BITMAP_POOL_GROWTH, "Bitmap-Lut-Pool")) {
    EVENT_LOG_TRACE(18, BITMAP, "BITMAP_S_Init: couldn't create LUT-page mem-pool");
    return 0;
  }
  if (!sBitmap_MapPool.hLock && !MEM_S_CreateMEMPool(&sBitmap_MapPool, sizeof(BITMAP_def), BITMAP_POOL_INITIAL,
                                                     BITMAP_POOL_GROWTH, "Bitmap-Pool")) {
    EVENT_LOG_TRACE(18, BITMAP, "BITMAP_S_Init: couldn't create bitmap mem-pool");
    return 0;
  }
  if (!sBitmap_Control_Pool.hLock &&
      !MEM_S_CreateMEMPool(&sBitmap_Control_Pool, sizeof(BITMAP_CONTROL_def), BITMAP_POOL_INITIAL,
                           BITMAP_POOL_GROWTH, "Bitmap-Control-Pool")) {
    EVENT_LOG_TRACE(18, BITMAP, "BITMAP_S_Init: couldn't create Bitmap-Control-Pool");
    return 0;
  }
  if (!sBitmap_Control_Holder_Pool.hLock &&
      !MEM_S_CreateMEMPool(&sBitmap_Control_Holder_Pool, sizeof(BITMAP_CONTROL_LIST_HOLDER_def),
                           BITMAP_POOL_INITIAL, BITMAP_POOL_GROWTH, "Bitmap-Control-Holder-Pool")) {
    EVENT_LOG_TRACE(18, BITMAP, "BITMAP_S_Init: couldn't create bitmap Control");
    return 0;
  }
  s_flInitialized = 1;
  return 1;
}

// ---------------------------------------------------------------------------
// Pages and blocks

// A chunk of the pool with every byte set to fill, or null.
static void* BITMAP_TakeChunk(MEM_POOL_def* pool, size_t bytes, int fill) {
  void* c = MEM_S_GetChunk(pool);
  if (c) memset(c, fill, bytes);
  return c;
}

BYTE* BITMAP_S_GetNewBitBlock(void) {
  BYTE* b = static_cast<BYTE*>(BITMAP_TakeChunk(&sBitmap_BlockPool, BITMAP_BLOCK_BYTES, 0));
  if (!b) EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_GetNewBitBlock: can't allocate memory ");
  return b;
}

int BITMAP_S_FreeBitBlock(BYTE* pbyBlock) {
  // A marker did not come from the pool, so it is refused with a log entry.
  if (BITMAP_IsBlockMarker(pbyBlock)) {
    EVENT_LOG_TRACE(12, BITMAP, "BITMAP_S_FreeBitBlock: free a non-allocated block");
    return 0;
  }
  return MEM_S_FreeChunk(&sBitmap_BlockPool, pbyBlock);
}

BITMAP_LUT_def* BITMAP_S_GetNewLutPage(void) {
  BITMAP_LUT_def* p = static_cast<BITMAP_LUT_def*>(BITMAP_TakeChunk(&sBitmap_LutPool, sizeof(BITMAP_LUT_def), 0));
  if (!p) EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_GetNewLutPage: can't allocate memory ");
  return p;
}

int BITMAP_S_FreeLutPage(BITMAP_LUT_def* psPage) {
  if (BITMAP_IsPageMarker(psPage)) {
    EVENT_LOG_TRACE(12, BITMAP, "BITMAP_S_FreeLutPage: free a non-allocated page");
    return 0;
  }
  return MEM_S_FreeChunk(&sBitmap_LutPool, psPage);
}

// Releases a real LUT page with its real blocks.
static void BITMAP_FreePage(BITMAP_LUT_def* p) {
  // The blocks go first, since their addresses are held only in the page.
  for (DWORD e = 0; e < BITMAP_LUT_ENTRIES; ++e)
    if (!BITMAP_IsBlockMarker(p->apbyBlocks[e])) MEM_S_FreeChunk(&sBitmap_BlockPool, p->apbyBlocks[e]);
  MEM_S_FreeChunk(&sBitmap_LutPool, p);
}

// Releases every page and block, then the bitmap; the result of the last release.
static int BITMAP_Release(BITMAP_def* b) {
  // No lock is taken and no control is looked for here, so a caller must already have unlinked any
  // control that refers to this bitmap.
  for (DWORD page = 0; page < BITMAP_PAGES; ++page) {
    if (!BITMAP_IsPageMarker(b->apsPages[page])) BITMAP_FreePage(b->apsPages[page]);
    b->apsPages[page] = nullptr;
  }
  return MEM_S_FreeChunk(&sBitmap_MapPool, b);
}

// ---------------------------------------------------------------------------
// Bits

BITMAP_def* BITMAP_S_Create(QWORD qwStart, QWORD qwSize, INT iScalingShift) {
  // The shift must be valid for a 64-bit value, and start + size must not wrap. With a start of
  // 2^64 - 10 a size of 9 is accepted and 10 is refused.
  if (iScalingShift < 0 || iScalingShift > 63 || qwSize > ~0ULL - qwStart) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Create: invalid bitmap (start %llu, size %llu, shift %d)",
                    static_cast<unsigned long long>(qwStart), static_cast<unsigned long long>(qwSize),
                    iScalingShift);
    return nullptr;
  }
  BITMAP_def* b = static_cast<BITMAP_def*>(MEM_S_GetChunk(&sBitmap_MapPool));
  if (!b) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Create: Can't allocate bitmap from sBitmap_MapPool");
    return nullptr;
  }
  // Zeroing makes every page pointer null, so a new bitmap reads as all clear and owns no pages or
  // blocks.
  memset(b, 0, sizeof *b);
  b->iScalingShift = iScalingShift;
  b->qwStart = qwStart;
  b->qwSize = qwSize;
  return b;
}

// Bit number of the offset d = position - start at the caller's scale;
// BITMAP_MAX_BITS (refused by the look-up) when it would be larger.
static inline QWORD BITMAP_BitNumber(const BITMAP_def* b, QWORD d, INT iScale) {
  // The caller's unit is 2^iScale and a bit covers 2^iScalingShift. With a bitmap shift of 12,
  // scale 9 gives k = 3 and offset 17 falls in bit 2; scale 14 gives k = -2 and offset 5 starts at
  // bit 20. The 64-bit type keeps the difference from overflowing.
  int64_t k = static_cast<int64_t>(b->iScalingShift) - iScale;
  // Shifting a 64-bit value by 64 or more is undefined, so that case is answered directly with 0.
  if (k >= 0) return k >= 64 ? 0 : d >> k;
  k = -k;
  if (k >= 39) return d == 0 ? 0 : BITMAP_MAX_BITS;
  // The limit is shifted down rather than the offset up, so the comparison itself cannot overflow.
  if (d > ((BITMAP_MAX_BITS - 1) >> k)) return BITMAP_MAX_BITS;
  return d << k;
}

// Offset from start of the first unit of a bit; false when it lies at or
// beyond the bitmap's end.
static inline bool BITMAP_OffsetOfBit(const BITMAP_def* b, QWORD bit, QWORD* pqwOffset) {
  int shift = b->iScalingShift;
  // A larger bit number would lose its high bits in the shift; for a shift of 12 the last accepted
  // one is 2^52 - 1.
  if (bit > (~0ULL >> shift)) return false;
  QWORD off = bit << shift;
  // Searches run over the whole page array and may stop at a bit beyond qwSize; this test turns
  // such a hit into no result.
  if (off >= b->qwSize) return false;
  *pqwOffset = off;
  return true;
}

// Full look-up of a bit number into the cursor.
static void BITMAP_LookUp(const BITMAP_def* b, QWORD bit, BITMAP_POSITION_CURSOR_def* c) {
  // The bit number is split from its low end: 3 bits for the bit in the byte, 16 for the byte in
  // the block, 14 for the block in the page, and the rest for the page. Bit 524,300 is bit 4 of
  // byte 65,537, which is byte 1 of the second block of page 0.
  c->dwSequential = 0;
  c->qwBitNumber = bit;
  c->qwByteNumber = bit >> 3;
  c->dwBitInByte = static_cast<DWORD>(bit & 7);
  c->dwByteOffset = static_cast<DWORD>((bit >> 3) & 0xFFFF);
  c->qwBlockFirstByte = c->qwByteNumber - c->dwByteOffset;
  c->dwLutEntry = static_cast<DWORD>((bit >> BITMAP_BLOCK_SHIFT) & 0x3FFF);
  QWORD page = bit >> BITMAP_PAGE_SHIFT;
  // A failed look-up is recorded in the cursor: dwValid 0 forces a new look-up next time,
  // dwInRange 0 informs the caller, and the page number past the end makes BITMAP_FindNextBitP
  // refuse the cursor.
  if (page >= BITMAP_PAGES) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_GetBitBlockP: Error - bit number is above max");
    c->dwValid = 0;
    c->dwInRange = 0;
    c->dwPage = BITMAP_PAGES;
    c->psPageEntry = nullptr;
    c->pbyLutEntry = nullptr;
    c->pbyByte = nullptr;
    return;
  }
  c->dwValid = 1;
  c->dwInRange = 1;
  c->dwPage = static_cast<DWORD>(page);
  BITMAP_LUT_def* p = b->apsPages[page];
  c->psPageEntry = p;
  // A marker page has no table to read, so its state is handed down as the matching block marker.
  // Later steps then need to test pbyByte only.
  if (BITMAP_IsPageMarker(p)) {
    BYTE* m = p ? BITMAP_ALL_SET_BLOCK : nullptr;
    c->pbyLutEntry = m;
    c->pbyByte = m;
    return;
  }
  BYTE* blk = p->apbyBlocks[c->dwLutEntry];
  c->pbyLutEntry = blk;
  // The offset must not be added to a marker, or it would no longer be recognised as one.
  c->pbyByte = BITMAP_IsBlockMarker(blk) ? blk : blk + c->dwByteOffset;
}

static inline int BITMAP_CursorBit(const BITMAP_POSITION_CURSOR_def* c) {
  return (BITMAP_ByteValue(c->pbyByte) >> c->dwBitInByte) & 1;
}

// Reads a bit by number through the cursor, advancing without look-up when
// it is the bit after the cursor's.
static inline int BITMAP_GetBitNumber(const BITMAP_def* b, QWORD bit, BITMAP_POSITION_CURSOR_def* c) {
  // The sequential path does not read the page table again, so the cursor's cached pointers must
  // still match it. After a merge, an inversion or a write through another cursor, dwValid has to
  // be reset to 0 before the cursor is used again.
  if (c->dwValid) {
    if (c->qwBitNumber + 1 == bit) {
      c->dwSequential = 1;
      c->qwBitNumber = bit;
      if (++c->dwBitInByte == 8) {
        c->dwBitInByte = 0;
        // The next block lies elsewhere in memory, so the cursor is dropped here and looked up
        // again below.
        if (c->dwByteOffset + 1 >= BITMAP_BLOCK_BYTES) {
          c->dwValid = 0;
        } else {
          ++c->dwByteOffset;
          ++c->qwByteNumber;
          // Under a marker every byte has the same value, so the pointer stays while the offsets
          // move on.
          if (!BITMAP_IsBlockMarker(c->pbyByte)) ++c->pbyByte;
        }
      }
    } else {
      // Any other bit, even the cursor's own bit again, takes a full look-up.
      c->dwValid = 0;
    }
  }
  if (!c->dwValid) {
    BITMAP_LookUp(b, bit, c);
    if (!c->dwInRange) return 0;
  }
  c->dwInRange = 1;
  return BITMAP_CursorBit(c);
}

int BITMAP_S_GetBit(BITMAP_def* psBitmap, QWORD qwPosition, INT iScale, BITMAP_POSITION_CURSOR_def* psCursor) {
  if (!psBitmap) return 0;
  BITMAP_POSITION_CURSOR_def local;
  if (!psCursor) {
    // Clearing dwValid is enough, because the look-up it forces fills in the other fields.
    local.dwValid = 0;
    psCursor = &local;
  }
  if (!BITMAP_InRange(psBitmap, qwPosition)) {
    // dwInRange separates a position outside the bitmap from a clear bit, as both return 0.
    // dwValid is left alone, so the cursor can still go on from its last bit.
    psCursor->dwInRange = 0;
    return 0;
  }
  return BITMAP_GetBitNumber(psBitmap, BITMAP_BitNumber(psBitmap, qwPosition - psBitmap->qwStart, iScale), psCursor);
}

// Gives the cursor's block real memory: a marker page becomes a LUT page, a
// marker block a bit block, each filled with the marker's value. 1/0.
static int BITMAP_MakeBlockReal(BITMAP_def* b, BITMAP_POSITION_CURSOR_def* c) {
  // The page has to become real before the block, because the block's address is stored in it.
  if (BITMAP_IsPageMarker(c->psPageEntry)) {
    // This fill writes pointers byte by byte. 0 gives null entries, and 0xFF has to give
    // BITMAP_ALL_SET_BLOCK in each entry, so that marker must be the pointer with all bits set.
    int fill = c->psPageEntry ? 0xFF : 0;
    BITMAP_LUT_def* lut = static_cast<BITMAP_LUT_def*>(BITMAP_TakeChunk(&sBitmap_LutPool, sizeof(BITMAP_LUT_def), fill));
    if (!lut) {
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_UpdateBit: can't allocate memory (psBitmapLut)");
      return 0;
    }
    // The page is attached at once. If the block allocation below fails, the page still reads as
    // its marker did and is freed with the bitmap.
    b->apsPages[c->dwPage] = lut;
    c->psPageEntry = lut;
    c->pbyLutEntry = lut->apbyBlocks[c->dwLutEntry];
  }
  if (BITMAP_IsBlockMarker(c->pbyLutEntry)) {
    int fill = c->pbyLutEntry ? 0xFF : 0;
    BYTE* blk = static_cast<BYTE*>(BITMAP_TakeChunk(&sBitmap_BlockPool, BITMAP_BLOCK_BYTES, fill));
    if (!blk) {
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_UpdateBit: can't allocate memory (pbyBitBlock)");
      return 0;
    }
    c->psPageEntry->apbyBlocks[c->dwLutEntry] = blk;
    c->pbyLutEntry = blk;
  }
  c->pbyByte = c->pbyLutEntry + c->dwByteOffset;
  return 1;
}

// Sets or clears bits [from, from + n) of one bit block.
static void BITMAP_WriteBits(BYTE* blk, QWORD from, QWORD n, int iSet) {
  // Single bits are written up to a byte boundary, then whole bytes by memset, then the remaining
  // bits. For from = 5 and n = 16, bits 5 to 7 go singly, byte 1 by memset, and bits 16 to 20
  // singly.
  while (n && (from & 7)) {
    BYTE m = static_cast<BYTE>(1u << (from & 7));
    blk[from >> 3] = iSet ? (blk[from >> 3] | m) : (blk[from >> 3] & ~m);
    ++from;
    --n;
  }
  if (n >= 8) {
    memset(blk + (from >> 3), iSet ? 0xFF : 0, n >> 3);
    from += n & ~7ULL;
    n &= 7;
  }
  while (n) {
    BYTE m = static_cast<BYTE>(1u << (from & 7));
    blk[from >> 3] = iSet ? (blk[from >> 3] | m) : (blk[from >> 3] & ~m);
    ++from;
    --n;
  }
}

// Writes count bits from the cursor's bit, block by block; blocks already in
// the wanted state as a whole are left alone. 1/0.
static int BITMAP_WriteRun(BITMAP_def* b, BITMAP_POSITION_CURSOR_def* c, QWORD count, int iSet) {
  const QWORD first = c->qwBitNumber;
  QWORD bit = first;
  // The run is cut to what the page array can hold, not to qwSize. Bits written past the bitmap's
  // end stay hidden, since BITMAP_S_GetBit and BITMAP_OffsetOfBit refuse them.
  if (count > BITMAP_MAX_BITS - bit) count = BITMAP_MAX_BITS - bit;
  BYTE* wanted = iSet ? BITMAP_ALL_SET_BLOCK : nullptr;
  while (count) {
    BITMAP_POSITION_CURSOR_def k;
    BITMAP_LookUp(b, bit, &k);
    QWORD inBlock = bit & (BITMAP_BITS_PER_BLOCK - 1);
    QWORD n = BITMAP_BITS_PER_BLOCK - inBlock;
    if (n > count) n = count;
    // A block under the opposite marker is made real even when the run covers all of it; real
    // blocks are not turned back into markers here.
    if (k.pbyByte != wanted || !BITMAP_IsBlockMarker(k.pbyByte)) {
      // When memory runs out, the blocks written earlier in the run keep their new bits.
      if (BITMAP_IsBlockMarker(k.pbyByte) && !BITMAP_MakeBlockReal(b, &k)) return 0;
      BITMAP_WriteBits(k.pbyLutEntry, inBlock, n, iSet);
    }
    bit += n;
    count -= n;
  }
  BITMAP_LookUp(b, first, c);  // the first block may have become real
  return 1;
}

static int BITMAP_UpdateBitThroughLookUp(BITMAP_def* psBitmap, QWORD qwPosition, INT iSet, INT iScale,
                                         BITMAP_POSITION_CURSOR_def* psCursor);

int BITMAP_S_UpdateBit(BITMAP_def* psBitmap, QWORD qwPosition, INT iSet, INT iScale,
                       BITMAP_POSITION_CURSOR_def* psCursor) {
  // The common case: one bit right after the cursor's, in a real bit block.
  if (psCursor && psBitmap && psCursor->dwValid && iScale <= psBitmap->iScalingShift &&
      BITMAP_InRange(psBitmap, qwPosition)) {
    BITMAP_POSITION_CURSOR_def* c = psCursor;
    const QWORD bit = BITMAP_BitNumber(psBitmap, qwPosition - psBitmap->qwStart, iScale);
    // Stepping from the last bit of a byte is allowed only while another byte follows in the same
    // block. Markers and block crossings go to the full path, which can look up and allocate.
    if (bit == c->qwBitNumber + 1 && !BITMAP_IsBlockMarker(c->pbyByte) &&
        (c->dwBitInByte < 7 || c->dwByteOffset + 1 < BITMAP_BLOCK_BYTES)) {
      BYTE* p = c->pbyByte;
      DWORD inByte = c->dwBitInByte + 1;
      if (inByte == 8) {
        inByte = 0;
        ++p;
        ++c->dwByteOffset;
        ++c->qwByteNumber;
        c->pbyByte = p;
      }
      c->dwBitInByte = inByte;
      c->qwBitNumber = bit;
      c->dwSequential = 1;
      c->dwInRange = 1;
      const BYTE m = static_cast<BYTE>(1u << inByte);
      // The old value is kept for the return, so both paths report the bit as it was before the
      // write.
      const BYTE v = *p;
      *p = iSet ? static_cast<BYTE>(v | m) : static_cast<BYTE>(v & ~m);
      return (v & m) != 0;
    }
  }
  return BITMAP_UpdateBitThroughLookUp(psBitmap, qwPosition, iSet, iScale, psCursor);
}

static int BITMAP_UpdateBitThroughLookUp(BITMAP_def* psBitmap, QWORD qwPosition, INT iSet, INT iScale,
                                         BITMAP_POSITION_CURSOR_def* psCursor) {
  if (!psBitmap) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_UpdateBit: Null bitmap");
    return 0;
  }
  BITMAP_POSITION_CURSOR_def local;
  if (!psCursor) {
    local.dwValid = 0;
    psCursor = &local;
  }
  iSet = iSet ? 1 : 0;
  int64_t k = static_cast<int64_t>(iScale) - psBitmap->iScalingShift;
  // A caller's unit coarser than the bitmap's covers several bits: scale 14 on a bitmap of shift
  // 12 writes 1 << 2 = 4. From a difference of 39 on, the whole capacity is asked for and
  // BITMAP_WriteRun cuts it down.
  QWORD count = k <= 0 ? 1 : (k >= 39 ? BITMAP_MAX_BITS : 1ULL << k);
  // This read also places the cursor on the bit, which the writes below depend on.
  int previous = BITMAP_S_GetBit(psBitmap, qwPosition, iScale, psCursor);
  // A single bit that already has the wanted value needs no write, so clearing in an all-clear
  // area takes no memory. Clearing outside the bitmap also ends here, without a log entry.
  if (count == 1 && previous == iSet) return previous;
  if (!psCursor->dwInRange) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_UpdateBit: set a bit outside bitmap ends");
    return 0;
  }
  // For a run, the value returned is that of its first bit only; 0 also stands for a failed
  // allocation.
  if (count > 1) return BITMAP_WriteRun(psBitmap, psCursor, count, iSet) ? previous : 0;
  if (BITMAP_IsBlockMarker(psCursor->pbyByte) && !BITMAP_MakeBlockReal(psBitmap, psCursor)) return 0;
  BYTE m = static_cast<BYTE>(1u << psCursor->dwBitInByte);
  if (iSet)
    *psCursor->pbyByte |= m;
  else
    *psCursor->pbyByte &= static_cast<BYTE>(~m);
  return previous;
}

// Counts blocks that are not known to be all clear. An all-set page adds all its entries although
// it takes no block memory, and a real block counts even when its bits are all clear.
INT BITMAP_S_CountBlocks(BITMAP_def* psBitmap) {
  if (!psBitmap) return 0;
  INT n = 0;
  for (DWORD page = 0; page < BITMAP_PAGES; ++page) {
    BITMAP_LUT_def* p = psBitmap->apsPages[page];
    if (!p) continue;
    if (p == BITMAP_ALL_SET_PAGE) {
      n += BITMAP_LUT_ENTRIES;
      continue;
    }
    for (DWORD e = 0; e < BITMAP_LUT_ENTRIES; ++e)
      if (p->apbyBlocks[e]) ++n;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Searches

static inline int BITMAP_LowestBit(unsigned x) { return __builtin_ctz(x); }

// Puts a found position into the cursor.
static int BITMAP_FoundAt(BITMAP_POSITION_CURSOR_def* c, DWORD page, DWORD entry, DWORD off, DWORD bit,
                          BITMAP_LUT_def* pageEntry, BYTE* lutEntry) {
  // Rebuilds from a table position what BITMAP_LookUp derives from a bit number. Page 0, entry 1,
  // byte 2, bit 3 gives 524,288 + 16 + 3 = bit 524,307. The constant 1 lets the search return this
  // call directly.
  c->dwValid = 1;
  c->dwSequential = 0;
  c->dwInRange = 1;
  c->dwPage = page;
  c->dwLutEntry = entry;
  c->dwByteOffset = off;
  c->dwBitInByte = bit;
  c->psPageEntry = pageEntry;
  c->pbyLutEntry = lutEntry;
  c->pbyByte = BITMAP_IsBlockMarker(lutEntry) ? lutEntry : lutEntry + off;
  c->qwBlockFirstByte = ((static_cast<QWORD>(page) << BITMAP_PAGE_SHIFT) + (static_cast<QWORD>(entry) << BITMAP_BLOCK_SHIFT)) >> 3;
  c->qwByteNumber = c->qwBlockFirstByte + off;
  c->qwBitNumber = (c->qwByteNumber << 3) + bit;
  return 1;
}

// First byte at or after off whose value is not skip; -1 when none.
static int64_t BITMAP_ScanBlock(const BYTE* blk, DWORD off, BYTE skip) {
  // Single bytes are tested up to the next multiple of 32, after which whole groups of 32 are
  // read; the block size must be a multiple of 32 for these reads to stay inside.
  DWORD i = off;
  for (; i < BITMAP_BLOCK_BYTES && (i & 31); ++i)
    if (blk[i] != skip) return i;
  // XOR with this pattern turns each skipped byte into zero, so anything left nonzero contains the
  // hit.
  const QWORD skipWord = skip ? ~0ULL : 0;
  for (; i < BITMAP_BLOCK_BYTES; i += 32) {
    QWORD w[4];
    memcpy(w, blk + i, sizeof w);
    if (((w[0] ^ skipWord) | (w[1] ^ skipWord) | (w[2] ^ skipWord) | (w[3] ^ skipWord)) == 0) continue;
    for (int j = 0; j < 4; ++j) {
      QWORD x = w[j] ^ skipWord;
      // The count of trailing zeros is a bit index, and dividing it by 8 gives the byte: index 21
      // means byte 2 of the word.
      if (x) return i + 8 * j + (__builtin_ctzll(x) >> 3);  // little-endian: lowest address first
    }
  }
  return -1;
}

// Moves the cursor (which holds a looked-up position) to the next bit of the
// wanted value, the current bit included. 1 when found, 0 when none follows.
static int BITMAP_FindNextBitP(const BITMAP_def* b, BITMAP_POSITION_CURSOR_def* c, int want) {
  // The cursor must come from a successful look-up; a failed one holds a page number past the end
  // and is stopped here.
  if (c->dwPage >= BITMAP_PAGES || c->dwByteOffset >= BITMAP_BLOCK_BYTES) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_FindNextBitP: logic error (%d)", static_cast<int>(c->dwByteOffset));
    return 0;
  }
  BYTE v = BITMAP_ByteValue(c->pbyByte);
  // Wanted bits become ones and those below the cursor's bit are masked off. Searching byte 0x14
  // for a set bit from bit 3 gives 0x14 & 0xF8 = 0x10, so bit 4 is found.
  unsigned x = (want ? v : static_cast<BYTE>(~v)) & (0xFFu << c->dwBitInByte) & 0xFFu;
  if (x)
    return BITMAP_FoundAt(c, c->dwPage, c->dwLutEntry, c->dwByteOffset, BITMAP_LowestBit(x), c->psPageEntry,
                          c->pbyLutEntry);
  const BYTE skip = want ? 0x00 : 0xFF;
  BYTE* const wantedMarker = want ? BITMAP_ALL_SET_BLOCK : nullptr;
  // The current byte is settled, so the table walk starts at the next one, which may be the first
  // byte of the next entry.
  DWORD page = c->dwPage, entry = c->dwLutEntry, off = c->dwByteOffset + 1;
  if (off == BITMAP_BLOCK_BYTES) {
    off = 0;
    ++entry;
  }
  for (; page < BITMAP_PAGES; ++page, entry = 0, off = 0) {
    BITMAP_LUT_def* p = b->apsPages[page];
    if (BITMAP_IsPageMarker(p)) {
      BYTE* m = p ? BITMAP_ALL_SET_BLOCK : nullptr;
      // The step above can leave entry one past the last. This page then has nothing more to
      // offer, and the next is tried from its beginning.
      if (m == wantedMarker && entry < BITMAP_LUT_ENTRIES) return BITMAP_FoundAt(c, page, entry, off, 0, p, m);
      continue;
    }
    for (; entry < BITMAP_LUT_ENTRIES; ++entry, off = 0) {
      BYTE* blk = p->apbyBlocks[entry];
      if (BITMAP_IsBlockMarker(blk)) {
        if (blk == wantedMarker) return BITMAP_FoundAt(c, page, entry, off, 0, p, blk);
        continue;
      }
      // The offset matters only in the first block visited; both loops reset it to 0 when they
      // move on.
      int64_t at = BITMAP_ScanBlock(blk, off, skip);
      if (at < 0) continue;
      BYTE byte = want ? blk[at] : static_cast<BYTE>(~blk[at]);
      if (!byte) {
        EVENT_LOG_TRACE(16, BITMAP, "BITMAP_FindNextBitP: logic error (%d)", static_cast<int>(at));
        return 0;
      }
      return BITMAP_FoundAt(c, page, entry, static_cast<DWORD>(at), BITMAP_LowestBit(byte), p, blk);
    }
  }
  return 0;
}

// Returns 0 only for null arguments; a result of 1 with length 0 means no set bit follows. A
// caller can walk the ranges by passing start + length back in until the length is 0.
int BITMAP_S_GetNextSetRange(BITMAP_def* psBitmap, QWORD qwPosition, QWORD* pqwStart, QWORD* pqwLength) {
  if (!psBitmap || !pqwStart || !pqwLength) return 0;
  *pqwStart = 0;
  *pqwLength = 0;
  QWORD p = qwPosition > psBitmap->qwStart ? qwPosition : psBitmap->qwStart;
  if (!BITMAP_InRange(psBitmap, p)) return 1;
  BITMAP_POSITION_CURSOR_def c;
  c.dwValid = 0;
  // If the bit is set, the cursor already stands in the range. If it is clear, the cursor still
  // marks the place from which to search on.
  if (!BITMAP_S_GetBit(psBitmap, p, 0, &c)) {
    if (!c.dwInRange) return 1;
    if (!BITMAP_FindNextBitP(psBitmap, &c, 1)) return 1;
  }
  QWORD offset;
  // The start is that of the whole bit, so it can lie before the requested position: with shift 12
  // and a bitmap starting at 0, position 5000 in a set bit gives 4096.
  if (!BITMAP_OffsetOfBit(psBitmap, c.qwBitNumber, &offset)) return 1;
  // Without a clear bit before the end, the range stops at qwSize, even if that cuts the last
  // bit's span short.
  QWORD end = psBitmap->qwSize;
  QWORD clearOffset;
  if (BITMAP_FindNextBitP(psBitmap, &c, 0) && BITMAP_OffsetOfBit(psBitmap, c.qwBitNumber, &clearOffset))
    end = clearOffset;
  *pqwStart = psBitmap->qwStart + offset;
  *pqwLength = end - offset;
  return 1;
}

// ---------------------------------------------------------------------------
// Whole-bitmap operations

int BITMAP_S_Merge(BITMAP_def* psDest, BITMAP_def* psSource, INT iCopy) {
  if (!psDest) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Merge: destination bitmap is null");
    return 0;
  }
  if (!psSource) {
    EVENT_LOG_TRACE(8, BITMAP, "BITMAP_S_Merge: source bitmap is null, we will continue without merging");
    return 1;
  }
  // Bits are combined by their place in the tables, which is meaningful only when start, size and
  // shift are all equal.
  if (psDest->qwStart != psSource->qwStart || psDest->qwSize != psSource->qwSize ||
      psDest->iScalingShift != psSource->iScalingShift) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Merge: source and dest BMPs don't have same parameters");
    return 0;
  }
  if (psDest == psSource) return 1;
  for (DWORD page = 0; page < BITMAP_PAGES; ++page) {
    BITMAP_LUT_def* dp = psDest->apsPages[page];
    BITMAP_LUT_def* sp = psSource->apsPages[page];
    // A full destination page or an empty source page leaves nothing to add.
    if (dp == BITMAP_ALL_SET_PAGE || !sp) continue;
    if (sp == BITMAP_ALL_SET_PAGE) {
      // The page and its blocks are freed before the marker overwrites the only pointer to them.
      if (dp) BITMAP_FreePage(dp);
      psDest->apsPages[page] = BITMAP_ALL_SET_PAGE;
      continue;
    }
    if (!dp) {
      dp = static_cast<BITMAP_LUT_def*>(BITMAP_TakeChunk(&sBitmap_LutPool, sizeof(BITMAP_LUT_def), 0));
      if (!dp) {
        EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Merge: can't allocate bit-block");
        return 0;
      }
      psDest->apsPages[page] = dp;
    }
    for (DWORD e = 0; e < BITMAP_LUT_ENTRIES; ++e) {
      BYTE* sb = sp->apbyBlocks[e];
      BYTE* db = dp->apbyBlocks[e];
      if (!sb || db == BITMAP_ALL_SET_BLOCK) continue;
      if (sb == BITMAP_ALL_SET_BLOCK) {
        if (db) MEM_S_FreeChunk(&sBitmap_BlockPool, db);
        dp->apbyBlocks[e] = BITMAP_ALL_SET_BLOCK;
      } else if (db) {
        // A union of real blocks is done eight bytes at a time, and a block that becomes all ones
        // stays a real block.
        for (DWORD i = 0; i < BITMAP_BLOCK_BYTES; i += sizeof(QWORD)) {
          QWORD a, s;
          memcpy(&a, db + i, sizeof a);
          memcpy(&s, sb + i, sizeof s);
          a |= s;
          memcpy(db + i, &a, sizeof a);
        }
      } else if (iCopy) {
        // The chunk is not cleared first, because the memcpy below overwrites all of it.
        BYTE* nb = static_cast<BYTE*>(MEM_S_GetChunk(&sBitmap_BlockPool));
        // A failure here leaves the destination partly merged; bits already added are not taken
        // back.
        if (!nb) {
          EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Merge: can't allocate bit-block");
          return 0;
        }
        memcpy(nb, sb, BITMAP_BLOCK_BYTES);
        dp->apbyBlocks[e] = nb;
      } else {
        // Without iCopy the block changes owner. The source entry must become null, or both
        // bitmaps would free the same block; the source then reads as clear there.
        dp->apbyBlocks[e] = sb;
        sp->apbyBlocks[e] = nullptr;
      }
    }
  }
  return 1;
}

// Works in place and allocates nothing, so it cannot run out of memory. Bits beyond qwSize are
// flipped too, which the range checks elsewhere keep out of results.
int BITMAP_S_Invert(BITMAP_def* psBitmap) {
  if (!psBitmap) return 0;
  for (DWORD page = 0; page < BITMAP_PAGES; ++page) {
    BITMAP_LUT_def* p = psBitmap->apsPages[page];
    if (BITMAP_IsPageMarker(p)) {
      // A uniform page is inverted by swapping its marker, without touching a block.
      psBitmap->apsPages[page] = p ? nullptr : BITMAP_ALL_SET_PAGE;
      continue;
    }
    for (DWORD e = 0; e < BITMAP_LUT_ENTRIES; ++e) {
      BYTE* blk = p->apbyBlocks[e];
      if (BITMAP_IsBlockMarker(blk)) {
        p->apbyBlocks[e] = blk ? nullptr : BITMAP_ALL_SET_BLOCK;
        continue;
      }
      for (DWORD i = 0; i < BITMAP_BLOCK_BYTES; i += sizeof(QWORD)) {
        QWORD w;
        memcpy(&w, blk + i, sizeof w);
        w = ~w;
        memcpy(blk + i, &w, sizeof w);
      }
    }
  }
  return 1;
}

BITMAP_def* BITMAP_S_Duplicate(BITMAP_def* psBitmap) {
  if (!psBitmap) return nullptr;
  BITMAP_def* copy = BITMAP_S_Create(psBitmap->qwStart, psBitmap->qwSize, psBitmap->iScalingShift);
  if (!copy) return nullptr;
  for (DWORD page = 0; page < BITMAP_PAGES; ++page) {
    BITMAP_LUT_def* p = psBitmap->apsPages[page];
    if (BITMAP_IsPageMarker(p)) {
      // Markers own no memory, so both bitmaps can hold the same value.
      copy->apsPages[page] = p;
      continue;
    }
    BITMAP_LUT_def* np = static_cast<BITMAP_LUT_def*>(BITMAP_TakeChunk(&sBitmap_LutPool, sizeof(BITMAP_LUT_def), 0));
    if (!np) {
      BITMAP_Release(copy);
      return nullptr;
    }
    // The zeroed page is attached before it is filled. If a later allocation fails, the copy holds
    // only markers and blocks of its own, and BITMAP_Release can free it.
    copy->apsPages[page] = np;
    for (DWORD e = 0; e < BITMAP_LUT_ENTRIES; ++e) {
      BYTE* blk = p->apbyBlocks[e];
      if (BITMAP_IsBlockMarker(blk)) {
        np->apbyBlocks[e] = blk;
        continue;
      }
      BYTE* nb = static_cast<BYTE*>(MEM_S_GetChunk(&sBitmap_BlockPool));
      if (!nb) {
        BITMAP_Release(copy);
        return nullptr;
      }
      memcpy(nb, blk, BITMAP_BLOCK_BYTES);
      np->apbyBlocks[e] = nb;
    }
  }
  return copy;
}

INT BITMAP_S_log2(DWORD dwValue) {
  if (dwValue != 0) {
    INT n = __builtin_ctz(dwValue);
    // A power of two leaves exactly 1 after its trailing zeros are shifted out: 4096 gives n = 12
    // and is accepted, while 12 gives n = 2 with 3 left over and is refused.
    if ((dwValue >> n) == 1) return n;
  }
  EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_log2: invalid block-size = %d", static_cast<int>(dwValue));
  return -1;
}

// ---------------------------------------------------------------------------
// Controls and holders

static inline bool BITMAP_IsLinked(const LIST_ENTRY* link) { return link->Flink != link; }

// Under the lock.
static BITMAP_CONTROL_def* BITMAP_FindControl(const BITMAP_def* b) {
  for (LIST_ENTRY* e = sBitmapsControlList.Flink; e != &sBitmapsControlList; e = e->Flink) {
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sGlobalLink);
    if (c->psBitmap == b) return c;
  }
  return nullptr;
}

BITMAP_CONTROL_def* BITMAP_S_CreateControl(BITMAP_def* psBitmap) {
  BITMAP_CONTROL_def* c = static_cast<BITMAP_CONTROL_def*>(MEM_S_GetChunk(&sBitmap_Control_Pool));
  if (!c) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_CreateControl: can't allocate bitmap control");
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  // With this state and the zeroed dwBlocksExpected, BITMAP_S_Delete would accept the bitmap at
  // once; a caller that expects blocks has to change these fields.
  c->dwState = BITMAP_CONTROL_STATE_STABLE;
  c->psBitmap = psBitmap;
  // A link pointing to itself means the control is in no holder's list, which is what
  // BITMAP_IsLinked tests.
  InitializeHeadList(&c->sHolderLink);
  // The fields are filled in before the control is linked, since other threads can find it once
  // the semaphore is given back.
  M_SemaphoreTake(hBitmapControlListSemaphore);
  InsertHeadList(&sBitmapsControlList, &c->sGlobalLink);
  M_SemaphoreGive(hBitmapControlListSemaphore);
  return c;
}

BITMAP_CONTROL_def* BITMAP_S_FindControlByPointer(BITMAP_def* psBitmap) {
  M_SemaphoreTake(hBitmapControlListSemaphore);
  BITMAP_CONTROL_def* c = BITMAP_FindControl(psBitmap);
  // The semaphore covers the search only. A delete on another thread can release the control
  // afterwards, so the caller must rule that out while it uses the result.
  M_SemaphoreGive(hBitmapControlListSemaphore);
  return c;
}

BITMAP_CONTROL_def* BITMAP_S_FindControlByIDJobIDAndSource(DWORD dwBitmapID, DWORD dwJobID, DWORD dwSource) {
  BITMAP_CONTROL_def* found = nullptr;
  M_SemaphoreTake(hBitmapControlListSemaphore);
  for (LIST_ENTRY* e = sBitmapsControlList.Flink; e != &sBitmapsControlList; e = e->Flink) {
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sGlobalLink);
    // BITMAP_S_CreateControl inserts at the head, so among controls with the same three values the
    // one created last is found.
    if (c->dwBitmapID == dwBitmapID && c->dwJobID == dwJobID && c->dwSource == dwSource) {
      found = c;
      break;
    }
  }
  M_SemaphoreGive(hBitmapControlListSemaphore);
  return found;
}

BITMAP_CONTROL_LIST_HOLDER_def* BITMAP_S_CreateControlListHolder(DWORD dwJobID, DWORD dwBitmapsExpected,
                                                                 DWORD dwRequestID, DWORD dwType, DWORD dwSource) {
  BITMAP_CONTROL_LIST_HOLDER_def* h =
      static_cast<BITMAP_CONTROL_LIST_HOLDER_def*>(MEM_S_GetChunk(&sBitmap_Control_Holder_Pool));
  if (!h) {
    EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_CreateControlListHolder: can't allocate bitmap control list holder");
    return nullptr;
  }
  memset(h, 0, sizeof *h);
  h->dwJobID = dwJobID;
  // The holder starts with all its expected bitmaps counted as incomplete; no control is attached
  // here.
  h->dwBitmapsIncomplete = dwBitmapsExpected;
  h->dwRequestID = dwRequestID;
  h->dwType = dwType;
  h->dwSource = dwSource;
  InitializeHeadList(&h->sControls);
  M_SemaphoreTake(hBitmapControlListSemaphore);
  InsertHeadList(&sBitmapsControlListHolders, &h->sGlobalLink);
  M_SemaphoreGive(hBitmapControlListSemaphore);
  return h;
}

BITMAP_CONTROL_LIST_HOLDER_def* BITMAP_S_FindControlListHolderByIDAndSource(DWORD dwJobID, DWORD dwSource) {
  BITMAP_CONTROL_LIST_HOLDER_def* found = nullptr;
  M_SemaphoreTake(hBitmapControlListSemaphore);
  for (LIST_ENTRY* e = sBitmapsControlListHolders.Flink; e != &sBitmapsControlListHolders; e = e->Flink) {
    BITMAP_CONTROL_LIST_HOLDER_def* h = CONTAINING_RECORD(e, BITMAP_CONTROL_LIST_HOLDER_def, sGlobalLink);
    // Holders are also inserted at the head, so the newest match is returned.
    if (h->dwJobID == dwJobID && h->dwSource == dwSource) {
      found = h;
      break;
    }
  }
  M_SemaphoreGive(hBitmapControlListSemaphore);
  return found;
}

int BITMAP_S_Delete(BITMAP_def* psBitmap) {
  if (!psBitmap) return 0;
  M_SemaphoreTake(hBitmapControlListSemaphore);
  // A bitmap without a control skips the checks below and is released directly.
  BITMAP_CONTROL_def* c = BITMAP_FindControl(psBitmap);
  if (c) {
    // A bitmap that still expects blocks, or is not stable, is refused before anything has been
    // unlinked, so it stays fully usable.
    if (c->dwBlocksExpected) {
      M_SemaphoreGive(hBitmapControlListSemaphore);
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Delete: Someone is trying to get rid of the bitmap, attach to see who it is");
      return 0;
    }
    if (!(c->dwState & BITMAP_CONTROL_STATE_STABLE)) {
      M_SemaphoreGive(hBitmapControlListSemaphore);
      EVENT_LOG_TRACE(16, BITMAP, "BITMAP_S_Delete: the bitmap is not stable, can't delete it");
      return 0;
    }
    RemoveEntryList(&c->sGlobalLink);
    BITMAP_CONTROL_LIST_HOLDER_def* h = c->psHolder;
    if (h) {
      if (BITMAP_IsLinked(&c->sHolderLink)) RemoveEntryList(&c->sHolderLink);
      // The holder is released with its last control, so a holder pointer kept by a caller may be
      // invalid after this call.
      if (IsListEmpty(&h->sControls)) {
        if (BITMAP_IsLinked(&h->sGlobalLink)) RemoveEntryList(&h->sGlobalLink);
        MEM_S_FreeChunk(&sBitmap_Control_Holder_Pool, h);
      }
    }
    MEM_S_FreeChunk(&sBitmap_Control_Pool, c);
  }
  M_SemaphoreGive(hBitmapControlListSemaphore);
  // With the control unlinked, no list search can reach the bitmap any more, so its memory is
  // released outside the semaphore.
  return BITMAP_Release(psBitmap);
}

int BITMAP_S_DeleteControlListHolder(BITMAP_CONTROL_LIST_HOLDER_def* psHolder) {
  if (!psHolder) return 1;
  M_SemaphoreTake(hBitmapControlListSemaphore);
  // A holder whose global link points to itself is in no global list; its remaining controls and
  // the holder itself are released at the end of this method.
  const bool isPrivate = !BITMAP_IsLinked(&psHolder->sGlobalLink);
  M_SemaphoreGive(hBitmapControlListSemaphore);
  // A registered holder may be released with its last control: its address
  // is only compared from then on, never read.
  LIST_ENTRY* const head = &psHolder->sControls;
  for (LIST_ENTRY *e = head->Flink, *next; e != head; e = next) {
    // The next link is read first, because the delete below may free the control that contains e.
    next = e->Flink;
    BITMAP_CONTROL_def* c = CONTAINING_RECORD(e, BITMAP_CONTROL_def, sHolderLink);
    if (c->psBitmap) {
      // One refused bitmap ends the whole call: those deleted before it are gone, and the rest
      // stay with the holder.
      if (!BITMAP_S_Delete(c->psBitmap)) return 0;
      // Cleared so that another call after a refusal does not try to delete the same bitmap again.
      if (isPrivate) c->psBitmap = nullptr;
    }
  }
  if (isPrivate) {
    while (!IsListEmpty(head))
      MEM_S_FreeChunk(&sBitmap_Control_Pool, CONTAINING_RECORD(RemoveHeadList(head), BITMAP_CONTROL_def, sHolderLink));
    MEM_S_FreeChunk(&sBitmap_Control_Holder_Pool, psHolder);
  }
  return 1;
}

int BITMAP_S_DeleteBitmapInTransitionByJobID(DWORD dwJobID) {
  // Unlike BITMAP_S_Delete, this checks neither state nor expected blocks, so bitmaps still being
  // filled go as well. The semaphore is held throughout, which is why BITMAP_Release is called
  // directly: BITMAP_S_Delete would take the same semaphore again.
  M_SemaphoreTake(hBitmapControlListSemaphore);
  for (;;) {
    // The search restarts from the head after each released holder, so several holders of one job
    // are all removed and no freed link is followed.
    BITMAP_CONTROL_LIST_HOLDER_def* h = nullptr;
    for (LIST_ENTRY* e = sBitmapsControlListHolders.Flink; e != &sBitmapsControlListHolders; e = e->Flink) {
      BITMAP_CONTROL_LIST_HOLDER_def* x = CONTAINING_RECORD(e, BITMAP_CONTROL_LIST_HOLDER_def, sGlobalLink);
      if (x->dwJobID == dwJobID) {
        h = x;
        break;
      }
    }
    if (!h) break;
    RemoveEntryList(&h->sGlobalLink);
    while (!IsListEmpty(&h->sControls)) {
      BITMAP_CONTROL_def* c = CONTAINING_RECORD(RemoveHeadList(&h->sControls), BITMAP_CONTROL_def, sHolderLink);
      if (BITMAP_IsLinked(&c->sGlobalLink)) RemoveEntryList(&c->sGlobalLink);
      // The bitmap pointer is saved before the control that holds it goes back to the pool.
      BITMAP_def* b = c->psBitmap;
      MEM_S_FreeChunk(&sBitmap_Control_Pool, c);
      if (b) BITMAP_Release(b);
    }
    MEM_S_FreeChunk(&sBitmap_Control_Holder_Pool, h);
  }
  M_SemaphoreGive(hBitmapControlListSemaphore);
  return 1;
}
