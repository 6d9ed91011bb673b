/*
 * Keeps the former contents of sectors overwritten during a snapshot, reports them to the server
 * and hands them back or drops them as the server asks. A write saves the old sectors and queues
 * its notification under one hold of m_lock; a worker thread sends what is queued, in queue order.
 * Commands from the agent arrive in OnCommand, which looks up the kept sectors by COW ID or
 * updates the snapshot state and cover. An optional writer thread makes random writes through the
 * same path. m_lock guards the shared state and is released around the sends, which themselves
 * need it afterwards.
 */
#include "TestAgentCowNotify.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace qvpeer {

namespace {
constexpr uint32_t kCowCommand = 0x2000, kServerCowCommand = 0x2010;
constexpr uint32_t kNotification = 0x100, kDataAvailable = 0x400;
// The same top bit serves both marks: in the read length it means the first part, in the write
// length the last. A length of 8 so marked goes out as 0x80000008.
constexpr uint32_t kFirstOrLast = 0x80000000u;
constexpr size_t kFragment = 16384;
constexpr uint32_t kMonitorControl = 0x1010, kCowStart = 0x1001, kCowRefine = 0x1003, kCowEnd = 0x2001,
                   kCowEndFailed = 0x2002;
// A start's extra data: its text area, then the cover entries (a refine's
// begin at once): big-endian disk signature, first sector, number of sectors.
constexpr size_t kStartTextArea = 1024, kCoverEntry = 20;

// Incremented before use, so the first transaction is 0x9101. Atomic because SendData can run on
// the worker and on a caller's thread at once.
std::atomic<uint32_t> g_transaction{0x9100};

// Offsets count from the start of the sub-type word, which lies 12 bytes into the record: offset
// 28 lands at byte 40. The record must already be long enough, as the word is overwritten in
// place.
void PutWord(Bytes& record, uint32_t offset, uint32_t v) {
  Bytes w;
  PutBe32(w, v);
  memcpy(record.data() + 12 + offset, w.data(), 4);
}
void PutQword(Bytes& record, uint32_t offset, uint64_t v) {
  PutWord(record, offset, static_cast<uint32_t>(v >> 32));
  PutWord(record, offset + 4, static_cast<uint32_t>(v));
}
uint64_t GetQword(const uint8_t* p) { return (static_cast<uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4); }

// The cover entries of a monitor-control command on one disk, from the given
// offset of its extra data; sorted and merged.
std::vector<std::pair<uint64_t, uint64_t>> CoverOn(const Bytes& c, size_t offset, uint32_t disk) {
  // Ranges are half-open and entries of 0 sectors are dropped. An incomplete entry at the end is
  // ignored by the loop's bound.
  std::vector<std::pair<uint64_t, uint64_t>> cover;
  for (size_t at = kRecordSize + offset; at + kCoverEntry <= c.size(); at += kCoverEntry) {
    const uint64_t first = GetQword(&c[at + 4]), count = GetQword(&c[at + 12]);
    if (GetBe32(&c[at]) == disk && count) cover.emplace_back(first, first + count);
  }
  // Sorting by first sector lets a single pass merge. Touching ranges join too, so [0, 8) and [8,
  // 16) become [0, 16), and a write across the seam stays one piece under one COW ID.
  std::sort(cover.begin(), cover.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& r : cover)
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  return merged;
}
}  // namespace

uint32_t SectorCrc(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // The bracket 0 - (c & 1) is all ones when the low bit is set and 0 otherwise, so the
    // polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

Bytes CowNotificationCommand(const CowNotifyPart& p) {
  // A notification that fits in one part carries both marks; in a longer one the middle parts
  // carry neither. The signatures follow the record, old contents before new.
  Bytes c = CommandRecord(0, 0, kCowCommand, {{0, kNotification}, {4, p.job}, {8, p.cow}, {12, p.disk}});
  PutQword(c, 20, p.readStart);
  PutWord(c, 28, p.readLength | (p.first ? kFirstOrLast : 0));
  PutQword(c, 32, p.writeStart);
  PutWord(c, 40, p.writeLength | (p.last ? kFirstOrLast : 0));
  for (uint32_t s : p.signatures) PutBe32(c, s);
  return c;
}

Bytes CowDataRecord(uint32_t job, uint32_t cow, uint32_t disk, uint32_t readID, uint64_t first, uint32_t count) {
  // The field list takes 32-bit words, so the 64-bit first sector at 20 is written separately.
  Bytes r = CommandRecord(0, 0, kCowCommand, {{0, kDataAvailable}, {4, job}, {8, cow}, {12, disk}, {16, readID}, {28, count}});
  PutQword(r, 20, first);
  return r;
}

CowNotifyPeer::CowNotifyPeer(TestAgent& agent, uint32_t disk, uint64_t sectors)
    : m_agent(agent), m_disk(disk), m_image(sectors * kCowSectorBytes, 0) {
  // A pattern that differs from sector to sector, so that misplaced data shows: byte 0 of sector 0
  // is 0, byte 0 of sector 1 is 13 + 512 % 251 = 23.
  for (size_t i = 0; i < m_image.size(); ++i) m_image[i] = static_cast<uint8_t>(i / kCowSectorBytes * 13 + i % 251);
  // The image is filled and the worker runs before the handler is installed, because a command may
  // arrive as soon as the agent knows the handler.
  m_worker = std::thread([this] { WorkerLoop(); });
  m_agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
}

CowNotifyPeer::~CowNotifyPeer() { Stop(); }

void CowNotifyPeer::Stop() {
  // The writer goes first, since it is the one thread here that keeps queueing work. A second
  // call, as from the destructor after an explicit Stop, finds nothing left to join.
  StopWriter();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
    m_work.clear();
  }
  m_changed.notify_all();
  if (m_worker.joinable()) m_worker.join();
}

void CowNotifyPeer::WorkerLoop() {
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    m_changed.wait(g, [&] { return m_stop || !m_work.empty(); });
    if (m_stop) return;
    // False means the entry's time has come, true that the peer is stopping. Only the front entry
    // is timed, so a later one with a shorter delay waits behind it and the queue order holds.
    if (!m_changed.wait_until(g, m_work.front().first, [&] { return m_stop; })) {
      // Taken out of the queue before the lock is released, because other threads may add entries
      // while it runs. It runs unlocked since the queued functions take m_lock themselves and the
      // mutex is not recursive.
      std::function<void()> f = std::move(m_work.front().second);
      m_work.pop_front();
      g.unlock();
      f();
      g.lock();
      continue;
    }
    return;
  }
}

void CowNotifyPeer::Later(const CowSendBehaviour& b, std::function<void()> f) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    QueueLocked(b, std::move(f));
  }
  m_changed.notify_all();
}

// Adds no entry when withheld or stopping, one normally and two with repeat. The caller holds
// m_lock and must notify m_changed afterwards, or the worker sleeps on.
void CowNotifyPeer::QueueLocked(const CowSendBehaviour& b, std::function<void()> f) {
  if (b.withhold || m_stop) return;
  const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.delayMs);
  m_work.emplace_back(at, f);
  if (b.repeat) m_work.emplace_back(at, std::move(f));
}

std::vector<std::pair<uint64_t, uint64_t>> CowNotifyPeer::PreservedPiecesLocked(uint64_t sector,
                                                                               uint32_t count) const {
  const uint64_t end = sector + count;
  // An unknown cover means every sector, whereas a known but empty one yields no pieces at all.
  if (!m_coverKnown) return {{sector, end}};
  std::vector<std::pair<uint64_t, uint64_t>> pieces;
  // A write of 8 sectors at 100 against a cover of [96, 102) and [105, 200) gives [100, 102) and
  // [105, 108). The pieces cannot overlap because the cover is merged.
  for (const auto& [first, last] : m_cover)
    if (first < end && sector < last) pieces.emplace_back(std::max(first, sector), std::min(last, end));
  return pieces;
}

// Pieces kept for an earlier job stay until they are discarded, and m_nextCow runs on, so their
// COW IDs are not reused for the new job.
void CowNotifyPeer::StartSnapshot(uint32_t job, bool quickCow) {
  std::lock_guard<std::mutex> g(m_lock);
  m_job = job;
  m_snapshot = true;
  m_quick = quickCow;
  m_coverKnown = false;  // every sector until the server sends a cover
  m_cover.clear();
}

void CowNotifyPeer::StopSnapshot() {
  std::lock_guard<std::mutex> g(m_lock);
  m_snapshot = false;
}

uint32_t CowNotifyPeer::Write(uint64_t sector, const Bytes& data, int parts) {
  CowWrite w;
  WriteAndReport(sector, data, parts, &w);
  // Returns 0 for a refused write as well as for one with nothing to report. IDs count up from
  // 0x51, so 0 stands apart from them.
  return w.reported.empty() ? 0 : w.reported.front().cow;
}

// True means the sectors were written, whether or not anything was reported. Bytes beyond the last
// whole sector are ignored: 1000 bytes write one sector.
bool CowNotifyPeer::WriteAndReport(uint64_t sector, const Bytes& data, int parts, CowWrite* pWrite) {
  const uint32_t count = static_cast<uint32_t>(data.size() / kCowSectorBytes);
  pWrite->sector = sector;
  pWrite->count = count;
  pWrite->reported.clear();
  bool queued = false;
  {
    // Held from reading the old contents until the notification is queued. Otherwise a second
    // write could slip in between and its data be kept as the former contents, or the cover could
    // change halfway.
    std::lock_guard<std::mutex> g(m_lock);
    if (count == 0) return false;
    // The former contents, then the write itself.
    Bytes old;
    if (m_disks) {
      old = m_disks->ReadImage(m_diskSignature, sector, count);
      if (old.size() != size_t(count) * kCowSectorBytes ||
          !m_disks->WriteImage(m_diskSignature, sector, data.data(), count))
        return false;
    } else {
      if ((sector + count) * kCowSectorBytes > m_image.size()) return false;
      uint8_t* at = m_image.data() + sector * kCowSectorBytes;
      old.assign(at, at + size_t(count) * kCowSectorBytes);
      memcpy(at, data.data(), size_t(count) * kCowSectorBytes);
    }
    // Checked after the write, so data reaches the image or disk in any case; only the keeping and
    // reporting depend on the snapshot.
    if (!m_snapshot || m_quick) return true;
    // Each piece the server still has preserved: its former sectors kept
    // under a COW ID of its own, its notification queued in the same step,
    // so that a refine taken meanwhile finds it counted.
    for (const auto& [first, end] : PreservedPiecesLocked(sector, count)) {
      const uint32_t n = static_cast<uint32_t>(end - first);
      // The offset of the piece in both the old and the new data: a piece at 105 of a write at 100
      // begins 5 * 512 = 2560 bytes in.
      const size_t skip = size_t(first - sector) * kCowSectorBytes;
      std::vector<uint32_t> before, after;
      Preserved kept{m_job, first, {}};
      for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* s = old.data() + skip + size_t(i) * kCowSectorBytes;
        before.push_back(SectorCrc(s));
        kept.sectors.emplace_back(s, s + kCowSectorBytes);
        after.push_back(SectorCrc(data.data() + skip + size_t(i) * kCowSectorBytes));
      }
      const uint32_t cow = m_nextCow++;
      m_preserved[cow] = std::move(kept);
      pWrite->reported.push_back({cow, first, n});
      // The range in parts of nearly equal size, each with its own signatures.
      std::vector<CowNotifyPart> out;
      // At least one part and at most one per sector, so that no part is empty.
      const uint32_t k = std::max<uint32_t>(1, std::min<uint32_t>(static_cast<uint32_t>(parts), n));
      uint32_t done = 0;
      for (uint32_t i = 0; i < k; ++i) {
        // The first n % k parts take one sector more: 10 sectors in 3 parts give 4, 3 and 3.
        const uint32_t size = n / k + (i < n % k ? 1 : 0);
        CowNotifyPart p;
        p.job = m_job;
        p.cow = cow;
        p.disk = m_disk;
        p.readStart = p.writeStart = first + done;
        p.readLength = p.writeLength = size;
        p.first = i == 0;
        p.last = i + 1 == k;
        p.signatures.assign(before.begin() + done, before.begin() + done + size);
        p.signatures.insert(p.signatures.end(), after.begin() + done, after.begin() + done + size);
        out.push_back(std::move(p));
        done += size;
      }
      // The growth of the queue tells how many sends were added: 0 when withheld, 2 when repeated.
      // Counting them this way keeps the queued total equal to what the worker will later count as
      // sent, which a refine waits for.
      const size_t queuedBefore = m_work.size();
      // Works on its own copy of the parts, and counts only after the last of them, so a refine
      // does not get past a half-sent notification.
      QueueLocked(m_notification, [this, out] {
        for (const CowNotifyPart& p : out) SendPart(p);
        {
          std::lock_guard<std::mutex> l(m_lock);
          ++m_notificationsSent;
        }
        m_changed.notify_all();
      });
      m_notificationsQueued += m_work.size() - queuedBefore;
      queued = queued || m_work.size() > queuedBefore;
    }
  }
  if (queued) m_changed.notify_all();
  return true;
}

Bytes CowNotifyPeer::Image() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_image;
}

Bytes CowNotifyPeer::Sectors(uint64_t sector, uint32_t count) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_disks) return m_disks->ReadImage(m_diskSignature, sector, count);
  // Both ends are cut to the image, so a range reaching past it comes back shorter, and one wholly
  // beyond it empty.
  const size_t from = std::min(m_image.size(), sector * kCowSectorBytes);
  const size_t to = std::min(m_image.size(), from + static_cast<size_t>(count) * kCowSectorBytes);
  return Bytes(m_image.begin() + static_cast<long>(from), m_image.begin() + static_cast<long>(to));
}

void CowNotifyPeer::SetNotificationBehaviour(const CowSendBehaviour& b) {
  // Applies to messages queued from now on; those already waiting keep their time and number.
  std::lock_guard<std::mutex> g(m_lock);
  m_notification = b;
}

void CowNotifyPeer::SetDataBehaviour(const CowSendBehaviour& b) {
  std::lock_guard<std::mutex> g(m_lock);
  m_data = b;
}

size_t CowNotifyPeer::ReportPreserved(uint32_t job, uint32_t disk, uint64_t start, uint32_t length) {
  std::vector<CowNotifyPart> out;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The peer stands for a single disk, so a request for another one reports nothing.
    if (disk != m_disk) return 0;
    for (const auto& [cow, p] : m_preserved) {
      if (p.job != job) continue;
      // Each run of still-kept sectors of the piece inside the marked run.
      uint64_t k = 0;
      // Discarded sectors split a piece. With 100 to 107 kept, 103 discarded and [102, 106) asked
      // for, the runs are 102 alone and 104 to 105.
      while (k < p.sectors.size()) {
        const uint64_t sector = p.start + k;
        if (p.sectors[k].empty() || sector < start || sector >= start + length) {
          ++k;
          continue;
        }
        uint64_t e = k;
        while (e < p.sectors.size() && !p.sectors[e].empty() && p.start + e < start + length) ++e;
        const uint32_t n = static_cast<uint32_t>(e - k);
        // Read now rather than taken from the first report, since later writes may have changed
        // the sectors again.
        const Bytes now = m_disks ? m_disks->ReadImage(m_diskSignature, sector, n)
                                  : Bytes(m_image.begin() + static_cast<long>(sector * kCowSectorBytes),
                                          m_image.begin() + static_cast<long>((sector + n) * kCowSectorBytes));
        CowNotifyPart part;
        part.job = job;
        part.cow = cow;
        part.disk = m_disk;
        part.readStart = part.writeStart = sector;
        part.readLength = part.writeLength = n;
        for (uint64_t i = k; i < e; ++i) part.signatures.push_back(SectorCrc(p.sectors[i].data()));
        for (uint32_t i = 0; i < n && (i + 1) * kCowSectorBytes <= now.size(); ++i)
          part.signatures.push_back(SectorCrc(now.data() + size_t(i) * kCowSectorBytes));
        out.push_back(std::move(part));
        k = e;
      }
    }
  }
  size_t sent = 0;
  // Sent after the lock is released and directly, not through the worker, so the delay, repeat and
  // withhold settings do not apply and the refine's counters are untouched.
  for (const CowNotifyPart& p : out) sent += SendPart(p) ? 1 : 0;
  return sent;
}

bool CowNotifyPeer::SendPart(const CowNotifyPart& p) { return m_agent.SendCommand(CowNotificationCommand(p)); }

bool CowNotifyPeer::SendData(uint32_t job, uint32_t cow, uint32_t readID, uint64_t start, uint32_t announced,
                             const Bytes& bytes) {
  // One number for all chunks, which ties them together as one transaction.
  const uint32_t t = ++g_transaction;
  const std::string code = "8192";
  // The record is marked as last only when no bytes follow; otherwise the fragments below continue
  // the same piece of data.
  if (!m_agent.SendChunk(t, 1, Bytes(code.begin(), code.end())) ||
      !m_agent.SendChunk(t, bytes.empty() ? 1 : 0, CowDataRecord(job, cow, m_disk, readID, start, announced)))
    return false;
  // 40000 bytes go out as 16384, 16384 and 7232, with only the last one marked as the end.
  for (size_t at = 0; at < bytes.size(); at += kFragment) {
    const size_t n = std::min(kFragment, bytes.size() - at);
    if (!m_agent.SendChunk(t, at + n >= bytes.size() ? 1 : 0,
                           Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n))))
      return false;
  }
  return true;
}

void CowNotifyPeer::OnCommand(const Bytes& c) {
  // The words below are read at fixed offsets without further checks, so anything shorter than a
  // record is dropped here.
  if (c.size() < kRecordSize) return;
  if (GetBe32(&c[8]) == kMonitorControl) {
    OnMonitorControl(c);
    return;
  }
  if (GetBe32(&c[8]) != kServerCowCommand) return;
  const uint8_t* a = &c[12];
  CowServerCommand s;
  s.kind = GetBe32(a);
  s.job = GetBe32(a + 4);
  s.cow = GetBe32(a + 8);
  s.disk = GetBe32(a + 12);
  s.readID = GetBe32(a + 16);
  s.start = GetQword(a + 20);
  s.length = GetBe32(a + 28);
  s.writeStart = GetQword(a + 32);
  s.writeLength = GetBe32(a + 40);
  Bytes data;
  CowSendBehaviour behaviour;
  bool send = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_received.push_back(s);
    auto it = m_preserved.find(s.cow);
    // The range must lie wholly in the piece and not be empty. Sectors are indexed relative to the
    // piece's start, so this check keeps the loops below within the vector.
    const bool inside = it != m_preserved.end() && s.start >= it->second.start &&
                        s.start + s.length <= it->second.start + it->second.sectors.size() && s.length;
    if (s.kind == 0x300 && it != m_preserved.end()) {
      // A discard names the range of one piece of the write (a write over
      // two blocks is discarded once per block): only those sectors go.
      if (inside)
        for (uint64_t k = s.start - it->second.start; k < s.start - it->second.start + s.length; ++k)
          it->second.sectors[k].clear();
      else
        for (Bytes& b : it->second.sectors) b.clear();
      // The COW ID is forgotten once its last sector is gone; an accept for it after that is
      // logged but gets no data.
      if (std::all_of(it->second.sectors.begin(), it->second.sectors.end(), [](const Bytes& b) { return b.empty(); }))
        m_preserved.erase(it);
    } else if (s.kind == 0x200 && inside &&
               std::none_of(it->second.sectors.begin() + static_cast<long>(s.start - it->second.start),
                            it->second.sectors.begin() + static_cast<long>(s.start - it->second.start + s.length),
                            [](const Bytes& b) { return b.empty(); })) {
      // Reached only when each requested sector is still held. The bytes are copied here, so a
      // discard that arrives before a delayed send does not change what is sent.
      for (uint64_t k = s.start - it->second.start; k < s.start - it->second.start + s.length; ++k)
        data.insert(data.end(), it->second.sectors[k].begin(), it->second.sectors[k].end());
      behaviour = m_data;
      send = true;
      // Noted when the answer is decided, before the delay, repeat or withhold setting takes
      // effect.
      m_dataSent.push_back(s.cow);
    }
  }
  m_changed.notify_all();
  // Outside the locked block because Later takes m_lock itself.
  if (send)
    Later(behaviour, [this, s, data] { SendData(s.job, s.cow, s.readID, s.start, s.length, data); });
}

void CowNotifyPeer::OnMonitorControl(const Bytes& c) {
  const uint32_t subType = GetBe32(&c[12]);
  {
    std::unique_lock<std::mutex> g(m_lock);
    // Without FollowCowControl the snapshot is driven by StartSnapshot and StopSnapshot alone.
    if (!m_follow) return;
    if (subType == kCowStart) {
      m_job = GetBe32(&c[12 + 8]);
      m_quick = GetBe32(&c[12 + 72]) != 0;
      m_snapshot = true;
      m_cover = CoverOn(c, kStartTextArea, m_disk);
      // A start without extra bytes leaves every sector to be preserved. One with extra bytes but
      // no entry for this disk gives a known, empty cover, and writes are then not reported.
      m_coverKnown = c.size() > kRecordSize;
    } else if (subType == kCowRefine && m_snapshot && GetBe32(&c[12 + 8]) == m_job) {
      // What the server still needs preserved; a length of 0: nothing.
      m_coverKnown = true;
      m_cover.clear();
      if (GetQword(&c[12 + 36])) m_cover = CoverOn(c, 0, m_disk);
      // The reply tells the server that every write before the refine is
      // reported: the notifications queued so far go out first.
      const uint64_t queued = m_notificationsQueued;
      // Waiting releases m_lock, which the worker needs to count its sends. The target was fixed
      // above, so notifications of later writes do not prolong the wait, and 30 seconds bound it
      // if sending stalls.
      m_changed.wait_for(g, std::chrono::seconds(30), [&] { return m_stop || m_notificationsSent >= queued; });
    } else if (subType == kCowEnd || subType == kCowEndFailed) {
      m_snapshot = false;
    }
  }
  m_changed.notify_all();
}

std::vector<CowServerCommand> CowNotifyPeer::Received() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_received;
}

bool CowNotifyPeer::WaitReceived(uint32_t kind, size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  // Counts everything received since the peer was made, so n is a running total and commands that
  // already arrived satisfy it at once.
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return static_cast<size_t>(std::count_if(m_received.begin(), m_received.end(),
                                             [&](const CowServerCommand& s) { return s.kind == kind; })) >= n;
  });
}

size_t CowNotifyPeer::PreservedSectors() {
  std::lock_guard<std::mutex> g(m_lock);
  size_t n = 0;
  for (const auto& [cow, p] : m_preserved)
    for (const Bytes& b : p.sectors) n += !b.empty();
  return n;
}

std::vector<uint32_t> CowNotifyPeer::DataSent() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_dataSent;
}

void CowNotifyPeer::UseDisk(DiskChannelAgent& disks, uint32_t signature) {
  std::lock_guard<std::mutex> g(m_lock);
  m_disks = &disks;
  m_diskSignature = signature;
  // From here on Image returns nothing; reads and writes go to the disk agent.
  m_image.clear();
}

void CowNotifyPeer::FollowCowControl() {
  std::lock_guard<std::mutex> g(m_lock);
  m_follow = true;
}

bool CowNotifyPeer::WaitSnapshot(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_snapshot; });
}

void CowNotifyPeer::StartWriter(const CowWriterOptions& o) {
  // The old writer must be joined before its results are cleared and before m_writer is assigned,
  // as assigning to a running std::thread ends the program.
  StopWriter();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_writes.clear();
    m_writerDone = false;
  }
  // StopWriter has just set this flag, so it must be cleared before the new thread first looks at
  // it.
  m_writerStop = false;
  m_writer = std::thread([this, o] { WriterLoop(o); });
}

void CowNotifyPeer::StopWriter() {
  // Looked at between writes, so the join lasts until the current write and its pacing sleep are
  // over. Call it without m_lock, which the writer needs to finish.
  m_writerStop = true;
  if (m_writer.joinable()) m_writer.join();
}

bool CowNotifyPeer::WaitWriter(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_writerDone; });
}

std::vector<CowWrite> CowNotifyPeer::Writes() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_writes;
}

void CowNotifyPeer::WriterLoop(CowWriterOptions o) {
  // Waiting for a snapshot draws no numbers, so the random sequence follows from the seed alone.
  std::mt19937 rng(o.seed);
  const auto begin = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  std::vector<CowWrite> made;
  while (!m_writerStop && (!o.writes || made.size() < o.writes) && o.sectors) {
    {
      std::unique_lock<std::mutex> g(m_lock);
      if (!m_snapshot || m_quick) {
        // A short timed wait instead of an open one, so that m_writerStop, which is set without a
        // notification, is noticed.
        m_changed.wait_for(g, std::chrono::milliseconds(5));
        continue;
      }
    }
    CowWrite w;
    if (!made.empty() && static_cast<int>(rng() % 100) < o.repeatPercent) {
      // The copy brings along the earlier reported pieces; WriteAndReport clears them before
      // filling in the new ones.
      w = made[rng() % made.size()];
    } else {
      w.count = 1 + rng() % std::max<uint32_t>(1, std::min<uint64_t>(o.maxSectors, o.sectors));
      // Keeps the end inside the range: with 100 sectors and a count of 48 the offset is 0 to 52,
      // and the last possible write ends at 100.
      w.sector = o.first + rng() % (o.sectors - w.count + 1);
    }
    Bytes data(size_t(w.count) * kCowSectorBytes);
    for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
    // A refused write is neither logged nor counted towards o.writes.
    if (!WriteAndReport(w.sector, data, 1 + static_cast<int>(rng() % std::max(1, o.maxParts)), &w)) continue;
    made.push_back(w);
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_writes.push_back(w);
    }
    bytes += data.size();
    // The due time is reckoned from the start and not from the last write, so a slow write is made
    // up for later. 24576 bytes at 1048576 a second are due 23437 microseconds after the start.
    if (o.bytesPerSecond)
      std::this_thread::sleep_until(begin + std::chrono::microseconds(bytes * 1000000 / o.bytesPerSecond));
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Set however the loop ended, so WaitWriter also returns true for a writer that was stopped.
    m_writerDone = true;
  }
  m_changed.notify_all();
}

}  // namespace qvpeer
