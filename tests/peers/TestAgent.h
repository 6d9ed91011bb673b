// A test agent: the agent side of the agent link, written on its own from the
// wire format (its own big-endian coding and CRC), so that it checks the
// server rather than mirroring it. It binds its own loop-back address
// (the server knows peers by address), connects to the server, and runs a
// reader thread that assembles frames, keeps the agent's numbering, and by
// default answers as an agent does: a hello after the server's hello, a bare
// acknowledgement for every data packet, a poll answer for every poll. Every
// frame received is also kept for the test to inspect, and any answer can be
// switched off to drive the server by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvpeer {

using Bytes = std::vector<uint8_t>;

// Packet types and payload types on the wire.
enum : uint32_t { kHello = 1, kData = 2, kPoll = 3, kPollAnswer = 4, kAck = 5, kNack = 6 };
enum : uint32_t { kPayloadCommand = 10, kPayloadChunk = 25 };
constexpr size_t kRecordSize = 794;

// Coding of the agent's own.
void PutBe32(Bytes& out, uint32_t v);
void PutLe32(Bytes& out, uint32_t v);
uint32_t GetBe32(const uint8_t* p);
uint32_t GetLe32(const uint8_t* p);
// The link's CRC-32: reflected, polynomial 0xEDB88320, register started at
// 0xFFFFFFFF, no final inversion.
uint32_t LinkCrc(const uint8_t* p, size_t n);

// Whole frames and bodies.
Bytes Frame(uint32_t type, uint32_t received, uint32_t number, const Bytes& body = {});
Bytes CommandBody(const Bytes& data);
Bytes ChunkBody(uint32_t chunkID, uint32_t last, const Bytes& data);
// An agent command record in wire order: number, handle and code, the given
// 32-bit argument words (big-endian at their byte offsets), zeros elsewhere.
Bytes CommandRecord(uint32_t number, uint32_t handle, uint32_t code,
                    const std::vector<std::pair<uint32_t, uint32_t>>& words = {});

struct ReceivedFrame {
  uint32_t type = 0, length = 0, received = 0, number = 0;
  Bytes body;  // dwLength bytes
  Bytes raw;   // header and body as they arrived
};

struct TestAgentOptions {
  std::string bindAddress = "127.0.0.2";
  bool helloAfterServerHello = true;  // answer the server's hello with our own
  bool acknowledgeData = true;        // a bare acknowledgement for every data packet
  bool answerPolls = true;            // a poll answer for every poll
  bool keepFrames = true;             // keep every frame for NextFrame
  bool keepCommands = true;           // keep every command's data for Commands
};

class TestAgent {
 public:
  explicit TestAgent(TestAgentOptions options = {});
  ~TestAgent();
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  // Connects from the bound address; a previous connection is closed first.
  bool Connect(uint16_t port, const std::string& server = "127.0.0.1");
  void Close();

  // Writes; false when the write failed.
  bool SendRaw(const Bytes& bytes);
  bool SendControl(uint32_t type);  // hello, poll, poll answer, ack, nack
  // A data packet with the next number (returned through *number).
  bool SendCommand(const Bytes& data, uint32_t* number = nullptr);
  bool SendChunk(uint32_t chunkID, uint32_t last, const Bytes& data, uint32_t* number = nullptr);
  // A data packet with a number of the caller's.
  bool SendData(uint32_t number, const Bytes& body);

  // Numbering: the agent's send counter (kept across reconnects) and the last
  // data number it accepted on this connection.
  void SetSendCounter(uint32_t counter);
  uint32_t SendCounter();
  uint32_t LastAccepted();
  // The highest acknowledgement of our packets the server sent.
  uint32_t LastAcknowledged();

  // The next frame, in arrival order; false after the time-out.
  bool NextFrame(ReceivedFrame* out, int timeoutMs);
  // Waits for the server's hello (true at once when it already came).
  bool WaitServerHello(int timeoutMs);
  // Command data delivered to the agent (each new data packet's command data).
  std::vector<Bytes> Commands();
  bool WaitCommands(size_t n, int timeoutMs);
  // Commands delivered, kept or not.
  size_t CommandCount();
  bool WaitCommandCount(size_t n, int timeoutMs);
  // Chunk data delivered, in order, and the count of fragments.
  size_t ChunkBytes();
  size_t Fragments();
  bool WaitChunkBytes(size_t n, int timeoutMs);
  // Data packets received again with a number already accepted.
  size_t Duplicates();
  // Frames of a type received so far.
  size_t CountOf(uint32_t type);
  // True once the server closed the connection.
  bool WaitClosed(int timeoutMs);
  bool Connected();
  // Sets the answers while running.
  void SetOptions(const TestAgentOptions& options);
  // Adds a handler of every new command's data (the record and its extra
  // bytes); handlers run on the reader thread, in the order added, after the
  // acknowledgement was written, and may send.
  void AddCommandHandler(std::function<void(const Bytes& data)> handler);
  // Adds a handler of every new chunk fragment (chunk id, last-fragment flag,
  // data), run on the reader thread like the command handlers.
  void AddChunkHandler(std::function<void(uint32_t chunkID, uint32_t last, const Bytes& data)> handler);

 private:
  void ReaderLoop(int fd);
  void HandleFrame(const ReceivedFrame& f);
  bool WriteLocked(const Bytes& bytes);
  static uint32_t Next(uint32_t n) { return n >= 0xFFFFFFFEu ? 0 : n + 1; }

  TestAgentOptions m_options;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::mutex m_writeLock;
  int m_fd = -1;
  std::thread m_reader;
  bool m_closed = true;
  bool m_serverHello = false;
  bool m_sentHello = false;
  uint32_t m_sendCounter = 0;
  uint32_t m_lastAccepted = 0;
  bool m_acceptedAny = false;
  uint32_t m_lastAcknowledged = 0;
  std::deque<ReceivedFrame> m_frames;
  std::vector<Bytes> m_commands;
  size_t m_commandCount = 0;
  size_t m_chunkBytes = 0;
  size_t m_fragments = 0;
  size_t m_duplicates = 0;
  size_t m_counts[8] = {};
  std::vector<std::function<void(const Bytes&)>> m_handlers;  // under m_lock
  std::vector<std::function<void(uint32_t, uint32_t, const Bytes&)>> m_chunkHandlers;  // under m_lock
};

}  // namespace qvpeer
