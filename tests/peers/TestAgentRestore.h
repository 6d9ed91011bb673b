// The test agent's answers to the server's restore requests: mount (0x200,
// answered 0x1200), unmount of a volume (0x201, 0x1201), unmount of a
// disk's volumes (0x203, 0x1203) and the destination permission (0x9000,
// 0x9001), each with a status (or permission) the test chooses per request
// code; every request is recorded with its mode and option bytes, names and
// form. It also asks the server a job's state (0x1180, the 0x180 answers are
// recorded) and sends share lists (0x8006). With an ActivityLog, each request
// is also logged there when it arrives.
#pragma once

#include "TestAgent.h"
#include "TestAgentDiskChannel.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvpeer {

struct RestoreRequest {
  uint32_t code = 0;
  uint32_t words[3] = {};  // argument words 0 to 2
  uint8_t mode = 0;        // 0x201: byte 12; 0x203: byte 8
  uint8_t option = 0;      // 0x201: byte 13; 0x203: byte 9
  uint32_t form = 0;       // 0x9000: the u32 at 774
  std::string machine, domain, sid;  // 0x9000
  uint32_t multiMessage() const { return code == 0x203 ? words[1] : words[2]; }
};

struct JobStateAnswer {
  uint32_t echo = 0, jobId = 0, state = 0;
};

class RestoreResponder {
 public:
  explicit RestoreResponder(TestAgent& agent);
  // The status (0x201, 0x203) or permission (0x9000) answered to a request code (default 1).
  void SetStatus(uint32_t requestCode, uint8_t status);
  // Requests of the code are recorded and not answered.
  void SetSilent(uint32_t requestCode, bool silent);
  std::vector<RestoreRequest> Requests();
  // Requests are logged there from now on (the log outlives the responder).
  void SetLog(ActivityLog* log);
  bool WaitRequests(size_t n, int timeoutMs);
  // Sends the answer to a recorded request now, with a status of the caller's.
  bool Answer(const RestoreRequest& request, uint8_t status);
  // Asks the state of a job (0x1180: word 0 the value to echo, word 1 the job).
  bool AskJobState(uint32_t echo, uint32_t jobId);
  std::vector<JobStateAnswer> JobStates();
  bool WaitJobStates(size_t n, int timeoutMs);
  // A share list (0x8006): word 0 the job, word 1 the length word, the data as extra bytes.
  bool SendShareList(uint32_t jobId, uint32_t lengthWord, const std::string& data);

 private:
  void OnCommand(const Bytes& data);
  bool Send(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words, const std::string& extra = "");
  TestAgent& m_agent;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::map<uint32_t, uint8_t> m_status;
  std::map<uint32_t, bool> m_silent;
  std::vector<RestoreRequest> m_requests;
  std::vector<JobStateAnswer> m_jobStates;
  uint32_t m_number = 500000;
  ActivityLog* m_log = nullptr;
};

}  // namespace qvpeer
