/*
 * Turns a fixed profile into replies to the server's questions and keeps a record of the codes
 * asked. OnCommand builds the answer from the profile, records the question, then sends the record
 * unless the profile withholds it. Lists are walked without a cursor: the server sends back the
 * last signature or id it got, and a reply with zero in that word ends the list. Image disks are
 * read again through Refresh, which shares the last reported signatures, the callback and the
 * numbering under m_lock.
 */
#include "TestAgentDiscovery.h"

#include <algorithm>
#include <chrono>
#include <fstream>

namespace qvpeer {

namespace {
constexpr size_t kArguments = 12;

void StoreBe(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}
}  // namespace

uint32_t SimpleVolumeSignature(uint32_t diskSignature, uint64_t startSector, uint64_t sectors) {
  // The sum is widened first so that it can't wrap at 32 bits. Disk signature 0x80000000, start 0
  // and size 4 give p = 0x200000000: the halves 0 and 2 XOR to 2, and the result is 3.
  const uint64_t p = (static_cast<uint64_t>(diskSignature) + startSector) * sectors;
  const uint32_t partition = static_cast<uint32_t>(p) ^ static_cast<uint32_t>(p >> 32);
  return partition + 1;
}

uint32_t NameHash(const std::string& text) {
  uint32_t h = 0xFFFFFFFFu;
  // The unsigned type matters: a signed char above 0x7F would extend its sign and flip the upper
  // 24 bits of h. An empty text returns 0xFFFFFFFF.
  for (unsigned char c : text) {
    h ^= c;
    for (int k = 0; k < 8; ++k) h = (h & 1) ? 0xEDB88320u ^ (h >> 1) : h >> 1;
  }
  return h;
}

uint32_t ReportedSignature(const DiscoveryDisk& disk, const std::string& agentName) {
  if (disk.image.empty()) return disk.signature;
  std::ifstream f(disk.image, std::ios::binary);
  unsigned char b[4];
  // A failed read returns 0 without the name's hash, so an unreadable image looks the same in both
  // forms.
  if (!f.seekg(440) || !f.read(reinterpret_cast<char*>(b), 4)) return 0;
  const uint32_t table = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
  return disk.nameHashed ? table + NameHash(agentName) : table;
}

// Offsets count from byte 12 and are not checked: a word needs 4 bytes and a wide value 8 before
// kRecordSize. A wide value at offset 4 fills bytes 8 to 15 of the record's arguments, that is 4
// to 11 counted from their start, high half first. Bytes not named stay zero, and the extra bytes
// follow the fixed part without a length.
Bytes ReplyRecord(uint32_t number, uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words,
                  const std::vector<std::pair<uint32_t, uint64_t>>& wide, const std::string& extra) {
  Bytes b(kRecordSize, 0);
  StoreBe(b, 0, number);
  StoreBe(b, 8, code);
  for (const auto& [offset, v] : words) StoreBe(b, kArguments + offset, v);
  for (const auto& [offset, v] : wide) {
    StoreBe(b, kArguments + offset, static_cast<uint32_t>(v >> 32));
    StoreBe(b, kArguments + offset + 4, static_cast<uint32_t>(v));
  }
  b.insert(b.end(), extra.begin(), extra.end());
  return b;
}

DiscoveryResponder::DiscoveryResponder(TestAgent& agent, DiscoveryProfile profile)
    : m_agent(agent), m_profile(std::move(profile)) {
  // Sets the baseline before the handler is added, so the first Refresh reports only images
  // changed since construction.
  for (const DiscoveryDisk& d : m_profile.disks) m_reported.push_back(ReportedSignature(d, m_profile.name));
  m_agent.AddCommandHandler([this](const Bytes& data) { OnCommand(data); });
}

std::vector<uint32_t> DiscoveryResponder::Questions() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_questions;
}

bool DiscoveryResponder::WaitQuestions(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_questions.size() >= n; });
}

bool DiscoveryResponder::Send(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words,
                              const std::string& extra) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  return m_agent.SendCommand(ReplyRecord(number, code, words, {}, extra));
}

void DiscoveryResponder::OnDiskChanged(DiskChanged callback) {
  std::lock_guard<std::mutex> g(m_lock);
  m_onDiskChanged = std::move(callback);
}

// Reads the images outside the lock, then swaps in the new signatures, so that a change is told
// once. With no callback set, the change is still taken over and a later callback won't hear of
// it. The callback runs unlocked because it may call Questions or Send, which take the same
// non-recursive mutex.
std::vector<uint32_t> DiscoveryResponder::Refresh() {
  std::vector<uint32_t> now;
  for (const DiscoveryDisk& d : m_profile.disks) now.push_back(ReportedSignature(d, m_profile.name));
  std::vector<std::pair<uint32_t, size_t>> changed;  // (old signature, disk index)
  DiskChanged callback;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (size_t i = 0; i < now.size(); ++i)
      if (now[i] != m_reported[i]) changed.push_back({m_reported[i], i});
    m_reported = now;
    callback = m_onDiskChanged;
  }
  if (callback)
    for (const auto& [old, i] : changed) callback(old, now[i], m_profile.disks[i].image);
  return now;
}

bool DiscoveryResponder::SendLogLine(const std::string& text) { return Send(0x6000, {}, text); }

void DiscoveryResponder::OnCommand(const Bytes& data) {
  if (data.size() < kRecordSize) return;
  const uint32_t code = GetBe32(data.data() + 8);
  const uint32_t word0 = GetBe32(data.data() + kArguments);
  const DiscoveryProfile& p = m_profile;
  std::vector<std::pair<uint32_t, uint32_t>> words;
  std::vector<std::pair<uint32_t, uint64_t>> wide;
  std::string extra;
  uint32_t reply = 0;
  switch (code) {
    case 0x300:
      reply = 0x1300;
      extra = p.name + p.keys;
      break;
    case 0x301:
      reply = 0x1301;
      words = {{0, p.edition}};
      extra = p.versions;
      break;
    case 0x511:
      reply = 0x1501;
      words = {{0, p.priority}};
      break;
    case 0x500: {
      reply = 0x1500;
      const std::vector<uint32_t> signatures = Refresh();
      size_t next = 0;
      // For three disks, the second one's signature gives next = 2, the third disk. A match gives
      // at least 1, so 0 afterwards means unknown; that ends the list, as does a signature that
      // changed since the last reply.
      if (word0)
        for (size_t i = 0; i < p.disks.size(); ++i)
          if (signatures[i] == word0) next = i + 1;
      if (word0 && next == 0) next = p.disks.size();
      if (next < p.disks.size()) {
        const DiscoveryDisk& d = p.disks[next];
        words = {{0, signatures[next]}, {20, d.tracksPerCylinder}, {24, d.sectorsPerTrack}, {28, d.clusterStatus},
                 {32, p.address}};
        // The two 64-bit values fill argument bytes 4 to 19, between the words at 0 and 20.
        wide = {{4, d.sectors}, {12, d.cylinders}};
        extra = d.name;
      }
      break;
    }
    case 0x400: {
      reply = 0x1400;
      size_t next = 0;
      if (word0) {
        // Starting at the end makes an unknown signature finish the list. The signatures come from
        // the profile's disk signature, so a rewritten image does not alter them.
        next = p.volumes.size();
        for (size_t i = 0; i < p.volumes.size(); ++i) {
          const DiscoveryVolume& v = p.volumes[i];
          if (SimpleVolumeSignature(v.diskSignature, v.startSector, v.sectors) == word0) next = i + 1;
        }
      }
      if (next < p.volumes.size()) {
        const DiscoveryVolume& v = p.volumes[next];
        words = {{0, SimpleVolumeSignature(v.diskSignature, v.startSector, v.sectors)}};
        extra = v.name;
      }
      break;
    }
    case 0x700: {
      reply = 0x1750;
      size_t next = 0;
      if (word0) {
        next = p.jobs.size();
        for (size_t i = 0; i < p.jobs.size(); ++i)
          if (p.jobs[i].id == word0) next = i + 1;
      }
      if (next < p.jobs.size()) words = {{0, p.jobs[next].id}, {4, p.jobs[next].previous}, {8, p.jobs[next].type}};
      break;
    }
    case 0x510:
      // The disk's table was rewritten: read the images again and announce
      // the change, the way an agent does when its layout changes.
      Refresh();
      reply = 0x1250;
      break;
    case 0x620:
    case 0x630:
    case 0x640:
      // With the flag off, reply stays 0: the question is recorded but gets no answer from here.
      if (p.answerNoDatabases) {
        reply = code + 0x1000;
        words = {{0, 0}};
      }
      break;
    default:
      break;
  }
  {
    // Recording comes after any Refresh and before the send, so a return from WaitQuestions does
    // not mean that the answer has gone out. Codes unknown to the switch are recorded too.
    std::lock_guard<std::mutex> g(m_lock);
    m_questions.push_back(code);
    m_changed.notify_all();
  }
  if (!reply || std::find(p.unanswered.begin(), p.unanswered.end(), code) != p.unanswered.end()) return;
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  m_agent.SendCommand(ReplyRecord(number, reply, words, wide, extra));
}

}  // namespace qvpeer
