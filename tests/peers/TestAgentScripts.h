// The test agent's scripts, block signatures and point-in-time reports, in
// its own coding:
// - built-in scripts (0x8000) and long-text scripts (0x8100) run as named
//   stubs: every request is kept, and answered (0x8001, 0x8101) with the
//   status and output the test chose for its name; the job pre- and
//   post-scripts ("LT_SCRIPT") are answered by default as an agent without
//   job scripts answers: status 5, not found, and no output;
// - block signatures (0x7500): every live block of the request is read from
//   the agent's disk images and answered (0x7510) with its CRC, as the link
//   computes it, in word 1, word 2 zero and status 1; a test may ask for a
//   status 0 or a wrong signature for chosen blocks, or hold the answers;
// - point-in-time reports (0x3022) with the flags a test chooses.
#pragma once

#include "TestAgent.h"
#include "TestAgentDiskChannel.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qvpeer {

// One script request as received.
struct PeerScriptRequest {
  uint32_t code = 0;      // 0x8000 or 0x8100
  std::string name;       // script name (0x8000) or activation name (0x8100), up to its terminator
  Bytes nameField;        // the name field as it came (64 or 520 bytes)
  uint32_t parameters[10] = {};
  std::string text;       // 0x8000: the text up to its terminator; 0x8100: the activation data
  uint32_t length = 0, id = 0, timeOut = 0;  // 0x8100
};

// The answer of a script: the status and (long-text) the output.
struct PeerScriptAnswer {
  uint32_t status = 0;
  std::string output;
};

class ScriptResponder {
 public:
  explicit ScriptResponder(TestAgent& agent);
  // The answer to a name: the built-in script's name, or the activation
  // name up to its first "<". Names without an answer are held.
  void SetAnswer(const std::string& name, PeerScriptAnswer answer);
  void Hold(const std::string& name);
  std::vector<PeerScriptRequest> Requests();
  bool WaitRequests(size_t n, int timeoutMs);
  // A 0x8101 by hand: status, the output-length word, the ID, the name and
  // the extra bytes (none: no extra buffer).
  bool SendLTReply(uint32_t status, uint32_t length, uint32_t id, const std::string& name, const std::string& extra);
  // A 0x8001 by hand: status and the ten parameters.
  bool SendScriptReply(uint32_t status, const uint32_t parameters[10]);
  // A point-in-time report.
  bool SendPitReplay(uint32_t flags, uint32_t job);

 private:
  void OnCommand(const Bytes& c);
  TestAgent& m_agent;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<PeerScriptRequest> m_requests;         // under m_lock
  std::map<std::string, PeerScriptAnswer> m_answers;  // under m_lock
  uint32_t m_number = 7000;                          // under m_lock
};

// One entry of a block-signature request.
struct PeerSignatureEntry {
  uint32_t block = 0;
  uint32_t disk = 0;
  uint64_t start = 0, sectors = 0;
  uint32_t secondDisk = 0;
  uint64_t secondStart = 0, secondSectors = 0;
};
struct PeerSignatureRequest {
  uint32_t job = 0;
  std::vector<PeerSignatureEntry> entries;  // the twenty entries as sent
};
// One entry of a reply.
struct PeerSignatureReplyEntry {
  uint32_t block = 0, word1 = 0, word2 = 0;
  uint8_t status = 0;
};

class SignatureResponder {
 public:
  SignatureResponder(TestAgent& agent, DiskChannelAgent& disks);
  // Blocks answered with status 0, or with a signature that matches nothing.
  void SetFailed(uint32_t block);
  void SetMismatch(uint32_t block);
  // While held, requests are kept but not answered.
  void Hold(bool flHold);
  std::vector<PeerSignatureRequest> Requests();
  bool WaitRequests(size_t n, int timeoutMs);
  // The answer to a request as the agent computes it.
  std::vector<PeerSignatureReplyEntry> Answer(const PeerSignatureRequest& r);
  // Sends a 0x7510 with these entries (at most twenty; the rest empty).
  bool SendReply(uint32_t job, const std::vector<PeerSignatureReplyEntry>& entries);

 private:
  void OnCommand(const Bytes& c);
  TestAgent& m_agent;
  DiskChannelAgent& m_disks;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<PeerSignatureRequest> m_requests;  // under m_lock
  std::set<uint32_t> m_failed, m_mismatch;       // under m_lock
  bool m_hold = false;                           // under m_lock
  uint32_t m_number = 8000;                      // under m_lock
};

}  // namespace qvpeer
