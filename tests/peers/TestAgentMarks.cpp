/*
 * Plays the agent's end of the mark, job bitmap and change-job exchange for tests. Commands arrive
 * in OnCommand, which files them in lists under m_lock and then, with the lock released, sends the
 * automatic replies. Job bitmaps are collected by the owned BitmapPeer, so a job counts as
 * complete only by comparing its announcement with that peer's list, again after commands and
 * chunks. Tests read the lists as copies or wait on m_changed. For change bitmaps a test calls
 * NoteWrite and EndJob in the order the events happen, since that order alone decides what
 * changed.
 */
#include "TestAgentMarks.h"

#include <algorithm>
#include <chrono>

namespace qvpeer {

namespace {
uint64_t Be64(const uint8_t* p) { return (uint64_t(GetBe32(p)) << 32) | GetBe32(p + 4); }
constexpr uint32_t kSectorsPerBlock = 32;
// Bits in one bit block of a bitmap, and so the number of disk blocks it covers.
constexpr uint32_t kBitsPerBitBlock = kBitmapBlockBytes * 8;
}  // namespace

MarksPeer::MarksPeer(TestAgent& agent) : m_agent(agent), m_bitmaps(std::make_unique<BitmapPeer>(agent)) {
  // After the bitmap peer's handlers, so that a bitmap it completed counts.
  agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
  // Bitmap data arrives as chunks, not commands, so the last piece of a job's bitmaps may come
  // with no command after it; without this check the job would stay unanswered.
  agent.AddChunkHandler([this](uint32_t, uint32_t, const Bytes&) { CheckBitmapsComplete(); });
}

void MarksPeer::OnCommand(const Bytes& c) {
  // Shorter data is dropped unlogged, before the code at byte 8 and the arguments from byte 12 are
  // read.
  if (c.size() < kRecordSize) return;
  const uint32_t code = GetBe32(&c[8]);
  const uint8_t* a = &c[12];
  PeerMarkRequest mark;
  bool answerMark = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_log.push_back(code);
    if (code == 0x104) {
      mark.mode = GetBe32(a);
      mark.job = GetBe32(a + 4);
      mark.readID = GetBe32(a + 8);
      mark.disk = GetBe32(a + 12);
      mark.start = Be64(a + 16);
      mark.length = GetBe32(a + 24);
      mark.multi = GetBe32(a + 28);
      m_marks.push_back(mark);
      answerMark = m_answerMarks;
    } else if (code == 0x5010) {
      PeerJobBitmaps b;
      b.job = GetBe32(a);
      b.count = GetBe32(a + 4);
      b.type = GetBe32(a + 8);
      b.multi = GetBe32(a + 12);
      // Bitmaps already received are left out, so an earlier run of the same job can't complete
      // this announcement.
      b.firstBitmap = m_bitmaps->Bitmaps().size();
      m_jobBitmaps.push_back(b);
    } else if (code == 0x2020) {
      m_changeJobs.push_back({GetBe32(a), GetBe32(a + 4), GetBe32(a + 8)});
    }
    m_changed.notify_all();
  }
  // Replies wait until the lock is released, because AnswerMark, SendChangeBitmap and
  // CheckBitmapsComplete take m_lock themselves and std::mutex is not recursive.
  if (answerMark) AnswerMark(mark);
  // The current job at byte 44 is read little-endian, unlike the other arguments.
  if (code == 0x5000) SendChangeBitmap(GetBe32(a), GetBe32(a + 4), GetBe32(a + 8), GetBe32(a + 16), GetLe32(a + 44));
  // Needed even without bitmap data: an announcement with a count of 0 is complete at once.
  CheckBitmapsComplete();
}

// Finds announcements whose bitmaps have all arrived and answers them. It runs only on incoming
// commands and chunks, so after SetAnswerBitmaps(true) a job already complete is answered at the
// next of these.
void MarksPeer::CheckBitmapsComplete() {
  const std::vector<PeerBitmap> bitmaps = m_bitmaps->Bitmaps();
  std::vector<PeerJobBitmaps> due;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (PeerJobBitmaps& j : m_jobBitmaps) {
      if (j.answered) continue;
      uint32_t complete = 0;
      // With firstBitmap 2 and count 2, the entries from index 2 on are scanned, and two of this
      // job must have all their announced pieces.
      for (size_t i = j.firstBitmap; i < bitmaps.size(); ++i)
        complete += bitmaps[i].job == j.job && bitmaps[i].Pieces() >= bitmaps[i].announced;
      if (complete < j.count) continue;
      // Wakes waiters even when automatic answers are off, as WaitBitmapsComplete counts
      // completion, not answers.
      m_changed.notify_all();
      if (!m_answerBitmaps) continue;
      // Set under the lock before sending, so that an overlapping check can't answer the same job
      // twice.
      j.answered = true;
      due.push_back(j);
    }
  }
  for (const PeerJobBitmaps& j : due) AnswerBitmaps(j);
}

void MarksPeer::ReportPreservedBy(CowNotifyPeer* psPeer) {
  std::lock_guard<std::mutex> g(m_lock);
  m_notify = psPeer;
}

bool MarksPeer::AnswerMark(const PeerMarkRequest& r) {
  CowNotifyPeer* notify = nullptr;
  {
    std::lock_guard<std::mutex> g(m_lock);
    notify = m_notify;
  }
  // Called without m_lock, and before the 0x1104, so the preserved data is reported ahead of the
  // mark's answer.
  if (notify) notify->ReportPreserved(r.job, r.disk, r.start, r.length);
  return m_agent.SendCommand(
      CommandRecord(0, 0, 0x1104, {{0, r.mode}, {4, r.job}, {8, r.readID}, {28, r.multi}}));
}

bool MarksPeer::AnswerBitmaps(const PeerJobBitmaps& r) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A test's own answer also sets the flag, which keeps CheckBitmapsComplete from answering that
    // job again later.
    for (PeerJobBitmaps& j : m_jobBitmaps)
      if (j.multi == r.multi && j.job == r.job) j.answered = true;
    // Recorded before the send, so WaitBitmapResponses may return slightly before the 0x5040 goes
    // out.
    m_responses.push_back(r.multi);
    m_changed.notify_all();
  }
  return m_agent.SendCommand(CommandRecord(0, 0, 0x5040, {{0, r.job}, {8, r.type}, {12, r.multi}}));
}

void MarksPeer::SetAnswerMarks(bool on) {
  std::lock_guard<std::mutex> g(m_lock);
  m_answerMarks = on;
}

void MarksPeer::SetAnswerBitmaps(bool on) {
  std::lock_guard<std::mutex> g(m_lock);
  m_answerBitmaps = on;
}

std::vector<PeerMarkRequest> MarksPeer::Marks() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_marks;
}

bool MarksPeer::WaitMarks(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_marks.size() >= n; });
}

std::vector<PeerJobBitmaps> MarksPeer::JobBitmaps() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_jobBitmaps;
}

// Repeats the count over fresh snapshots until n announcements are complete, answered or not. The
// state is checked before the clock, so a timeout of 0 still gives one real check.
bool MarksPeer::WaitBitmapsComplete(size_t n, int timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const std::vector<PeerBitmap> bitmaps = m_bitmaps->Bitmaps();
    size_t done = 0;
    for (const PeerJobBitmaps& j : JobBitmaps()) {
      uint32_t complete = 0;
      for (size_t i = j.firstBitmap; i < bitmaps.size(); ++i)
        complete += bitmaps[i].job == j.job && bitmaps[i].Pieces() >= bitmaps[i].announced;
      done += complete >= j.count;
    }
    if (done >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::unique_lock<std::mutex> g(m_lock);
    // The counting ran without the lock, so a notification may have been missed; the 20 ms limit
    // makes sure the state is looked at again.
    m_changed.wait_for(g, std::chrono::milliseconds(20));
  }
}

std::vector<uint32_t> MarksPeer::BitmapResponses() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_responses;
}

bool MarksPeer::WaitBitmapResponses(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_responses.size() >= n; });
}

std::vector<PeerChangeJob> MarksPeer::ChangeJobs() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_changeJobs;
}

bool MarksPeer::WaitChangeJobs(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_changeJobs.size() >= n; });
}

std::vector<uint32_t> MarksPeer::Log() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_log;
}

bool MarksPeer::RequestChangeJob(uint32_t request, uint32_t job, uint32_t parameter) {
  return m_agent.SendCommand(CommandRecord(0, 0, 0x3020, {{0, request}, {4, job}, {8, parameter}}));
}

void MarksPeer::SetChangeDisk(uint32_t signature, uint64_t sectors) {
  std::lock_guard<std::mutex> g(m_lock);
  m_changeDisk = signature;
  m_changeSectors = sectors;
}

void MarksPeer::NoteWrite(uint64_t block) {
  std::lock_guard<std::mutex> g(m_lock);
  m_writes.emplace_back(block, m_endedJobs.size());
}

void MarksPeer::EndJob(uint32_t job) {
  std::lock_guard<std::mutex> g(m_lock);
  m_endedJobs.push_back(job);
}

// Works on event order, not time. Take a write of block 3, end of job 7, write of 4, end of job 8,
// write of 3: the writes are stored as (3,0), (4,1), (3,2). For job 7 ended is 1, giving {3, 4};
// for job 8 it is 2, giving {3}; an unknown job leaves it 0 and gets all blocks.
std::set<uint64_t> MarksPeer::ChangedSince(uint32_t job) {
  std::lock_guard<std::mutex> g(m_lock);
  // Writes after the last end of that job.
  size_t ended = 0;
  for (size_t i = 0; i < m_endedJobs.size(); ++i)
    if (m_endedJobs[i] == job) ended = i + 1;
  std::set<uint64_t> out;
  for (const auto& [block, before] : m_writes)
    if (before >= ended) out.insert(block);
  return out;
}

void MarksPeer::SendChangeBitmap(uint32_t sinceJob, uint32_t type, uint32_t id, uint32_t reference,
                                 uint32_t currentJob) {
  PeerBitmap b;
  {
    std::lock_guard<std::mutex> g(m_lock);
    b.disk = m_changeDisk;
    // With no disk length set, the bitmap covers a single block.
    b.size = m_changeSectors ? m_changeSectors : kSectorsPerBlock;
  }
  b.job = currentJob;
  b.type = type;
  b.reference = reference;
  b.id = id;
  // Must agree with kSectorsPerBlock: 1 << 5 is 32 sectors.
  b.shift = 5;  // one bit per 16 KB block
  // ChangedSince takes m_lock, so the locked scope above has to end first.
  for (uint64_t block : ChangedSince(sinceJob)) {
    // Skips blocks that start past the end of the disk. With 100 sectors block 3 starts at 96 and
    // is kept, even though it is cut short; block 4 starts at 128 and is not.
    if (block * kSectorsPerBlock >= b.size) continue;
    // Creates a bit block only where something changed; the next line gives a new one its full
    // zeroed size before a bit is set.
    Bytes& bits = b.bitBlocks[static_cast<uint32_t>(block / kBitsPerBitBlock)];
    if (bits.empty()) bits.assign(kBitmapBlockBytes, 0);
    const uint64_t bit = block % kBitsPerBitBlock;
    // The lowest bit of a byte comes first: bit 10 is mask 0x04 in byte 1.
    bits[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
  }
  // Taken after the loop has filled bitBlocks, so the bitmap counts as complete by the same test
  // used on received ones.
  b.announced = b.Pieces();
  m_bitmaps->Send(b);
}

}  // namespace qvpeer
