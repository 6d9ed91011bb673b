// The test agent's side of mark sectors, job bitmaps and job changes, in its
// own coding: it answers mark requests (0x104) with 0x1104, takes a job's
// bitmaps (0x5010 and the bitmap transfers) and answers 0x5040 once every
// announced bitmap is complete, takes change-job commands (0x2020), sends
// its own job requests (0x3020) when a test asks, and answers a change-bitmap
// request (0x5000) with the blocks it wrote since the job named there (it
// records which blocks it wrote after each job). Every command code it
// receives is logged.
#pragma once

#include "TestAgent.h"
#include "TestAgentBitmaps.h"
#include "TestAgentCowNotify.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace qvpeer {

// A mark request (0x104) as received.
struct PeerMarkRequest {
  uint32_t mode = 0, job = 0, readID = 0, disk = 0, length = 0, multi = 0;
  uint64_t start = 0;
};

// A job's bitmap announcement (0x5010) as received.
struct PeerJobBitmaps {
  uint32_t job = 0, count = 0, type = 0, multi = 0;
  size_t firstBitmap = 0;  // index of its first bitmap among the received ones
  bool answered = false;
};

// A change-job command (0x2020) as received.
struct PeerChangeJob {
  uint32_t mode = 0, job = 0, parameter = 0;
};

class MarksPeer {
 public:
  // Installs its handlers (and those of a bitmap peer of its own) on the
  // agent, whose reader thread must stop before this peer goes.
  explicit MarksPeer(TestAgent& agent);

  // Automatic answers (both on at the start); a request that is not
  // answered is kept for Answer*.
  void SetAnswerMarks(bool on);
  // With a copy-on-write peer of the disk, a mark request is first answered
  // by that peer reporting again what it preserves inside the run (the
  // notifications go out before 0x1104); its accept path sends the data.
  void ReportPreservedBy(CowNotifyPeer* psPeer);
  void SetAnswerBitmaps(bool on);
  bool AnswerMark(const PeerMarkRequest& r);
  bool AnswerBitmaps(const PeerJobBitmaps& r);

  std::vector<PeerMarkRequest> Marks();
  bool WaitMarks(size_t n, int timeoutMs);
  std::vector<PeerJobBitmaps> JobBitmaps();
  // Waits until n announcements have all their bitmaps complete.
  bool WaitBitmapsComplete(size_t n, int timeoutMs);
  // Multi-message IDs answered with 0x5040, in order.
  std::vector<uint32_t> BitmapResponses();
  bool WaitBitmapResponses(size_t n, int timeoutMs);
  std::vector<PeerChangeJob> ChangeJobs();
  bool WaitChangeJobs(size_t n, int timeoutMs);
  // Every command code received, in order.
  std::vector<uint32_t> Log();
  BitmapPeer& Bitmaps() { return *m_bitmaps; }

  // Sends 0x3020 with the request, job and parameter.
  bool RequestChangeJob(uint32_t request, uint32_t job, uint32_t parameter);

  // The disk of the change bitmap: its signature and length in sectors.
  void SetChangeDisk(uint32_t signature, uint64_t sectors);
  // Records a write of a 16 KB block (32 sectors) of that disk.
  void NoteWrite(uint64_t block);
  // Marks the end of a job: later writes are the changes since that job.
  void EndJob(uint32_t job);
  // The blocks written since the job (all of them for a job never ended).
  std::set<uint64_t> ChangedSince(uint32_t job);

 private:
  void OnCommand(const Bytes& c);
  void CheckBitmapsComplete();
  void SendChangeBitmap(uint32_t sinceJob, uint32_t type, uint32_t id, uint32_t reference, uint32_t currentJob);

  TestAgent& m_agent;
  std::unique_ptr<BitmapPeer> m_bitmaps;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_answerMarks = true, m_answerBitmaps = true;
  CowNotifyPeer* m_notify = nullptr;
  std::vector<PeerMarkRequest> m_marks;
  std::vector<PeerJobBitmaps> m_jobBitmaps;
  std::vector<uint32_t> m_responses;
  std::vector<PeerChangeJob> m_changeJobs;
  std::vector<uint32_t> m_log;
  uint32_t m_changeDisk = 0;
  uint64_t m_changeSectors = 0;
  // Each write with the number of jobs ended before it.
  std::vector<std::pair<uint64_t, size_t>> m_writes;
  std::vector<uint32_t> m_endedJobs;
};

}  // namespace qvpeer
