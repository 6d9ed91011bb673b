// Stand-ins of the accept and discard senders until the agent side of
// copy-on-write data lands: every call is recorded for the tests and
// counts as sent.
#include "cow/AgiCowData.h"
#include "cow/CowReadsTest.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex& g_lock = *new std::mutex;
std::vector<COW_AGENT_ANSWER_def>& g_answers = *new std::vector<COW_AGENT_ANSWER_def>;  // under g_lock
std::atomic<int> g_fail{0};

int Record(const COW_AGENT_ANSWER_def& a) {
  if (g_fail.load(std::memory_order_relaxed)) return 0;
  std::lock_guard<std::mutex> g(g_lock);
  if (g_answers.size() < 100000) g_answers.push_back(a);
  return 1;
}
}  // namespace

int AGI_S_SendAcceptCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength,
                            DWORD dwReadID) {
  return Record({true, dwAgentID, dwJobID, dwCOWID, qwStartSector, dwLength, dwReadID});
}

int AGI_S_SendDiscardCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength) {
  return Record({false, dwAgentID, dwJobID, dwCOWID, qwStartSector, dwLength, 0});
}

std::vector<COW_AGENT_ANSWER_def> COW_READS_TEST_TakeAgentAnswers(void) {
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<COW_AGENT_ANSWER_def> out;
  out.swap(g_answers);
  return out;
}

void COW_READS_TEST_FailSends(int flFail) { g_fail.store(flFail, std::memory_order_relaxed); }
