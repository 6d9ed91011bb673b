// The bytes of the disk data channel: request heads, reply heads and the text
// of an agent's continuous-data message.
#include "agents/DAS.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Prefilling with 0xEE makes any byte the encoder leaves unwritten show up, so the zeros expected
// at the end of a head must really be written.
std::vector<BYTE> Request(DWORD op, DWORD id, DWORD disk, DWORD count, QWORD start) {
  std::vector<BYTE> out(DAS_REQUEST_HEADER_SIZE, 0xEE);
  DAS_S_EncodeRequest(out.data(), op, id, disk, count, start);
  return out;
}

// Builds the frame by hand, without the code under test: six words with the high byte first, 24
// bytes in all, then the data as 0x5A bytes.
std::vector<BYTE> Reply(DWORD signature, DWORD length, DWORD op, DWORD id, DWORD status, DWORD offset) {
  std::vector<BYTE> out;
  for (DWORD w : {signature, length, op, id, status, offset})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<BYTE>(w >> s));
  // A length over the limit adds no data, so the 0xFFFFFFF0 case gets a head of 24 bytes instead
  // of an allocation of nearly 4 GB.
  out.resize(out.size() + (length <= DAS_MAX_DATA_LENGTH ? length : 0), 0x5A);
  return out;
}

}  // namespace

TEST(DasWire, RequestHeadIsBigEndianWithTheStartSectorAsOneWord) {
  // The head is 32 bytes: 4660 is 0x1234 at 8, the count 40 stands at 16, and the word at 20 stays
  // zero. The start sector takes the eight bytes from 24, so 2^32 + 512 gives a high word of 1 and
  // a low word of 0x200.
  const std::vector<BYTE> expected = {0xFA, 0xFB, 0xFC, 0xFD, 0, 0, 0, 0x77, 0, 0, 0x12, 0x34, 0xDE, 0xAD, 0xBE, 0xEF,
                                      0,    0,    0,    40,   0, 0, 0, 0,    0, 0, 0,    1,    0,    0,    2,    0};
  EXPECT_EQ(Request(DAS_OPERATION_READ, 4660, 0xDEADBEEF, 40, (1ull << 32) + 512), expected);
  // A continuous-data command: the command at 8, the marker at 16, zero start.
  const std::vector<BYTE> command = Request(DAS_OPERATION_READ, CONT_S2C_COMMAND_REQUEST_DATA, 99,
                                            DAS_MARKER_CONTINUOUS, 0);
  // The command travels in the request ID's place, and the marker in that of the sector count.
  EXPECT_EQ(LoadBe32(&command[8]), 277u);
  EXPECT_EQ(LoadBe32(&command[16]), 0xFFFFFFB3u);
  // These 12 bytes are the zero word at 20 and the 64-bit start at 24.
  EXPECT_EQ(std::vector<BYTE>(command.begin() + 20, command.end()), std::vector<BYTE>(12, 0));
}

TEST(DasWire, PreambleAcceptsAtMost16384DataBytes) {
  // The limit is tested on both sides, 16384 and 16385. In 32 bits 24 + 0xFFFFFFF0 is 8, so a
  // check made on the sum would let that length through. The bad signature is the right one with
  // its bytes reversed.
  struct Case {
    DWORD signature, length;
    int result;
  } cases[] = {
      {DAS_START_SIGNATURE, 0, DAS_PREAMBLE_OK},
      {DAS_START_SIGNATURE, 16384, DAS_PREAMBLE_OK},
      {DAS_START_SIGNATURE, 16385, DAS_PREAMBLE_TOO_LARGE},
      {DAS_START_SIGNATURE, 0xFFFFFFF0u, DAS_PREAMBLE_TOO_LARGE},  // would wrap 24 + length
      {0xFDFCFBFAu, 512, DAS_PREAMBLE_BAD_SIGNATURE},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> frame = Reply(c.signature, c.length, DAS_OPERATION_READ, 1, 1, 0);
    DWORD length = 0;
    EXPECT_EQ(DAS_S_CheckReplyPreamble(frame.data(), &length), c.result) << c.length;
    // The announced length is handed out on refusals too, bad signature included.
    EXPECT_EQ(length, c.length);
  }
}

TEST(DasWire, FramesAreSortedByOperationAndMarker) {
  // For a read the offset word decides the kind: 0xFFFFFFB2, one below the continuous marker, is
  // still a plain offset. A write acknowledgement stays one even when its offset equals a marker.
  struct Case {
    DWORD op, offset;
    int kind;
  } cases[] = {
      {DAS_OPERATION_READ, 0, DAS_FRAME_READ_PIECE},
      {DAS_OPERATION_READ, 0xFFFFFFB2u, DAS_FRAME_READ_PIECE},
      {DAS_OPERATION_READ, DAS_MARKER_CONTINUOUS, DAS_FRAME_CONTINUOUS},
      {DAS_OPERATION_READ, DAS_MARKER_COW_TRANSACTION, DAS_FRAME_COW_TRANSACTION},
      {DAS_OPERATION_READ, DAS_MARKER_QUICK_COW, DAS_FRAME_QUICK_COW},
      {DAS_OPERATION_WRITE, DAS_MARKER_CONTINUOUS, DAS_FRAME_WRITE_ACK},
      {0x99, 0, DAS_FRAME_INVALID},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> frame = Reply(DAS_START_SIGNATURE, 1024, c.op, 77, 0x101, c.offset);
    DAS_REPLY_def reply;
    EXPECT_EQ(DAS_S_DecodeReply(frame.data(), static_cast<DWORD>(frame.size()), &reply), c.kind) << c.op << " " << c.offset;
    // A refused frame promises nothing about the reply's fields, and this reply starts
    // uninitialised.
    if (c.kind == DAS_FRAME_INVALID) continue;
    EXPECT_EQ(reply.dwRequestID, 77u);
    EXPECT_EQ(reply.dwStatus, 0x101u);
    EXPECT_EQ(reply.dwDataLength, 1024u);
    // The data pointer points into the frame itself, so the reply is usable only while the frame
    // lives.
    EXPECT_EQ(reply.pbData, frame.data() + 24);
  }
  // A frame shorter than its head or its announced data is refused.
  std::vector<BYTE> frame = Reply(DAS_START_SIGNATURE, 512, DAS_OPERATION_READ, 1, 1, 0);
  DAS_REPLY_def reply;
  // 23 bytes is one short of the head; the next call passes 535 of the 536 bytes that head and
  // data need.
  EXPECT_EQ(DAS_S_DecodeReply(frame.data(), 23, &reply), DAS_FRAME_INVALID);
  EXPECT_EQ(DAS_S_DecodeReply(frame.data(), static_cast<DWORD>(frame.size() - 1), &reply), DAS_FRAME_INVALID);
}

TEST(DasWire, ContinuousTextConvertsAsItsFormatSays) {
  const std::string full =
      "Command[0x53]JOB[12]DataID[-7]DiskID[0xabcdef01]StartSector[8589934592]LengthInSectors[31]"
      "AllocMemSize[15872]DataSignature[0x1234]UniqeRelativeTimeStamp[5]dwAbsoluteTimeStampInSecs[1700000000]"
      "MsgID[3]";
  DAS_CONTINUOUS_TEXT_def t;
  // The size counts the terminating NUL here; the cases further down pass the text without it.
  ASSERT_EQ(DAS_S_ParseContinuousText(reinterpret_cast<const BYTE*>(full.c_str()), full.size() + 1, &t), 1);
  EXPECT_EQ(t.dwCommand, 0x53u);
  EXPECT_EQ(t.iJob, 12);
  EXPECT_EQ(t.iDataID, -7);
  EXPECT_EQ(t.dwDiskID, 0xabcdef01u);
  // 8589934592 is 2^33, so the start sector must be read as 64 bits.
  EXPECT_EQ(t.llStartSector, 8589934592ll);
  EXPECT_EQ(t.iLengthInSectors, 31);
  EXPECT_EQ(t.iAllocMemSize, 15872);
  EXPECT_EQ(t.dwDataSignature, 0x1234u);
  EXPECT_EQ(t.idwAbsoluteTimeStampInSecs, 1700000000);
  EXPECT_EQ(t.iMsgID, 3);
  // All eleven fields count, including the relative time stamp that is not compared above.
  EXPECT_EQ(t.dwFields, 11u);

  // The field count tells how many values were converted even when the text is refused: a zero
  // command with a job still counts 2. Conversion stops at the first literal that differs, so
  // "Commandx" yields 0.
  struct Case {
    std::string text;
    int result;
    DWORD fields;
  } cases[] = {
      {"Command[0x300]JOB[44]", 1, 2},
      {"Command[0x301]JOB[44]", 1, 2},
      {"Command[0x0]JOB[44]", 0, 2},             // the command is never 0
      {"Command[0x300]", 0, 1},                  // no job
      {"Command[0x53]JOB[1]DataID[2]", 0, 3},    // a data message needs every field
      {"Command[0x77]JOB[1]", 0, 2},             // no such command
      {"Commandx[0x53]", 0, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DAS_S_ParseContinuousText(reinterpret_cast<const BYTE*>(c.text.c_str()), c.text.size(), &t), c.result)
        << c.text;
    EXPECT_EQ(t.dwFields, c.fields) << c.text;
  }
  // Only the first 512 bytes are text, terminated or not; a NUL ends it early.
  std::vector<BYTE> data(DAS_CONTINUOUS_TEXT_SIZE, 'x');
  const std::string head = "Command[0x300]JOB[5]";
  memcpy(data.data(), head.data(), head.size());
  EXPECT_EQ(DAS_S_ParseContinuousText(data.data(), static_cast<DWORD>(data.size()), &t), 1);
  EXPECT_EQ(t.iJob, 5);
  // The explicit length of 21 (14 + 1 + 6) keeps the NUL and the job behind it in the string; the
  // job must not be read.
  const std::string cut("Command[0x300]\0JOB[5]", 21);
  EXPECT_EQ(DAS_S_ParseContinuousText(reinterpret_cast<const BYTE*>(cut.data()), cut.size(), &t), 0);
  EXPECT_EQ(t.dwFields, 1u);
}
