// The test agent's own coding, checked against bytes written by hand from the
// wire format, so that the agent can be trusted to check the server.
#include "TestAgent.h"

#include <gtest/gtest.h>

using qvpeer::Bytes;

TEST(TestAgentCoding, CrcOfAbcIsTheComplementOfTheCommonCrc) {
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(qvpeer::LinkCrc(abc, 3), 0xCADBBE3Du);
  const uint8_t four[] = {1, 2, 3, 4};
  EXPECT_EQ(qvpeer::LinkCrc(four, 4), 0x49C30432u);
}

TEST(TestAgentCoding, ControlFrameIsSixteenBigEndianBytes) {
  const Bytes expected = {0, 0, 0, 3, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(qvpeer::Frame(qvpeer::kPoll, 0x12345678, 0xFFFFFFFE), expected);
}

TEST(TestAgentCoding, CommandFrameCarriesLengthsAndCrc) {
  const Bytes expected = {
      0, 0, 0, 2, 0, 0, 0, 27, 0, 0, 0, 0, 0, 0, 0, 7,  // data, 8 + 16 + 3 bytes, numbered 7
      0, 0, 0, 10, 0, 0, 0, 19,                         // command payload of 16 + 3 bytes
      0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 3, 0xCA, 0xDB, 0xBE, 0x3D,
      'a', 'b', 'c'};
  EXPECT_EQ(qvpeer::Frame(qvpeer::kData, 0, 7, qvpeer::CommandBody({'a', 'b', 'c'})), expected);
}

TEST(TestAgentCoding, EmptyCommandAndFragmentCarryCrcZero) {
  const Bytes command = {0, 0, 0, 10, 0, 0, 0, 16, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qvpeer::CommandBody({}), command);
  // The last-fragment word alone is little-endian.
  const Bytes fragment = {0, 0, 0, 25, 0, 0, 0, 0, 0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(qvpeer::ChunkBody(9, 1, {}), fragment);
}

TEST(TestAgentCoding, CommandRecordIsWireOrder) {
  Bytes r = qvpeer::CommandRecord(5, 0x01020304, 0x1301, {{0, 0xAABBCCDD}, {774, 0x11223344}});
  ASSERT_EQ(r.size(), 794u);
  const Bytes head = {0, 0, 0, 5, 1, 2, 3, 4, 0, 0, 0x13, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 16), head);
  EXPECT_EQ(Bytes(r.begin() + 786, r.begin() + 790), (Bytes{0x11, 0x22, 0x33, 0x44}));
  EXPECT_EQ(Bytes(r.begin() + 790, r.end()), (Bytes{0, 0, 0, 0}));
}
