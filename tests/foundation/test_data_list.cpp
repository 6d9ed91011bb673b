#include "foundation/DataList.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class DataListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(MEM_S_Init(), 1);
    ASSERT_EQ(DATA_LIST_S_Init(), 1);
  }
  void TearDown() override { DATA_LIST_S_FreeChunkList(first); }

  // Appends a chunk from the pool whose data starts at offset and holds
  // length bytes of the stream; the stream's bytes are numbered 0, 1, 2...
  DATA_LIST_CHUNK_def* Append(DWORD offset, DWORD length) {
    auto* c = static_cast<DATA_LIST_CHUNK_def*>(MEM_S_GetChunk(&DATA_LIST_sDataListPool));
    memset(c->abData, 0xEE, sizeof c->abData);
    c->pNext = nullptr;
    c->dwOffset = offset;
    c->dwLength = length;
    for (DWORD i = 0; i < length && offset + i < DATA_LIST_CHUNK_DATA_SIZE; ++i)
      c->abData[offset + i] = static_cast<BYTE>(stream.size() + i);
    stream.resize(stream.size() + length);
    for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<BYTE>(i);
    if (last)
      last->pNext = c;
    else
      first = c;
    last = c;
    return c;
  }

  std::vector<BYTE> Copy(DWORD offset, DWORD length) {
    std::vector<BYTE> out(length + 8, 0xCC);
    DWORD n = DATA_LIST_S_CopySection(first, out.data(), offset, length);
    for (size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xCC) << "written past the bytes copied";
    out.resize(n);
    return out;
  }

  std::vector<BYTE> Stream(DWORD offset, DWORD length) {
    return std::vector<BYTE>(stream.begin() + offset, stream.begin() + offset + length);
  }

  DATA_LIST_CHUNK_def* first = nullptr;
  DATA_LIST_CHUNK_def* last = nullptr;
  std::vector<BYTE> stream;
};

}  // namespace

TEST_F(DataListTest, SectionsAcrossChunkBoundaries) {
  DATA_LIST_CHUNK_def* a = Append(0, 10);
  DATA_LIST_CHUNK_def* b = Append(0, 512);
  DATA_LIST_CHUNK_def* c = Append(100, 5);  // data from position 100 of its area
  struct Case {
    DWORD offset, length, copied;
  };
  const Case cases[] = {
      {5, 20, 20},    // 5 from the first chunk, 15 from the second
      {520, 10, 7},   // the chain ends first
      {0, 527, 527},  // the whole stream
      {522, 5, 5},    // only the third chunk
      {9, 1, 1},      // last byte of the first chunk
      {527, 1, 0},    // at the end
      {600, 4, 0},    // past the end
      {3, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << k.offset << " length " << k.length);
    std::vector<BYTE> got = Copy(k.offset, k.length);
    ASSERT_EQ(got.size(), k.copied);
    EXPECT_EQ(got, Stream(k.offset, k.copied));
  }

  struct Where {
    DWORD offset;
    DATA_LIST_CHUNK_def* chunk;
    DWORD inChunk;
    DWORD sectionSize;
  };
  const Where places[] = {{0, a, 0, 527},   {9, a, 9, 518},   {10, b, 0, 517}, {521, b, 511, 6},
                          {522, c, 0, 5},   {526, c, 4, 1},   {527, nullptr, 0, 0}, {0xFFFFFFFFu, nullptr, 0, 0}};
  for (const Where& w : places) {
    SCOPED_TRACE(testing::Message() << "offset " << w.offset);
    DATA_LIST_CHUNK_def* chunk = first;
    DWORD offset = w.offset;
    EXPECT_EQ(DATA_LIST_S_LocateSection(&chunk, &offset), w.chunk ? 1 : 0);
    EXPECT_EQ(chunk, w.chunk ? w.chunk : first);
    EXPECT_EQ(offset, w.chunk ? w.inChunk : w.offset);
    EXPECT_EQ(DATA_LIST_S_GetSectionSize(first, w.offset), w.sectionSize);
  }
}

TEST_F(DataListTest, EmptyChunksAndEmptyChains) {
  BYTE out[4];
  EXPECT_EQ(DATA_LIST_S_CopySection(nullptr, out, 0, 4), 0u);
  EXPECT_EQ(DATA_LIST_S_GetSectionSize(nullptr, 0), 0u);
  DATA_LIST_CHUNK_def* none = nullptr;
  DWORD offset = 0;
  EXPECT_EQ(DATA_LIST_S_LocateSection(&none, &offset), 0);

  Append(7, 0);
  DATA_LIST_CHUNK_def* b = Append(0, 3);
  Append(0, 0);
  DATA_LIST_CHUNK_def* d = Append(500, 2);
  EXPECT_EQ(Copy(0, 10), Stream(0, 5));
  DATA_LIST_CHUNK_def* chunk = first;
  offset = 0;
  ASSERT_EQ(DATA_LIST_S_LocateSection(&chunk, &offset), 1);
  EXPECT_EQ(chunk, b);  // the empty chunk holds no offset
  chunk = first;
  offset = 3;
  ASSERT_EQ(DATA_LIST_S_LocateSection(&chunk, &offset), 1);
  EXPECT_EQ(chunk, d);
  EXPECT_EQ(offset, 0u);
}

// A chunk whose offset and length reach past its data area is read only up
// to the end of the area, never into the next record in memory.
TEST_F(DataListTest, ChunkClaimingMoreThanItsAreaIsCut) {
  DATA_LIST_CHUNK_def* a = Append(500, 12);
  a->dwLength = 40;  // 28 bytes too many
  Append(0, 4);
  EXPECT_EQ(DATA_LIST_S_GetSectionSize(first, 0), 16u);
  std::vector<BYTE> got = Copy(0, 100);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(std::vector<BYTE>(got.begin(), got.begin() + 12), Stream(0, 12));
  Append(4000, 8);  // starts past its area: holds nothing
  EXPECT_EQ(DATA_LIST_S_GetSectionSize(first, 0), 16u);
}

TEST_F(DataListTest, FreeGivesEveryChunkBack) {
  const INT inUse = DATA_LIST_sDataListPool.iInUse;
  for (int i = 0; i < 25; ++i) Append(0, 512);  // past the initial ten: the pool grows
  EXPECT_EQ(DATA_LIST_sDataListPool.iInUse, inUse + 25);
  DATA_LIST_S_FreeChunkList(first);
  first = last = nullptr;
  EXPECT_EQ(DATA_LIST_sDataListPool.iInUse, inUse);
}
