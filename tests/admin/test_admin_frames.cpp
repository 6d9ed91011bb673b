// The graphical link's frames and the command record: assembly, limits,
// string checks and the layout of record replies.
#include "AdminFixture.h"

#include <gtest/gtest.h>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;
using qvpeer::Bytes;

// Adds nothing to AdminTest but a suite name. Each test writes frames through a GuiClient and
// judges the server by its replies, its log lines or the closed connection. Where input must be
// dropped silently, a good command follows on the same connection, and its reply shows that the
// connection outlived the bad frame.
class Frames : public AdminTest {};

TEST_F(Frames, ZeroLengthFrameIsIgnoredAndTheConnectionStays) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  ASSERT_TRUE(c.SendFrame({}));
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1000, &r, "a", "b", "c", 7));
  EXPECT_EQ(0x1000u, r.code);
}

TEST_F(Frames, LengthBeyondOneMegabyteEndsTheConnection) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  Bytes head;
  // One more than 1024 * 1024. Only the four-byte prefix is sent, so the server has to refuse on
  // the length alone, before any payload comes.
  qvpeer::PutBe32(head, 1048577);
  ASSERT_TRUE(c.SendRaw(head));
  EXPECT_TRUE(c.WaitClosed(5000));
  // The session count is waited for separately, since the client may see the close before the
  // server has let its session go.
  EXPECT_TRUE(WaitFor([] { return KZ_AGENT_dwSessions == 0; }, 5000));
}

TEST_F(Frames, PrefixByteByByteAndTwoFramesInOneWriteAreSplitRight) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  const Bytes first = qvpeer::AdminRequest(0x1000, "one", "", "", 1, 1);
  Bytes frame;
  qvpeer::PutBe32(frame, static_cast<uint32_t>(first.size()));
  frame.insert(frame.end(), first.begin(), first.end());
  // The pauses make it likely that the server reads the big-endian prefix in four pieces and must
  // keep its partial length between reads.
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(c.SendRaw(Bytes{frame[i]}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(c.SendRaw(Bytes(frame.begin() + 4, frame.end())));
  // Two whole frames in one write.
  Bytes two;
  for (const char* s : {"two", "three"}) {
    const Bytes r = qvpeer::AdminRequest(0x1000, s, "", "", 1, 2);
    qvpeer::PutBe32(two, static_cast<uint32_t>(r.size()));
    two.insert(two.end(), r.begin(), r.end());
  }
  ASSERT_TRUE(c.SendRaw(two));
  // No reply is read until all three requests are out, so this checks their order as well as their
  // split.
  for (const char* expected : {"one", "two", "three"}) {
    Bytes reply;
    ASSERT_TRUE(c.ReadFrame(&reply, 5000));
    AdminRecord r;
    ASSERT_TRUE(qvpeer::ParseAdminRecord(reply, &r));
    EXPECT_EQ(expected, r.s[0]);
  }
}

TEST_F(Frames, BareRecordHasThreeEmptyStringsAndItsReplyThreeZeroBytes) {
  // 0x1000 without its handler answers with the record as it came.
  ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x1000, nullptr, KZCLI_CLASS_NONE, 0));
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  Bytes reply;
  ASSERT_TRUE(c.SendFrame(qvpeer::AdminRequest(0x1000, "", "", "", 5)));
  ASSERT_TRUE(c.ReadFrame(&reply, 5000));
  // A 48-byte record head, then one zero byte for each empty string. The offsets are thus 0, 1 and
  // 2, while the lengths leave the zero bytes out and add up to 0.
  ASSERT_EQ(48u + 3u, reply.size());
  AdminRecord r;
  ASSERT_TRUE(qvpeer::ParseAdminRecord(reply, &r));
  EXPECT_EQ((Bytes{0, 0, 0}), r.data);
  EXPECT_EQ(0u, r.offset[0]);
  EXPECT_EQ(1u, r.offset[1]);
  EXPECT_EQ(2u, r.offset[2]);
  EXPECT_EQ(0u, r.length[0] + r.length[1] + r.length[2]);
  EXPECT_EQ(5, r.integer);
}

TEST_F(Frames, ReplyCounterAfterFFFFFFFEIsZero) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  // Set under the commands lock because the server uses the same counter. The first reply carries
  // 0xFFFFFFFE and the next one 0, so 0xFFFFFFFF is never given out.
  UnderCommandsLock([] { KZCLI_IF_dwCommandCounter = 0xFFFFFFFEu; });
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1000, &r));
  EXPECT_EQ(0xFFFFFFFEu, r.counter);
  ASSERT_TRUE(c.Command(0x1000, &r));
  EXPECT_EQ(0u, r.counter);
}

TEST_F(Frames, PayloadsOf47And100049BytesAreDroppedWithTheirLine) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  // 47 is one byte short of the 48-byte record head; 100049 is that head plus 100001 bytes. Both
  // sizes log the same line, hence the count of 2 below.
  for (size_t n : {47u, 100049u}) {
    Bytes payload = qvpeer::AdminRequest(0x1000);
    payload.resize(n, 'x');
    ASSERT_TRUE(c.SendFrame(payload));
  }
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1000, &r, "after"));
  EXPECT_EQ("after", r.s[0]);
  EXPECT_EQ(2, Lines("KZCLI_C_ReceiveCommand: Command to long, sorry"));
}

TEST_F(Frames, String3Of25000BytesGetsNoReplyAnd24999Runs) {
  // 0x1000 without its handler answers with the record as it came.
  ASSERT_EQ(1, KZCLI_S_SetCommandHandler(0x1000, nullptr, KZCLI_CLASS_NONE, 0));
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  ASSERT_TRUE(c.SendFrame(qvpeer::AdminRequest(0x1000, "", "", std::string(25000, 'a'))));
  AdminRecord r;
  // The refused request is not answered, so the reply read here must hold the b's.
  ASSERT_TRUE(c.Command(0x1000, &r, "", "", std::string(24999, 'b')));
  EXPECT_EQ(std::string(24999, 'b'), r.s[2]);
  EXPECT_EQ(1, Lines("posible buffer overrun attack"));
}

TEST_F(Frames, StringBeyondTheDataIsRefusedNeverRead) {
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  Bytes request = qvpeer::AdminRequest(0x1000, "abc", "", "", 9);
  qvpeer::Bytes length;
  qvpeer::PutLe32(length, 4);  // string 1: 4 bytes where the data holds 3
  // String 1's length is the little-endian field at byte 20 of the record; the copy replaces its 3
  // with 4 and leaves the data as it was.
  std::copy(length.begin(), length.end(), request.begin() + 20);
  ASSERT_TRUE(c.SendFrame(request));
  Bytes reply;
  ASSERT_TRUE(c.ReadFrame(&reply, 5000));
  AdminRecord r;
  ASSERT_TRUE(qvpeer::ParseAdminRecord(reply, &r));
  // Unlike an overlong string 3, this refusal is answered, but with a blank record: neither the 9
  // nor "abc" comes back.
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("", r.s[0]);
  EXPECT_EQ(1, Lines("a string lies beyond the data"));
}

TEST_F(Frames, UnhandledCodeComesBackUnchangedAfterLogon) {
  User("conf", "pw-conf", 8);
  qvpeer::GuiClient c;
  ASSERT_TRUE(Connect(c));
  AdminRecord r;
  ASSERT_TRUE(Logon(c, "conf", "pw-conf", "", &r));
  ASSERT_EQ(1, r.integer);
  // The negative integer shows that the sign survives the round trip.
  ASSERT_TRUE(c.Command(0x1344, &r, "first", "second", "third", -12));
  EXPECT_EQ(0x1344u, r.code);
  EXPECT_EQ("first", r.s[0]);
  EXPECT_EQ("second", r.s[1]);
  EXPECT_EQ("third", r.s[2]);
  EXPECT_EQ(-12, r.integer);
}

}  // namespace
