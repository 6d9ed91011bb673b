/*
 * Reads and frees byte streams held as chains of pool chunks. DATA_LIST_Find turns a stream offset
 * into a chunk and a position inside it, and the copy, locate and size calls start from its
 * answer. They measure chunks through DATA_LIST_Length, so a bad offset or length is cut the same
 * way for each. Nothing here locks a chain while walking it.
 */
#include "foundation/DataList.h"

#include "foundation/EventLog.h"

#include <cstring>

MEM_POOL_def DATA_LIST_sDataListPool;

int DATA_LIST_S_Init(void) {
  // A lock handle marks the pool as created, so a repeated call succeeds without creating it
  // again.
  if (DATA_LIST_sDataListPool.hLock) return 1;
  return MEM_S_CreateMEMPool(&DATA_LIST_sDataListPool, sizeof(DATA_LIST_CHUNK_def), DATA_LIST_POOL_INITIAL,
                             DATA_LIST_POOL_GROWTH, DATA_LIST_POOL_NAME);
}

// The chunk's data as it may be read: never past the end of its data area.
static inline DWORD DATA_LIST_Start(const DATA_LIST_CHUNK_def* c) {
  return c->dwOffset < DATA_LIST_CHUNK_DATA_SIZE ? c->dwOffset : DATA_LIST_CHUNK_DATA_SIZE;
}
static inline DWORD DATA_LIST_Length(const DATA_LIST_CHUNK_def* c) {
  // Offset 500 leaves room for 12 bytes; an offset of 512 or more leaves none.
  DWORD room = DATA_LIST_CHUNK_DATA_SIZE - DATA_LIST_Start(c);
  if (c->dwLength > room) {
    EVENT_LOG_TRACE(16, Internal, "DATA_LIST: chunk %p claims %u bytes at offset %u, only %u fit\n",
                    static_cast<const void*>(c), c->dwLength, c->dwOffset, room);
    return room;
  }
  return c->dwLength;
}

// The chunk that holds stream offset dwOffset and the position within its
// data, or null when the offset is at or past the end of the stream.
static DATA_LIST_CHUNK_def* DATA_LIST_Find(DATA_LIST_CHUNK_def* first, DWORD dwOffset, DWORD* pdwInChunk) {
  // Sixty-four bits keep the running total from wrapping in a chain longer than 4 GB.
  unsigned long long start = 0;
  for (DATA_LIST_CHUNK_def* c = first; c; c = c->pNext) {
    DWORD len = DATA_LIST_Length(c);
    // With chunks of 512 and 100 bytes, offset 600 gives the second chunk at position 88, and 612
    // gives null. An empty chunk can never match.
    if (dwOffset < start + len) {
      *pdwInChunk = static_cast<DWORD>(dwOffset - start);
      return c;
    }
    start += len;
  }
  return nullptr;
}

DWORD DATA_LIST_S_CopySection(DATA_LIST_CHUNK_def* pFirst, BYTE* pDestination, DWORD dwOffset, DWORD dwLength) {
  if (!pDestination || dwLength == 0) return 0;
  DWORD inChunk = 0;
  DATA_LIST_CHUNK_def* c = DATA_LIST_Find(pFirst, dwOffset, &inChunk);
  DWORD copied = 0;
  // Only the first chunk is entered part-way; later ones are read from their own start.
  for (; c && copied < dwLength; c = c->pNext, inChunk = 0) {
    DWORD avail = DATA_LIST_Length(c) - inChunk;
    DWORD n = dwLength - copied < avail ? dwLength - copied : avail;
    memcpy(pDestination + copied, c->abData + DATA_LIST_Start(c) + inChunk, n);
    copied += n;
  }
  return copied;
}

int DATA_LIST_S_LocateSection(DATA_LIST_CHUNK_def** ppChunk, DWORD* pdwOffset) {
  if (!ppChunk || !pdwOffset) return 0;
  DWORD inChunk = 0;
  DATA_LIST_CHUNK_def* c = DATA_LIST_Find(*ppChunk, *pdwOffset, &inChunk);
  if (!c) return 0;
  *ppChunk = c;
  *pdwOffset = inChunk;
  return 1;
}

DWORD DATA_LIST_S_GetSectionSize(DATA_LIST_CHUNK_def* pFirst, DWORD dwOffset) {
  DWORD inChunk = 0;
  DATA_LIST_CHUNK_def* c = DATA_LIST_Find(pFirst, dwOffset, &inChunk);
  if (!c) return 0;
  unsigned long long size = DATA_LIST_Length(c) - inChunk;
  for (c = c->pNext; c; c = c->pNext) size += DATA_LIST_Length(c);
  return size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(size);
}

void DATA_LIST_S_FreeChunkList(DATA_LIST_CHUNK_def* pFirst) {
  while (pFirst) {
    // The link must be read before the chunk goes back to the pool.
    DATA_LIST_CHUNK_def* next = pFirst->pNext;
    MEM_S_FreeChunk(&DATA_LIST_sDataListPool, pFirst);
    pFirst = next;
  }
}
