/*
 * Collects the bitmaps a server sends and sends bitmaps in the same coding, all through a
 * TestAgent. Two handlers run on the agent's reader thread: OnCommand takes the announcement and
 * the whole-page and whole-block pieces, and OnChunk gathers three-buffer transactions that each
 * carry the bits of one block. Both work under m_lock and signal m_changed, on which WaitComplete
 * sleeps. An announcement has to precede its pieces, because they are matched to a bitmap by id
 * and an unmatched piece shows up only in the order log.
 */
#include "TestAgentBitmaps.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace qvpeer {

namespace {
uint64_t Be64(const uint8_t* p) { return (uint64_t(GetBe32(p)) << 32) | GetBe32(p + 4); }
}  // namespace

BitmapPeer::BitmapPeer(TestAgent& agent) : m_agent(agent) {
  agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
  agent.AddChunkHandler([this](uint32_t id, uint32_t last, const Bytes& d) { OnChunk(id, last, d); });
}

// Call with m_lock held. The pointer lasts only until m_bitmaps next grows or is cleared, and the
// first entry wins if an id repeats.
PeerBitmap* BitmapPeer::Find(uint32_t id) {
  for (PeerBitmap& b : m_bitmaps)
    if (b.id == id) return &b;
  return nullptr;
}

void BitmapPeer::OnCommand(const Bytes& c) {
  // The fixed offsets read below need a full record.
  if (c.size() < kRecordSize) return;
  const uint32_t code = GetBe32(&c[8]);
  const uint8_t* a = &c[12];
  std::lock_guard<std::mutex> g(m_lock);
  if (code == 0x5000) {
    m_requests.push_back(c);
  } else if (code == 0x5020) {
    PeerBitmap b;
    b.job = GetBe32(a);
    b.type = GetBe32(a + 4);
    b.disk = GetBe32(a + 8);
    b.announced = GetBe32(a + 12);
    b.reference = GetBe32(a + 16);
    b.shift = static_cast<int32_t>(GetBe32(a + 20));
    b.start = Be64(a + 24);
    b.size = Be64(a + 32);
    b.id = GetBe32(a + 40);
    m_bitmaps.push_back(b);
    m_order.push_back("5020");
  } else if (code == 0x5030) {
    const uint32_t kind = GetBe32(a + 4);
    PeerBitmap* b = Find(GetBe32(a + 16));
    // The pieces are kept in sets, so one sent twice does not count twice towards completion.
    if (b && kind == 1) b->fullPages.insert(GetBe32(a + 12));
    if (b && kind == 2) b->fullBlocks.insert(GetBe32(a + 12));
    m_order.push_back("5030/" + std::to_string(kind));
  } else {
    return;
  }
  m_changed.notify_all();
}

void BitmapPeer::OnChunk(uint32_t id, uint32_t last, const Bytes& data) {
  std::lock_guard<std::mutex> g(m_lock);
  // A new id discards whatever was gathered of an unfinished transaction.
  if (id != m_chunkID) {
    m_chunkID = id;
    m_buffers.clear();
    m_current.clear();
  }
  m_current.insert(m_current.end(), data.begin(), data.end());
  // The flag ends one buffer, not the transaction, which is complete when its third buffer ends.
  if (!last) return;
  m_buffers.push_back(std::move(m_current));
  m_current.clear();
  if (m_buffers.size() < 3) return;
  // "20528", the arguments, the bits.
  const Bytes& args = m_buffers[1];
  if (std::string(m_buffers[0].begin(), m_buffers[0].end()) == "20528" && args.size() >= 20) {
    PeerBitmap* b = Find(GetBe32(&args[16]));
    if (b && GetBe32(&args[4]) == 3) b->bitBlocks[GetBe32(&args[12])] = m_buffers[2];
    m_order.push_back("20528/" + std::to_string(GetBe32(&args[12])));
  }
  m_buffers.clear();
  m_chunkID = 0xFFFFFFFFu;
  m_changed.notify_all();
}

std::vector<PeerBitmap> BitmapPeer::Bitmaps() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bitmaps;
}

bool BitmapPeer::WaitComplete(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    size_t done = 0;
    // Each comparison adds 0 or 1. A full page counts as 16,384 pieces, so an announced 16,390 is
    // met by one full page, four full blocks and two blocks of bits; an announced 0 is complete at
    // once.
    for (const PeerBitmap& b : m_bitmaps) done += b.Pieces() >= b.announced;
    return done >= n;
  });
}

std::vector<std::string> BitmapPeer::Order() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_order;
}

// A transaction still being gathered is kept, but its bits find no bitmap unless one with that id
// is announced again.
void BitmapPeer::Clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bitmaps.clear();
  m_order.clear();
  m_requests.clear();
}

std::vector<Bytes> BitmapPeer::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

bool BitmapPeer::SendCommand(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words) {
  return m_agent.SendCommand(CommandRecord(0, 0, code, words));
}

bool BitmapPeer::SendBitBlock(uint32_t job, uint32_t index, uint32_t id, const Bytes& bits, uint32_t announcedLength) {
  static uint32_t transaction = 0x7000;
  // All three buffers share one fresh id, which tells the receiver that they belong together.
  const uint32_t t = ++transaction;
  Bytes args(778, 0);
  const uint32_t words[5] = {job, 3, announcedLength, index, id};
  for (int i = 0; i < 5; ++i) {
    Bytes w;
    PutBe32(w, words[i]);
    memcpy(&args[4 * i], w.data(), 4);
  }
  const std::string code = "20528";
  if (!m_agent.SendChunk(t, 1, Bytes(code.begin(), code.end())) || !m_agent.SendChunk(t, 1, args)) return false;
  // 40,000 bytes go out as 16,384, 16,384 and 7,232, with only the final fragment flagged as last.
  // Empty bits send no third buffer at all.
  for (size_t at = 0; at < bits.size(); at += 16384) {
    const size_t n = std::min<size_t>(16384, bits.size() - at);
    if (!m_agent.SendChunk(t, at + n >= bits.size() ? 1 : 0,
                           Bytes(bits.begin() + static_cast<long>(at), bits.begin() + static_cast<long>(at + n))))
      return false;
  }
  return true;
}

// Stops at the first failed write. The announced count comes from Pieces(), not from b.announced,
// so it always matches what follows; 64-bit values go high word first, as Be64 reads them.
bool BitmapPeer::Send(const PeerBitmap& b) {
  if (!SendCommand(0x5010, {{0, b.job}, {4, 1}, {8, b.type}, {12, b.reference}})) return false;
  if (!SendCommand(0x5020, {{0, b.job},
                            {4, b.type},
                            {8, b.disk},
                            {12, b.Pieces()},
                            {16, b.reference},
                            {20, static_cast<uint32_t>(b.shift)},
                            {24, static_cast<uint32_t>(b.start >> 32)},
                            {28, static_cast<uint32_t>(b.start)},
                            {32, static_cast<uint32_t>(b.size >> 32)},
                            {36, static_cast<uint32_t>(b.size)},
                            {40, b.id}}))
    return false;
  for (uint32_t page : b.fullPages)
    if (!SendCommand(0x5030, {{0, b.job}, {4, 1}, {12, page}, {16, b.id}})) return false;
  for (uint32_t index : b.fullBlocks)
    if (!SendCommand(0x5030, {{0, b.job}, {4, 2}, {12, index}, {16, b.id}})) return false;
  for (const auto& [index, bits] : b.bitBlocks)
    if (!SendBitBlock(b.job, index, b.id, bits, kBitmapBlockBytes)) return false;
  return true;
}

}  // namespace qvpeer
