/*
 * Answers the server's restore requests with results a test has chosen beforehand. OnCommand
 * decodes a request, records it and picks its status in one locked step, then calls Answer, which
 * builds the matching reply and passes it to Send for numbering and sending. A test can silence a
 * code and later call Answer itself with a recorded request. The replies to AskJobState come back
 * through OnCommand too, but go to a list of their own.
 */
#include "TestAgentRestore.h"

#include "TestAgentDiscovery.h"

#include <chrono>
#include <cstring>

namespace qvpeer {

namespace {
constexpr size_t kArguments = 12;

// Reads a fixed-width text field; one without a terminator is taken whole, never past n bytes.
std::string Text(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n)); }
}  // namespace

RestoreResponder::RestoreResponder(TestAgent& agent) : m_agent(agent) {
  // The handler holds this object, so the responder must outlive the delivery of commands by the
  // agent.
  m_agent.AddCommandHandler([this](const Bytes& data) { OnCommand(data); });
}

// Affects requests that arrive later. The answer to 0x200 carries no status, so a value set for
// that code changes nothing.
void RestoreResponder::SetStatus(uint32_t requestCode, uint8_t status) {
  std::lock_guard<std::mutex> g(m_lock);
  m_status[requestCode] = status;
}

void RestoreResponder::SetSilent(uint32_t requestCode, bool silent) {
  std::lock_guard<std::mutex> g(m_lock);
  m_silent[requestCode] = silent;
}

void RestoreResponder::SetLog(ActivityLog* log) {
  std::lock_guard<std::mutex> g(m_lock);
  m_log = log;
}

std::vector<RestoreRequest> RestoreResponder::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

bool RestoreResponder::WaitRequests(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

std::vector<JobStateAnswer> RestoreResponder::JobStates() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_jobStates;
}

bool RestoreResponder::WaitJobStates(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_jobStates.size() >= n; });
}

bool RestoreResponder::Send(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words,
                            const std::string& extra) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Only the numbering needs the lock; it is released before the send. Callers must not hold
    // m_lock.
    number = m_number++;
  }
  return m_agent.SendCommand(ReplyRecord(number, code, words, {}, extra));
}

// Echoes the request's own words so the server can match the reply. A code outside the four cases
// sends nothing and returns false.
bool RestoreResponder::Answer(const RestoreRequest& r, uint8_t status) {
  // A status byte travels as it is: the first byte of its (unconverted) word.
  const uint32_t byte = static_cast<uint32_t>(status) << 24;
  switch (r.code) {
    case 0x200:
      return Send(0x1200, {{0, r.words[0]}, {4, r.words[1]}, {8, r.words[2]}});
    case 0x201:
      return Send(0x1201, {{0, r.words[0]}, {4, r.words[1]}, {8, r.words[2]}, {12, byte}});
    case 0x203:
      // This request has just two words to echo, so the status follows at byte 8 instead of 12.
      return Send(0x1203, {{0, r.words[0]}, {4, r.words[1]}, {8, byte}});
    case 0x9000:
      return Send(0x9001, {{0, r.words[0]}, {4, r.words[1]}, {8, r.words[2]}, {12, byte}, {774, r.form}});
    default:
      return false;
  }
}

bool RestoreResponder::AskJobState(uint32_t echo, uint32_t jobId) { return Send(0x1180, {{0, echo}, {4, jobId}}); }

bool RestoreResponder::SendShareList(uint32_t jobId, uint32_t lengthWord, const std::string& data) {
  return Send(0x8006, {{0, jobId}, {4, lengthWord}}, data);
}

void RestoreResponder::OnCommand(const Bytes& data) {
  if (data.size() < kRecordSize) return;
  const uint32_t code = GetBe32(data.data() + 8);
  const uint8_t* a = data.data() + kArguments;
  // This is a reply to AskJobState, not a request: it is neither answered nor counted by
  // WaitRequests.
  if (code == 0x180) {
    std::lock_guard<std::mutex> g(m_lock);
    m_jobStates.push_back({GetBe32(a), GetBe32(a + 4), GetBe32(a + 8)});
    m_changed.notify_all();
    return;
  }
  if (code != 0x200 && code != 0x201 && code != 0x203 && code != 0x9000) return;
  RestoreRequest r;
  r.code = code;
  // For 0x203 the third word overlaps the mode and option bytes at 8 and 9, so it is no separate
  // argument there; multiMessage() uses words[1] for that code.
  for (int i = 0; i < 3; ++i) r.words[i] = GetBe32(a + 4 * i);
  if (code == 0x201) {
    r.mode = a[12];
    r.option = a[13];
  } else if (code == 0x203) {
    r.mode = a[8];
    r.option = a[9];
  } else if (code == 0x9000) {
    r.mode = a[12];
    // The fields are packed without padding: 13 + 124 = 137, 137 + 124 = 261, 261 + 513 = 774,
    // where the form begins.
    r.machine = Text(a + 13, 124);
    r.domain = Text(a + 137, 124);
    r.sid = Text(a + 261, 513);
    r.form = GetBe32(a + 774);
  }
  uint8_t status;
  bool silent;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Logged before waiters can see the request, so a test woken by WaitRequests finds it in the
    // activity log as well.
    if (m_log) m_log->Command(code);
    m_requests.push_back(r);
    m_changed.notify_all();
    // Looked up with count first, because operator[] alone would insert a status of 0 for a code
    // never set.
    status = m_status.count(code) ? m_status[code] : 1;
    silent = m_silent.count(code) && m_silent[code];
  }
  // Runs after the lock is released, since Send locks m_lock for the number.
  if (!silent) Answer(r, status);
}

}  // namespace qvpeer
