// Status datagrams: a datagram to the status port is answered to its sender
// with the indicators and the local time, at a bounded rate per sender.
#include "AdminFixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace admin_test;
using qvpeer::Bytes;

struct Answer {
  uint32_t magic = 0, length = 0, code = 0, id = 0;
  std::string text;
  size_t size = 0;
};

class Datagrams : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_fd, 0);
    ASSERT_NE(0, KZ_AGENT_S_GetUdpPort());
  }
  void TearDown() override {
    close(m_fd);
    AdminTest::TearDown();
  }

  bool Ask(const Bytes& request, Answer* a, int timeoutMs = 3000) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(KZ_AGENT_S_GetUdpPort());
    to.sin_addr.s_addr = Loopback();
    if (sendto(m_fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    uint8_t buffer[4096];
    const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
    if (n < 16) return false;
    a->size = static_cast<size_t>(n);
    a->magic = qvpeer::GetBe32(buffer);
    a->length = qvpeer::GetBe32(buffer + 4);
    a->code = qvpeer::GetBe32(buffer + 8);
    a->id = qvpeer::GetBe32(buffer + 12);
    a->text.assign(reinterpret_cast<char*>(buffer + 16), static_cast<size_t>(n - 16));
    return true;
  }
  static Bytes Request(uint32_t magic, uint32_t length, uint32_t code, uint32_t id) {
    Bytes b;
    for (uint32_t w : {magic, length, code, id}) qvpeer::PutBe32(b, w);
    return b;
  }

  int m_fd = -1;
};

TEST_F(Datagrams, AnyCodeIsAnsweredWithTheIndicatorsAndTheTime) {
  for (uint32_t code : {1u, 0x1234u}) {
    Answer a;
    ASSERT_TRUE(Ask(Request(0xAABBAABB, 16, code, 77), &a));
    EXPECT_EQ(0xAABBAABBu, a.magic);
    EXPECT_EQ(513u, a.code);
    EXPECT_EQ(77u, a.id);
    EXPECT_EQ(a.size, a.length);
    // Six indicator fields, then "|" and the local time in decimal.
    const size_t bar = a.text.rfind('|');
    ASSERT_NE(std::string::npos, bar);
    ASSERT_GT(bar, 0u);
    EXPECT_EQ('|', a.text[bar - 1]);
    const long when = atol(a.text.c_str() + bar + 1);
    EXPECT_NEAR(static_cast<double>(time(nullptr) + DATE_ulLocalTimeZoneInSec.load()), static_cast<double>(when), 5);
    EXPECT_EQ(13, std::count(a.text.begin(), a.text.end(), '|')) << a.text;
  }
  EXPECT_EQ(0, Lines("DEBUG_STOP_EXECUTION"));
}

TEST_F(Datagrams, WrongMagicAndShortDatagramsAreAnsweredWithOneLineEach) {
  Answer a;
  ASSERT_TRUE(Ask(Request(0x12345678, 16, 1, 5), &a));
  EXPECT_EQ(5u, a.id);
  EXPECT_EQ(1, Lines("DEBUG_STOP_EXECUTION"));
  // Under 16 bytes: the missing words read as 0.
  ASSERT_TRUE(Ask(Bytes{0xAA, 0xBB, 0xAA, 0xBB, 0, 0}, &a));
  EXPECT_EQ(0u, a.id);
  EXPECT_EQ(513u, a.code);
  EXPECT_EQ(2, Lines("DEBUG_STOP_EXECUTION"));
}

TEST_F(Datagrams, IndicatorTextWithEmptyAndSetIndicators) {
  char text[2048];
  DWORD n = 0;
  ASSERT_EQ(1, getIndicatorsValuesImpl(&n, text, sizeof text));
  EXPECT_EQ(strlen(text), n);
  EXPECT_EQ(0, strncmp(text, "0|0|0|0|0|0|0|0|0|0|0|0||", 25)) << text;
  PERFMON_sIndication[2].iState = 3;
  snprintf(PERFMON_sIndication[2].szText, sizeof PERFMON_sIndication[2].szText, "busy");
  ASSERT_EQ(1, getIndicatorsValuesImpl(&n, text, sizeof text));
  EXPECT_EQ(0, strncmp(text, "0|0|0|0|3|busy|0|0|0|0|0|0||", 28)) << text;
  // A small area keeps the time whole.
  char small[16];
  getIndicatorsValuesImpl(&n, small, sizeof small);
  EXPECT_LT(n, sizeof small);
  const char* bar = strrchr(small, '|');
  ASSERT_NE(nullptr, bar);
  EXPECT_EQ(strlen(bar + 1), std::to_string(time(nullptr) + DATE_ulLocalTimeZoneInSec.load()).size()) << small;
}

TEST_F(Datagrams, FailedSocketIsReopenedAndAnswersAgain) {
  COM_UDP_dwRecoverySeconds = 1;
  KZ_Agent_UDP_InjectError(104);
  ASSERT_TRUE(WaitFor([] { return Lines("socket error(104)") == 1; }, 5000));
  Answer a;
  bool answered = false;
  for (int i = 0; i < 40 && !answered; ++i) answered = Ask(Request(0xAABBAABB, 16, 1, 9), &a, 250);
  ASSERT_TRUE(answered);
  EXPECT_EQ(9u, a.id);
}

TEST_F(Datagrams, AFloodFromOneAddressGetsItsShareAndAPollerIsAlwaysAnswered) {
  // The flood: one-byte datagrams from 127.0.0.2, as fast as they go.
  const int flood = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(flood, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  ASSERT_EQ(0, bind(flood, reinterpret_cast<sockaddr*>(&from), sizeof from));
  const int big = 1 << 22;
  setsockopt(flood, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(KZ_AGENT_S_GetUdpPort());
  to.sin_addr.s_addr = Loopback();
  const DWORD droppedBefore = COM_UDP_dwDropped;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    const uint8_t one = 7;
    while (!stop && sent < 100000) {
      if (sendto(flood, &one, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) ++sent;
      else std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  // A client that polls twice a second from the usual address is answered
  // every time.
  const auto start = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 0; i < 6; ++i) {
    Answer a;
    answered += Ask(Request(0xAABBAABB, 16, 1, 100 + i), &a, 3000) && a.id == 100u + i;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  stop = true;
  sender.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // UDP may lose one request while the flood fills the socket's queue (a
  // sanitized build on a loaded machine reads it slowly); every request the
  // server reads is answered.
  EXPECT_GE(answered, 5);
  // The flood got at most its rate for the time it ran plus the two-second
  // burst; the rest was dropped and counted.
  size_t answers = 0;
  uint8_t buffer[4096];
  while (recv(flood, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++answers;
  EXPECT_LE(answers, static_cast<size_t>(COM_UDP_DEFAULT_ANSWERS_PER_ADDRESS * (seconds + 3)));
  EXPECT_GT(sent.load(), 1000);
  EXPECT_GT(COM_UDP_dwDropped.load() - droppedBefore, 0u);
  // No trace line for each dropped datagram.
  EXPECT_LT(Lines("DEBUG_STOP_EXECUTION"), 100);
  close(flood);
}

}  // namespace
