// The agent command record's conversion between host and wire order.
#include "agents/VacCommand.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

static VAC_AGENT_COMMAND_INFORMATION Filled(DWORD code) {
  VAC_AGENT_COMMAND_INFORMATION r;
  for (size_t i = 0; i < sizeof r; ++i) reinterpret_cast<BYTE*>(&r)[i] = static_cast<BYTE>(i * 13 + 1);
  r.dwCommandCode.set(code);
  return r;
}

TEST(VacCommandTest, RecordIs794Bytes) {
  EXPECT_EQ(sizeof(VAC_AGENT_COMMAND_INFORMATION), 794u);
  EXPECT_EQ(offsetof(VAC_AGENT_COMMAND_INFORMATION, abArguments), 12u);
  EXPECT_EQ(offsetof(VAC_AGENT_COMMAND_INFORMATION, hExtraBuffer), 790u);
}

TEST(VacCommandTest, MarkSectorsGoesToWireOrderByteForByte) {
  VAC_AGENT_COMMAND_INFORMATION r;
  memset(&r, 0, sizeof r);
  r.dwCommandNumber.set(0x01020304);
  r.hSenderHandle.set(0xA0B0C0D0);
  r.dwCommandCode.set(0x0104);
  VAC_S_SetArgument32(&r, 0, 0x11223344);
  VAC_S_SetArgument64(&r, 16, 0x0102030405060708ull);
  VAC_S_SetArgument32(&r, 28, 0xCAFEBABE);
  r.abArguments[40] = 0x99;  // a byte field stays as it is
  r.hExtraBuffer.set(0x12345678);
  ASSERT_EQ(VAC_S_SwapCommand(&r, 'S'), 1);
  const BYTE* b = reinterpret_cast<const BYTE*>(&r);
  const std::vector<BYTE> head = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 1, 4, 0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(std::vector<BYTE>(b, b + 16), head);
  EXPECT_EQ(std::vector<BYTE>(b + 28, b + 36), (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(std::vector<BYTE>(b + 40, b + 44), (std::vector<BYTE>{0xCA, 0xFE, 0xBA, 0xBE}));
  EXPECT_EQ(b[52], 0x99);
  EXPECT_EQ(r.hExtraBuffer.get(), 0x12345678u);  // never converted
}

TEST(VacCommandTest, ToWireAndBackRestoresEveryKnownCode) {
  const DWORD codes[] = {0x0104, 0x1104, 0x0180, 0x0300, 0x0500, 0x1000, 0x1010, 0x2000, 0x5000, 0x5020, 0x7000,
                         0x7001, 0x8000, 0x8001, 0x9000, 0x9001, 0x1750, 0x1501, 0x6000};
  for (DWORD code : codes) {
    SCOPED_TRACE(code);
    VAC_AGENT_COMMAND_INFORMATION original = Filled(code), r = original;
    ASSERT_EQ(VAC_S_SwapCommand(&r, 'S'), 1);
    EXPECT_NE(memcmp(&r, &original, sizeof r), 0);
    ASSERT_EQ(VAC_S_SwapCommand(&r, 'R'), 1);
    EXPECT_EQ(memcmp(&r, &original, sizeof r), 0);
  }
}

// Which bytes of the arguments change: integer fields reverse in place.
struct Layout {
  DWORD code;
  std::vector<std::pair<int, int>> fields;  // offset, width
};

TEST(VacCommandTest, OnlyTheListedIntegerFieldsAreConverted) {
  const std::vector<Layout> layouts = {
      {0x7001, {{0, 4}, {5, 4}}},                                    // the byte at 4 stays
      {0x8001, {{1, 4}, {5, 4}, {9, 4}, {13, 4}, {17, 4}, {21, 4}, {25, 4}, {29, 4}, {33, 4}, {37, 4}, {41, 4}}},
      {0x9000, {{0, 4}, {4, 4}, {8, 4}, {774, 4}}},
      {0x2000, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 8}, {28, 4}, {32, 8}, {40, 4}, {44, 4}}},
      {0x0300, {}},
      // Monitor control and its reply: sub-type (reply mode), volume, job,
      // previous job, priority, multi-message, COW mode; start and length as
      // one 64-bit word each; the covers, VSS flush, flags, the reply's event
      // flags at 60, policy, volume number, quick COW and the point-in-time mark.
      {0x1010, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 8}, {36, 8}, {44, 4}, {48, 4},
                {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4}, {72, 4}, {76, 4}}},
      {0x1000, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 8}, {36, 8}, {44, 4}, {48, 4},
                {52, 4}, {56, 4}, {60, 4}, {64, 4}, {68, 4}, {72, 4}, {76, 4}}},
      // Mark sectors: mode, job, read ID, disk signature, the 64-bit first
      // sector, the sector count, the multi-message ID.
      {0x0104, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 8}, {24, 4}, {28, 4}}},
      // Its reply: mode, job, read ID, multi-message ID at 28; the words
      // between are converted too and travel as 0.
      {0x1104, {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 8}, {24, 4}, {28, 4}}},
      // Job bitmaps: job, count, type, multi-message ID; bitmaps taken: job,
      // (0), type, multi-message ID.
      {0x5010, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
      {0x5040, {{0, 4}, {4, 4}, {8, 4}, {12, 4}}},
      // Change job and an agent's job request: mode, job, parameter.
      {0x2020, {{0, 4}, {4, 4}, {8, 4}}},
      {0x3020, {{0, 4}, {4, 4}, {8, 4}}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.code);
    VAC_AGENT_COMMAND_INFORMATION original = Filled(l.code), r = original;
    ASSERT_EQ(VAC_S_SwapCommand(&r, 'S'), 1);
    std::vector<BYTE> expected(original.abArguments, original.abArguments + 778);
    for (auto [offset, width] : l.fields)
      for (int i = 0; i < width; ++i) expected[offset + i] = original.abArguments[offset + width - 1 - i];
    EXPECT_EQ(std::vector<BYTE>(r.abArguments, r.abArguments + 778), expected);
    EXPECT_EQ(memcmp(r.hExtraBuffer.b, original.hExtraBuffer.b, 4), 0);
  }
}

TEST(VacCommandTest, UnknownCodeOrDirectionLeavesTheRecordUntouched) {
  for (DWORD code : {0x3021u, 0x0000u, 0xFF01u}) {
    VAC_AGENT_COMMAND_INFORMATION original = Filled(code), r = original;
    EXPECT_EQ(VAC_S_SwapCommand(&r, 'S'), 0);
    EXPECT_EQ(memcmp(&r, &original, sizeof r), 0);
    // Read from the wire, the code is the big-endian word.
    StoreBe32(r.dwCommandCode.b, code);
    original = r;
    EXPECT_EQ(VAC_S_SwapCommand(&r, 'R'), 0);
    EXPECT_EQ(memcmp(&r, &original, sizeof r), 0);
  }
  VAC_AGENT_COMMAND_INFORMATION r = Filled(0x0104), original = r;
  EXPECT_EQ(VAC_S_SwapCommand(&r, 'X'), 0);
  EXPECT_EQ(VAC_S_SwapCommand(nullptr, 'S'), 0);
  EXPECT_EQ(memcmp(&r, &original, sizeof r), 0);
}

TEST(VacCommandTest, EveryCodeOfTheTableIsKnown) {
  const DWORD codes[] = {
      0x0104, 0x1104, 0x0180, 0x1180, 0x0200, 0x1200, 0x0201, 0x1201, 0x0202, 0x1202, 0x0203, 0x1203, 0x0300,
      0x1300, 0x0301, 0x1301, 0x0400, 0x1400, 0x0500, 0x1500, 0x0510, 0x0511, 0x1501, 0x0512, 0x0620, 0x1620,
      0x0621, 0x1621, 0x0622, 0x1622, 0x0623, 0x1623, 0x0624, 0x1624, 0x1625, 0x0630, 0x1630, 0x0631, 0x1631,
      0x1633, 0x0640, 0x1640, 0x0641, 0x1641, 0x0642, 0x1642, 0x0643, 0x1643, 0x0644, 0x1644, 0x1645, 0x0700,
      0x1750, 0x1000, 0x1010, 0x1001, 0x1250, 0x1800, 0x2000, 0x2010, 0x2020, 0x3020, 0x3022, 0x5000, 0x5010,
      0x5020, 0x5030, 0x5040, 0x6000, 0x7000, 0x7100, 0x7001, 0x7101, 0x7500, 0x7510, 0x8000, 0x8001, 0x8005,
      0x8006, 0x8100, 0x8101, 0x8800, 0x9000, 0x9001};
  for (DWORD code : codes) EXPECT_TRUE(VAC_S_IsKnownCommandCode(code)) << std::hex << code;
  EXPECT_FALSE(VAC_S_IsKnownCommandCode(0x3021));
}

// Script records byte for byte as an agent sends and reads them: the
// long-text script's length, ID and time-out, its reply's status, output
// length and ID, and a point-in-time report's flags and job, each a
// big-endian word; the names behind them travel as they are. Signature
// requests and replies carry no integer arguments.
TEST(VacCommandTest, ScriptAndReportRecordsMatchHandWrittenWireBytes) {
  struct Vector {
    DWORD code;
    std::vector<DWORD> words;  // host values of the words from offset 0
    std::vector<BYTE> wire;    // the argument bytes on the wire
  };
  const std::vector<Vector> vectors = {
      {0x8100, {0x00000015, 0x0000012C, 0x00000258}, {0, 0, 0, 0x15, 0, 0, 1, 0x2C, 0, 0, 2, 0x58, 'L', 'T', '_'}},
      {0x8101, {0x00000001, 0x00001FFF, 0x0000012C}, {0, 0, 0, 1, 0, 0, 0x1F, 0xFF, 0, 0, 1, 0x2C, 'L', 'T', '_'}},
      {0x3022, {0x00000204, 0x000001F5}, {0, 0, 2, 4, 0, 0, 1, 0xF5}},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.code);
    VAC_AGENT_COMMAND_INFORMATION r;
    memset(&r, 0, sizeof r);
    r.dwCommandCode.set(v.code);
    for (size_t i = 0; i < v.words.size(); ++i) VAC_S_SetArgument32(&r, static_cast<DWORD>(4 * i), v.words[i]);
    if (v.code != 0x3022) memcpy(r.abArguments + 12, "LT_", 3);
    VAC_AGENT_COMMAND_INFORMATION wire = r;
    ASSERT_EQ(VAC_S_SwapCommand(&wire, 'S'), 1);
    EXPECT_EQ(std::vector<BYTE>(wire.abArguments, wire.abArguments + v.wire.size()), v.wire);
    ASSERT_EQ(VAC_S_SwapCommand(&wire, 'R'), 1);
    for (size_t i = 0; i < v.words.size(); ++i) EXPECT_EQ(VAC_S_GetArgument32(&wire, static_cast<DWORD>(4 * i)), v.words[i]);
  }
  // A built-in script: the name, then ten parameters from byte 64; its reply:
  // the marker byte, then status and parameters from byte 1.
  VAC_AGENT_COMMAND_INFORMATION s;
  memset(&s, 0, sizeof s);
  s.dwCommandCode.set(0x8000);
  memcpy(s.abArguments, "checkpoint_logs2000", 19);
  VAC_S_SetArgument32(&s, 64, 6);
  VAC_S_SetArgument32(&s, 64 + 4 * 3, 5);
  ASSERT_EQ(VAC_S_SwapCommand(&s, 'S'), 1);
  EXPECT_EQ(0, memcmp(s.abArguments, "checkpoint_logs2000\0", 20));
  EXPECT_EQ(std::vector<BYTE>(s.abArguments + 64, s.abArguments + 80),
            (std::vector<BYTE>{0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}));
  VAC_AGENT_COMMAND_INFORMATION reply;
  memset(&reply, 0, sizeof reply);
  reply.dwCommandCode.set(0x8001);
  ASSERT_EQ(VAC_S_SwapCommand(&reply, 'S'), 1);  // the code in wire order, as received
  const BYTE bytes[] = {0x01, 0, 0, 0, 3, 0, 0, 0, 6};
  memcpy(reply.abArguments, bytes, sizeof bytes);
  ASSERT_EQ(VAC_S_SwapCommand(&reply, 'R'), 1);
  EXPECT_EQ(reply.abArguments[0], 0x01);
  EXPECT_EQ(VAC_S_GetArgument32(&reply, 1), 3u);
  EXPECT_EQ(VAC_S_GetArgument32(&reply, 5), 6u);
}
