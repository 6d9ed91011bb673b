/*
 * Walks the configured databases and volumes one reply at a time, and records freeze and unfreeze
 * requests before answering each with a set or default status. Calls from the link and from the
 * test share the state under m_lock; replies go out after it is released. A test sets statuses and
 * holds before the request comes, waits for it, and finishes a held one with Answer.
 */
#include "TestAgentDatabases.h"

#include "TestAgentDiscovery.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>

namespace qvpeer {

namespace {
// Dropping the last hex digit groups a question with its follow-up: 0x631 gives 0x630, hence
// 0x2200. OnCommand passes only 0x620 to 0x641 codes, so the default means the 0x640 pair.
uint32_t KindOfQuestion(uint32_t code) {
  switch (code & 0xFF0) {
    case 0x620: return 0x2100;
    case 0x630: return 0x2200;
    default: return 0x3100;
  }
}
}  // namespace

DatabaseResponder::DatabaseResponder(TestAgent& agent, std::vector<PeerDatabase> databases)
    : m_agent(agent), m_databases(std::move(databases)) {
  agent.AddCommandHandler([this](const Bytes& c) { OnCommand(c); });
}

void DatabaseResponder::OnCommand(const Bytes& c) {
  if (c.size() < kRecordSize) return;
  const uint32_t code = GetBe32(&c[8]);
  const uint8_t* a = &c[12];
  const uint32_t w0 = GetBe32(a), w1 = GetBe32(a + 4);
  Bytes reply;
  {
    std::lock_guard<std::mutex> g(m_lock);
    const uint32_t number = m_number++;
    if (code == 0x620 || code == 0x630 || code == 0x640) {
      m_questions.push_back(code);
      // The database after the previous one (w0), or id 0.
      std::vector<const PeerDatabase*> list;
      for (const PeerDatabase& d : m_databases)
        if (d.kind == KindOfQuestion(code)) list.push_back(&d);
      const PeerDatabase* next = nullptr;
      // With ids 1 and 2, w0 = 1 picks 2; w0 = 2 or an unknown id leaves next null, and the id 0
      // reply ends the walk.
      for (size_t i = 0; i < list.size(); ++i)
        if (w0 == 0 ? i == 0 : (i > 0 && list[i - 1]->id == w0)) next = list[i];
      if (!next) {
        reply = ReplyRecord(number, code + 0x1000, {{0, 0}}, {}, "");
      } else if (code == 0x640) {
        reply = ReplyRecord(number, code + 0x1000, {{0, next->id}, {8, 1}, {12, 2}}, {}, next->name);
        // The major version in the agent's own (little-endian) order.
        const uint32_t v = next->major;
        for (int i = 0; i < 4; ++i) reply[12 + 4 + i] = static_cast<uint8_t>(v >> (8 * i));
      } else {
        reply = ReplyRecord(number, code + 0x1000, {{0, next->id}, {4, next->kindWord}}, {}, next->name);
      }
    } else if (code == 0x621 || code == 0x631 || code == 0x641) {
      m_questions.push_back(code);
      const PeerDatabase* d = nullptr;
      for (const PeerDatabase& x : m_databases)
        if (x.kind == KindOfQuestion(code) && x.id == w0) d = &x;
      // A cursor per database: a volume may be listed twice.
      size_t& at = m_volumeCursor[(uint64_t(code) << 32) | w0];
      // A zero w1 restarts the walk; any other value just moves on. Past the last volume the
      // cursor stays put and the reply bears signature 0.
      if (w1 == 0) at = 0;
      const std::pair<uint32_t, std::string>* next = d && at < d->volumes.size() ? &d->volumes[at++] : nullptr;
      reply = next ? ReplyRecord(number, code + 0x1000, {{0, w0}, {4, next->first}}, {}, next->second)
                   : ReplyRecord(number, code + 0x1000, {{0, w0}, {4, 0}}, {}, "");
    } else if (code == 0x623 || code == 0x624 || code == 0x643 || code == 0x644) {
      PeerDbRequest r;
      r.code = code;
      for (int i = 0; i < 4; ++i) r.words[i] = GetBe32(a + 4 * i);
      m_requests.push_back(r);
      m_changed.notify_all();
      // By now the request is recorded and waiters are notified, so a test can fetch a held
      // request and answer it later.
      if (std::find(m_held.begin(), m_held.end(), code) != m_held.end()) return;
      auto s = m_status.find(code);
      const uint32_t status = s != m_status.end() ? s->second : (code == 0x623 || code == 0x643 ? 1 : 4);
      reply = ReplyRecord(number, code + 0x1000, {{0, w0}, {4, w1}, {8, status}}, {}, "");
    } else {
      return;
    }
  }
  m_agent.SendCommand(reply);
}

std::vector<uint32_t> DatabaseResponder::Questions() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_questions;
}

std::vector<PeerDbRequest> DatabaseResponder::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_requests;
}

// Counts requests since construction, not since the call, so n is a running total and an early
// arrival returns at once.
bool DatabaseResponder::WaitRequests(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

void DatabaseResponder::SetStatus(uint32_t code, uint32_t status) {
  std::lock_guard<std::mutex> g(m_lock);
  m_status[code] = status;
}

void DatabaseResponder::Hold(uint32_t code) {
  std::lock_guard<std::mutex> g(m_lock);
  m_held.push_back(code);
}

// Echoes the request's first two words under a fresh number. The status comes from the caller, not
// from SetStatus, and m_held is not consulted.
bool DatabaseResponder::Answer(const PeerDbRequest& r, uint32_t status) {
  uint32_t number;
  {
    std::lock_guard<std::mutex> g(m_lock);
    number = m_number++;
  }
  return m_agent.SendCommand(
      ReplyRecord(number, r.code + 0x1000, {{0, r.words[0]}, {4, r.words[1]}, {8, status}}, {}, ""));
}

}  // namespace qvpeer
