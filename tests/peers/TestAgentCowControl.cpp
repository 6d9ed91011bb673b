/*
 * Logs the 0x1010 commands a server sends and answers some of them with 0x1000 replies. OnCommand
 * is hooked into the agent, so parsing, logging and replying happen on its reader thread, while
 * the test sets the start reply or holds sub-types beforehand and then waits on the log. m_lock
 * guards the log, the settings and the reply number, and is released before anything is sent.
 */
#include "TestAgentCowControl.h"

#include "TestAgentDiscovery.h"

#include <algorithm>
#include <chrono>

namespace qvpeer {

namespace {
constexpr size_t kArgs = 12;
uint64_t GetBe64(const uint8_t* p) { return (uint64_t(GetBe32(p)) << 32) | GetBe32(p + 4); }
}  // namespace

CowControlResponder::CowControlResponder(TestAgent& agent) : m_agent(agent) {
  agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
}

void CowControlResponder::SetStartReply(uint32_t mode, uint32_t flags) {
  std::lock_guard<std::mutex> g(m_lock);
  m_startMode = mode;
  m_startFlags = flags;
}

// A held sub-type is still logged but gets no automatic answer, which leaves the test free to call
// Reply itself. Nothing takes a sub-type off the list again.
void CowControlResponder::Hold(uint32_t subType) {
  std::lock_guard<std::mutex> g(m_lock);
  m_held.push_back(subType);
}

bool CowControlResponder::Reply(uint32_t mode, uint32_t job, uint32_t multiMessage, uint64_t start, uint64_t length,
                                uint32_t flags, uint32_t previousJob) {
  uint32_t number;
  {
    // The test and the reader thread may both reply, so each takes its number under the lock; the
    // send happens after release.
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  return m_agent.SendCommand(ReplyRecord(number, 0x1000,
                                         {{0, mode}, {8, job}, {12, previousJob}, {20, multiMessage}, {60, flags}},
                                         {{28, start}, {36, length}}, ""));
}

std::vector<PeerMonitorCommand> CowControlResponder::Log() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_log;
}

std::vector<PeerMonitorCommand> CowControlResponder::Log(uint32_t subType) {
  std::lock_guard<std::mutex> g(m_lock);
  std::vector<PeerMonitorCommand> out;
  for (const PeerMonitorCommand& m : m_log)
    if (m.subType == subType) out.push_back(m);
  return out;
}

std::vector<uint32_t> CowControlResponder::Codes() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_codes;
}

bool CowControlResponder::WaitLog(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_log.size() >= n; });
}

void CowControlResponder::OnCommand(const Bytes& c) {
  if (c.size() < kRecordSize) return;
  const uint32_t code = GetBe32(&c[8]);
  const uint8_t* a = &c[kArgs];
  PeerMonitorCommand m;
  uint32_t mode = 0, flags = 0;
  bool answer = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_codes.push_back(code);
    // Codes() therefore lists every full-length command, while the log and its wake-up are for
    // 0x1010 alone.
    if (code != 0x1010) return;
    m.subType = GetBe32(a);
    m.volume = GetBe32(a + 4);
    m.job = GetBe32(a + 8);
    m.previousJob = GetBe32(a + 12);
    m.priority = GetBe32(a + 16);
    m.multiMessage = GetBe32(a + 20);
    m.cowMode = GetBe32(a + 24);
    m.start = GetBe64(a + 28);
    m.length = GetBe64(a + 36);
    m.exchangeCover = GetBe32(a + 44);
    m.sqlCover = GetBe32(a + 48);
    m.vssFlush = GetBe32(a + 52);
    m.flags = GetBe32(a + 56);
    m.policy = GetBe32(a + 64);
    m.volumeNumber = GetBe32(a + 68);
    m.quickCow = GetBe32(a + 72);
    m.continuousPoint = GetBe32(a + 76);
    m.extra.assign(c.begin() + kRecordSize, c.end());
    m_log.push_back(m);
    // Signalled before the reply goes out, so a test woken by WaitLog cannot assume that the
    // server already has its answer.
    m_changed.notify_all();
    if (std::find(m_held.begin(), m_held.end(), m.subType) != m_held.end()) return;
    switch (m.subType) {
      case 0x1001:
        mode = m_startMode;
        flags = m_startFlags;
        answer = true;
        break;
      case 0x1003:
        mode = 0x1003;
        answer = true;
        break;
      case 0x2001:
      case 0x2002:
        mode = m.subType;
        answer = true;
        break;
      default:
        break;  // an activate has no reply
    }
  }
  // Echoes the job, message number and range of the command. It has to run outside the block
  // above, because Reply takes m_lock again and the mutex is not recursive.
  if (answer) Reply(mode, m.job, m.multiMessage, m.start, m.length, flags, m.previousJob);
}

}  // namespace qvpeer
