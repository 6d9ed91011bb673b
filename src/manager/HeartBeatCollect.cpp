// The collection of the alerts file.
#include "manager/HeartBeat.h"

#include "agents/AGI.h"
#include "foundation/Date.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/mlCat.h"
#include "manager/DrReport.h"
#include "manager/MGR.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibMgr.h"
#include "repository/Vntl.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "service/Init.h"
#include "service/State.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The open alerts file; remembers whether a check wrote anything.
struct AlertsFile {
  int fd = -1;
  // Text and Raw leave this alone. Header sets it, and a check that reports without Header has to
  // set it itself, or the report could end with the text that nothing needs attention.
  bool wrote = false;
  void Text(const std::string& sText) { Raw(sText); }
  // write may take only part of the data, so the loop goes on from where it stopped, and an
  // interrupted call is repeated. Another failure is logged and drops the rest of this text;
  // callers are not told, so the collection carries on.
  void Raw(const std::string& s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left) {
      ssize_t n = write(fd, p, left);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        EVENT_LOG_TRACE(14, HEARTBEAT, "HEART_BEAT: failed to write the alerts file (error %d)\n", errno);
        return;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // A header written once, before the first line of its kind.
  void Header(bool* pflWritten, INT iNumber) {
    // The caller's flag belongs to one check, while wrote covers the whole file. A check that
    // finds nothing therefore leaves no header behind.
    if (*pflWritten) return;
    *pflWritten = true;
    wrote = true;
    Text(ml_catString(iNumber));
  }
};

std::string DateText(DWORD dwLocalTime) {
  // A time of zero stands for no backup and becomes the text "never".
  if (!dwLocalTime) return ml_catString(10009);
  char date[ML_CAT_DATE_SIZE];
  ml_catDateGMTFormatToString(&dwLocalTime, date);
  return date;
}

// The addition is signed because the zone offset can be negative: 1000000 with an offset of -18000
// gives 982000. Job start times and schedule activations are local too, so they can be compared
// with this value directly.
DWORD LocalNow() {
  return static_cast<DWORD>(static_cast<LONG>(INI_S_GetTimeInSecs()) + DATE_ulLocalTimeZoneInSec.load());
}

// The job-queues lock (when asked) and the configuration-files lock, each
// waited for at most 200 ms; the first is given back when the second fails.
bool TakeJobAndConfSemaphores(int flJobLock, const char* pszCaller) {
  // The order is job queues first, then configuration files. A semaphore that does not exist
  // counts as taken, and flJobLock 0 leaves the job-queues lock alone.
  if (flJobLock && MGR_hJobQueuesProtectionSemaphore &&
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, HEART_BEAT_LOCK_TIMEOUT_MS)) {
    EVENT_LOG_TRACE(4, HEARTBEAT, "%s : wait for %s timedout.\n", pszCaller, "MGR_hJobQueuesProtectionSemaphore");
    return false;
  }
  if (MGR_hConfigurationFilesProtectionSemaphore &&
      !M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, HEART_BEAT_LOCK_TIMEOUT_MS)) {
    EVENT_LOG_TRACE(4, HEARTBEAT, "%s : wait for %s timedout.\n", pszCaller,
                    "MGR_hConfigurationFilesProtectionSemaphore");
    if (flJobLock && MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    return false;
  }
  return true;
}

// Must get the same flJobLock as the successful take; otherwise the job-queues semaphore is given
// without having been taken, or stays taken. The locks go back in reverse order.
void GiveJobAndConfSemaphores(int flJobLock) {
  if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  if (flJobLock && MGR_hJobQueuesProtectionSemaphore) M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

// Names and volume signatures of the registered agents.
struct AgentView {
  std::string sName;
  bool flConnected;
  std::set<DWORD> sVolumes;
};

// Copies what the checks need while the agent list is locked, so they can work on it afterwards
// without that lock. The result is one moment's view and does not follow later changes.
std::vector<AgentView> RegisteredAgents(void) {
  std::vector<AgentView> agents;
  // A null Flink means that the list head was never initialised, and walking it would dereference
  // null.
  if (!AGI_hProtectionSemaphore || !AGI_sAgentInformationList.Flink) return agents;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  // The list is circular: it ends on coming back to the head, which is not an agent entry itself.
  for (LIST_ENTRY* e = AGI_sAgentInformationList.Flink; e != &AGI_sAgentInformationList; e = e->Flink) {
    const AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
    AgentView v;
    v.sName = a->szLogicName;
    v.flConnected = __atomic_load_n(&a->flConnected, __ATOMIC_RELAXED) != 0;
    for (LIST_ENTRY* k = a->sKnownVolumes.Flink; k != &a->sKnownVolumes; k = k->Flink)
      v.sVolumes.insert(CONTAINING_RECORD(k, AGI_AGENT_KNOWN_VOLUME, sListEntry)->dwSignature);
    agents.push_back(v);
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return agents;
}

// The pointer leads into c.vGroups, so it holds only as long as that vector is not changed. Null
// means that a policy names a group that is not in the lists.
const HEART_BEAT_GROUP_def* FindGroup(const HEART_BEAT_CONFIGURATION_def& c, DWORD dwId) {
  for (const HEART_BEAT_GROUP_def& g : c.vGroups)
    if (g.dwId == dwId) return &g;
  return nullptr;
}

}  // namespace

// Takes the agent from one of two description layouts, trying the one with a hexadecimal signature
// first. "Signature 0x1a2b on host1 VolLetter C" gives "host1". An empty result means that the
// volume cannot be tied to an agent, and callers skip it for agent checks.
std::string HEART_BEAT_AgentOfVolume(const std::string& sDescription) {
  if (sDescription.find("SAN_Layout") != std::string::npos) return "";
  unsigned sig = 0;
  char agent[AGI_NAME_SIZE] = "", letter[AGI_NAME_SIZE] = "";
  // Two conversions are enough, signature and agent; the drive letter may be missing. The width
  // 127 leaves room for the terminator, so AGI_NAME_SIZE must stay at 128 or more.
  if (sscanf(sDescription.c_str(), "Signature 0x%x on %127s VolLetter %127s", &sig, agent, letter) >= 2)
    return agent;
  char a[AGI_NAME_SIZE], b[AGI_NAME_SIZE], c[AGI_NAME_SIZE];
  // The agent is the fourth field here, so four conversions are required and the letter is again
  // optional.
  if (sscanf(sDescription.c_str(), "Signature %127s for %127s %127s on %127s VolLetter %127s", a, b, c, agent,
             letter) >= 4)
    return agent;
  return "";
}

// Steps through each unpaused schedule from just after the latest start and counts the activations
// before dwNow. With a latest start of 100, activations at 200, 300 and 400 and dwNow 350, the
// search runs from 101, 201 and 301 and the result is 2. Several schedules add up, even when they
// fall on the same time.
int HEART_BEAT_CountMissingRuns(const HEART_BEAT_CONFIGURATION_def& sConfiguration, DWORD dwPolicyId,
                                DWORD dwLatestStart, DWORD dwNow) {
  const HEART_BEAT_POLICY_def* policy = nullptr;
  for (const HEART_BEAT_POLICY_def& p : sConfiguration.vPolicies)
    if (p.dwId == dwPolicyId) policy = &p;
  if (!policy) return -1;
  // The search is the manager's; without it no run can be counted.
  HEART_BEAT_SOURCES_def sources = HEART_BEAT_GetSources();
  if (!sources.pfnTryGettingNextActivationTimeFrom) return 0;
  int missed = 0;
  for (DWORD id : policy->vScheduleIds) {
    auto s = sConfiguration.mSchedules.find(id);
    if (s == sConfiguration.mSchedules.end() || s->second.flPaused) continue;
    // t is 64 bits wide so that adding 1 to the largest DWORD ends the loop instead of wrapping to
    // 0.
    for (QWORD t = static_cast<QWORD>(dwLatestStart) + 1; t < dwNow;) {
      DWORD activation = 0, windowStart = 0, windowEnd = 0;
      if (sources.pfnTryGettingNextActivationTimeFrom(id, static_cast<DWORD>(t), &activation, &windowStart,
                                                      &windowEnd)) {
        if (activation < dwNow) ++missed;
        // Moving one second past the activation keeps the search from returning the same one
        // again.
        t = static_cast<QWORD>(activation) + 1;
        continue;
      }
      // The search reports its own failure this way; runs counted so far are kept.
      if (windowStart == 0xFFFFFFFFu) {
        EVENT_LOG_TRACE(8, HEARTBEAT, "failed getting next run\n");
        break;
      }
      if (dwNow >= windowEnd || windowEnd <= t) {
        EVENT_LOG_TRACE(8, HEARTBEAT, "Sorry, no progress in windows\n");
        break;
      }
      // The test above leaves only windows that end after dwNow, so this ends the search for the
      // schedule.
      t = windowEnd;
    }
  }
  return missed;
}

// Replays the snapshot jobs of each policy and volume pair, then adds the scheduled runs that
// never started. The jobs must come oldest first, because each one overwrites the latest start and
// a 'C' wipes the failures before it. A 'C' followed by two failed jobs and one missed run ends
// with a count of 3.
std::map<ChainStatsKey_t, ChainStatisticsDef> HEART_BEAT_InitChainStatistics(
    const std::vector<HEART_BEAT_JOB_def>& vJobs, const HEART_BEAT_CONFIGURATION_def& sConfiguration, DWORD dwNow) {
  std::map<ChainStatsKey_t, ChainStatisticsDef> stats;
  for (const HEART_BEAT_JOB_def& j : vJobs) {
    if (j.dwType != HEART_BEAT_JOB_TYPE_SNAPSHOT) continue;
    // operator[] creates a missing entry with all fields zero, so the counting needs no separate
    // start.
    ChainStatisticsDef& s = stats[{j.dwPolicyId, j.dwVolumeSignature}];
    s.dwLatestStartTime = j.dwStartTime;
    switch (j.dwState) {
      case 'C':
        s.dwFailureCount = 0;
        s.flJobInProgress = 0;
        break;
      // A job in progress decides nothing yet: failures counted before it stay, and only a later
      // 'C' clears them.
      case '!':
      case '"':
      case '#':
      case 'D':
      case HEART_BEAT_JOB_STATE_RUNNING_VALUE:
        s.flJobInProgress = 1;
        break;
      // A state not listed above counts as a failure, so a new state for success or progress needs
      // its own case.
      default:
        ++s.dwFailureCount;
        s.flJobInProgress = 0;
        break;
    }
  }
  for (auto& [key, s] : stats) {
    int missed = HEART_BEAT_CountMissingRuns(sConfiguration, key.dwPolicyId, s.dwLatestStartTime, dwNow);
    if (missed > 0) {
      s.dwFailureCount += static_cast<DWORD>(missed);
      // Runs were missed after the latest start, so the chain is reported as overdue and not as
      // having a backup running.
      s.flJobInProgress = 0;
    } else if (missed < 0) {
      s.flPolicyMissing = 1;
      s.flJobInProgress = 0;
    }
  }
  return stats;
}

// Writes the report check by check and settles the status at the end. The path is fixed and the
// old file is deleted first, so calls must not overlap; HEART_BEAT_S_CollectAndSendAlerts ensures
// that for its own runs with the run lock. An early exit for a limited repository, a young server
// or an unreadable job table still returns 1, because a short report is there to be mailed.
// pdwStatus may be null.
int HEART_BEAT_S_CollectAlertsInFile(DWORD* pdwStatus, int flTakeJobLock) {
  DWORD status = HEART_BEAT_STATUS_ALERTS;
  if (pdwStatus) *pdwStatus = status;
  // A file that does not exist yet is the normal case on a first run.
  if (unlink(HEART_BEAT_szHeartBeatFile) != 0 && errno != ENOENT) {
    EVENT_LOG_TRACE(14, HEARTBEAT, "HEART_BEAT: can't delete [%s] (error %d)\n", HEART_BEAT_szHeartBeatFile, errno);
    return 0;
  }
  AlertsFile f;
  // O_EXCL makes the open fail if something has appeared at the path since the deletion, so the
  // report starts in a new file.
  f.fd = open(HEART_BEAT_szHeartBeatFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (f.fd == -1) {
    EVENT_LOG_TRACE(14, HEARTBEAT, "HEART_BEAT: can't create [%s] (error %d)\n", HEART_BEAT_szHeartBeatFile, errno);
    return 0;
  }
  // Returns after this point go through finish, which closes the descriptor and hands out the
  // status; a plain return would leak the descriptor.
  auto finish = [&](DWORD dwStatus) {
    close(f.fd);
    if (pdwStatus) *pdwStatus = dwStatus;
    return 1;
  };
  const VOK_CONF_STATIC_CONFIGURATION_def& conf = VOK_CONF_sStaticConfiguration;
  // Read once, so that the date in the report and the count of missed runs refer to the same
  // moment.
  DWORD localNow = LocalNow();
  f.Text(ml_catString(10082, DateText(localNow).c_str()));

  // Repository state and space.
  if (REPLIB_MGR_S_GetRepositoryType() == 2 && !VNTLVerifyAccesability()) {
    f.Text(ml_catString(10078));
    status = HEART_BEAT_STATUS_LIMITED;
  } else if (REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_OK ||
             REPLIB_MGR_eRepositoryStatus == REPLIB_MGR_STATUS_NO_REPOSITORY) {
    QWORD total = 0, free = 0;
    REPLIB_MGR_S_GetRepositorySizes(&total, &free);
    // A total of zero would divide by zero, so the space check is left out.
    if (total) {
      // Sizes that cannot be read (all ones) come out as 100 % used.
      QWORD used = 100 - free * 100 / total;
      // With a total of 200 and 30 free, 30 * 100 / 200 = 15, so 85 % is used and an alert level
      // of 85 or less reports it. The division cuts the free share down, which rounds the used
      // share up: 1 free of 3 gives 67.
      if (static_cast<INT>(used) >= GEN_CONF_S_GetRepositoryAlertPercentage()) {
        f.wrote = true;
        f.Text(ml_catString(10007, static_cast<int>(used)));
      }
    }
  } else {
    f.Text(ml_catString(10006));
    status = HEART_BEAT_STATUS_LIMITED;
  }
  // In limited mode the report ends here, without the job and agent checks.
  if (status == HEART_BEAT_STATUS_LIMITED) return finish(status);

  HEART_BEAT_SOURCES_def sources = HEART_BEAT_GetSources();
  DWORD uptime = INI_S_GetTimeInSecs() - HEART_BEAT_dwProcessStartTime;
  // The order matters: the pointer is tested before the call through it. While the lists are not
  // loaded or the uptime is too short, only a notice is written and the status stays at alerts.
  if (!GEN_flInitializationStageCompleted || !sources.pfnArePoliciesLoaded || !sources.pfnArePoliciesLoaded() ||
      static_cast<INT>(uptime) < conf.dwHeartBeatUptimeWait) {
    f.Text(ml_catString(10090, conf.dwHeartBeatUptimeWait));
    return finish(status);
  }

  // Failing disaster-recovery chains.
  {
    // The vector starts zero-filled, so the text reads as empty if the formatter writes nothing.
    std::vector<char> text(HEART_BEAT_DR_TEXT_SIZE);
    DRMGR_S_FormatFailedDRHistoriesToString(text.data(), static_cast<DWORD>(text.size()));
    if (text[0]) {
      f.wrote = true;
      f.Text(ml_catString(10011));
      f.Raw(text.data());
    }
  }

  // Chain statistics from the job table. An empty table is read all the
  // same (a new server has no jobs yet): the checks below are what such a
  // server needs most, its volumes never backed up among them.
  std::vector<HEART_BEAT_JOB_def> jobs;
  HEART_BEAT_CONFIGURATION_def config;
  // A source that is not registered is treated like a table that cannot be read. The remaining
  // checks depend on the job statistics, so the report stops here.
  if (!sources.pfnGetJobsByStartTime || !sources.pfnGetJobsByStartTime(&jobs)) {
    f.Text(ml_catString(10089));
    return finish(status);
  }
  if (sources.pfnGetConfiguration) sources.pfnGetConfiguration(&config);
  std::map<ChainStatsKey_t, ChainStatisticsDef> stats = HEART_BEAT_InitChainStatistics(jobs, config, localNow);
  // One snapshot serves both the vanished-volume check and the search for agents without a policy.
  std::vector<AgentView> agents = RegisteredAgents();

  // Volumes that vanished from their agents.
  if (!TakeJobAndConfSemaphores(flTakeJobLock, "HEART_BEAT_FindObsoleteVolumes")) {
    // A lock that stays busy costs only this check and the report goes on. Setting wrote keeps the
    // status at alerts, since a skipped check is no proof that all is well.
    f.wrote = true;
    f.Text(ml_catString(10092));
  } else {
    bool header = false;
    std::set<DWORD> obsolete;
    for (const HEART_BEAT_GROUP_def& g : config.vGroups) {
      for (const HEART_BEAT_VOLUME_def& v : g.vVolumes) {
        // A volume counts as known when at least one registered agent lists its signature,
        // whichever agent its description names.
        bool known = false;
        for (const AgentView& a : agents) known = known || a.sVolumes.count(v.dwSignature);
        if (known) continue;
        std::string agent = HEART_BEAT_AgentOfVolume(v.sDescription);
        // Only a connected agent can show that a volume is gone; for a disconnected one the
        // missing signature says nothing, so the volume is just logged.
        if (agent.empty() || !AGI_S_IsAgentConnected(agent.c_str())) {
          EVENT_LOG_TRACE(4, HEARTBEAT, "HEART_BEAT_FindObsoleteVolumes: volume [%s] of a disconnected agent\n",
                          v.sDescription.c_str());
          continue;
        }
        f.Header(&header, 10083);
        obsolete.insert(v.dwSignature);
        f.Text(ml_catString(10087, g.sName.c_str(), v.sDescription.c_str()));
      }
    }
    GiveJobAndConfSemaphores(flTakeJobLock);
  }

  // Active and paused agents, and volumes of active policies never backed up.
  if (!TakeJobAndConfSemaphores(flTakeJobLock, "HEART_BEAT_SetActivePausedBriskClients")) {
    // Unlike the check before, this one ends the report when the locks are busy: the checks for
    // agents without a policy and for disconnected agents need the sets built here.
    f.wrote = true;
    f.Text(ml_catString(10093));
    EVENT_LOG_TRACE(12, HEARTBEAT, "can't determine active/passive clients, quit HB.\n");
    return finish(status);
  }
  std::set<std::string> active, paused;
  bool neverHeader = false;
  for (const HEART_BEAT_POLICY_def& p : config.vPolicies) {
    // A policy is active when it is not paused itself and at least one of its schedules exists and
    // is not paused. A policy without schedules is therefore inactive.
    bool isActive = false;
    if (!p.flPaused)
      for (DWORD id : p.vScheduleIds) {
        auto s = config.mSchedules.find(id);
        isActive = isActive || (s != config.mSchedules.end() && !s->second.flPaused);
      }
    for (DWORD gid : p.vGroupIds) {
      const HEART_BEAT_GROUP_def* g = FindGroup(config, gid);
      if (!g) continue;
      for (const HEART_BEAT_VOLUME_def& v : g->vVolumes) {
        std::string agent = HEART_BEAT_AgentOfVolume(v.sDescription);
        // An agent can land in both sets when its volumes belong to several policies; that is
        // settled after the loop.
        if (!agent.empty()) (isActive ? active : paused).insert(agent);
        // The key exists as soon as the table holds a snapshot job of this policy and volume,
        // whatever its state. A volume whose backups all failed is thus left to the failing-chains
        // check at the end.
        if (isActive && !stats.count({p.dwId, v.dwSignature})) {
          f.Header(&neverHeader, 10088);
          f.Raw(p.sName + " : " + v.sDescription + "\n");
        }
      }
    }
  }
  GiveJobAndConfSemaphores(flTakeJobLock);
  // One active policy is enough: an agent named by a paused and an active policy stays only in
  // active and is not reported as paused.
  for (const std::string& a : active) paused.erase(a);

  // Agents without an active policy.
  bool noPolicyHeader = false;
  // Both loops share one header flag, so agents with only paused policies and agents with no
  // policy appear under a single heading.
  for (const std::string& a : paused) {
    f.Header(&noPolicyHeader, 10081);
    f.Text(ml_catString(10086, a.c_str()));
  }
  // What remains are registered agents that neither set names, so no volume of a listed policy
  // leads to them.
  for (const AgentView& a : agents) {
    if (paused.count(a.sName) || active.count(a.sName)) continue;
    f.Header(&noPolicyHeader, 10081);
    f.Text(ml_catString(10085, a.sName.c_str()));
  }

  // Disconnected agents.
  bool disconnectedHeader = false;
  // Only agents with an active policy are looked at; a disconnected agent without one is not
  // listed here.
  for (const std::string& a : active) {
    if (AGI_S_IsAgentConnected(a.c_str())) continue;
    f.Header(&disconnectedHeader, 10012);
    f.Raw("\t" + a + "\n");
  }

  // Chains whose backups keep failing or are overdue.
  if (MGR_hConfigurationFilesProtectionSemaphore &&
      !M_SemaphoreTakeWithTimeout(MGR_hConfigurationFilesProtectionSemaphore, HEART_BEAT_LOCK_TIMEOUT_MS)) {
    // This check takes only the configuration lock, whatever flTakeJobLock says, as it works on
    // statistics already gathered from the job table.
    f.wrote = true;
    f.Text(ml_catString(10094));
  } else {
    bool header = false;
    for (const auto& [key, s] : stats) {
      // The count holds failed jobs since the last 'C' plus missed runs. With an alert number of
      // 3, two failures and one missed run are reported, while two failures alone are not.
      if (static_cast<INT>(s.dwFailureCount) < conf.dwVolumeFailuresAlertNumber) continue;
      char description[MAX_PATH * 2] = "";
      if (!CHAIN_MGR_S_GetChainDescription(key.dwPolicyId, key.dwVolumeSignature, description)) {
        // A chain the configuration no longer names is forgotten.
        STATE_S_ChainStatisticsRemoveChain(key.dwPolicyId, key.dwVolumeSignature, 0);
        continue;
      }
      f.Header(&header, 10008);
      // Text 10091 is used when the newest job is still in progress and no later run was missed;
      // both texts take the description and the date.
      f.Text(ml_catString(s.flJobInProgress ? 10091 : 10010, description, DateText(s.dwLatestStartTime).c_str()));
    }
    if (MGR_hConfigurationFilesProtectionSemaphore) M_SemaphoreGive(MGR_hConfigurationFilesProtectionSemaphore);
  }

  // Reached only when the checks have run through without a finding or a skipped check; this is
  // the one place where the status becomes OK.
  if (!f.wrote) {
    f.Text(ml_catString(10053));
    status = HEART_BEAT_STATUS_OK;
  }
  return finish(status);
}
