// The on-disk records of the block maps, shared by the block-map library, the
// volume table, the data mover and verification. A volume is cut into blocks
// of 16 KB; 8192 consecutive blocks form a megablock (128 MiB). Every job
// that stores blocks of a megablock describes it by a look-up table (the
// control file "JOB%d\MBLK%0.4x.CTL") and a signature table (the signature
// file "MBLK%0.4x.SIG" beside it); a volume's megablock bitmap ("BITMAP.DAT")
// names, per megablock, the job whose look-up table describes it.
//
// All records are little-endian and byte-packed, and stored exactly as laid
// out here. This header depends on nothing but the standard library.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "the block-map records are stored in host order");

// Constants
#define FSI_BLOCK_SIZE 16384u
#define FSI_BLOCKS_IN_MEGABLOCK 8192u
#define FSI_MEGABLOCKS_IN_BITMAP_RECORD 1024u
// An entry whose offset or job is this value describes no data.
#define FSI_LUT_INVALID 0xFFFFFFFFu
// The offset of a block that belongs to the volume map but is not yet read.
#define FSI_LUT_OFFSET_NOT_READ 0xFFFFFFFEu
// The last word of a signature table.
#define AVER_SIGNATURES_END_MARK 0x12344321u
// Bytes after the last entry word of a look-up table, filling it to 145 sectors.
#define FSI_MEGABLOCK_LUT_TAIL_SIZE 488

// Records
#pragma pack(push, 1)

// Where the data of one block lies.
struct FSI_MEGABLOCK_LUT_ENTRY_def {
  uint32_t dwOffset;  // 512-byte sectors from the start of the holding job's data file of the megablock
  uint32_t dwJobId;   // the job whose data file holds the block
  uint8_t bState;     // the data mover's block state; stored and returned unchanged
};

// The look-up table of one megablock of one job: the whole control file.
struct FSI_MEGABLOCK_LUT {
  uint32_t dwReserved;                // 0 in a new table, cleared with the counters
  uint32_t dwNumberOfBlocksWritten;   // blocks this job appended to its data file of the megablock
  uint32_t dwMegablockNumber;
  uint32_t dwNumberOfValidBlocks;     // kept by the data mover
  uint32_t dwReserved2;               // 0 in a new table
  FSI_MEGABLOCK_LUT_ENTRY_def asEntries[FSI_BLOCKS_IN_MEGABLOCK];
  uint32_t dwReserved3;               // 0 in a new table
  uint8_t abTail[FSI_MEGABLOCK_LUT_TAIL_SIZE];  // nothing reads or sets it
};

// The signature table of one megablock of one job: the whole signature file.
// Signature i belongs to the i-th 16 KB block of the job's data file.
struct AVER_MEGABLOCK_SIGNATURES_INFORMATION_def {
  uint32_t dwJobId;
  uint32_t dwMegablockNumber;
  uint32_t adwSignatures[FSI_BLOCKS_IN_MEGABLOCK];
  uint32_t dwEndMark;  // AVER_SIGNATURES_END_MARK
};

// One entry of a bitmap record: the job whose table describes the megablock
// (0: no block stored).
struct FSI_MEGABLOCK_BITMAP_ENTRY_def {
  uint32_t dwJobId;
  uint32_t dwReserved;  // zero
};

// One record of a volume's megablock bitmap: record n covers megablocks
// n * 1024 to n * 1024 + 1023 and holds n * 1024 as its first megablock.
struct FSI_MEGABLOCK_BITMAP {
  uint32_t dwFirstMegablock;
  uint8_t abReserved[12];  // zero
  FSI_MEGABLOCK_BITMAP_ENTRY_def asEntries[FSI_MEGABLOCKS_IN_BITMAP_RECORD];
};

#pragma pack(pop)

static_assert(sizeof(FSI_MEGABLOCK_LUT_ENTRY_def) == 9);
static_assert(sizeof(FSI_MEGABLOCK_LUT) == 74240);
static_assert(offsetof(FSI_MEGABLOCK_LUT, asEntries) == 20);
static_assert(offsetof(FSI_MEGABLOCK_LUT, dwReserved3) == 73748);
static_assert(offsetof(FSI_MEGABLOCK_LUT, abTail) == 73752);
static_assert(sizeof(AVER_MEGABLOCK_SIGNATURES_INFORMATION_def) == 32780);
static_assert(offsetof(AVER_MEGABLOCK_SIGNATURES_INFORMATION_def, dwEndMark) == 32776);
static_assert(sizeof(FSI_MEGABLOCK_BITMAP) == 8208);
static_assert(offsetof(FSI_MEGABLOCK_BITMAP, asEntries) == 16);
