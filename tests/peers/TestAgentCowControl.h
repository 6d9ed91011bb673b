// The test agent's copy-on-write control, in its own coding: it answers the
// server's monitor-control commands (0x1010) with monitor-control replies
// (0x1000) as an agent does: a start with the reply mode and event flags a
// test sets (the change-bitmap request of an incremental start is the bitmap
// responder's), a refine with its start and length, an end of the job with
// its policy word; an activate is taken without a reply. Every command the
// agent received is kept in a log, with its extra bytes.
#pragma once

#include "TestAgent.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace qvpeer {

// One monitor-control command as received (words in host order).
struct PeerMonitorCommand {
  uint32_t subType = 0;
  uint32_t volume = 0, job = 0, previousJob = 0, priority = 0, multiMessage = 0, cowMode = 0;
  uint64_t start = 0, length = 0;
  uint32_t exchangeCover = 0, sqlCover = 0, vssFlush = 0, flags = 0, policy = 0, volumeNumber = 0, quickCow = 0,
           continuousPoint = 0;
  Bytes extra;  // the extra bytes after the record
};

class CowControlResponder {
 public:
  explicit CowControlResponder(TestAgent& agent);
  // The reply to a start: its mode (0x1001, 0x3001 rejection, 0x3002 force
  // full) and event flags.
  void SetStartReply(uint32_t mode, uint32_t flags);
  // Commands of this sub-type are logged but not answered.
  void Hold(uint32_t subType);
  // Sends a reply of the caller's (mode, job, multi-message, start, flags).
  bool Reply(uint32_t mode, uint32_t job, uint32_t multiMessage, uint64_t start = 0, uint64_t length = 0,
             uint32_t flags = 0, uint32_t previousJob = 0);
  // Every 0x1010 received, in order, and the codes of every command.
  std::vector<PeerMonitorCommand> Log();
  // Those of one sub-type, in order.
  std::vector<PeerMonitorCommand> Log(uint32_t subType);
  std::vector<uint32_t> Codes();
  bool WaitLog(size_t n, int timeoutMs);

 private:
  void OnCommand(const Bytes& c);
  TestAgent& m_agent;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<PeerMonitorCommand> m_log;
  std::vector<uint32_t> m_codes;
  std::vector<uint32_t> m_held;
  uint32_t m_startMode = 0x1001, m_startFlags = 0;
  uint32_t m_number = 7000;
};

}  // namespace qvpeer
