// The test agent's side of bitmap transfer, in its own coding: it takes the
// bitmaps the server sends (0x5020, then 0x5030 commands of kinds 1 and 2 and
// "20528" buffer transactions of a kind-3 argument block and 65,536 bytes of
// bits), and sends bitmaps to the server the same way, announced by 0x5010.
#pragma once

#include "TestAgent.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qvpeer {

constexpr uint32_t kBitmapBlockBytes = 65536;

struct PeerBitmap {
  uint32_t job = 0, type = 0, disk = 0, reference = 0, id = 0, announced = 0;
  int32_t shift = 0;
  uint64_t start = 0, size = 0;
  std::set<uint32_t> fullPages;             // page numbers
  std::set<uint32_t> fullBlocks;            // page * 16,384 + block
  std::map<uint32_t, Bytes> bitBlocks;      // page * 16,384 + block -> 65,536 bytes
  uint32_t Pieces() const {
    return static_cast<uint32_t>(fullPages.size() * 16384 + fullBlocks.size() + bitBlocks.size());
  }
};

class BitmapPeer {
 public:
  // Installs its handlers on the agent, whose reader thread must stop before
  // this peer goes.
  explicit BitmapPeer(TestAgent& agent);

  // Bitmaps received, complete once their pieces add up to the announced count.
  std::vector<PeerBitmap> Bitmaps();
  bool WaitComplete(size_t n, int timeoutMs);
  // What arrived, in order: "5020", "5030/1", "5030/2", "20528/index" (a
  // transaction's block).
  std::vector<std::string> Order();
  // Forgets what was received.
  void Clear();
  // 0x5000 requests as received (the record).
  std::vector<Bytes> Requests();

  // Sends a bitmap: 0x5010 announcing one bitmap, 0x5020, the pieces.
  bool Send(const PeerBitmap& b);
  // One "20528" transaction with the kind-3 arguments and the bytes (the
  // announced length may differ from the bytes, to test refusals).
  bool SendBitBlock(uint32_t job, uint32_t index, uint32_t id, const Bytes& bits, uint32_t announcedLength);
  bool SendCommand(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words);

 private:
  void OnCommand(const Bytes& c);
  void OnChunk(uint32_t id, uint32_t last, const Bytes& data);
  PeerBitmap* Find(uint32_t id);

  TestAgent& m_agent;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<PeerBitmap> m_bitmaps;
  std::vector<std::string> m_order;
  std::vector<Bytes> m_requests;
  // The transaction being received: its buffers so far and the one growing.
  std::vector<Bytes> m_buffers;
  Bytes m_current;
  uint32_t m_chunkID = 0xFFFFFFFFu;
};

}  // namespace qvpeer
