// Handlers the continuous-data restore tests register with the data mover:
// the restore jobs whose end (0x101) arrived, and an unmount that a server
// disk answers at once (it has no agent to ask).
#pragma once

#include "datamover/DM.h"

#include <mutex>
#include <vector>

namespace cow_test {

inline std::mutex g_lock;
inline std::vector<DWORD> g_finished;  // guarded by g_lock

inline int Finished(DM_MESSAGE_def* m) {
  std::lock_guard<std::mutex> g(g_lock);
  g_finished.push_back(m->dwJobID);
  return 1;
}
inline int Unmount(DM_MESSAGE_def* m) {
  return DM_S_PostMessage(m->psJob, DM_EXECUTION_JOB_AGENT_UNMOUNT_VOLUMES_REPLY, nullptr, 0);
}

}  // namespace cow_test
