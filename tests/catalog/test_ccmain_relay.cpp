// The pass-through relay of CIFS logons, each test in a network namespace of
// its own when it may make one: a local smbd as the pass-through server
// judging a real smbclient's logons through the relay, small loopback
// servers answering badly or not at all, the SMB thread serving other
// clients while a relay waits, and the pool of records with the
// dead-session check on an injected clock.
#include "CcmainFixture.h"
#include "common/OwnNetworkNamespace.h"
#include "foundation/Date.h"
#include "platform/Process.h"
#include "service/Init.h"

#include <fcntl.h>
#include <functional>
#include <iostream>
#include <mutex>

using namespace ccmain_test;

namespace {

const char kJudgedPassword[] = "Judged by smbd 1";

// A loopback TCP server of the test's own: each connection it accepts is
// handed to the behaviour, then closed.
class FakeJudge {
 public:
  explicit FakeJudge(std::function<void(int, FakeJudge&)> behaviour) : m_behaviour(std::move(behaviour)) {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listen(m_fd, 8);
    m_thread = std::thread([this] {
      while (!stop) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1) continue;
        int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections;
        m_behaviour(c, *this);
        close(c);
      }
    });
  }
  ~FakeJudge() {
    stop = true;
    m_thread.join();
    close(m_fd);
  }
  // Reads one NetBIOS frame (empty when the peer closes or stop is set).
  std::vector<uint8_t> Read(int c) {
    std::vector<uint8_t> f;
    size_t want = 4;
    while (f.size() < want && !stop) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      uint8_t b[4096];
      ssize_t n = recv(c, b, std::min(sizeof b, want - f.size()), 0);
      if (n <= 0) return {};
      f.insert(f.end(), b, b + n);
      if (f.size() == 4) want = 4 + ((f[1] & 1) << 16 | f[2] << 8 | f[3]);
    }
    return f;
  }
  void Send(int c, const std::vector<uint8_t>& bytes) { (void)send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Waits until stop or release is set.
  void Hold() {
    while (!stop && !release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  int port = 0;
  std::atomic<bool> stop{false}, release{false};
  std::atomic<int> connections{0};
  std::mutex lock;                    // guards called
  std::vector<uint8_t> called;        // the last session request's called name, encoded

 private:
  int m_fd = -1;
  std::thread m_thread;
  std::function<void(int, FakeJudge&)> m_behaviour;
};

// A negotiate answer of the "NT LM 0.12" form with a key of the given length.
std::vector<uint8_t> NegotiateAnswer(uint8_t keyLength, size_t keyBytes) {
  std::vector<uint8_t> m = {0xFF, 'S', 'M', 'B', 0x72};
  m.resize(32, 0);
  m.push_back(17);
  std::vector<uint8_t> words(34, 0);
  words[2] = 3;
  words[33] = keyLength;
  m.insert(m.end(), words.begin(), words.end());
  Put16(m, static_cast<uint16_t>(keyBytes));
  for (size_t i = 0; i < keyBytes; ++i) m.push_back(static_cast<uint8_t>(0xA0 + i));
  return Frame(m);
}

const std::vector<uint8_t> kPositive = {0x82, 0, 0, 0};

// The negotiate reply of the server: its status class and code (0 for
// success) and, on success, the challenge.
struct NegotiateReply {
  bool got = false;
  int code = -1;
  std::vector<uint8_t> challenge;
};
NegotiateReply ReadNegotiateReply(int s, int ms) {
  NegotiateReply r;
  std::vector<uint8_t> f = ReadFrame(s, ms);
  if (f.size() < 4 + 33) return r;
  r.got = true;
  r.code = f[4 + 5] == 0 ? 0 : (f[4 + 7] | f[4 + 8] << 8);
  if (r.code == 0 && f.size() >= 81) r.challenge.assign(f.begin() + 73, f.begin() + 81);
  return r;
}

void SendAll(int s, const std::vector<uint8_t>& f) { ASSERT_EQ(send(s, f.data(), f.size(), MSG_NOSIGNAL), (ssize_t)f.size()); }

// The session setup answer's error code (0 accepted), -1 when closed or none.
int ReadSetupCode(int s, int ms) {
  std::vector<uint8_t> f = ReadFrame(s, ms);
  if (f.size() < 4 + 33) return -1;
  return f[4 + 5] == 0 ? 0 : (f[4 + 7] | f[4 + 8] << 8);
}

// The "now" of the injected clock, in milliseconds.
std::atomic<LONGLONG> g_nowMs{0};
LONGLONG InjectedNow() { return g_nowMs.load(); }

}  // namespace

class RelayTest : public LogonTest {
 protected:
  void SetUp() override {
    // The server, the relay, the judges and smbd in a network namespace of
    // the test's own: no other test's listener answers on its ports.
    std::string why;
    if (!netns.Enter(&why)) std::cerr << "The relay test runs in the shared network namespace: " << why << "\n";
    LogonTest::SetUp();
    ASSERT_EQ(1, CCMAIN_S_StartRelay());
  }
  void TearDown() override {
    CIFS_S_Stop();
    CCMAIN_S_StopRelay();
    CCMAIN_S_SetRelayWaitMs(0);
    DATE_S_SetNowSource(nullptr);
    LogonTest::TearDown();
    netns.Leave();
  }

  OwnNetworkNamespace netns;

  void UseJudge(const std::string& server, int judgePort) {
    SetRegistryText(INIT_SERVER_KEY, CCMAIN_PASS_THROUGH_SERVER_VALUE, server);
    SetRegistryText(INIT_SERVER_KEY, CCMAIN_PASS_THROUGH_PORT_VALUE, std::to_string(judgePort));
  }
};

TEST_F(RelayTest, ASmbdUserLogsOnThroughTheRelayAndWrongPasswordsGuestsAndAStoppedServerAreRefused) {
  const std::string dir = root / "smbd";
  mkdir(dir.c_str(), 0755);
  WriteWholeFile(root / "shares.conf", "");
  LocalSmbd smbd;
  std::string why;
  if (!smbd.Start(dir, root / "shares.conf", &why,
                  "  server min protocol = NT1\n  ntlm auth = ntlmv1-permitted\n  map to guest = Bad User\n"))
    GTEST_SKIP() << why;
  ASSERT_TRUE(AddSmbdUser(smbd, dir, me, kJudgedPassword)) << ReadWholeFile(dir + "/pdbedit.out");
  UseJudge("127.0.0.1", smbd.Port());
  Start();

  int code = -1;
  std::string out = Client(host, me + "%" + kJudgedPassword, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("note.txt"), std::string::npos) << out;
  EXPECT_TRUE(WaitFor([&] { return TraceHas("create session success user - " + me); }));

  // smbd's verdicts: a wrong password, and an unknown user it would take as a guest.
  out = Client(host, me + "%not the password", &code);
  EXPECT_NE(code, 0) << out;
  EXPECT_NE(out.find("ERRSRV:ERRbadpw"), std::string::npos) << out;
  out = Client(host, "nosuchuser%whatever", &code);
  EXPECT_NE(code, 0) << out;
  EXPECT_TRUE(WaitFor([] { return TraceHas("logged on as a guest"); }));
  EXPECT_TRUE(TraceHas("session path through failed user - nosuchuser"));

  // Own users are still checked locally, under the relayed challenge.
  out = Client("brisko-restore", std::string("alice%") + kAlicePassword, &code);
  EXPECT_EQ(code, 0) << out;

  // A retarget to smbd is followed.
  FakeJudge retarget([&](int c, FakeJudge& j) {
    if (j.Read(c).empty()) return;
    std::vector<uint8_t> r = {0x84, 0, 0, 6, 127, 0, 0, 1};
    r.push_back(static_cast<uint8_t>(smbd.Port() >> 8));
    r.push_back(static_cast<uint8_t>(smbd.Port()));
    j.Send(c, r);
  });
  UseJudge("127.0.0.1", retarget.port);
  out = Client(host, me + "%" + kJudgedPassword, &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_EQ(retarget.connections.load(), 1);

  // With smbd stopped the negotiate gets a local challenge: own users log
  // on, other domains are refused.
  UseJudge("127.0.0.1", smbd.Port());
  smbd.Stop();
  out = Client("brisko-restore", std::string("alice%") + kAlicePassword, &code);
  EXPECT_EQ(code, 0) << out;
  out = Client(host, me + "%" + kJudgedPassword, &code);
  EXPECT_NE(code, 0) << out;
  EXPECT_TRUE(WaitFor([&] { return TraceHas("allow only YW users ... user - " + me); }));
  // Every record went with its connection.
  EXPECT_TRUE(WaitFor([] { return CCMAIN_S_SessionCount() == 0; }));
}

TEST_F(RelayTest, AServerThatAnswersBadlyOrNotAtAllGivesALocalChallengeOrARefusalAndALogLine) {
  CCMAIN_S_SetRelayWaitMs(100);
  Start();
  // A port nothing listens on.
  int closedPort = 0;
  {
    FakeJudge gone([](int, FakeJudge&) {});
    closedPort = gone.port;
  }
  struct Case {
    const char* what;
    std::function<void(int, FakeJudge&)> behaviour;
    int negotiateCode;  // 0: a reply with a local challenge
    const char* trace;
  } const cases[] = {
      {"refused session", [](int c, FakeJudge& j) {
         std::vector<uint8_t> req = j.Read(c);
         {
           std::lock_guard<std::mutex> l(j.lock);
           if (req.size() >= 4 + 34) j.called.assign(req.begin() + 4, req.begin() + 4 + 34);
         }
         j.Send(c, {0x83, 0, 0, 1, 0x82});
       }, 0, "CCMAIN_Connect: can not create NB session"},
      {"never answers", [](int c, FakeJudge& j) { j.Hold(); }, 0, "CCMAIN_NBSendBlockOnReceive: out of retries"},
      {"closes at once", [](int c, FakeJudge& j) { j.Read(c); }, 0, "CCMAIN_Connect: can not send to domain server"},
      {"huge length", [](int c, FakeJudge& j) {
         j.Read(c);
         j.Send(c, kPositive);
         j.Read(c);
         std::vector<uint8_t> f = {0, 1, 0xFF, 0xFF};
         f.resize(2000, 0x41);
         j.Send(c, f);
         j.Hold();
       }, 0, "beyond the 1024-byte buffer"},
      {"short negotiate answer", [](int c, FakeJudge& j) {
         j.Read(c);
         j.Send(c, kPositive);
         j.Read(c);
         j.Send(c, {0, 0, 0, 8, 0xFF, 'S', 'M', 'B', 0x72, 0, 0, 0});
         j.Hold();
       }, 0, "not an SMB message"},
      {"a 16-byte challenge", [](int c, FakeJudge& j) {
         j.Read(c);
         j.Send(c, kPositive);
         j.Read(c);
         j.Send(c, NegotiateAnswer(16, 16));
         j.Hold();
       }, 0, "a challenge that is not 8 bytes long"},
      {"a challenge beyond the answer", [](int c, FakeJudge& j) {
         j.Read(c);
         j.Send(c, kPositive);
         j.Read(c);
         std::vector<uint8_t> f = NegotiateAnswer(8, 4);
         j.Send(c, f);
         j.Hold();
       }, 0, "a challenge beyond the answer"},
      {"unknown session answers", [](int c, FakeJudge& j) {
         j.Read(c);
         j.Send(c, {0x99, 0, 0, 0});
       }, SMB_ERR_GENERAL, "unknown answer 0x99"},
      {"endless retargets", [](int c, FakeJudge& j) {
         j.Read(c);
         j.Send(c, {0x84, 0, 0, 6, 127, 0, 0, 1, static_cast<uint8_t>(j.port >> 8), static_cast<uint8_t>(j.port)});
       }, SMB_ERR_GENERAL, "CCMAIN_Connect: can not create socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeJudge judge(c.behaviour);
    UseJudge("127.0.0.1", judge.port);
    int s = Connect(port);
    ASSERT_GE(s, 0);
    SendAll(s, NegotiateFrame({"NT LM 0.12"}));
    NegotiateReply r = ReadNegotiateReply(s, 10000);
    judge.stop = true;
    ASSERT_TRUE(r.got) << "no negotiate reply";
    EXPECT_EQ(r.code, c.negotiateCode);
    if (c.negotiateCode == 0) {
      EXPECT_EQ(r.challenge.size(), 8u);
      EXPECT_NE(r.challenge, std::vector<uint8_t>({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
    }
    EXPECT_TRUE(WaitFor([&] { return TraceHas(c.trace); })) << c.trace;
    if (c.negotiateCode == 0) {
      // Without a relayed challenge another domain's user is refused.
      SendAll(s, SessionSetupFrame({}, std::vector<uint8_t>(24, 1), u"bob", u"OTHERDOM"));
      EXPECT_EQ(ReadSetupCode(s, 10000), SMB_ERR_BADPW);
    }
    close(s);
    std::lock_guard<std::mutex> l(judge.lock);
    if (!judge.called.empty()) {
      // The called name: "*SMBSERVER" for a server given by its address, blank-padded.
      char name[17] = {};
      for (int i = 0; i < 16; ++i)
        name[i] = static_cast<char>((judge.called[1 + 2 * i] - 'A') << 4 | (judge.called[2 + 2 * i] - 'A'));
      EXPECT_STREQ(name, "*SMBSERVER      ");
    }
  }
  // The judge at a port nothing listens on.
  UseJudge("127.0.0.1", closedPort);
  int s = Connect(port);
  SendAll(s, NegotiateFrame({"NT LM 0.12"}));
  EXPECT_EQ(ReadNegotiateReply(s, 10000).code, 0);
  EXPECT_TRUE(WaitFor([] { return TraceHas("can not connect to session initiator"); }));
  close(s);
  EXPECT_TRUE(WaitFor([] { return CCMAIN_S_SessionCount() == 0; }));
}

TEST_F(RelayTest, TheSmbThreadServesOtherClientsWhileARelayWaits) {
  FakeJudge judge([](int c, FakeJudge& j) {
    j.Read(c);
    j.Hold();  // until the test releases it, then the connection closes
  });
  UseJudge("127.0.0.1", judge.port);
  Start();
  int a = Connect(port);
  SendAll(a, NegotiateFrame({"NT LM 0.12"}));
  ASSERT_TRUE(WaitFor([&] { return judge.connections == 1; }));
  // Another client is served meanwhile, as many times as it asks.
  int b = Connect(port);
  for (int i = 0; i < 3; ++i) {
    SendAll(b, NegotiateFrame({"PC NETWORK PROGRAM 1.0"}));
    std::vector<uint8_t> f = ReadFrame(b, 10000);
    ASSERT_GE(f.size(), 4u + 35);
    EXPECT_EQ(f[4 + 33] | f[4 + 34] << 8, 0xFFFF);
  }
  EXPECT_TRUE(ReadFrame(a, 50).empty()) << "the parked negotiate was answered before the relay ended";
  judge.release = true;
  NegotiateReply r = ReadNegotiateReply(a, 10000);
  ASSERT_TRUE(r.got);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.challenge.size(), 8u);
  close(a);
  close(b);
  EXPECT_TRUE(WaitFor([] { return CCMAIN_S_SessionCount() == 0; }));
}

TEST_F(RelayTest, ThePoolHoldsAHundredRecordsAndTheCheckFreesThoseIdleOver200Seconds) {
  g_nowMs = 1'800'000'000'000LL;
  DATE_S_SetNowSource(InjectedNow);
  int closedPort = 0;
  {
    FakeJudge gone([](int, FakeJudge&) {});
    closedPort = gone.port;
  }
  UseJudge("127.0.0.1", closedPort);
  std::vector<uint8_t> negotiate = NegotiateFrame({"NT LM 0.12"});
  negotiate.erase(negotiate.begin(), negotiate.begin() + 4);
  std::vector<uint64_t> ids;
  for (int i = 0; i < CCMAIN_POOL_RECORDS; ++i) {
    ids.push_back(CCMAIN_S_Connect(5000 + i, "CLIENT", htonl(INADDR_LOOPBACK), negotiate.data(),
                                   static_cast<DWORD>(negotiate.size())));
    ASSERT_NE(ids.back(), 0u);
  }
  EXPECT_EQ(CCMAIN_S_Connect(6000, "CLIENT", htonl(INADDR_LOOPBACK), negotiate.data(),
                             static_cast<DWORD>(negotiate.size())),
            0u);
  EXPECT_TRUE(WaitFor([] { return TraceHas("CCMAIN_S_Connect: can not allocate info struct"); }));
  for (uint64_t id : ids) EXPECT_TRUE(WaitFor([&] { return CCMAIN_S_CheckIfSet(id) == 1; }));
  EXPECT_EQ(CCMAIN_S_GetSessionAuthStatus(ids[0]), CCMAIN_RESULT_NO_CHALLENGE);
  const auto check = [](LONGLONG advanceMs) {
    g_nowMs += advanceMs;
    const DWORD before = CCMAIN_dwDeadSessionChecks;
    EXPECT_EQ(CCMAIN_S_CheckZombies(), 1);
    EXPECT_TRUE(WaitFor([&] { return CCMAIN_dwDeadSessionChecks == before + 1; }));
  };
  check(200'000);
  EXPECT_EQ(CCMAIN_S_SessionCount(), static_cast<DWORD>(CCMAIN_POOL_RECORDS));
  check(1'000);
  EXPECT_EQ(CCMAIN_S_SessionCount(), 0u);
  EXPECT_EQ(CCMAIN_S_GetSessionAuthStatus(ids[0]), CCMAIN_RESULT_UNKNOWN);
  EXPECT_EQ(CCMAIN_S_CheckForResponse(ids[0], nullptr, nullptr, nullptr, nullptr), CCMAIN_RESULT_UNKNOWN);
  EXPECT_EQ(CCMAIN_S_CheckIfSet(ids[0]), 0);

  // Room again; a request longer than the room gives no challenge without a
  // network exchange, and the saved request comes back cut to the room.
  std::vector<uint8_t> longRequest(CCMAIN_REQUEST_ROOM + 500, 0x5A);
  const uint64_t id = CCMAIN_S_Connect(7000, "CLIENT", htonl(INADDR_LOOPBACK), longRequest.data(),
                                       static_cast<DWORD>(longRequest.size()));
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([&] { return CCMAIN_S_CheckIfSet(id) == 1; }));
  std::vector<uint8_t> back(CCMAIN_REQUEST_ROOM);
  DWORD length = 0;
  EXPECT_EQ(CCMAIN_S_CheckForResponse(id, back.data(), &length, nullptr, nullptr), CCMAIN_RESULT_NO_CHALLENGE);
  EXPECT_EQ(length, static_cast<DWORD>(CCMAIN_REQUEST_ROOM));
  EXPECT_TRUE(TraceHas("a negotiate request of 1520 bytes is not relayed"));
  // A second negotiate of the connection closes the record that gave no challenge.
  const uint64_t next = CCMAIN_S_Connect(7000, "CLIENT", htonl(INADDR_LOOPBACK), negotiate.data(),
                                         static_cast<DWORD>(negotiate.size()));
  EXPECT_GT(next, id);
  EXPECT_TRUE(WaitFor([&] { return CCMAIN_S_GetSessionAuthStatus(id) == CCMAIN_RESULT_UNKNOWN; }));
}
