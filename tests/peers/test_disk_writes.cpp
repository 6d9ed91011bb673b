// The test agent's disk writes as the server sends them: frames that arrive
// together are written in runs and acknowledged after their bytes are in the
// image, one reply per frame in arrival order, whatever breaks a run (a gap,
// another disk, an unknown disk, a read between them).
#include "TestAgentDiskChannel.h"
#include "common/TestRoot.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace {

using qvpeer::Bytes;

// A listening loop-back socket standing in for the server's channel port.
struct Server {
  int listener = -1, fd = -1;
  uint16_t port = 0;
  Server() {
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Server() {
    if (fd >= 0) close(fd);
    if (listener >= 0) close(listener);
  }
  bool Accept() { return (fd = accept(listener, nullptr, nullptr)) >= 0; }
  bool Send(const Bytes& b) { return write(fd, b.data(), b.size()) == static_cast<ssize_t>(b.size()); }
  Bytes Receive(size_t n) {
    Bytes b(n);
    for (size_t got = 0; got < n;) {
      const ssize_t r = read(fd, b.data() + got, n - got);
      if (r <= 0) return {};
      got += static_cast<size_t>(r);
    }
    return b;
  }
};

Bytes Request(uint32_t operation, uint32_t id, uint32_t disk, uint32_t sectors, uint64_t start, uint8_t fill) {
  Bytes out;
  for (uint32_t w : {qvpeer::kDiskSignature, operation, id, disk, sectors, 0u, uint32_t(start >> 32), uint32_t(start)})
    qvpeer::PutBe32(out, w);
  if (operation == qvpeer::kDiskWrite) out.insert(out.end(), size_t(sectors) * qvpeer::kSectorBytes, fill);
  return out;
}

uint32_t Word(const Bytes& b, size_t at) { return qvpeer::GetBe32(b.data() + at); }

class TestAgentDiskWrites : public RootedTest {
 protected:
  void SetUp() override {
    for (const char* name : {"a.img", "b.img"})
      WriteWholeFile(root / name, std::string(kImageSectors * qvpeer::kSectorBytes, '\0'));
    m_agent.AddDisk(kDiskA, root / "a.img");
    m_agent.AddDisk(kDiskB, root / "b.img");
    ASSERT_NE(m_server.port, 0);
    ASSERT_TRUE(m_agent.Connect(m_server.port));
    ASSERT_TRUE(m_server.Accept());
  }
  void TearDown() override { m_agent.Close(); }

  static constexpr uint32_t kDiskA = 0xA1, kDiskB = 0xB2, kUnknown = 0xC3;
  static constexpr size_t kImageSectors = 8192;
  Server m_server;
  qvpeer::DiskChannelAgent m_agent;
};

// 150 contiguous frames (more runs than the agent keeps in hand at once, so
// that it waits for its writer and writes several runs together), a gap, the
// other disk, an unknown disk, a count no frame holds and a read of what was
// just written, sent in one piece: every write is answered in order with its
// count and status, the read sees the writes before it, and the images hold
// the bytes.
TEST_F(TestAgentDiskWrites, WritesSentTogetherAreAnsweredInOrderAndLandWhereTheySay) {
  struct Write {
    uint32_t id, disk, sectors;
    uint64_t start;
    uint8_t fill;
    bool ok;
  };
  constexpr uint32_t kFrames = 150;
  constexpr uint64_t kRunEnd = 64 + 32ull * kFrames;
  std::vector<Write> writes;
  for (uint32_t k = 0; k < kFrames; ++k) writes.push_back({1000 + k, kDiskA, 32, 64 + 32ull * k, uint8_t(k + 1), true});
  writes.push_back({200, kDiskA, 8, kRunEnd + 100, 0x5A, true});  // a gap
  writes.push_back({201, kDiskB, 32, kRunEnd + 108, 0x6B, true});  // where disk A's run would go on, but on B
  writes.push_back({202, kUnknown, 4, 0, 0x7C, false});
  Bytes burst;
  for (const Write& w : writes) {
    const Bytes r = Request(qvpeer::kDiskWrite, w.id, w.disk, w.sectors, w.start, w.fill);
    burst.insert(burst.end(), r.begin(), r.end());
  }
  // A count over a frame's 32 sectors comes without data: it fails, and
  // nothing beyond the frame is written.
  Bytes oversize = Request(qvpeer::kDiskWrite, 203, kDiskA, 64, kRunEnd + 300, 0);
  oversize.resize(32);
  writes.push_back({203, kDiskA, 64, kRunEnd + 300, 0, false});
  burst.insert(burst.end(), oversize.begin(), oversize.end());
  const Bytes read = Request(qvpeer::kDiskRead, 300, kDiskA, 2, kRunEnd - 1, 0);
  burst.insert(burst.end(), read.begin(), read.end());
  ASSERT_TRUE(m_server.Send(burst));

  for (const Write& w : writes) {
    const Bytes head = m_server.Receive(24);
    ASSERT_EQ(head.size(), 24u);
    EXPECT_EQ(Word(head, 8), qvpeer::kDiskWrite);
    EXPECT_EQ(Word(head, 12), w.id);
    EXPECT_EQ(Word(head, 16), w.ok ? 1u : 0u) << w.id;
    EXPECT_EQ(Word(head, 20), w.sectors);
  }
  // The read spans the last frame of the run and the sector after it.
  const Bytes reply = m_server.Receive(24 + 2 * qvpeer::kSectorBytes);
  ASSERT_EQ(reply.size(), 24 + 2 * qvpeer::kSectorBytes);
  EXPECT_EQ(Word(reply, 12), 300u);
  EXPECT_EQ(reply[24], kFrames);
  EXPECT_EQ(reply[24 + qvpeer::kSectorBytes], 0);

  for (const Write& w : writes) {
    if (!w.ok) continue;
    const Bytes image = m_agent.ReadImage(w.disk, w.start, w.sectors);
    ASSERT_EQ(image.size(), size_t(w.sectors) * qvpeer::kSectorBytes);
    EXPECT_EQ(image, Bytes(image.size(), w.fill)) << w.id;
  }
  EXPECT_EQ(m_agent.ReadImage(kDiskB, kRunEnd + 100, 8), Bytes(8 * qvpeer::kSectorBytes, 0));
  EXPECT_EQ(m_agent.ReadImage(kDiskA, kRunEnd + 300, 64), Bytes(64 * qvpeer::kSectorBytes, 0));
}

}  // namespace
