// The SMB component without sockets: NTLMv1 against the published test
// vectors, the negotiate reply's fields, and malformed frames and requests
// (bad word and byte counts, chains that loop, requests out of order), each
// answered with an error reply or a closed connection; NetBIOS names and
// the name service's answers; the host announcement's identity.
#include "common/MemSmbFs.h"
#include "platform/SmbServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two digits make one byte, so "0123" gives 0x01 and 0x23. A lone last digit is dropped, and a
// pair that does not start with a hexadecimal digit makes std::stoi throw.
std::vector<uint8_t> Hex(const char* text) {
  std::vector<uint8_t> v;
  for (const char* p = text; p[0] && p[1]; p += 2) v.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
  return v;
}

TEST(SmbNtlm, MatchesThePublishedVectors) {
  const std::vector<uint8_t> challenge = Hex("0123456789abcdef");
  uint8_t nt[16], lm[16], r[24];
  SMB_S_NtHash(u"Password", nt);
  EXPECT_EQ(Hex("a4f49c406510bdcab6824ee7c30fd852"), std::vector<uint8_t>(nt, nt + 16));
  SMB_S_LmHash("Password", lm);
  EXPECT_EQ(Hex("e52cac67419a9a224a3b108f3fa6cb6d"), std::vector<uint8_t>(lm, lm + 16));
  // The responses are computed from the hashes produced above, so a wrong hash fails here as well;
  // look at the first failure.
  SMB_S_DesResponse(nt, challenge.data(), r);
  EXPECT_EQ(Hex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94"), std::vector<uint8_t>(r, r + 24));
  SMB_S_DesResponse(lm, challenge.data(), r);
  EXPECT_EQ(Hex("98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"), std::vector<uint8_t>(r, r + 24));
}

// An SMB1 message in a session frame.
std::vector<uint8_t> Frame(uint8_t cmd, const std::vector<uint8_t>& words, const std::vector<uint8_t>& bytes,
                           uint16_t uid = 0, uint16_t tid = 0, int bcDelta = 0) {
  // The message is a 32-byte header, the word count, the words, a two-byte byte count and the
  // bytes. With no words and no bytes it is 35 long, and the frame is 39 with its prefix 0, 0, 0,
  // 35. The prefix holds the length high byte first, while the fields of the message are low byte
  // first.
  std::vector<uint8_t> m = {0xFF, 'S', 'M', 'B', cmd};
  m.resize(32, 0);
  // Of the Flags2 bits only long names is set. With the Unicode and NT status bits clear, names
  // travel as 8-bit text and errors come back as a DOS class and code, the form that Error()
  // reads.
  m[10] = 0x01;
  m[24] = static_cast<uint8_t>(tid), m[25] = static_cast<uint8_t>(tid >> 8);
  m[28] = static_cast<uint8_t>(uid), m[29] = static_cast<uint8_t>(uid >> 8);
  // The count is in 16-bit units, so words must hold an even number of bytes; an odd one would
  // shift the byte count that follows.
  m.push_back(static_cast<uint8_t>(words.size() / 2));
  m.insert(m.end(), words.begin(), words.end());
  // bcDelta makes the declared count differ from the bytes sent, while the frame length still
  // follows the real size: 3 bytes with a delta of 400 declare 403.
  size_t bc = bytes.size() + bcDelta;
  m.push_back(static_cast<uint8_t>(bc)), m.push_back(static_cast<uint8_t>(bc >> 8));
  m.insert(m.end(), bytes.begin(), bytes.end());
  std::vector<uint8_t> f = {0, static_cast<uint8_t>(m.size() >> 16), static_cast<uint8_t>(m.size() >> 8),
                            static_cast<uint8_t>(m.size())};
  f.insert(f.end(), m.begin(), m.end());
  return f;
}

std::vector<uint8_t> Dialects(std::initializer_list<const char*> names) {
  std::vector<uint8_t> b;
  for (const char* n : names) {
    // Each offer is the marker byte 2, the name and its terminating zero, which the + 1 below
    // takes in.
    b.push_back(2);
    b.insert(b.end(), n, n + strlen(n) + 1);
  }
  return b;
}

// Low byte first, and without a bounds check: callers assert the reply's size before they read its
// fields.
uint16_t U16At(const std::vector<uint8_t>& v, size_t o) { return static_cast<uint16_t>(v[o] | v[o + 1] << 8); }
uint32_t U32At(const std::vector<uint8_t>& v, size_t o) { return U16At(v, o) | static_cast<uint32_t>(U16At(v, o + 2)) << 16; }

class SmbFrames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hooks are not tied to a connection, so those set by an earlier SmbSession test are taken
    // out here.
    SMB_S_SetHooks(nullptr);
    SMB_S_NewConnection(kFd, htonl(INADDR_LOOPBACK));
  }
  void TearDown() override { nb_ClearConnection(kFd); }
  // The reply frames of one request; *alive is the connection's fate.
  std::vector<uint8_t> Send(const std::vector<uint8_t>& f, int* alive = nullptr) {
    std::vector<uint8_t> out;
    // A result of 1 keeps the connection open and 0 asks the caller to close it; no socket is
    // touched here.
    int rc = SMB_S_ProcessFrame(kFd, f, &out);
    if (alive) *alive = rc;
    return out;
  }
  // The DOS error of a reply: class and code.
  static std::pair<int, int> Error(const std::vector<uint8_t>& r) { return {r[4 + 5], U16At(r, 4 + 7)}; }
  // Only a key for the connection table, with no socket behind it. kFd + 1 must stay unregistered,
  // since tests use it as the unknown socket.
  static constexpr int kFd = 100000;
};

TEST_F(SmbFrames, NegotiatesNtLm012WithTheFixedFigures) {
  // NT LM 0.12 is offered at index 1 and again at index 3; the reply must name the later one.
  auto r = Send(Frame(0x72, {}, Dialects({"PC NETWORK PROGRAM 1.0", "NT LM 0.12", "LANMAN1.0", "NT LM 0.12"})));
  ASSERT_GE(r.size(), 4u + 32 + 1 + 34 + 2 + 8);
  // The words start after the 4-byte prefix, the 32-byte header and the word count, at offset 37.
  // The 17 words take 34 bytes, so the byte count is at w + 34.
  const size_t w = 4 + 33;
  EXPECT_EQ(17, r[4 + 32]);
  EXPECT_EQ(3, U16At(r, w));          // the last offer of the dialect
  EXPECT_EQ(3, r[w + 2]);             // security mode
  EXPECT_EQ(1, U16At(r, w + 3));      // maximum multiplex
  EXPECT_EQ(10, U16At(r, w + 5));     // virtual circuits
  EXPECT_EQ(65536u, U32At(r, w + 7));
  EXPECT_EQ(0x14u, U32At(r, w + 19)); // Unicode, NT SMBs
  EXPECT_EQ(8, r[w + 33]);            // key length
  EXPECT_GE(U16At(r, w + 34), 8);
  // Without NT LM 0.12 among the offers the reply has a single word, 0xFFFF, in place of an index.
  r = Send(Frame(0x72, {}, Dialects({"LANMAN1.0"})));
  EXPECT_EQ(1, r[4 + 32]);
  EXPECT_EQ(0xFFFF, U16At(r, 4 + 33));
}

TEST_F(SmbFrames, MalformedRequestsGetAnErrorReply) {
  // The cases share this one negotiated connection, so each of them also shows that the error
  // before it left the connection usable.
  Send(Frame(0x72, {}, Dialects({"NT LM 0.12"})));
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"session setup, word count 5", Frame(0x73, std::vector<uint8_t>(10, 0), {})},
      {"byte count past the frame", Frame(0x73, std::vector<uint8_t>(26, 0), {1, 2, 3}, 0, 0, 400)},
      {"password lengths past the bytes", [] {
         std::vector<uint8_t> w(26, 0);
         w[0] = 0xFF;
         // Both password lengths claim 255 bytes, while two bytes follow.
         w[14] = 0xFF, w[16] = 0xFF;
         return Frame(0x73, w, {0, 0});
       }()},
      {"negotiate with words", Frame(0x72, {1, 0}, Dialects({"NT LM 0.12"}))},
      {"negotiate without the dialect marker", Frame(0x72, {}, {'N', 'T', 0})},
      {"tree connect without a session", Frame(0x75, std::vector<uint8_t>(8, 0xFF), {0})},
      {"read without a session", Frame(0x2E, std::vector<uint8_t>(20, 0), {})},
      {"an unknown command", Frame(0xEE, {}, {})},
  };
  for (const Case& c : cases) {
    int alive = -1;
    auto r = Send(c.frame, &alive);
    EXPECT_EQ(1, alive) << c.what;
    // 35 is the smallest message: header, word count and an empty byte count.
    ASSERT_GE(r.size(), 4u + 35) << c.what;
    EXPECT_NE(0, Error(r).first) << c.what;
  }
}

TEST_F(SmbFrames, AChainThatLoopsOrRunsBackwardsEnds) {
  Send(Frame(0x72, {}, Dialects({"NT LM 0.12"})));
  // A logoff chained to itself at its own offset, then one pointing backwards.
  for (uint16_t offset : {32, 10, 0xFFF0}) {
    // The offset counts from the start of the header. 32 is where this very logoff has its word
    // count, so following it would never end; 10 lies inside the header, and 0xFFF0 lies far past
    // the 39 bytes of the message.
    std::vector<uint8_t> words = {0x74, 0, static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8)};
    int alive = -1;
    auto r = Send(Frame(0x74, words, {}), &alive);
    EXPECT_EQ(1, alive);
    ASSERT_GE(r.size(), 4u + 35);
    EXPECT_NE(0, Error(r).first) << offset;
  }
}

TEST_F(SmbFrames, TheSocketTableKeepsTheLogonExtras) {
  EXPECT_EQ(0u, nb_getSessionID(kFd));
  EXPECT_EQ(77u, nb_SetSessionID(kFd, 77));
  EXPECT_EQ(77u, nb_setSessionAuthorizedByID(kFd, 1, u"alice", u"CORP"));
  int flag = 0;
  std::u16string user, domain;
  EXPECT_EQ(77u, nb_getSessionAuthorizedByID(kFd, &flag, &user, &domain));
  EXPECT_EQ(1, flag);
  EXPECT_EQ(u"alice", user);
  EXPECT_EQ(u"CORP", domain);
  // Null names with the flag 0 empty the stored user and domain, while the session ID stays 77.
  EXPECT_EQ(77u, nb_setSessionAuthorizedByID(kFd, 0, nullptr, nullptr));
  EXPECT_EQ(77u, nb_getSessionAuthorizedByID(kFd, &flag, &user, &domain));
  EXPECT_EQ(0, flag);
  EXPECT_TRUE(user.empty() && domain.empty());
  // An unknown socket gives 0 everywhere.
  EXPECT_EQ(0u, nb_SetSessionID(kFd + 1, 5));
  EXPECT_EQ(0u, nb_getSessionAuthorizedByID(kFd + 1, &flag, &user, &domain));
  EXPECT_EQ(0, nb_GetSockPortFromDB(kFd + 1));
}

TEST_F(SmbFrames, BadFramesCloseTheConnection) {
  // The first case announces 40 bytes and brings 4; the second starts with 0xFE where SMB1 has
  // 0xFF.
  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
  } cases[] = {
      {"length beyond the bytes", {0, 0, 0, 40, 0xFF, 'S', 'M', 'B'}},
      {"not SMB1", {0, 0, 0, 36, 0xFE, 'S', 'M', 'B', 0x72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"an unknown frame type", {0x99, 0, 0, 0}},
      {"a session request with no names", {0x81, 0, 0, 2, 0x20, 0}},
  };
  for (const Case& c : cases) {
    int alive = -1;
    Send(c.frame, &alive);
    EXPECT_EQ(0, alive) << c.what;
  }
  int alive = -1;
  // Sent under the same kFd after the refused frames, it must still be accepted.
  EXPECT_TRUE(Send({0x85, 0, 0, 0}, &alive).empty());  // keep-alive: nothing to answer
  EXPECT_EQ(1, alive);
}

TEST(SmbNames, EncodeDecodeAndTheNameService) {
  // The text has 16 characters, but a NetBIOS name has room for 15 before its suffix byte, so the
  // final M is cut off.
  SMB_S_SetIdentityText(nqgac_host_name, sizeof nqgac_host_name, "KZ-ABCDEFGHIJKLM");
  EXPECT_EQ("KZ-ABCDEFGHIJKL", SMB_S_NetbiosName());
  // An encoded name is a length byte, two letters for each of the 16 bytes, and a closing zero: 1
  // + 32 + 1 = 34. Each half byte is added to 'A', so 'K' (0x4B) becomes "EL".
  uint8_t enc[34];
  nb_EncodeName("KZ-ABCDEFGHIJKL", 0x20, enc);
  char dec[16];
  size_t next = 0;
  ASSERT_EQ(1, nb_DecodeName(std::span<const uint8_t>(enc, 34), 0, dec, &next));
  EXPECT_EQ(34u, next);
  // The name and its suffix fill all 16 bytes, so there is no terminator and the comparison goes
  // by length.
  EXPECT_EQ(0, memcmp(dec, "KZ-ABCDEFGHIJKL\x20", 16));
  auto query = [&](const char* name, uint16_t type) {
    // The 12-byte header carries the ID 0x1234, the flags 0x0110 and a question count of one;
    // name, type and class follow.
    std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x10, 0, 1, 0, 0, 0, 0, 0, 0};
    uint8_t n[34];
    nb_EncodeName(name, 0x20, n);
    q.insert(q.end(), n, n + 34);
    q.insert(q.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0, 1});
    return q;
  };
  std::vector<uint8_t> a = nb_NameServiceAnswer(query("kz-abcdefghijkl", 0x20));
  // After the header and name come type, class, lifetime and data length (10 bytes), then two
  // bytes of flags and the IPv4 address (6 bytes). The query's lower-case name must match as well.
  ASSERT_EQ(12u + 34 + 10 + 6, a.size());
  EXPECT_EQ(0x12, a[0]);
  // 0x80 marks a response and 0x04 an authoritative one; 0x01 is the recursion bit that the query
  // had set.
  EXPECT_EQ(0x85, a[2]);
  EXPECT_EQ(1, a[7]);  // one answer
  EXPECT_TRUE(nb_NameServiceAnswer(query("SOMEONEELSE", 0x20)).empty());
  EXPECT_TRUE(nb_NameServiceAnswer(std::vector<uint8_t>{1, 2, 3}).empty());
  EXPECT_FALSE(nb_NameServiceAnswer(query("KZ-ABCDEFGHIJKL", 0x21)).empty());
  // The registration names the server with its suffix; nobody answers it.
  std::vector<uint8_t> reg = nb_BuildRegistration(0x20, 9);
  ASSERT_EQ(12u + 34 + 4 + 12 + 6, reg.size());
  // Operation 5, registration, shifted left by three gives 0x28, and the recursion bit makes it
  // 0x29. The response bit is clear.
  EXPECT_EQ(0x29, reg[2]);
  EXPECT_EQ(0, memcmp(reg.data() + 12, enc, 34));
  EXPECT_TRUE(nb_NameServiceAnswer(reg).empty());
}

TEST(SmbNames, TheAnnouncementCarriesNameDomainVersionAndType) {
  SMB_S_SetIdentityText(nqgac_host_name, sizeof nqgac_host_name, "KZ-HOST");
  SMB_S_SetIdentityText(GlbDmnNm1, sizeof GlbDmnNm1, "corpnet");
  SMB_S_SetIdentityText(gServerComment, sizeof gServerComment, "BRISKEN RESTORE");
  std::vector<uint8_t> d = nb_BuildHostAnnouncement();
  uint8_t src[34], dst[34];
  nb_EncodeName("KZ-HOST", 0x00, src);
  nb_EncodeName("CORPNET", 0x1D, dst);
  // A 14-byte datagram header comes first, then the two encoded names, at 14 and 48.
  ASSERT_GT(d.size(), 14u + 68);
  EXPECT_EQ(0, memcmp(d.data() + 14, src, 34));
  EXPECT_EQ(0, memcmp(d.data() + 48, dst, 34));
  // Held as a string with its length, the datagram can be searched across its zero bytes.
  std::string text(d.begin(), d.end());
  size_t slot = text.find("\\MAILSLOT\\BROWSE");
  ASSERT_NE(std::string::npos, slot);
  // The mailslot name has 16 characters and a terminator, so the announcement starts 17 bytes on.
  // Its server name field runs from byte 6 to byte 21, which puts the version at 22.
  size_t ann = slot + 17;
  EXPECT_EQ(1, d[ann]);                                     // host announcement
  EXPECT_EQ(0, memcmp(d.data() + ann + 6, "KZ-HOST\0", 8));  // server name
  EXPECT_EQ(1, d[ann + 22]);                                // version 1.0
  EXPECT_EQ(0, d[ann + 23]);
  EXPECT_EQ(3u, U32At(d, ann + 24));                        // server type
  EXPECT_NE(std::string::npos, text.find("BRISKEN RESTORE", ann));
}

// A logged-on session on the share "simple" over the in-memory tree, with
// every logon accepted.
class SmbSession : public SmbFrames {
 protected:
  static int AcceptAll(const SMB_LOGON_CONTEXT_def*, const SMB_LOGON_def*, void** login) {
    *login = reinterpret_cast<void*>(1);
    return 1;
  }
  // Replaces the base SetUp without calling it, so it registers the connection itself; the
  // inherited TearDown clears it. Hooks and share are in place before the first request. Session
  // setup must come before tree connect, which needs the uid, and the helpers below need both uid
  // and tid.
  void SetUp() override {
    memfs::Build();
    hooks.sFs = memfs::Callbacks();
    hooks.pfnSessionSetup = AcceptAll;
    SMB_S_SetHooks(&hooks);
    SMB_S_SetShare(2, u"\\simple", u"simple", u"simple logic view");
    SMB_S_NewConnection(kFd, htonl(INADDR_LOOPBACK));
    Send(Frame(0x72, {}, Dialects({"NT LM 0.12"})));
    std::vector<uint8_t> w = {0xFF, 0, 0, 0, 0xFF, 0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto r = Send(Frame(0x73, w, {0, 'u', 0, 'D', 0}));
    ASSERT_EQ(0, Error(r).first);
    uid = U16At(r, 4 + 28);
    std::vector<uint8_t> tc = {0xFF, 0, 0, 0, 0, 0, 1, 0};
    std::vector<uint8_t> path = {0};
    for (char c : std::string("\\\\KZ\\simple")) path.push_back(static_cast<uint8_t>(c));
    path.push_back(0);
    for (char c : std::string("?????")) path.push_back(static_cast<uint8_t>(c));
    path.push_back(0);
    r = Send(Frame(0x75, tc, path, uid));
    ASSERT_EQ(0, Error(r).first);
    tid = U16At(r, 4 + 24);
  }
  // An 8-bit name after a buffer-format byte when asked.
  static std::vector<uint8_t> Name(const std::string& n, bool format) {
    std::vector<uint8_t> b;
    if (format) b.push_back(4);
    b.insert(b.end(), n.begin(), n.end());
    b.push_back(0);
    return b;
  }
  std::vector<uint8_t> OpenAndX(const std::string& name, uint16_t access, uint16_t openMode) {
    std::vector<uint8_t> w(30, 0);
    w[0] = 0xFF;
    // Only the low byte of access and of openMode is sent, so a value above 0xFF would lose its
    // upper part.
    w[6] = static_cast<uint8_t>(access);
    w[16] = static_cast<uint8_t>(openMode);
    return Send(Frame(0x2D, w, Name(name, false), uid, tid));
  }
  std::vector<uint8_t> Read(uint16_t fid, uint32_t offset, uint16_t count) {
    std::vector<uint8_t> w(20, 0);
    w[0] = 0xFF;
    w[4] = static_cast<uint8_t>(fid), w[5] = static_cast<uint8_t>(fid >> 8);
    // Low byte first: offset 1000 (0x3E8) is sent as E8 03 00 00.
    for (int i = 0; i < 4; ++i) w[6 + i] = static_cast<uint8_t>(offset >> (8 * i));
    w[10] = static_cast<uint8_t>(count), w[11] = static_cast<uint8_t>(count >> 8);
    return Send(Frame(0x2E, w, {}, uid, tid));
  }
  // A TRANS2 query of a path's information (8-bit name) at a level.
  std::vector<uint8_t> QueryPath(const std::string& name, uint16_t level) {
    std::vector<uint8_t> params = {static_cast<uint8_t>(level), static_cast<uint8_t>(level >> 8), 0, 0, 0, 0};
    params.insert(params.end(), name.begin(), name.end());
    params.push_back(0);
    std::vector<uint8_t> w(30, 0);
    auto put16 = [&w](size_t o, size_t v) {
      w[o] = static_cast<uint8_t>(v);
      w[o + 1] = static_cast<uint8_t>(v >> 8);
    };
    // Counted from the SMB header, not from the frame prefix, this is 68. It must agree with the
    // three zero bytes put before the parameters below; change both together.
    const size_t offset = 32 + 1 + 30 + 2 + 3;  // header, 15 words, byte count, empty name and padding
    // The total and the count in this message (word byte 18) are equal, so the request is complete
    // in one message. For "\\missing.bin" they are 6 + 12 + 1 = 19, and the empty data part would
    // start at 87.
    put16(0, params.size());
    put16(4, 10);
    put16(6, 1024);
    put16(18, params.size());
    put16(20, offset);
    put16(24, offset + params.size());
    w[26] = 1;
    put16(28, 5);
    std::vector<uint8_t> bytes = {0, 0, 0};
    bytes.insert(bytes.end(), params.begin(), params.end());
    return Send(Frame(0x32, w, bytes, uid, tid));
  }
  SMB_HOST_HOOKS_def hooks{};
  uint16_t uid = 0, tid = 0;
};

TEST_F(SmbSession, OpensForReadingReadsToTheEndAndCloses) {
  auto r = OpenAndX("\\docs\\deep\\note.txt", 0, 1);
  ASSERT_EQ(0, Error(r).first);
  const uint16_t fid = U16At(r, 4 + 33 + 4);
  // The file holds 20 bytes: a read of 100 comes back short, 4 bytes at offset 6 are "from", and a
  // read at or past the end succeeds with no data.
  struct {
    uint32_t offset;
    uint16_t count;
    size_t got;
  } reads[] = {{0, 100, 20}, {6, 4, 4}, {20, 10, 0}, {1000, 10, 0}};
  for (auto& c : reads) {
    r = Read(fid, c.offset, c.count);
    ASSERT_EQ(0, Error(r).first) << c.offset;
    EXPECT_EQ(c.got, U16At(r, 4 + 33 + 10)) << c.offset;
    if (c.got) {
      // The reply's data offset counts from the SMB header, hence the 4 for the frame prefix.
      EXPECT_EQ(0, memcmp(r.data() + 4 + U16At(r, 4 + 33 + 12), std::string("hello from the deep\n").c_str() + c.offset, c.got));
    }
  }
  std::vector<uint8_t> close = {static_cast<uint8_t>(fid), static_cast<uint8_t>(fid >> 8), 0, 0, 0, 0};
  EXPECT_EQ(0, Error(Send(Frame(0x04, close, {}, uid, tid))).first);
  EXPECT_EQ(std::make_pair(1, 6), Error(Send(Frame(0x04, close, {}, uid, tid))));  // no such file any more
  EXPECT_EQ(std::make_pair(1, 6), Error(Read(fid, 0, 10)));
}

TEST_F(SmbSession, RefusesWritingOpensAndAnswersPathsAndEchoes) {
  // Access 1 and 2 ask for writing. The others ask only to read, but their open mode would create
  // a missing file (0x10) or truncate an existing one (2), so they are refused too.
  struct {
    uint16_t access, openMode;
  } refused[] = {{1, 1}, {2, 1}, {0, 0x12}, {0, 0x10}, {0, 2}};
  for (auto& c : refused) EXPECT_EQ(std::make_pair(1, 5), Error(OpenAndX("\\big.bin", c.access, c.openMode)));
  EXPECT_EQ(std::make_pair(1, 2), Error(OpenAndX("\\missing.bin", 0, 1)));
  // A path that climbs out of the share gets the same answer as a missing file.
  EXPECT_EQ(std::make_pair(1, 2), Error(OpenAndX("\\..\\advanced", 0, 1)));
  EXPECT_EQ(0, Error(Send(Frame(0x10, {}, Name("\\docs", true), uid, tid))).first);
  EXPECT_EQ(std::make_pair(1, 3), Error(Send(Frame(0x10, {}, Name("\\big.bin", true), uid, tid))));
  EXPECT_EQ(std::make_pair(1, 5), Error(Send(Frame(0x06, {0, 0}, Name("\\big.bin", true), uid, tid))));
  EXPECT_EQ(std::make_pair(2, 5), Error(Send(Frame(0x10, {}, Name("\\docs", true), uid, tid + 1))));  // bad tree
  EXPECT_EQ(std::make_pair(2, 91), Error(Send(Frame(0x10, {}, Name("\\docs", true), uid + 1, tid))));  // bad user
  auto r = Send(Frame(0x2B, {2, 0}, {'p', 'i', 'n', 'g'}));
  ASSERT_EQ(2 * (4u + 32 + 1 + 2 + 2 + 4), r.size());  // one reply per echo
  // Each reply is 45 bytes long, so the second starts at 45 and its sequence number is at 82.
  EXPECT_EQ(2, U16At(r, r.size() / 2 + 4 + 33));
}

// A path the user may not open shows nothing of itself through the requests
// answered from its stat: its size, times and attributes stay hidden, and the
// answer is the one an open gets.
TEST_F(SmbSession, APathTheUserMayNotOpenShowsNoInformation) {
  {
    std::lock_guard<std::mutex> l(memfs::g_lock);
    memfs::Node* file = memfs::Add(u"\\simple\\locked.bin", false);
    file->size = 123456;
    file->refused = true;
    memfs::Add(u"\\simple\\lockeddir", true)->refused = true;
  }
  // A readable file first, so that the refusals below come from the refused flag and not from the
  // request's form.
  auto r = QueryPath("\\docs\\deep\\note.txt", 0x102);
  ASSERT_EQ(0, Error(r).first);
  r = QueryPath("\\locked.bin", 0x102);
  EXPECT_EQ(std::make_pair(1, 5), Error(r));
  // The size is looked for at every byte offset, aligned or not, because a leaked field could
  // stand anywhere in the reply.
  for (size_t i = 0; i + 3 < r.size(); ++i) EXPECT_NE(123456u, U32At(r, i)) << "the size shows at " << i;
  EXPECT_EQ(std::make_pair(1, 5), Error(QueryPath("\\lockeddir", 0x101)));
  EXPECT_EQ(std::make_pair(1, 2), Error(QueryPath("\\missing.bin", 0x102)));
  EXPECT_EQ(std::make_pair(1, 5), Error(Send(Frame(0x10, {}, Name("\\lockeddir", true), uid, tid))));
  EXPECT_EQ(0, Error(Send(Frame(0x10, {}, Name("\\docs", true), uid, tid))).first);
}

}  // namespace
