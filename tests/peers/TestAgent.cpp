/*
 * Plays the agent end of a framed TCP link: each frame is a 16-byte big-endian header (type, body
 * length, last number accepted, own number) and then the body. Connect starts one reader thread,
 * which cuts the byte stream into frames and hands them to HandleFrame; that updates state under
 * m_lock, writes the automatic answers and then runs the handlers. Senders take m_writeLock first
 * and m_lock inside it, so numbers are handed out in the order the frames reach the wire. The Wait
 * methods sleep on m_changed, which the reader signals after each frame and when the stream ends.
 */
#include "TestAgent.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qvpeer {

void PutBe32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Low byte first, so 1 becomes 01 00 00 00; ChunkBody needs this for its last-fragment flag, while
// its other words are big-endian.
void PutLe32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t GetBe32(const uint8_t* p) {
  // The bytes are widened before shifting because a plain uint8_t would promote to int, and a top
  // byte of 0x80 or more would reach the sign bit.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint32_t GetLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Empty input would return the start value 0xFFFFFFFF, which is why the body builders write 0
// themselves when there is no data.
uint32_t LinkCrc(const uint8_t* p, size_t n) {
  static uint32_t table[256];
  static std::once_flag once;
  // Several threads may need the first CRC together; call_once lets one fill the table while the
  // others wait.
  std::call_once(once, [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // For entry 128, seven plain shifts bring c to 1 and the eighth step yields 0xEDB88320.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
  });
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) crc = (crc >> 8) ^ table[(crc ^ p[i]) & 0xFF];
  return crc;
}

Bytes Frame(uint32_t type, uint32_t received, uint32_t number, const Bytes& body) {
  Bytes out;
  PutBe32(out, type);
  PutBe32(out, static_cast<uint32_t>(body.size()));
  PutBe32(out, received);
  PutBe32(out, number);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The data follows six header words (24 bytes). The second word counts the 16 header bytes after
// it plus the data, so a 794-byte record gives 810 there and a body of 818 bytes.
Bytes CommandBody(const Bytes& data) {
  Bytes out;
  PutBe32(out, kPayloadCommand);
  PutBe32(out, static_cast<uint32_t>(16 + data.size()));
  PutBe32(out, kPayloadCommand);
  PutBe32(out, 1);
  PutBe32(out, static_cast<uint32_t>(data.size()));
  PutBe32(out, data.empty() ? 0 : LinkCrc(data.data(), data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// The header is five words (20 bytes), and unlike in CommandBody the second word counts the data
// alone.
Bytes ChunkBody(uint32_t chunkID, uint32_t last, const Bytes& data) {
  Bytes out;
  PutBe32(out, kPayloadChunk);
  PutBe32(out, static_cast<uint32_t>(data.size()));
  PutBe32(out, chunkID);
  PutLe32(out, last);
  PutBe32(out, data.empty() ? 0 : LinkCrc(data.data(), data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes CommandRecord(uint32_t number, uint32_t handle, uint32_t code,
                    const std::vector<std::pair<uint32_t, uint32_t>>& words) {
  Bytes out;
  PutBe32(out, number);
  PutBe32(out, handle);
  PutBe32(out, code);
  out.resize(kRecordSize, 0);
  for (auto& [offset, value] : words) {
    // Offsets count from the argument area at byte 12 of the record. The last one accepted is 774,
    // since 774 + 4 = 778; a word beyond that is dropped without an error.
    if (offset + 4 > 778) continue;
    Bytes w;
    PutBe32(w, value);
    memcpy(out.data() + 12 + offset, w.data(), 4);
  }
  return out;
}

TestAgent::TestAgent(TestAgentOptions options) : m_options(std::move(options)) {}

// The reader must be joined here, because destroying a std::thread that is still joinable ends the
// process.
TestAgent::~TestAgent() { Close(); }

// The bind address stays as constructed, so changing the answers during a test cannot move the
// next Connect to another address.
void TestAgent::SetOptions(const TestAgentOptions& options) {
  std::lock_guard<std::mutex> g(m_lock);
  std::string bind = m_options.bindAddress;
  m_options = options;
  m_options.bindAddress = bind;
}

bool TestAgent::Connect(uint16_t port, const std::string& server) {
  // This also joins the old reader, without which assigning m_reader below would terminate the
  // process.
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  // Small frames such as acknowledgements go out at once instead of waiting to be merged with
  // later data.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The port stays 0, so the kernel picks a free one and only the address is fixed.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, m_options.bindAddress.c_str(), &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return false;
  }
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, server.c_str(), &remote.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return false;
  }
  {
    // The reset comes before the reader starts, so it cannot wipe anything the new connection
    // delivers. The send counter, the stored commands and the totals are left alone and run on
    // across connections.
    std::lock_guard<std::mutex> g(m_lock);
    m_fd = fd;
    m_closed = false;
    m_serverHello = false;
    m_sentHello = false;
    m_lastAccepted = 0;
    m_acceptedAny = false;
    m_frames.clear();
  }
  // The reader gets its own copy of the descriptor, as Close sets m_fd to -1 while the reader may
  // still be in recv.
  m_reader = std::thread(&TestAgent::ReaderLoop, this, fd);
  return true;
}

// The order matters: shutdown wakes the reader out of recv, join waits for it, and only then is
// the descriptor closed, so its number cannot be reused under a running reader. A second call
// finds -1 and no thread and does nothing. Handlers must not call this, since the reader would be
// joining itself.
void TestAgent::Close() {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_fd;
    m_fd = -1;
  }
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (m_reader.joinable()) m_reader.join();
  if (fd >= 0) close(fd);
}

// The caller holds m_writeLock, which keeps frames from interleaving, and must not hold m_lock,
// which is taken here.
bool TestAgent::WriteLocked(const Bytes& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_fd;
  }
  if (fd < 0) return false;
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a broken connection
    // into an error return rather than a SIGPIPE that would kill the test process.
    ssize_t r = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool TestAgent::SendRaw(const Bytes& bytes) {
  std::lock_guard<std::mutex> w(m_writeLock);
  return WriteLocked(bytes);
}

bool TestAgent::SendControl(uint32_t type) {
  std::lock_guard<std::mutex> w(m_writeLock);
  Bytes f;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Recorded before the write, so HandleFrame does not add a second hello when the server's
    // arrives.
    if (type == kHello) m_sentHello = true;
    // Control frames carry the current counter without advancing it; only SendCommand and
    // SendChunk use up a number.
    f = Frame(type, m_lastAccepted, m_sendCounter);
  }
  return WriteLocked(f);
}

// Leaves m_sendCounter untouched, so a test can repeat or skip numbers without disturbing later
// sends.
bool TestAgent::SendData(uint32_t number, const Bytes& body) {
  std::lock_guard<std::mutex> w(m_writeLock);
  Bytes f;
  {
    std::lock_guard<std::mutex> g(m_lock);
    f = Frame(kData, m_lastAccepted, number, body);
  }
  return WriteLocked(f);
}

bool TestAgent::SendCommand(const Bytes& data, uint32_t* number) {
  std::lock_guard<std::mutex> w(m_writeLock);
  Bytes f;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Next goes from 0xFFFFFFFE back to 0 and never yields 0xFFFFFFFF. The number is used up even
    // if the write then fails.
    m_sendCounter = Next(m_sendCounter);
    if (number) *number = m_sendCounter;
    f = Frame(kData, m_lastAccepted, m_sendCounter, CommandBody(data));
  }
  return WriteLocked(f);
}

bool TestAgent::SendChunk(uint32_t chunkID, uint32_t last, const Bytes& data, uint32_t* number) {
  std::lock_guard<std::mutex> w(m_writeLock);
  Bytes f;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_sendCounter = Next(m_sendCounter);
    if (number) *number = m_sendCounter;
    f = Frame(kData, m_lastAccepted, m_sendCounter, ChunkBody(chunkID, last, data));
  }
  return WriteLocked(f);
}

void TestAgent::SetSendCounter(uint32_t counter) {
  std::lock_guard<std::mutex> g(m_lock);
  m_sendCounter = counter;
}

uint32_t TestAgent::SendCounter() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_sendCounter;
}

uint32_t TestAgent::LastAccepted() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lastAccepted;
}

uint32_t TestAgent::LastAcknowledged() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_lastAcknowledged;
}

void TestAgent::ReaderLoop(int fd) {
  Bytes pending;
  uint8_t buffer[65536];
  for (;;) {
    ssize_t r = recv(fd, buffer, sizeof buffer, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    pending.insert(pending.end(), buffer, buffer + r);
    size_t used = 0;
    // Reads do not line up with frames: if 40 bytes arrive and the first frame has a 10-byte body,
    // 26 are consumed and the other 14 wait here for the rest of their header.
    while (pending.size() - used >= 16) {
      const uint8_t* h = pending.data() + used;
      uint32_t length = GetBe32(h + 4);
      if (length > 17428) {  // a server never sends this: stop reading
        shutdown(fd, SHUT_RDWR);
        // This leaves only the inner loop; the shutdown is what brings recv to its end and stops
        // the outer one.
        break;
      }
      if (pending.size() - used < 16 + length) break;
      ReceivedFrame f;
      f.type = GetBe32(h);
      f.length = length;
      f.received = GetBe32(h + 8);
      f.number = GetBe32(h + 12);
      f.body.assign(h + 16, h + 16 + length);
      f.raw.assign(h, h + 16 + length);
      used += 16 + length;
      HandleFrame(f);
    }
    // Consumed bytes are removed once per read, after the inner loop, so that h stays valid while
    // frames are being cut.
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_closed = true;
  m_changed.notify_all();
}

// Works in three stages: state changes and copies under m_lock, then the answers under
// m_writeLock, then the handlers with no lock held. Handlers may send, which takes both locks, so
// calling them under either would deadlock.
void TestAgent::HandleFrame(const ReceivedFrame& f) {
  std::vector<Bytes> writes;
  Bytes command;
  bool newCommand = false;
  Bytes chunk;
  uint32_t chunkID = 0, chunkLast = 0;
  bool newChunk = false;
  std::vector<std::function<void(uint32_t, uint32_t, const Bytes&)>> chunkHandlers;
  std::vector<std::function<void(const Bytes&)>> handlers;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_options.keepFrames) m_frames.push_back(f);
    if (f.type < 8) ++m_counts[f.type];
    // A nack's received field is not taken as an acknowledgement, and 0 leaves the previous value
    // standing.
    if (f.type != kNack && f.received != 0) m_lastAcknowledged = f.received;
    if (f.type == kHello) {
      m_serverHello = true;
      if (m_options.helloAfterServerHello && !m_sentHello) {
        m_sentHello = true;
        writes.push_back(Frame(kHello, m_lastAccepted, m_sendCounter));
      }
    } else if (f.type == kData) {
      // New when nothing was accepted on this connection yet, or when the
      // number comes after the last one in serial order.
      bool isNew = !m_acceptedAny || static_cast<int32_t>(f.number - m_lastAccepted) > 0;
      // The signed difference survives the wrap: after 0xFFFFFFFE, number 0 is 2 ahead and new,
      // while a repeat differs by 0 and counts as a duplicate.
      if (isNew) {
        m_acceptedAny = true;
        m_lastAccepted = f.number;
        if (f.body.size() >= 8) {
          uint32_t payload = GetBe32(f.body.data());
          if (payload == kPayloadCommand && f.body.size() >= 24) {
            uint32_t n = GetBe32(f.body.data() + 16);
            if (24 + n <= f.body.size()) {
              // Counted even when keepCommands is off, so WaitCommandCount works where
              // WaitCommands would see an empty list.
              ++m_commandCount;
              if (m_options.keepCommands) m_commands.emplace_back(f.body.begin() + 24, f.body.begin() + 24 + n);
              if (!m_handlers.empty()) {
                newCommand = true;
                command.assign(f.body.begin() + 24, f.body.begin() + 24 + n);
                handlers = m_handlers;
              }
            }
          } else if (payload == kPayloadChunk && f.body.size() >= 20) {
            const uint32_t n = GetBe32(f.body.data() + 4);
            m_chunkBytes += n;
            ++m_fragments;
            if (!m_chunkHandlers.empty() && 20 + size_t(n) <= f.body.size()) {
              newChunk = true;
              chunkID = GetBe32(f.body.data() + 8);
              chunkLast = GetLe32(f.body.data() + 12);
              chunk.assign(f.body.begin() + 20, f.body.begin() + 20 + n);
              chunkHandlers = m_chunkHandlers;
            }
          }
        }
      } else {
        ++m_duplicates;
      }
      // Built after m_lastAccepted has moved, so it covers this packet; a duplicate is answered
      // too, with the last accepted number.
      if (m_options.acknowledgeData) writes.push_back(Frame(kAck, m_lastAccepted, m_sendCounter));
    } else if (f.type == kPoll && m_options.answerPolls) {
      writes.push_back(Frame(kPollAnswer, m_lastAccepted, m_sendCounter));
    }
    m_changed.notify_all();
  }
  if (!writes.empty()) {
    std::lock_guard<std::mutex> w(m_writeLock);
    for (auto& b : writes) WriteLocked(b);
  }
  if (newCommand)
    for (auto& h : handlers) h(command);
  if (newChunk)
    for (auto& h : chunkHandlers) h(chunkID, chunkLast, chunk);
}

void TestAgent::AddChunkHandler(std::function<void(uint32_t, uint32_t, const Bytes&)> handler) {
  std::lock_guard<std::mutex> g(m_lock);
  m_chunkHandlers.push_back(std::move(handler));
}

void TestAgent::AddCommandHandler(std::function<void(const Bytes& data)> handler) {
  std::lock_guard<std::mutex> g(m_lock);
  m_handlers.push_back(std::move(handler));
}

// Needs keepFrames on. On a time-out *out is left as it was.
bool TestAgent::NextFrame(ReceivedFrame* out, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  if (!m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !m_frames.empty(); })) return false;
  *out = std::move(m_frames.front());
  m_frames.pop_front();
  return true;
}

bool TestAgent::WaitServerHello(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_serverHello; });
}

std::vector<Bytes> TestAgent::Commands() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_commands;
}

bool TestAgent::WaitCommands(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_commands.size() >= n; });
}

size_t TestAgent::CommandCount() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_commandCount;
}

bool TestAgent::WaitCommandCount(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_commandCount >= n; });
}

size_t TestAgent::ChunkBytes() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_chunkBytes;
}

size_t TestAgent::Fragments() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_fragments;
}

// The total covers the agent's whole life, as Connect does not reset it.
bool TestAgent::WaitChunkBytes(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_chunkBytes >= n; });
}

size_t TestAgent::Duplicates() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_duplicates;
}

size_t TestAgent::CountOf(uint32_t type) {
  std::lock_guard<std::mutex> g(m_lock);
  // HandleFrame counts types below 8 only, so others report 0.
  return type < 8 ? m_counts[type] : 0;
}

// m_closed starts out true, so before the first Connect this returns true at once.
bool TestAgent::WaitClosed(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_closed; });
}

bool TestAgent::Connected() {
  std::lock_guard<std::mutex> g(m_lock);
  return !m_closed;
}

}  // namespace qvpeer
