// The test agent's application databases, in its own coding: it answers the
// database questions of discovery (one database and one volume per reply)
// and the freeze and unfreeze requests with the statuses a test sets, as a
// Windows agent does (the SQL Server major version in its own byte order).
#pragma once

#include "TestAgent.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvpeer {

struct PeerDatabase {
  uint32_t kind = 0x2100;  // 0x2100 Exchange, 0x2200 Exchange 5.5, 0x3100 SQL Server
  uint32_t id = 0;
  std::string name;
  uint32_t kindWord = 2;  // Exchange: the kind word
  uint32_t major = 9;     // SQL Server: the major version
  std::vector<std::pair<uint32_t, std::string>> volumes;  // signature, name
};

// A freeze or unfreeze request as received: code and argument words 0 to 3.
struct PeerDbRequest {
  uint32_t code = 0;
  uint32_t words[4] = {};
};

class DatabaseResponder {
 public:
  DatabaseResponder(TestAgent& agent, std::vector<PeerDatabase> databases);
  // Database questions (0x620 ... 0x641) in the order asked.
  std::vector<uint32_t> Questions();
  std::vector<PeerDbRequest> Requests();
  bool WaitRequests(size_t n, int timeoutMs);
  // The status answered to a request code (default: 1 to freezes, 4 to unfreezes).
  void SetStatus(uint32_t code, uint32_t status);
  // Requests of these codes are kept but not answered.
  void Hold(uint32_t code);
  // Answers a request that was held.
  bool Answer(const PeerDbRequest& r, uint32_t status);

 private:
  void OnCommand(const Bytes& c);
  TestAgent& m_agent;
  const std::vector<PeerDatabase> m_databases;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<uint32_t> m_questions;
  std::vector<PeerDbRequest> m_requests;
  std::map<uint32_t, uint32_t> m_status;
  std::vector<uint32_t> m_held;
  std::map<uint64_t, size_t> m_volumeCursor;
  uint32_t m_number = 5000;
};

}  // namespace qvpeer
