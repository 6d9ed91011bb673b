/*
 * Simulates script runs, block signatures and point-in-time reports for tests. Both responders
 * follow one pattern: OnCommand decodes the codes it knows, stores the request and wakes waiters
 * under m_lock, then replies unless the test holds the answer. Script replies come from a table by
 * name, while signature replies are computed from the agent's disk images. The Send methods let a
 * test send a reply by hand, with values the automatic path would not produce.
 */
#include "TestAgentScripts.h"

#include <chrono>
#include <cstring>

namespace qvpeer {

namespace {

constexpr size_t kArguments = 12;
// Block number that marks an unused entry in signature requests and replies.
constexpr uint32_t kEmptyBlock = 0xFFFFFFFEu;

uint64_t GetBe64(const uint8_t* p) { return (uint64_t(GetBe32(p)) << 32) | GetBe32(p + 4); }
void SetBe32(uint8_t* p, uint32_t v) {
  // Most significant byte first: 0x3022 is stored as 00 00 30 22.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A command record with the code and nothing else, numbered.
Bytes Record(uint32_t number, uint32_t code) {
  Bytes b(kRecordSize, 0);
  SetBe32(&b[0], number);
  SetBe32(&b[8], code);
  return b;
}

// Text of a fixed-width field up to its first zero byte, or all n bytes if there is none.
std::string UpToZero(const uint8_t* p, size_t n) {
  const void* z = memchr(p, 0, n);
  return std::string(reinterpret_cast<const char*>(p), z ? static_cast<const uint8_t*>(z) - p : n);
}

// The predicate runs with the lock held, so it may read guarded members but must not lock again.
// On timeout the result is the predicate's last value.
template <class Pred>
bool WaitUntil(std::mutex& lock, std::condition_variable& changed, int timeoutMs, Pred pred) {
  std::unique_lock<std::mutex> g(lock);
  return changed.wait_for(g, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

// ---------------------------------------------------------------- scripts

ScriptResponder::ScriptResponder(TestAgent& agent) : m_agent(agent) {
  // No job scripts installed: the agent answers "not found" (5).
  m_answers["LT_SCRIPT"] = PeerScriptAnswer{5, ""};
  // Registered after the default answer is in place, so even a request that arrives at once finds
  // it.
  agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
}

// Applies to later requests only; one already held stays unanswered until the test sends a reply
// by hand.
void ScriptResponder::SetAnswer(const std::string& name, PeerScriptAnswer answer) {
  std::lock_guard<std::mutex> g(m_lock);
  m_answers[name] = std::move(answer);
}

// Removing the entry is what holds a name, so this also switches off the default for "LT_SCRIPT",
// and SetAnswer ends the hold.
void ScriptResponder::Hold(const std::string& name) {
  std::lock_guard<std::mutex> g(m_lock);
  m_answers.erase(name);
}

std::vector<PeerScriptRequest> ScriptResponder::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

bool ScriptResponder::WaitRequests(size_t n, int timeoutMs) {
  return WaitUntil(m_lock, m_changed, timeoutMs, [&] { return m_requests.size() >= n; });
}

void ScriptResponder::OnCommand(const Bytes& c) {
  if (c.size() < kRecordSize) return;
  const uint32_t code = GetBe32(&c[8]);
  if (code != 0x8000 && code != 0x8100) return;
  const uint8_t* a = &c[kArguments];
  PeerScriptRequest r;
  r.code = code;
  if (code == 0x8000) {
    r.nameField.assign(a, a + 64);
    r.name = UpToZero(a, 64);
    // The built-in layout is a 64-byte name, ten words in bytes 64 to 103, then the text from 104.
    for (int i = 0; i < 10; ++i) r.parameters[i] = GetBe32(a + 64 + 4 * i);
    r.text = UpToZero(a + 104, 256);
  } else {
    r.length = GetBe32(a);
    r.id = GetBe32(a + 4);
    r.timeOut = GetBe32(a + 8);
    r.nameField.assign(a + 12, a + 12 + 520);
    r.name = UpToZero(a + 12, 520);
    // Activation data follows the fixed record and is kept in full, zero bytes included.
    r.text.assign(c.begin() + kRecordSize, c.end());
  }
  Bytes reply;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back(r);
    m_changed.notify_all();
    // "LT_SCRIPT<12>" is looked up as "LT_SCRIPT". Without a "<", find gives npos and substr keeps
    // the whole name.
    const std::string head = r.name.substr(0, r.name.find('<'));
    auto answer = m_answers.find(code == 0x8000 ? r.name : head);
    // A held request is already recorded at this point and uses up no reply number.
    if (answer == m_answers.end()) return;
    // The reply code is the request code plus one: 0x8001 or 0x8101.
    reply = Record(m_number++, code + 1);
    uint8_t* out = &reply[kArguments];
    if (code == 0x8000) {
      // The status starts at argument byte 1, not 0, so the parameters follow unaligned from byte
      // 5. SendScriptReply uses the same offsets.
      SetBe32(out + 1, answer->second.status);
      for (int i = 0; i < 10; ++i) SetBe32(out + 5 + 4 * i, r.parameters[i]);
    } else {
      const std::string& o = answer->second.output;
      SetBe32(out, answer->second.status);
      SetBe32(out + 4, static_cast<uint32_t>(o.size()));
      SetBe32(out + 8, r.id);
      // Returns the name field byte for byte, including whatever follows its terminator.
      memcpy(out + 12, r.nameField.data(), r.nameField.size());
      // Has to come last: growing the buffer may move it and leave out dangling.
      reply.insert(reply.end(), o.begin(), o.end());
    }
  }
  m_agent.SendCommand(reply);
}

// The length word is independent of the size of extra, so a test can announce a length that
// differs from the bytes sent.
bool ScriptResponder::SendLTReply(uint32_t status, uint32_t length, uint32_t id, const std::string& name,
                                  const std::string& extra) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  Bytes b = Record(number, 0x8101);
  uint8_t* out = &b[kArguments];
  SetBe32(out, status);
  SetBe32(out + 4, length);
  SetBe32(out + 8, id);
  // At most 519 bytes are copied, so the 520-byte field keeps a final zero from the zero-filled
  // record.
  memcpy(out + 12, name.data(), std::min<size_t>(name.size(), 519));
  b.insert(b.end(), extra.begin(), extra.end());
  return m_agent.SendCommand(b);
}

bool ScriptResponder::SendScriptReply(uint32_t status, const uint32_t parameters[10]) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  Bytes b = Record(number, 0x8001);
  SetBe32(&b[kArguments + 1], status);
  for (int i = 0; i < 10; ++i) SetBe32(&b[kArguments + 5 + 4 * i], parameters[i]);
  return m_agent.SendCommand(b);
}

bool ScriptResponder::SendPitReplay(uint32_t flags, uint32_t job) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  Bytes b = Record(number, 0x3022);
  SetBe32(&b[kArguments], flags);
  SetBe32(&b[kArguments + 4], job);
  return m_agent.SendCommand(b);
}

// ---------------------------------------------------------------- block signatures

SignatureResponder::SignatureResponder(TestAgent& agent, DiskChannelAgent& disks) : m_agent(agent), m_disks(disks) {
  agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
}

// Takes effect for answers computed later. A block that is also in the mismatch set still gets
// status 0, since Answer tests failure first.
void SignatureResponder::SetFailed(uint32_t block) {
  std::lock_guard<std::mutex> g(m_lock);
  m_failed.insert(block);
}

void SignatureResponder::SetMismatch(uint32_t block) {
  std::lock_guard<std::mutex> g(m_lock);
  m_mismatch.insert(block);
}

void SignatureResponder::Hold(bool flHold) {
  std::lock_guard<std::mutex> g(m_lock);
  m_hold = flHold;
}

std::vector<PeerSignatureRequest> SignatureResponder::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

bool SignatureResponder::WaitRequests(size_t n, int timeoutMs) {
  return WaitUntil(m_lock, m_changed, timeoutMs, [&] { return m_requests.size() >= n; });
}

// Gives one reply entry per request entry, in the same order. The two sets are copied first, so
// the disk images are read without holding the lock.
std::vector<PeerSignatureReplyEntry> SignatureResponder::Answer(const PeerSignatureRequest& r) {
  std::set<uint32_t> failed, mismatch;
  {
    std::lock_guard<std::mutex> g(m_lock);
    failed = m_failed;
    mismatch = m_mismatch;
  }
  std::vector<PeerSignatureReplyEntry> out;
  for (const PeerSignatureEntry& e : r.entries) {
    PeerSignatureReplyEntry a;
    a.block = e.block;
    // An entry is unused if it has the marker or if block, disk and sectors are all zero. Block 0
    // with a sector count is a live block.
    if (e.block == kEmptyBlock || (e.block == 0 && e.disk == 0 && e.sectors == 0)) {
      a.block = kEmptyBlock;
      a.status = 0xEE;  // an empty entry's status is not to be read
      out.push_back(a);
      continue;
    }
    Bytes data = m_disks.ReadImage(e.disk, e.start, static_cast<uint32_t>(e.sectors));
    // A block may lie in two runs, even on different disks; the signature covers both joined in
    // this order. If the second read gives nothing, the first part is dropped too and the block
    // gets status 0.
    if (e.secondSectors) {
      Bytes more = m_disks.ReadImage(e.secondDisk, e.secondStart, static_cast<uint32_t>(e.secondSectors));
      if (more.empty()) data.clear();
      else data.insert(data.end(), more.begin(), more.end());
    }
    if (data.empty() || failed.count(e.block)) {
      a.status = 0;
    } else {
      // XOR with a nonzero constant always gives a value other than the computed CRC, so the
      // mismatch is certain.
      a.word1 = LinkCrc(data.data(), data.size()) ^ (mismatch.count(e.block) ? 0x5A5A5A5Au : 0u);
      a.status = 1;
    }
    out.push_back(a);
  }
  return out;
}

bool SignatureResponder::SendReply(uint32_t job, const std::vector<PeerSignatureReplyEntry>& entries) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  Bytes b = Record(number, 0x7510);
  // An 8-byte head and twenty entries of 13 bytes, 268 in all. Entry 2 starts at 8 + 26 = 34, with
  // its status in the last byte, at 46.
  Bytes extra(8 + 20 * 13, 0);
  SetBe32(&extra[0], job);
  for (size_t i = 0; i < 20; ++i) {
    uint8_t* e = &extra[8 + 13 * i];
    // The reply has a fixed size: missing entries are sent with the empty marker, and entries past
    // the twentieth are left out.
    if (i < entries.size()) {
      SetBe32(e, entries[i].block);
      SetBe32(e + 4, entries[i].word1);
      SetBe32(e + 8, entries[i].word2);
      e[12] = entries[i].status;
    } else {
      SetBe32(e, kEmptyBlock);
    }
  }
  b.insert(b.end(), extra.begin(), extra.end());
  return m_agent.SendCommand(b);
}

void SignatureResponder::OnCommand(const Bytes& c) {
  if (c.size() < kRecordSize || GetBe32(&c[8]) != 0x7500) return;
  // 888 is the 8-byte head plus 20 entries of 44 bytes; checking it once covers the reads in the
  // loop below.
  if (c.size() < kRecordSize + 888) return;
  const uint8_t* x = &c[kRecordSize];
  PeerSignatureRequest r;
  r.job = GetBe32(x);
  // Unused entries are stored as well, so that positions match the request and the reply.
  for (int i = 0; i < 20; ++i) {
    const uint8_t* e = x + 8 + 44 * i;
    PeerSignatureEntry s;
    s.block = GetBe32(e);
    s.disk = GetBe32(e + 4);
    s.start = GetBe64(e + 8);
    s.sectors = GetBe64(e + 16);
    s.secondDisk = GetBe32(e + 24);
    s.secondStart = GetBe64(e + 28);
    s.secondSectors = GetBe64(e + 36);
    r.entries.push_back(s);
  }
  bool hold;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_requests.push_back(r);
    m_changed.notify_all();
    // Read in the same locked step that records the request, so a later Hold call does not affect
    // this one.
    hold = m_hold;
  }
  // Answer and SendReply each take m_lock, so neither may be called inside the scope above.
  if (!hold) SendReply(r.job, Answer(r));
}

}  // namespace qvpeer
