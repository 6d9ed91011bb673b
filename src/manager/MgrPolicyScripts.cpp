/*
 * Starts the scripts of a policy and settles their ends. A run joins the type's tag and the
 * policy's descriptor text into an activation tag, then sends the script to the agents holding the
 * policy's volumes or to the script launcher on the server. The end callback recovers the type
 * from that tag, lowers the running count, adds events to the jobs in the descriptor and may give
 * back the policy's script semaphore. The running count changes under the job-queues lock, while
 * the semaphore map has its own mutex. A script is counted before it is started.
 */
#include "manager/MgrPolicyScripts.h"

#include "agents/AGI.h"
#include "agents/AgiScripts.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/ScriptLauncher.h"
#include "foundation/mlCat.h"
#include "platform/Root.h"
#include "jobs/JOB.h"
#include "jobs/JobMount.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <climits>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Indexed by script type, so the order is fixed: entries 0 and 1 must stay the two point-in-time
// scripts. The end callback finds the type by comparing these strings, so they must differ from
// each other and contain no '<'.
const char* const kTags[MGR_POLICY_SCRIPT_TYPES] = {
    "PRE_PIT_SCRIPT",           "POST_PIT_SCRIPT",           "POST_SNAPSHOT_SCRIPT", "POST_CATALOG_SCRIPT",
    "PRE_VOLUME_RESTORE_SCRIPT", "POST_VOLUME_RESTORE_SCRIPT", "COMPLETION_SCRIPT"};
// Same index as kTags. The text fills the "%s" of the job events, so type 0 gives "Pre snapshot
// script started".
const char* const kEventTexts[MGR_POLICY_SCRIPT_TYPES] = {"Pre snapshot", "Post consistency point", "Post snapshot",
                                                          "Post catalog", "Pre restore",            "Post restore",
                                                          "On end snapshot"};

// Each text takes exactly one string. In the three job events the word before the first space also
// becomes the event's ID, so that word must stay in front.
const ML_CAT_MESSAGE_def kMessages[] = {
    {MGR_EVENT_SCRIPT_ENDED_OK, "POLICY_SCRIPT_ENDED %s script ended successfully"},
    {MGR_EVENT_SCRIPT_ENDED_FAILED, "POLICY_SCRIPT_FAILED %s script ended with an error"},
    {MGR_EVENT_SCRIPT_STARTED, "POLICY_SCRIPT_STARTED %s script started"},
    {MGR_CLOG_SCRIPT_FAILED, "QVS5516E The policy script %s ended with an error"},
};

void RegisterMessages() {
  static const int once = ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  (void)once;
}

// Appends to the policy's descriptor text, cut at its size.
void AppendDescriptor(MGR_ACTION_ITEM_def* psPolicy, const char* pszText) {
  if (!pszText || !*pszText) return;
  // The length is capped one below the size, so at least one byte is left for snprintf to end the
  // text, even when the buffer is full.
  size_t have = strnlen(psPolicy->szScriptParameters, MGR_POLICY_DESCRIPTOR_SIZE - 1);
  snprintf(psPolicy->szScriptParameters + have, MGR_POLICY_DESCRIPTOR_SIZE - have, "%s", pszText);
}

// The policy's running-scripts count, under the job-queues lock.
void CountRunningScript(MGR_ACTION_ITEM_def* psPolicy, int iDelta) {
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // A decrease at zero is ignored, which keeps the count from going below zero.
  if (iDelta > 0)
    ++psPolicy->dwRunningScripts;
  else if (psPolicy->dwRunningScripts)
    --psPolicy->dwRunningScripts;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
}

// A policy script's name is a plain file name of the common scripts folder.
bool ServerScriptCommand(const char* pszName, std::string* psCommand) {
  // "pre.sh" passes, while "sub/pre.sh" and "../pre.sh" are refused. Two dots in a row are refused
  // anywhere, so "a..b" fails as well.
  if (!pszName || !*pszName || strchr(pszName, '/') || strchr(pszName, '\\') || strstr(pszName, "..")) return false;
  char folder[520];
  DWORD size = sizeof folder;
  if (!SCRIPT_LAUNCHER_S_GetCommonScriptsPath(folder, &size)) return false;
  char mapped[PATH_MAX];
  if (!PLAT_MapPath(folder, mapped, sizeof mapped)) return false;
  std::string dir = mapped;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::string path = dir + pszName;
  // A script that exists must resolve inside the folder (no link out of it).
  char realDir[PATH_MAX], realPath[PATH_MAX];
  if (realpath(path.c_str(), realPath)) {
    if (!realpath(dir.c_str(), realDir)) return false;
    // The added slash makes the comparison end at a folder boundary: with "/s/common/" as prefix,
    // a script resolving to "/s/common2/x" does not match.
    std::string d = std::string(realDir) + "/";
    if (strncmp(realPath, d.c_str(), d.size()) != 0) return false;
  }
  // The path is put between quotes below, and a quote inside it would end the quoted part early.
  if (path.find('"') != std::string::npos) return false;
  *psCommand = "\"" + path + "\"";
  return true;
}

}  // namespace

const char* MGR_PolicyScriptTag(DWORD dwType) { return dwType < MGR_POLICY_SCRIPT_TYPES ? kTags[dwType] : nullptr; }

const char* MGR_PolicyScriptEventText(DWORD dwType) {
  return dwType < MGR_POLICY_SCRIPT_TYPES ? kEventTexts[dwType] : nullptr;
}

namespace {
// The mutex and the map are allocated and never deleted, so threads still running while the
// process exits do not meet destroyed objects.
std::mutex& g_scriptSemaphoresLock = *new std::mutex;
std::map<INT, M_SEMAPHORE_HANDLE_def*>& g_scriptSemaphores = *new std::map<INT, M_SEMAPHORE_HANDLE_def*>;
}  // namespace

M_SEMAPHORE_HANDLE_def* MGR_S_GetPolicyScriptSemaphore(INT iPolicyID) {
  std::lock_guard<std::mutex> g(g_scriptSemaphoresLock);
  // The reference points into the map, so a new semaphore is stored at once. A failed creation
  // leaves null in the slot, and the next call tries again.
  M_SEMAPHORE_HANDLE_def*& s = g_scriptSemaphores[iPolicyID];
  if (!s) s = WIN_DebugSemaphoreCreate(1);
  return s;
}

void MGR_S_FreePolicyScriptSemaphores(void) {
  std::lock_guard<std::mutex> g(g_scriptSemaphoresLock);
  for (auto& [id, s] : g_scriptSemaphores)
    if (s) WIN_DebugSemaphoreDelete(s);
  g_scriptSemaphores.clear();
}

// Gives back the policy's script semaphore when its point-in-time script
// that ran on the server ended.
static void MGR_ReleaseScriptSemaphore(INT iPolicyID, int iType, int flImmediate) {
  // Immediate runs and the other script types leave the semaphore alone. Giving it for them would
  // let a second holder in.
  if (flImmediate || (iType != static_cast<int>(MGR_SCRIPT_TYPE_PRE_PIT) &&
                      iType != static_cast<int>(MGR_SCRIPT_TYPE_POST_PIT)))
    return;
  // The policy is looked up by ID under the lock, and only the flag is carried out of it, because
  // the pointer may not be used once the lock is given back.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(iPolicyID);
  const bool onServer = policy && policy->sScripts[iType].iBriskClientsUse != 1;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!onServer) return;
  M_SEMAPHORE_HANDLE_def* s = nullptr;
  {
    // Uses find instead of MGR_S_GetPolicyScriptSemaphore, so the end of a script never creates a
    // semaphore that nobody had asked for.
    std::lock_guard<std::mutex> g(g_scriptSemaphoresLock);
    auto it = g_scriptSemaphores.find(iPolicyID);
    if (it != g_scriptSemaphores.end()) s = it->second;
  }
  if (s) M_SemaphoreGive(s);
}

const char* MGR_S_GetMgrPolicyScript(const MGR_ACTION_ITEM_def* psPolicy, DWORD dwType) {
  if (!psPolicy) return nullptr;
  EVENT_LOG_TRACE(4, MGR, "MGR_S_GetMgrPolicyScript: Getting [%d] policy script type [%d]\n", psPolicy->iID,
                  static_cast<int>(dwType));
  // This bound covers the policy's script slots, not the tag tables. Callers that index kTags or
  // kEventTexts therefore also test against MGR_POLICY_SCRIPT_TYPES.
  if (dwType >= MGR_SCRIPT_SLOTS || !psPolicy->sScripts[dwType].szName[0]) return nullptr;
  return psPolicy->sScripts[dwType].szName;
}

int MGR_S_BuildParameterString(INT iJobID, INT iPolicyID, const char* pszMountPoint, const char* pszVolumes,
                               char* pszOut, DWORD* pdwLength) {
  if (!pszOut || !pdwLength) return 0;
  const DWORD room = *pdwLength;
  DWORD used = 0;
  char* w = pszOut;
  char number[24];
  // Each attribute is offered only the room the earlier ones left, and once the room is used up
  // the later ones are dropped. The order below therefore decides which parameters survive.
  auto add = [&](const char* name, const char* value) {
    if (used < room) JOB_MOUNT_S_SetAttributeInString(&w, name, value, &used, room - used);
  };
  if (pszMountPoint && *pszMountPoint) add("SCRIPT_PARAM_VOLUME_MOUNT_POINT", pszMountPoint);
  if (pszVolumes && *pszVolumes) add("SCRIPT_PARAM_LIST_OF_COMPANIAN_VOLUMES", pszVolumes);
  if (iJobID != -1) {
    // The value is bracketed, so job 42 becomes "<42>". The longest int, "<-2147483648>", takes 13
    // characters and fits.
    snprintf(number, sizeof number, "<%d>", iJobID);
    add("SCRIPT_PARAM_JOBID", number);
  }
  if (iPolicyID != -1) {
    snprintf(number, sizeof number, "<%d>", iPolicyID);
    add("SCRIPT_PARAM_POLICYID", number);
  }
  *pdwLength = used;
  return 1;
}

int MGR_S_CreateVolumesStringForScript(const LIST_ENTRY* psVolumes, char* pszOut, DWORD* pdwRoom) {
  if (!psVolumes || !pszOut || !pdwRoom || !*pdwRoom) return 0;
  std::string text;
  // Volumes named C and D give "<C><D>", and an empty list gives an empty text and still success.
  for (LIST_ENTRY* e = psVolumes->Flink; e != psVolumes; e = e->Flink)
    text += std::string("<") + CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry)->szName + ">";
  snprintf(pszOut, *pdwRoom, "%s", text.c_str());
  return 1;
}

int MGR_S_GetListOfRelevantAgentsForActionItem(const MGR_ACTION_ITEM_def* psPolicy, LIST_ENTRY* psList) {
  if (!psPolicy || !psList) return 0;
  // Done before the first step that can fail, so the caller can pass the list to the free function
  // after a failure too.
  InitializeHeadList(psList);
  // The registry's lock is held while the list is built.
  LIST_ENTRY* agents = AGI_S_GetAGI_sAgentInformationList();
  if (!agents) return 0;
  int ok = 1;
  // Every outer loop tests ok, so a failed allocation deep inside unwinds to the one place that
  // gives the registry back.
  for (LIST_ENTRY* c = psPolicy->sClassIDs.Flink; ok && c != &psPolicy->sClassIDs; c = c->Flink) {
    const MGR_CLASS* group = MGR_S_GetClassByID(CONTAINING_RECORD(c, MGR_ACTION_ITEM_ID, sLink)->iID);
    if (!group) continue;
    for (LIST_ENTRY* v = group->sVolumes.Flink; ok && v != &group->sVolumes; v = v->Flink) {
      const MGR_CLASS_VOLUME* volume = CONTAINING_RECORD(v, MGR_CLASS_VOLUME, sLink);
      for (LIST_ENTRY* a = agents->Flink; ok && a != agents; a = a->Flink) {
        const AGI_AGENT_INFORMATION_def* agent = CONTAINING_RECORD(a, AGI_AGENT_INFORMATION_def, sListEntry);
        // An agent that is not connected, or whose information is not yet complete, is passed over
        // without failing the call.
        if (!Ld(agent->flConnected) || !Ld(agent->sValidInformationFlags.flAllInformationValid)) continue;
        for (LIST_ENTRY* k = agent->sKnownVolumes.Flink; k != &agent->sKnownVolumes; k = k->Flink) {
          const AGI_AGENT_KNOWN_VOLUME* known = CONTAINING_RECORD(k, AGI_AGENT_KNOWN_VOLUME, sListEntry);
          if (known->dwSignature != volume->dwSignature) continue;
          AGENT_VOLUMES_IN_POLICY_INFO* entry = nullptr;
          // Looks for the agent's entry from an earlier match, so an agent with two volumes of the
          // policy gets one entry with two copies and later runs the script once.
          for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
            auto* x = CONTAINING_RECORD(e, AGENT_VOLUMES_IN_POLICY_INFO, sLink);
            if (x->dwAgentID == agent->dwAgentID) entry = x;
          }
          // The record is copied because the list is used after the registry's lock has been given
          // back. The copy also takes over the original's list links, which stay meaningless until
          // the insertion below overwrites them.
          auto* copy = new (std::nothrow) AGI_AGENT_KNOWN_VOLUME(*known);
          if (!entry) {
            entry = new (std::nothrow) AGENT_VOLUMES_IN_POLICY_INFO{};
            if (entry) {
              entry->dwAgentID = agent->dwAgentID;
              snprintf(entry->szAgentName, sizeof entry->szAgentName, "%s", agent->szLogicName);
              InitializeHeadList(&entry->sVolumes);
              // Linked as soon as it exists, so the caller's free also reaches an entry whose
              // volume copy could not be allocated.
              InsertHeadList(psList, &entry->sLink);
            }
          }
          // Only the copy is deleted here, since an entry that was made already belongs to the
          // list. Deleting a null copy does nothing.
          if (!entry || !copy) {
            delete copy;
            EVENT_LOG_TRACE(14, MGR, "JOB_S_GetListOfRelevantAgents : Can't get chunk for psJobAgentInfo \n");
            ok = 0;
            break;
          }
          InsertHeadList(&entry->sVolumes, &copy->sListEntry);
        }
      }
    }
  }
  // Reached after success and after a failed allocation alike. A return from inside the loops
  // would keep the registry locked.
  AGI_S_ReturnAGI_sAgentInformationList();
  return ok;
}

int MGR_S_FreeListOfRelevantAgentsForActionItem(LIST_ENTRY* psList) {
  if (!psList) return 0;
  // Entries are unlinked before they are deleted, which leaves the head a valid empty list.
  while (!IsListEmpty(psList)) {
    auto* entry = CONTAINING_RECORD(RemoveHeadList(psList), AGENT_VOLUMES_IN_POLICY_INFO, sLink);
    while (!IsListEmpty(&entry->sVolumes))
      delete CONTAINING_RECORD(RemoveHeadList(&entry->sVolumes), AGI_AGENT_KNOWN_VOLUME, sListEntry);
    delete entry;
  }
  return 1;
}

int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, int flImmediate, const char* pszDescriptor) {
  RegisterMessages();
  if (!psPolicy) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_MgrRunPolicyScript: Null policy\n");
    return 0;
  }
  const int id = psPolicy->iID, type = static_cast<int>(dwType);
  // Comes first because both the activation tag and the job events below are built from the
  // policy's own descriptor text.
  AppendDescriptor(psPolicy, pszDescriptor);
  const char* script = MGR_S_GetMgrPolicyScript(psPolicy, dwType);
  if (!script || dwType >= MGR_POLICY_SCRIPT_TYPES) {
    EVENT_LOG_TRACE(4, MGR, "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] script not found \n", id,
                    type);
    return 0;
  }
  std::string tag = std::string(kTags[dwType]) + (flImmediate ? MGR_IMMEDIATE_SUFFIX : "");
  // An immediate run adds no start event to jobs. For the others the lock is taken here because
  // MGR_AddEventsToJobs expects its caller to hold it.
  if (!flImmediate) {
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    MGR_AddEventsToJobsEx(psPolicy, MGR_EVENT_SCRIPT_STARTED, kEventTexts[dwType]);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  }
  // Type 0 with the descriptor "<a|345|b>" gives "PRE_PIT_SCRIPT<a|345|b>", or
  // "PRE_PIT_SCRIPT_IMIDIATE<a|345|b>" when immediate.
  tag += psPolicy->szScriptParameters;
  // Cuts the tag to 519 characters plus its terminator. The type part takes at most 35 of them, so
  // a cut falls in the descriptor and the end callback can still tell the type.
  if (tag.size() > MGR_POLICY_TAG_SIZE - 1) tag.resize(MGR_POLICY_TAG_SIZE - 1);

  // The value 1 selects the agents, and any other value runs the script on the server.
  if (psPolicy->sScripts[dwType].iBriskClientsUse == 1) {
    LIST_ENTRY agents;
    InitializeHeadList(&agents);
    if (!MGR_S_GetListOfRelevantAgentsForActionItem(psPolicy, &agents)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] failed to build agent list\n",
                      id, type);
      MGR_S_FreeListOfRelevantAgentsForActionItem(&agents);
      return 0;
    }
    if (IsListEmpty(&agents)) {
      EVENT_LOG_TRACE(8, MGR,
                      "MGR_S_MgrRunPolicyScript: There are no Brisko Clients on policy [%d] for running script type [%d]\n",
                      id, type);
      return 0;
    }
    for (LIST_ENTRY* e = agents.Flink; e != &agents; e = e->Flink) {
      auto* agent = CONTAINING_RECORD(e, AGENT_VOLUMES_IN_POLICY_INFO, sLink);
      char volumes[MGR_POLICY_VOLUMES_SIZE] = "";
      DWORD room = sizeof volumes;
      char params[MGR_POLICY_PARAMETERS_SIZE];
      DWORD length = sizeof params;
      // The job ID -1 and the null mount point leave those two parameters out, so an agent gets
      // its own volumes and the policy ID.
      if (!MGR_S_CreateVolumesStringForScript(&agent->sVolumes, volumes, &room) ||
          !MGR_S_BuildParameterString(-1, id, nullptr, volumes, params, &length)) {
        EVENT_LOG_TRACE(14, MGR,
                        "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] failed to build parameter string \n",
                        id, type);
        MGR_S_FreeListOfRelevantAgentsForActionItem(&agents);
        return 0;
      }
      // Counted before it is sent: its end may be reported at once.
      CountRunningScript(psPolicy, 1);
      if (!AGI_S_ActivateAgentScriptWrapper(script, params, length, static_cast<DWORD>(id), agent->dwAgentID, tag.c_str(),
                                            psPolicy->iScriptsTimeout)) {
        // Takes back only this agent's count. Agents started earlier in the loop keep running and
        // stay counted until their own ends are reported, although the call returns 0.
        CountRunningScript(psPolicy, -1);
        EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] failed to run on agent \n",
                        id, type);
        MGR_S_FreeListOfRelevantAgentsForActionItem(&agents);
        return 0;
      }
    }
    MGR_S_FreeListOfRelevantAgentsForActionItem(&agents);
    return 1;
  }

  char params[MGR_POLICY_PARAMETERS_SIZE];
  DWORD length = sizeof params;
  // On the server the policy ID is the only parameter: policy 7 is passed as "<7>".
  if (!MGR_S_BuildParameterString(-1, id, nullptr, nullptr, params, &length)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] failed to build parameter string \n",
                    id, type);
    return 0;
  }
  std::string command;
  if (!ServerScriptCommand(script, &command)) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] failed to build path \n", id,
                    type);
    return 0;
  }
  DWORD key = 0;
  CountRunningScript(psPolicy, 1);
  // The policy ID and the tag given here are what the callback needs to find the policy, the
  // script type and the jobs again.
  if (!SCRIPT_LAUNCHER_S_RunScript(command.c_str(), params, length, MGR_S_MgrRunPolicyScriptCallBack,
                                   static_cast<DWORD>(id), static_cast<DWORD>(psPolicy->iScriptsTimeout), 1, &key,
                                   tag.c_str())) {
    // No end will be reported for a script that did not start, so its count has to be taken back
    // here.
    CountRunningScript(psPolicy, -1);
    EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScript: Running [%d] policy script type [%d] failed to run on server \n",
                    id, type);
    return 0;
  }
  return 1;
}

int MGR_S_MgrRunPolicyScriptCallBack(DWORD dwStatus, const BYTE*, DWORD, DWORD dwPolicyID, const char* pszTag) {
  RegisterMessages();
  if (!pszTag) {
    EVENT_LOG_TRACE(18, MGR, "MGR_S_MgrRunPolicyScriptCallBack: pszActivationData is NULL\n");
    return 0;
  }
  // Splits the tag at the first '<': "POST_PIT_SCRIPT<a|42|b>" gives the name "POST_PIT_SCRIPT"
  // and the descriptor "<a|42|b>". Without a '<' the descriptor is null, and the policy keeps its
  // present text.
  const char* open = strchr(pszTag, '<');
  std::string name = open ? std::string(pszTag, open) : std::string(pszTag);
  int type = -1, immediate = 0;
  // Whole names are compared, so "PRE_PIT_SCRIPT_IMIDIATE" matches only the second test and yields
  // type 0 with immediate set.
  for (int t = 0; t < MGR_POLICY_SCRIPT_TYPES && type < 0; ++t) {
    if (name == kTags[t]) type = t;
    if (name == std::string(kTags[t]) + MGR_IMMEDIATE_SUFFIX) type = t, immediate = 1;
  }
  if (type < 0) {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScriptCallBack: unknown script type [%s]\n", name.c_str());
    return 0;
  }
  const INT policy = static_cast<INT>(dwPolicyID);
  // The count and the job events are settled before the semaphore is given, so whoever waits for
  // the script's end finds them done.
  MGR_S_HandleScriptCallBack(policy, static_cast<DWORD>(type), dwStatus, immediate, open);
  MGR_ReleaseScriptSemaphore(policy, type, immediate);
  EVENT_LOG_TRACE(14, MGR, "MGR_S_MgrRunPolicyScriptCallBack: End of running [%d] policy script type [%d] status [%d]  \n",
                  policy, type, static_cast<int>(dwStatus));
  if (dwStatus != 0) CLOG_Add(MGR_CLOG_SCRIPT_FAILED, name.c_str());
  return 1;
}

int MGR_S_HandleScriptCallBack(INT iPolicyID, DWORD dwType, DWORD dwStatus, int flImmediate,
                               const char* pszDescriptor) {
  // Held until the end of the function, since the policy's count, state and descriptor change
  // together and the event call needs the lock.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  MGR_ACTION_ITEM_def* policy = MGR_S_GetActionItemByID(iPolicyID);
  if (!policy) {
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(14, MGR, "MGR_S_HandleScriptCallBack : Failed getting policy [%d] \n", iPolicyID);
    return 0;
  }
  if (policy->dwRunningScripts > 0) {
    // Only the last script to end puts an immediate run's policy back to scheduled. With three
    // agents the count goes 3, 2, 1, 0, and the state changes on the third report.
    if (--policy->dwRunningScripts == 0 && flImmediate) policy->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
  } else {
    EVENT_LOG_TRACE(14, MGR, "MGR_S_HandleScriptCallBack : Running scripts number is 0 for policy [%d] \n", iPolicyID);
  }
  int result = 1;
  if (!flImmediate) {
    if (!MGR_S_GetMgrPolicyScript(policy, dwType)) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_HandleScriptCallBack : No scriot of type [%d] for policy [%d] \n",
                      static_cast<int>(dwType), iPolicyID);
      result = 0;
    } else if (dwType >= MGR_POLICY_SCRIPT_TYPES) {
      EVENT_LOG_TRACE(14, MGR, "MGR_S_HandleScriptCallBack : Wrong command type for policy [%d] \n", iPolicyID);
    } else {
      // Restores the descriptor the script was started with, so the end event goes to the jobs of
      // that run even if the policy's text has changed since.
      if (pszDescriptor)
        snprintf(policy->szScriptParameters, MGR_POLICY_DESCRIPTOR_SIZE, "%s", pszDescriptor);
      MGR_AddEventsToJobsEx(policy, dwStatus == 0 ? MGR_EVENT_SCRIPT_ENDED_OK : MGR_EVENT_SCRIPT_ENDED_FAILED,
                            kEventTexts[dwType]);
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return result;
}

int MGR_AddEventsToJobs(const MGR_ACTION_ITEM_def* psPolicy, const char* pszText) {
  if (!psPolicy || !pszText) return 1;
  EVENT_LOG_TRACE(4, MGR, "MGR_AddEventsToJobs: Adding a events to jobs on policy [%d]\n", psPolicy->iID);
  char id[JOB_EVENT_ID_SIZE];
  // The event ID is the text up to its first space, cut to the ID's size. A text without a space
  // is used whole, within the same limit.
  size_t n = strcspn(pszText, " ");
  snprintf(id, sizeof id, "%.*s", static_cast<int>(n < sizeof id ? n : sizeof id - 1), pszText);
  std::string copy(psPolicy->szScriptParameters, strnlen(psPolicy->szScriptParameters, MGR_POLICY_DESCRIPTOR_SIZE));
  size_t at = 0;
  // For "<a|345|b>" the entry is "a|345|b", the bars stand at 1 and 5, and the digits are "345".
  // An entry with fewer than two bars is skipped, and a '<' that is never closed, as at the end of
  // a cut tag, stops the scan.
  while ((at = copy.find('<', at)) != std::string::npos) {
    size_t end = copy.find('>', at);
    if (end == std::string::npos) break;
    std::string entry = copy.substr(at + 1, end - at - 1);
    at = end + 1;
    size_t bar1 = entry.find('|');
    size_t bar2 = bar1 == std::string::npos ? bar1 : entry.find('|', bar1 + 1);
    if (bar2 == std::string::npos) continue;
    // At most 19 characters are kept, and any 19-digit number fits the 64 bits strtoull returns.
    std::string digits = entry.substr(bar1 + 1, bar2 - bar1 - 1).substr(0, 19);
    DWORD job = static_cast<DWORD>(strtoull(digits.c_str(), nullptr, 10));
    // A job that is still active gets the event in its record, and otherwise the event is written
    // to the completed job. A failure there is only logged, so the remaining jobs still get
    // theirs.
    if (JOB_RECORD_def* active = JOB_S_GetActiveJobByID(job)) {
      JOB_S_AddEvent(active, pszText, id);
    } else if (!JOB_S_writeEventToCompletedJob(job, pszText, id)) {
      EVENT_LOG_TRACE(14, MGR,
                      "MGR_AddEventsToJobs: JOB_S_writeEventToCompletedJob failed for job id [%d]. Event Message: '%s'\n",
                      static_cast<int>(job), pszText);
    }
  }
  return 1;
}

int MGR_AddEventsToJobsEx(const MGR_ACTION_ITEM_def* psPolicy, INT iMessage, ...) {
  va_list args;
  va_start(args, iMessage);
  char* text = nullptr;
  // The arguments must match the placeholders of the catalogue text. When no text can be formed
  // the event is dropped, and the result is still 1.
  int ok = ml_catVsprintf(&text, iMessage, args);
  va_end(args);
  if (!ok || !text) return 1;
  MGR_AddEventsToJobs(psPolicy, text);
  // The formatted text belongs to this call and is released once the events have been added.
  ml_catFreeNotNull(text);
  return 1;
}
