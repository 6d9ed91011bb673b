// CIFS logons: own users of the users file checked by their NTLM response
// under the accounts policy, through a real smbclient on loopback and through
// the component's frames for the cases a client cannot be made to send.
#include "CcmainFixture.h"

#include <fstream>

using namespace ccmain_test;

class CcmainTest : public LogonTest {
 protected:
  void TearDown() override {
    CIFS_S_Stop();
    for (int fd : conns) nb_ClearConnection(fd);
    LogonTest::TearDown();
  }

  // A connection of the component without sockets, with the hooks.
  int NewConnection() {
    SMB_HOST_HOOKS_def h{};
    h.pfnNegotiate = CCMAIN_Negotiate;
    h.pfnSessionSetup = CCMAIN_SessionSetup;
    h.sFs = fs;
    SMB_S_SetHooks(&h);
    const int fd = 1000 + static_cast<int>(conns.size());
    SMB_S_NewConnection(fd, htonl(INADDR_LOOPBACK));
    conns.push_back(fd);
    return fd;
  }
  // Negotiates; the challenge.
  std::vector<uint8_t> Negotiate(int fd) {
    std::vector<uint8_t> out;
    EXPECT_EQ(1, SMB_S_ProcessFrame(fd, NegotiateFrame({"NT LM 0.12"}), &out));
    if (out.size() < 4 + 32 + 1 + 34 + 2 + 8) return {};
    return std::vector<uint8_t>(out.begin() + 73, out.begin() + 81);
  }
  // Sends a session setup: -1 when the connection closes, else the DOS
  // error code (0 accepted) and the reply's UID.
  int Setup(int fd, const std::vector<uint8_t>& frame, uint16_t* uid = nullptr) {
    std::vector<uint8_t> out;
    if (!SMB_S_ProcessFrame(fd, frame, &out)) return -1;
    if (out.size() < 36) return -2;
    if (uid) *uid = static_cast<uint16_t>(out[4 + 28] | out[4 + 29] << 8);
    return out[4 + 5] == 0 ? 0 : out[4 + 7] | out[4 + 8] << 8;
  }

  std::vector<int> conns;
};

TEST_F(CcmainTest, SmbclientLogsOnAnOwnUserAndThePolicyLocksItAfterTheRetries) {
  Start();
  int code = -1;
  std::string out = Client("brisko-restore", std::string("alice%") + kAlicePassword, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("note.txt"), std::string::npos) << out;

  out = Client("BRISKO-RESTORE", "alice%wonder land, 20 char", &code);
  EXPECT_NE(code, 0);
  EXPECT_NE(out.find("ERRSRV:ERRbadpw"), std::string::npos) << out;
  // A user of another domain, with no pass-through server configured.
  out = Client("OTHERDOM", std::string("alice%") + kAlicePassword, &code);
  EXPECT_NE(code, 0) << out;
  EXPECT_TRUE(WaitFor([] { return TraceHas("allow only YW users ... user - alice, system - OTHERDOM"); }));

  // The default policy's three retries lock the account for this source.
  Client("brisko-restore", "alice%x", &code);
  Client("brisko-restore", "alice%y", &code);
  out = Client("brisko-restore", std::string("alice%") + kAlicePassword, &code);
  EXPECT_NE(code, 0) << out;
  EXPECT_EQ(USER_S_IsUserLockedFrom("alice", "127.0.0.1"), 1);
  EXPECT_EQ(USER_S_IsUserLockedFrom("alice", "10.0.0.1"), 0);
}

TEST_F(CcmainTest, TheLocalCheckRefusesWhatOnlyLooksRight) {
  const int fd = NewConnection();
  // No negotiate: the connection closes.
  EXPECT_EQ(Setup(fd, SessionSetupFrame({}, std::vector<uint8_t>(24), u"alice", u"brisko-restore")), -1);

  const int a = NewConnection();
  std::vector<uint8_t> c1 = Negotiate(a), c2 = Negotiate(a);
  ASSERT_EQ(c2.size(), 8u);
  EXPECT_NE(c1, c2) << "two negotiates in the same second share a challenge";
  const std::vector<uint8_t> right = NtResponse(U16(kAlicePassword), c2.data());
  std::vector<uint8_t> lastByte = right;
  lastByte[23] ^= 1;
  std::u16string lookalike = u"alice";
  lookalike[1] = 0x016C;  // low byte 'l'
  struct Case {
    const char* what;
    std::vector<uint8_t> lm, nt;
    std::u16string user;
    int code;
  } const cases[] = {
      {"empty account, one-byte password", {0}, {}, u"", SMB_ERR_BADPW},
      {"differs in the last byte", lastByte, lastByte, u"alice", SMB_ERR_BADPW},
      {"short response", {}, std::vector<uint8_t>(right.begin(), right.begin() + 16), u"alice", SMB_ERR_BADPW},
      {"name differs above the low byte", right, right, lookalike, SMB_ERR_BADPW},
      {"unknown user", right, right, u"alicia", SMB_ERR_BADPW},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Setup(a, SessionSetupFrame(c.lm, c.nt, c.user, u"brisko-restore")), c.code) << c.what;
  EXPECT_EQ(USER_S_IsUserLockedFrom("alice", "127.0.0.1"), 0);

  // The right response (clients without LM send the NTLM one twice).
  uint16_t uid = 0;
  ASSERT_EQ(Setup(a, SessionSetupFrame(right, right, u"ALICE", u"BRISKO-RESTORE"), &uid), 0);
  EXPECT_EQ(CCMAIN_S_LiveLogins(), 1u);
  // The same user again passes without a check; another user closes.
  EXPECT_EQ(Setup(a, SessionSetupFrame({}, lastByte, u"alice", u"brisko-restore", uid)), 0);
  EXPECT_EQ(CCMAIN_S_LiveLogins(), 1u) << "the replaced session's context was not released";
  EXPECT_EQ(Setup(a, SessionSetupFrame({}, right, u"bob", u"brisko-restore")), -1);
  nb_ClearConnection(a);
  EXPECT_EQ(CCMAIN_S_LiveLogins(), 0u);
}

TEST_F(CcmainTest, AnOwnUserWhoseNtHashIsUnknownIsRefusedUntilAnAdministrativeLogon) {
  std::string text = MemoryText();
  const size_t at = text.find("User NT Hash");
  ASSERT_NE(at, std::string::npos);
  text.erase(at, text.find('\n', at) + 1 - at);
  LoadText(text);
  const int a = NewConnection();
  std::vector<uint8_t> c = Negotiate(a);
  ASSERT_EQ(c.size(), 8u);
  const std::vector<uint8_t> right = NtResponse(U16(kAlicePassword), c.data());
  EXPECT_EQ(Setup(a, SessionSetupFrame({}, right, u"alice", u"brisko-restore")), SMB_ERR_BADPW);
  EXPECT_TRUE(WaitFor([] { return TraceHas("the NT hash of account alice is not known"); }));
  ASSERT_EQ(USER_S_CheckUserPassword("alice", kAlicePassword), 1);
  EXPECT_EQ(Setup(a, SessionSetupFrame({}, right, u"alice", u"brisko-restore")), 0);
}

TEST_F(CcmainTest, ASocketTakenAgainReleasesWhatItsEarlierConnectionHeld) {
  const int a = NewConnection();
  std::vector<uint8_t> c = Negotiate(a);
  ASSERT_EQ(c.size(), 8u);
  ASSERT_EQ(Setup(a, SessionSetupFrame({}, NtResponse(U16(kAlicePassword), c.data()), u"alice", u"brisko-restore")), 0);
  ASSERT_EQ(CCMAIN_S_LiveLogins(), 1u);
  // The socket number comes back for a new client before the old one was
  // cleared: the old logon goes, and the new connection starts unnegotiated.
  SMB_S_NewConnection(a, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(CCMAIN_S_LiveLogins(), 0u);
  EXPECT_EQ(Setup(a, SessionSetupFrame({}, NtResponse(U16(kAlicePassword), c.data()), u"alice", u"brisko-restore")), -1);
}
