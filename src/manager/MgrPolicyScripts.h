// Policy scripts: the seven scripts a policy may run at fixed points of its
// runs, on the server (from the common scripts folder) or on every agent
// that holds volumes of the policy, their parameter text, their end handling
// and the events they add to the jobs of the run.
//
// The activation tag of a script is its type's tag ("_IMIDIATE" added for an
// immediate script) followed by the policy's descriptor text, which lists the
// run's jobs as "<a|jobID|b>" entries; it comes back with the end report.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

#include <cstdarg>

struct MGR_ACTION_ITEM_def;
struct M_SEMAPHORE_HANDLE_def;

// Constants
#define MGR_POLICY_SCRIPT_TYPES 7
// The point-in-time scripts around the start of copy-on-write.
#define MGR_SCRIPT_TYPE_PRE_PIT 0u
#define MGR_SCRIPT_TYPE_POST_PIT 1u
#define MGR_POLICY_DESCRIPTOR_SIZE 1040
#define MGR_POLICY_TAG_SIZE 520
#define MGR_POLICY_VOLUMES_SIZE 520
#define MGR_POLICY_PARAMETERS_SIZE 1040
#define MGR_IMMEDIATE_SUFFIX "_IMIDIATE"
// Job events and customer-log entries.
#define MGR_EVENT_SCRIPT_ENDED_OK 1027
#define MGR_EVENT_SCRIPT_ENDED_FAILED 1028
#define MGR_EVENT_SCRIPT_STARTED 1029
#define MGR_CLOG_SCRIPT_FAILED 5516

// Records
// One agent of a policy and its volumes in the policy (copies of its
// known-volume records); built and freed by the operations below.
struct AGENT_VOLUMES_IN_POLICY_INFO {
  LIST_ENTRY sLink;
  DWORD dwAgentID;
  char szAgentName[520];
  LIST_ENTRY sVolumes;  // AGI_AGENT_KNOWN_VOLUME copies
};

// Operations
// The tag and the event text of a script type; null for another type.
const char* MGR_PolicyScriptTag(DWORD dwType);
const char* MGR_PolicyScriptEventText(DWORD dwType);
// 1 when the script was handed to the launcher or to every agent, else 0.
int MGR_S_MgrRunPolicyScript(MGR_ACTION_ITEM_def* psPolicy, DWORD dwType, int flImmediate, const char* pszDescriptor);
// The policy's script semaphore (count one), made on first use and kept for
// the process: the end of its pre or post point-in-time script that ran on
// the server gives it back. Null when it could not be made.
M_SEMAPHORE_HANDLE_def* MGR_S_GetPolicyScriptSemaphore(INT iPolicyID);
// Frees every script semaphore (a clean exit and tests); nobody may wait on one.
void MGR_S_FreePolicyScriptSemaphores(void);
// The slot's script name, or null.
const char* MGR_S_GetMgrPolicyScript(const MGR_ACTION_ITEM_def* psPolicy, DWORD dwType);
// Appends the given parameters (non-empty texts, IDs other than -1) while
// they fit; *pdwLength enters as the room and leaves as the bytes used. 1.
int MGR_S_BuildParameterString(INT iJobID, INT iPolicyID, const char* pszMountPoint, const char* pszVolumes,
                               char* pszOut, DWORD* pdwLength);
// Appends "<name>" per volume, cut to the room; 0 for a null list.
int MGR_S_CreateVolumesStringForScript(const LIST_ENTRY* psVolumes, char* pszOut, DWORD* pdwRoom);
// The connected, discovered agents holding volumes of the policy; 1, or 0
// (the partial list is still the caller's to free).
int MGR_S_GetListOfRelevantAgentsForActionItem(const MGR_ACTION_ITEM_def* psPolicy, LIST_ENTRY* psList);
int MGR_S_FreeListOfRelevantAgentsForActionItem(LIST_ENTRY* psList);
// The end callback of a policy script (script launcher or agent reply); 1,
// 0 for a null or unknown tag.
int MGR_S_MgrRunPolicyScriptCallBack(DWORD dwStatus, const BYTE* pbData, DWORD dwLength, DWORD dwPolicyID,
                                     const char* pszTag);
int MGR_S_HandleScriptCallBack(INT iPolicyID, DWORD dwType, DWORD dwStatus, int flImmediate,
                               const char* pszDescriptor);
// Adds a text, or a catalogue message, as an event to every job of the
// policy's descriptor text; 1. The caller holds the job-queues lock.
int MGR_AddEventsToJobs(const MGR_ACTION_ITEM_def* psPolicy, const char* pszText);
int MGR_AddEventsToJobsEx(const MGR_ACTION_ITEM_def* psPolicy, INT iMessage, ...);
