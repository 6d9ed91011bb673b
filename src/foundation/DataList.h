// Data lists: a byte stream of any length kept as a chain of fixed chunks,
// each carrying up to 512 bytes that may start at an offset inside its data
// area, so that data read piece by piece (security descriptors read sector
// by sector) is kept without copying it into one large buffer. The stream
// is the chunks' data in chain order; stream offsets count from 0 at the
// first chunk's first data byte.
//
// The chain's user takes chunks from DATA_LIST_sDataListPool and fills the
// three fields. A chunk's data never reaches past its data area: a chunk
// whose offset and length would is read as if it ended there.
#pragma once

#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define DATA_LIST_CHUNK_DATA_SIZE 512
#define DATA_LIST_POOL_NAME "msDataList"
#define DATA_LIST_POOL_INITIAL 10
#define DATA_LIST_POOL_GROWTH 10

// Records
struct DATA_LIST_CHUNK_def {
  DATA_LIST_CHUNK_def* pNext;  // null in the last chunk
  DWORD dwOffset;              // where this chunk's data starts in abData
  DWORD dwLength;              // bytes of data in this chunk
  BYTE abData[DATA_LIST_CHUNK_DATA_SIZE];
};

// Globals
extern MEM_POOL_def DATA_LIST_sDataListPool;

// Operations
// Creates the chunk pool; 1/0.
int DATA_LIST_S_Init(void);
// Copies dwLength stream bytes from dwOffset into pDestination; the bytes
// copied: fewer when the chain ends first, 0 when the offset is at or past
// the end of the stream.
DWORD DATA_LIST_S_CopySection(DATA_LIST_CHUNK_def* pFirst, BYTE* pDestination, DWORD dwOffset, DWORD dwLength);
// From the first chunk and a stream offset, sets *ppChunk to the chunk that
// holds the offset and *pdwOffset to the position within that chunk's data;
// 1, or 0 when the offset is at or past the end (both left unchanged).
int DATA_LIST_S_LocateSection(DATA_LIST_CHUNK_def** ppChunk, DWORD* pdwOffset);
// Stream bytes from dwOffset to the end; 0 when the offset is at or past it.
DWORD DATA_LIST_S_GetSectionSize(DATA_LIST_CHUNK_def* pFirst, DWORD dwOffset);
// Gives every chunk of the chain back to the pool.
void DATA_LIST_S_FreeChunkList(DATA_LIST_CHUNK_def* pFirst);
