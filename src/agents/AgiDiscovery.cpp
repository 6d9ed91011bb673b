// Discovery: the fixed sequence of questions the registry asks a connected
// agent, each when the previous answer came back, and the handlers of the
// answers. For an agent that is not connected every step completes at once,
// emptying what it rebuilds.
#include "agents/AGI.h"
#include "agents/AgiDatabases.h"
#include "agents/AgiInternal.h"
#include "agents/DAS.h"

#include "catalog/CLCache.h"
#include "foundation/RelaxedCounter.h"
#include "jobs/JOB.h"
#include "manager/MgrClasses.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/Init.h"
#include "service/Versions.h"
#include "volumes/FS.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>


// Both ends are inclusive in AGI_MarkLocalPhysicalDisksPerAgent: a catalogued disk numbered 10000
// or 39999 is an agent disk, while 9999 or 40000 makes it one of the server's own.
#define AGI_FIRST_AGENT_DISK 10000u
#define AGI_LAST_AGENT_DISK 39999u
// Used as a printf precision, so it counts characters without the terminator.
#define AGI_OS_NAME_CHARS 29

// Text of a reply's extra buffer, terminated; under the registry lock (the
// handlers of "tAGI" run one at a time).
static char s_szText[AGI_EXTRA_BUFFER_DATA_SIZE + 1];

// The result points into the one static buffer, so the next call overwrites it: a handler must
// copy what it wants to keep. A length above the buffer's size is cut to that size, which leaves
// the last byte for the terminator. AGI_RunningJobsReply runs on another thread and must not start
// using this without its own buffer.
static const char* AGI_ExtraText(const AGI_EXTRA_BUFFER_def* psExtra) {
  DWORD n = psExtra->dwLength > AGI_EXTRA_BUFFER_DATA_SIZE ? AGI_EXTRA_BUFFER_DATA_SIZE : psExtra->dwLength;
  memcpy(s_szText, psExtra->bBufferData, n);
  s_szText[n] = 0;
  return s_szText;
}

// Words are counted from 0 in steps of four bytes, so word 5 is byte 20, right after a 64-bit
// value stored at byte 12.
static DWORD AGI_Word(const VAC_AGENT_COMMAND_INFORMATION* rec, DWORD n) { return VAC_S_GetArgument32(rec, 4 * n); }

// The record of the agent a reply came from; null, logged, for an unknown id.
static AGI_AGENT_INFORMATION_def* AGI_ReplyAgent(DWORD dwAgentID, const char* pszHandler) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) EVENT_LOG_TRACE(8, AGI, "%s: Could not find the agent by ID [%d]\n", pszHandler, static_cast<int>(dwAgentID));
  return a;
}

// Sends a discovery question with up to three argument words; 1 sent.
static int AGI_Ask(DWORD dwAgentID, DWORD dwCode, DWORD w0 = 0, QWORD qwAt4 = 0) {
  // The whole record is cleared first, so arguments the caller leaves out reach the agent as
  // zeros, and a zero qwAt4 needs no write of its own.
  VAC_AGENT_COMMAND_INFORMATION args;
  memset(&args, 0, sizeof args);
  VAC_S_SetArgument32(&args, 0, w0);
  if (qwAt4) VAC_S_SetArgument64(&args, 4, qwAt4);
  return AGI_PostAgentCommand(dwAgentID, dwCode, args.abArguments, nullptr);
}

// Unlinks each entry before its chunk goes back to the pool, which leaves the head a valid empty
// list. The matching count is not touched, so the caller must reset it. T needs a member called
// sListEntry.
template <class T>
static void AGI_FreeList(LIST_ENTRY* head, MEM_POOL_def* pool) {
  while (!IsListEmpty(head)) MEM_S_FreeChunk(pool, CONTAINING_RECORD(RemoveHeadList(head), T, sListEntry));
}

// ---------------------------------------------------------------- the steps

int AGI_S_UpdateAgentInformation(DWORD dwAgentID) {
  // Works as a resumable sequence: each call starts at the top, skips the steps whose flag is set
  // and returns as soon as one question is posted. The reply handler sets that flag and calls
  // again, which brings the next question. The result is 1 when a question was sent or everything
  // is done, and 0 for an unknown agent or a failed post.
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_UpdateAgentInformation: Could not find the agent by ID [%d]\n",
                    static_cast<int>(dwAgentID));
    return 0;
  }
  AGI_VALID_INFORMATION_FLAGS_def& f = a->sValidInformationFlags;
  // Read once, so that all the steps using this lambda in one call treat the agent the same way,
  // even if the connection state changes meanwhile.
  const int connected = Ld(a->flConnected) ? 1 : 0;
  // A step either asks its question (connected) or completes at once.
  auto step = [&](DWORD& flag, DWORD code, const char* pszName) -> int {
    // A result of -1 lets the caller fall through to the next step; 0 or 1 ends the pass. The flag
    // is set here only for a disconnected agent; for a connected one it stays 0 until the reply
    // handler sets it.
    if (!connected) {
      flag = 1;
      return -1;
    }
    if (AGI_Ask(dwAgentID, code)) return 1;
    EVENT_LOG_TRACE(8, AGI, "%s: Could not post command to agent\n", pszName);
    return 0;
  };
  int r;
  // The old name is cleared only when a new one is about to be asked for, so a disconnected agent
  // stays listed under its last known name. The version texts below follow the same rule.
  if (!f.flLogicNameValid) {
    if (connected) a->szLogicName[0] = 0;
    if ((r = step(f.flLogicNameValid, AGI_CMD_LOGIC_NAME, "AGI_UpdateLogicName")) >= 0) return r;
  }
  if (!f.flVersionInfoValid) {
    if (connected) memset(a->szVersionStrings, 0, sizeof a->szVersionStrings);
    if ((r = step(f.flVersionInfoValid, AGI_CMD_VERSION_INFO, "AGI_GetVersionInfo")) >= 0) return r;
  }
  // Unlike the name and versions, the priority is reset even when the agent is disconnected.
  if (!f.flPriorityValid) {
    a->dwPriority = 0;
    if ((r = step(f.flPriorityValid, AGI_CMD_GET_PRIORITY, "AGI_SendGetAgentPriorityReq")) >= 0) return r;
  }
  // Disks arrive one per reply and are appended, so the list must be empty before the first
  // question or a rediscovery would store each disk twice. The reply handler asks for the
  // following disks itself; calling this method while the flag is still 0 empties the list and
  // starts the enumeration again.
  if (!f.flKnownPhysicalDisksValid) {
    AGI_FreeList<AGI_AGENT_KNOWN_PHYSICAL_DISK>(&a->sKnownPhysicalDisks, &AGI_sKnownPhysicalDisksMemoryPool);
    St(a->dwKnownPhysicalDisksCount, 0u);
    if ((r = step(f.flKnownPhysicalDisksValid, AGI_CMD_PHYSICAL_DISKS, "AGI_UpdateDisksInformation")) >= 0) return r;
  }
  if (!f.flKnownVolumesValid) {
    AGI_FreeList<AGI_AGENT_KNOWN_VOLUME>(&a->sKnownVolumes, &AGI_sKnownVolumesMemoryPool);
    St(a->dwKnownVolumesCount, 0u);
    if ((r = step(f.flKnownVolumesValid, AGI_CMD_VOLUMES, "AGI_UpdateVolumesInformation")) >= 0) return r;
  }
  // The application databases of a non-Linux agent.
  if ((r = AGI_DB_UpdateDatabaseSteps(a)) >= 0) return r;
  if (!f.flRunningJobsValid) {
    // Only entries marked flRemoveOnRefresh, as AGI_RunningJobsReply creates them, are dropped;
    // other entries survive a rediscovery. The cursor moves on before the entry is unlinked,
    // because its chunk is freed at once.
    for (LIST_ENTRY* e = a->sRunningJobs.Flink; e != &a->sRunningJobs;) {
      AGI_AGENT_RUNNING_JOB* j = CONTAINING_RECORD(e, AGI_AGENT_RUNNING_JOB, sListEntry);
      e = e->Flink;
      if (!j->flRemoveOnRefresh) continue;
      RemoveEntryList(&j->sListEntry);
      MEM_S_FreeChunk(&AGI_sRunningJobsMemoryPool, j);
    }
    if ((r = step(f.flRunningJobsValid, AGI_CMD_RUNNING_JOBS, "AGI_UpdateRunningJobsInformation")) >= 0) return r;
  }
  // Reached only when no step has a question left to ask. For a disconnected agent that can happen
  // within a single call.
  EVENT_LOG_TRACE(4, AGI, "Nothing else to do, agent informtion fully updated \n");
  // With SAN enabled the volume update is sent for all agents, otherwise for this one alone. A
  // failure here, or in freeing the logic views below, is only logged and the discovery still
  // counts as complete.
  if (!FS_S_Send_VM_S_Update(a->flSANEnabled ? FS_ALL_AGENTS : dwAgentID))
    EVENT_LOG_TRACE(8, AGI, "AGI_S_UpdateAgentInformation: could not FS_S_Send_VM_S_Update. \n");
  // AGI_S_TryToUpdateAgentInformation waits for this flag before it starts another discovery, so
  // it may be set only once the steps above are finished.
  St(f.flAllInformationValid, 1u);
  if (!CLCACHE_S_FreeLogicView())
    EVENT_LOG_TRACE(8, AGI, "AGI_S_UpdateAgentInformation: could not free catalog logic views. \n");
  return 1;
}

// Restarts the discovery of an agent, but only after a running one has finished: it polls
// flAllInformationValid for at most AGI_REDISCOVERY_ROUNDS rounds. A result of 1 means that the
// new discovery was started, not that its answers have arrived.
int AGI_S_TryToUpdateAgentInformation(DWORD dwAgentID) {
  for (int round = 0; round < AGI_REDISCOVERY_ROUNDS; ++round) {
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    // Looked up again in every round, since the record may have changed or gone while the lock was
    // released for the sleep.
    AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
    if (!a) {
      EVENT_LOG_TRACE(8, AGI, "AGI_S_TryToUpdateAgentInformation: Could not find the agent by ID [%d]\n",
                      static_cast<int>(dwAgentID));
      M_SemaphoreGive(AGI_hProtectionSemaphore);
      return 0;
    }
    AGI_VALID_INFORMATION_FLAGS_def& f = a->sValidInformationFlags;
    if (Ld(f.flAllInformationValid)) {
      // Cleared under the lock before the restart, so a second caller waits for this discovery
      // instead of resetting its flags halfway.
      St(f.flAllInformationValid, 0u);
      // The name, version and priority flags are left set, so the new run begins with the physical
      // disks.
      f.flKnownPhysicalDisksValid = f.flKnownExchange55DBsValid = f.flKnownExchangeDBsValid = 0;
      f.flKnownSqlServerDBsValid = f.flKnownVolumesValid = f.flRunningJobsValid = 0;
      const int r = AGI_S_UpdateAgentInformation(dwAgentID);
      M_SemaphoreGive(AGI_hProtectionSemaphore);
      return r;
    }
    // The lock must be released before sleeping, because the reply handlers need it to bring the
    // running discovery to its end.
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    INI_S_Sleep(1000);
  }
  EVENT_LOG_TRACE(8, AGI, "AGI_S_TryToUpdateAgentInformation: Sorry, timeout waiting for agent to become valid \n");
  return 0;
}

int AGI_S_UpdateVolumesAndDatabaseLayout(DWORD dwAgentID) {
  // Sixteen bytes are enough for the ten digits of the largest DWORD and the terminator.
  char text[16];
  snprintf(text, sizeof text, "%u", dwAgentID);
  if (!FS_S_PostDiskManagerMessage(2001, text, dwAgentID)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_UpdateVolumesAndDatabaseLayout: Could not post message to DiskManagerMsgQID\n");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- reply handlers

// 1 when the 4 characters after the key are "TRUE" in any letter case.
static DWORD AGI_KeyIsTrue(const char* pszText, const char* pszKey) {
  // A missing key counts as false. Only the first occurrence of the key is looked at, and a text
  // that ends early simply fails the comparison.
  const char* p = strstr(pszText, pszKey);
  return p && strncasecmp(p + strlen(pszKey), "TRUE", 4) == 0 ? 1 : 0;
}

// Takes the part before the first bar as the name and searches the rest for "key=value" options,
// in whatever order they come. Once the record is filled, it marks the step valid and goes on with
// the discovery. A failure to go on is logged, but the reply still counts as handled.
int AGI_LogicNameReply(AGI_MESSAGE_def* psMessage) {
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(psMessage->psCommand);
  if (!extra) {
    EVENT_LOG_TRACE(8, AGI, "AGI_LogicNameReply: No name avaliable (CommandBuffer is NULL)\n");
    return 0;
  }
  const char* text = AGI_ExtraText(extra);
  const char* bar = strchr(text, '|');
  const size_t nameLength = bar ? static_cast<size_t>(bar - text) : strlen(text);
  // Without a bar the whole text serves both as the name and as the place to search for options.
  const char* keys = bar ? bar : text;
  char name[AGI_NAME_SIZE];
  snprintf(name, sizeof name, "%.*s", static_cast<int>(nameLength < AGI_NAME_SIZE - 1 ? nameLength : AGI_NAME_SIZE - 1),
           text);
  EVENT_LOG_TRACE(4, AGI, "AGI_LogicNameReply: Got a logic name from agent [%s]\n", name);
  const DWORD id = psMessage->dwAgentID;
  AGI_AGENT_INFORMATION_def* a = AGI_ReplyAgent(id, "AGI_LogicNameReply");
  if (!a) return 0;
  a->flSANEnabled = AGI_KeyIsTrue(keys, "SAN Enabled=");
  const DWORD address = AGI_S_GetAgentIp(id);
  // An unknown address is logged but does not stop the handler; the name and options are still
  // stored.
  if (!address)
    EVENT_LOG_TRACE(18, AGI, "AGI_LogicNameReply: Failed VOK_AGENT_S_GetAgentIp on Client ID [%d]\n", static_cast<int>(id));
  if (const char* os = strstr(keys, "Agent OS=")) {
    const char* end = strchr(os, '|');
    const size_t length = end ? static_cast<size_t>(end - os) : strlen(os);
    // The stored information keeps the "Agent OS=" prefix and ends before the next bar. A text
    // that does not fit with its terminator is not shortened: the previous value stays.
    if (length < AGI_NAME_SIZE) {
      memcpy(a->szOSInformation, os, length);
      a->szOSInformation[length] = 0;
    } else {
      const BYTE* ip = reinterpret_cast<const BYTE*>(&address);
      EVENT_LOG_TRACE(18, AGI,
                      "AGI_LogicNameReply: The OS information on Client with IP [%d.%d.%d.%d] is longer than [%d] (And "
                      "will not be set)\n",
                      ip[0], ip[1], ip[2], ip[3], AGI_NAME_SIZE);
    }
    // The short name leaves out the prefix and is cut at '#', or at a bar if the copied characters
    // hold no '#'. For "Agent OS=Linux#5|Use Filter=TRUE" the information above is "Agent
    // OS=Linux#5" and the name becomes "Linux".
    snprintf(a->szOSName, sizeof a->szOSName, "%.*s", AGI_OS_NAME_CHARS, os + strlen("Agent OS="));
    char* cut = strchr(a->szOSName, '#');
    if (!cut) cut = strchr(a->szOSName, '|');
    if (cut) *cut = 0;
  }
  // An agent that does not mention this option keeps its current setting, whereas a missing "SAN
  // Enabled=" switches SAN off.
  if (strstr(keys, "Use Filter=")) a->flUseFilter = AGI_KeyIsTrue(keys, "Use Filter=");
  memcpy(a->szLogicName, name, sizeof name);
  VOK_AGENT_S_SetAgentNameByIP(a->szLogicName, address);
  // Must be set before the call below, which would otherwise ask for the name again.
  a->sValidInformationFlags.flLogicNameValid = 1;
  if (!AGI_S_UpdateAgentInformation(id))
    EVENT_LOG_TRACE(14, AGI, "AGI_LogicNameReply: Could not update Agent information [%d]\n", static_cast<int>(id));
  return 1;
}

// The slot of a module type's version text, or -1.
static int AGI_VersionSlot(int iType) {
  // Types that share a slot overwrite each other's text, so the last one in a reply is the one
  // kept. A new slot also needs room in szVersionStrings.
  switch (iType) {
    case VERSION_TYPE_AGENT_WINDOWS:
    case VERSION_TYPE_AGENT_SOLARIS:
    case VERSION_TYPE_AGENT_LINUX:
      return 0;
    case VERSION_TYPE_KERNEL_NT:
    case VERSION_TYPE_KERNEL_2K:
    case VERSION_TYPE_KERNEL_SOLARIS:
      return 1;
    case VERSION_TYPE_FS_WINDOWS:
      return 2;
    case VERSION_TYPE_VFS_DRV_2K:
      return 3;
    case VERSION_TYPE_EXCHANGE:
      return 4;
    default:
      return -1;
  }
}

int AGI_VersionInfoReply(AGI_MESSAGE_def* psMessage) {
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(psMessage->psCommand);
  if (!extra) {
    EVENT_LOG_TRACE(8, AGI, "AGI_VersionInfoReply: Sorry, no name avaliable (CommandBuffer is NULL)\n");
    return 0;
  }
  // The text lies in this file's own static buffer, not in the message, so it can be split in
  // place.
  char* text = const_cast<char*>(AGI_ExtraText(extra));
  EVENT_LOG_TRACE(4, AGI, "AGI_VersionInfoReply: Got version info from agent [%s]\n", text);
  const DWORD id = psMessage->dwAgentID;
  AGI_AGENT_INFORMATION_def* a = AGI_ReplyAgent(id, "AGI_VersionInfoReply");
  if (!a) return 0;
  int refused = 0;
  // Pieces are separated by '~': "p~q" is handled as "p" and then "q". A closing '~' yields one
  // last, empty piece.
  for (char* piece = text; piece;) {
    char* next = strchr(piece, '~');
    if (next) *next++ = 0;
    // One refused module is enough to reject the agent, but the loop runs on so that the remaining
    // pieces are registered and their texts stored as well.
    if (VERSION_S_AddModule(piece) != 1) refused = 1;
    int type = -1;
    if (sscanf(piece, "[%d]", &type) == 1) {
      const int slot = AGI_VersionSlot(type);
      if (slot >= 0) snprintf(a->szVersionStrings[slot], AGI_NAME_SIZE, "%.*s", AGI_NAME_SIZE - 1, piece);
    }
    piece = next;
  }
  // The agent is marked disconnected and the version step stays invalid. Discovery is not
  // continued from here, yet the result is 1 because the reply itself was handled.
  if (refused) {
    St(a->flConnected, 0u);
    a->flVersionProblem = 1;
    return 1;
  }
  if (AGI_Word(psMessage->psCommand, 0) != GEN_BriskoServerShortTerm) {
    // A server of another edition: the agent stays listed as disconnected.
    a->flEditionMismatch = 1;
    St(a->flConnected, 0u);
    EVENT_LOG_TRACE(14, AGI, "AGI_VersionInfoReply: agent [%d] reports edition [%u]\n", static_cast<int>(id),
                    AGI_Word(psMessage->psCommand, 0));
    return 1;
  }
  a->flEditionMismatch = 0;
  a->sValidInformationFlags.flVersionInfoValid = 1;
  if (!AGI_S_UpdateAgentInformation(id))
    EVENT_LOG_TRACE(14, AGI, "AGI_VersionInfoReply: Could not update Agent information\n");
  return 1;
}

int AGI_GetAgentPriorityReply(AGI_MESSAGE_def* psMessage) {
  const DWORD id = psMessage->dwAgentID;
  AGI_AGENT_INFORMATION_def* a = AGI_ReplyAgent(id, "AGI_GetAgentPriorityReply");
  if (!a) return 0;
  a->dwPriority = AGI_Word(psMessage->psCommand, 0);
  a->sValidInformationFlags.flPriorityValid = 1;
  // Passes on the result of the next step, unlike the name and version handlers, which return 1
  // even when that step fails.
  return AGI_S_UpdateAgentInformation(id);
}

// Sorts the agent's disks by looking up their signatures in the server's catalogue. A disk found
// there under a number outside the agent range is the server's own; an unknown disk, or one
// already in the range, is added and updated through DAS. The disk list must be marked valid
// beforehand.
int AGI_MarkLocalPhysicalDisksPerAgent(DWORD dwAgentID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  if (!a || !a->sValidInformationFlags.flKnownPhysicalDisksValid) {
    EVENT_LOG_TRACE(8, AGI, "AGI_MarkLocalPhysicalDisksPerAgent: agent [%d] disks are not valid\n",
                    static_cast<int>(dwAgentID));
    return 0;
  }
  // Updates stay suspended during the loop, so a disk that fails must be skipped with continue; an
  // early return would miss the matching resume.
  VM_S_SuspendUpdate();
  for (LIST_ENTRY* e = a->sKnownPhysicalDisks.Flink; e != &a->sKnownPhysicalDisks; e = e->Flink) {
    AGI_AGENT_KNOWN_PHYSICAL_DISK* k = CONTAINING_RECORD(e, AGI_AGENT_KNOWN_PHYSICAL_DISK, sListEntry);
    VMDB_PHYSICAL_DISK* d = VMDB_S_GetPhysicalDiskByPhysicalSignature(k->dwSignature);
    if (d && (d->uiPhysicalDiskNumber < AGI_FIRST_AGENT_DISK || d->uiPhysicalDiskNumber > AGI_LAST_AGENT_DISK)) {
      k->flDASAccessed = 0;
      EVENT_LOG_TRACE(6, AGI, "AGI_MarkLocalPhysicalDisksPerAgent: disk [%s] [%x] of agent [%s] is the server's own\n",
                      k->szName, k->dwSignature, a->szLogicName);
      continue;
    }
    k->flDASAccessed = 1;
    if (!d)
      EVENT_LOG_TRACE(8, AGI,
                      "AGI_MarkLocalPhysicalDisksPerAgent: Got a LOCAL physical disk from agent [%s]-->[%s] [%x], DAS "
                      "accessed\n",
                      a->szLogicName, k->szName, k->dwSignature);
    // A number of 0 means that the disk could not be added; the loop then goes on with the next
    // one.
    const DWORD number = static_cast<DWORD>(DAS_S_AddPhysicalDisk(k->dwSignature, dwAgentID, k));
    if (!number) {
      EVENT_LOG_TRACE(8, AGI, "AGI_MarkLocalPhysicalDisksPerAgent:  Could not add disk with signature [%x]\n",
                      k->dwSignature);
      continue;
    }
    if (!DAS_S_UpdatePhysicalDisk(number, dwAgentID, k->qwLengthInSectors, k->szName, k->qwCylinders,
                                  k->dwTracksPerCylinder, k->dwSectorsPerTrack, k->flClusterDisk)) {
      EVENT_LOG_TRACE(8, AGI,
                      "AGI_MarkLocalPhysicalDisksPerAgent: Could not DAS_S_UpdatePhysicalDisk for disk with signature "
                      "[%x]\n",
                      k->dwSignature);
      continue;
    }
    // A disk that was already catalogued takes over the number DAS returned.
    if (d) d->uiPhysicalDiskNumber = number;
  }
  VM_S_ResumeUpdate();
  return 1;
}

// Each reply carries one disk, and a signature of 0 ends the enumeration. A disk is appended to
// the list and the next one is asked for, so the step's flag stays 0 until the closing reply.
int AGI_PhysicalDiskReply(AGI_MESSAGE_def* psMessage) {
  const DWORD id = psMessage->dwAgentID;
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  AGI_AGENT_INFORMATION_def* a = AGI_ReplyAgent(id, "AGI_PhysicalDiskReply");
  if (!a) return 0;
  const DWORD signature = AGI_Word(rec, 0);
  if (signature == 0) {
    // Set before the marking, which refuses to work on a list that is not valid.
    a->sValidInformationFlags.flKnownPhysicalDisksValid = 1;
    if (!AGI_MarkLocalPhysicalDisksPerAgent(id))
      EVENT_LOG_TRACE(8, AGI, "AGI_PhysicalDiskReply: AGI_MarkLocalPhysicalDisksPerAgent failed [%d]\n",
                      static_cast<int>(id));
    AGI_S_UpdateAgentInformation(id);
    return 1;
  }
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(rec);
  if (!extra) {
    EVENT_LOG_TRACE(14, AGI, "AGI_PhysicalDiskReply: No physical disk name \n");
    return 0;
  }
  AGI_AGENT_KNOWN_PHYSICAL_DISK* k =
      static_cast<AGI_AGENT_KNOWN_PHYSICAL_DISK*>(MEM_S_GetChunk(&AGI_sKnownPhysicalDisksMemoryPool));
  if (!k) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PhysicalDiskReply: Could not allocate AGI_sKnownPhysicalDisksMemoryPool\n");
    return 0;
  }
  memset(k, 0, sizeof *k);
  k->dwSignature = signature;
  // The 64-bit length takes bytes 4 to 11 and the cylinders bytes 12 to 19, so the 32-bit values
  // continue at word 5.
  k->qwLengthInSectors = VAC_S_GetArgument64(rec, 4);
  k->qwCylinders = VAC_S_GetArgument64(rec, 12);
  k->dwTracksPerCylinder = AGI_Word(rec, 5);
  k->dwSectorsPerTrack = AGI_Word(rec, 6);
  snprintf(k->szName, sizeof k->szName, "%.*s", AGI_NAME_SIZE - 1, AGI_ExtraText(extra));
  switch (AGI_Word(rec, 7)) {
    case 1:
      k->flClusterDisk = 1;
      break;
    case AGI_CLUSTER_STATUS_UNREADABLE: {
      // inet_ntop expects network byte order, while the argument word is in host order.
      const DWORD address = htonl(AGI_Word(rec, 8));
      char dotted[INET_ADDRSTRLEN] = "";
      if (!inet_ntop(AF_INET, &address, dotted, sizeof dotted)) dotted[0] = 0;
      CLOG_Add(AGI_CLOG_CLUSTER_STATUS_UNREADABLE, dotted);
      EVENT_LOG_TRACE(18, AGI,
                      "Failed to access cluster status on %s. The QV Client service does not have the required "
                      "permissions.",
                      dotted);
      // A disk whose cluster status could not be read is treated as a cluster disk, the same as
      // one reported with status 1.
      k->flClusterDisk = 1;
      break;
    }
    default:
      k->flClusterDisk = 0;
      break;
  }
  InsertTailList(&a->sKnownPhysicalDisks, &k->sListEntry);
  St(a->dwKnownPhysicalDisksCount, Ld(a->dwKnownPhysicalDisksCount) + 1);
  // The first question of the step carries zeros; each later one carries the signature and length
  // of the disk just stored, which marks the place in the enumeration.
  if (!AGI_Ask(id, AGI_CMD_PHYSICAL_DISKS, signature, k->qwLengthInSectors)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PhysicalDiskReply: Could not post message to agent [%d]\n", static_cast<int>(id));
    return 0;
  }
  return 1;
}

// Follows the pattern of AGI_PhysicalDiskReply, one volume per reply and signature 0 at the end,
// but the question for the next volume carries only the signature.
int AGI_VolumeReply(AGI_MESSAGE_def* psMessage) {
  const DWORD id = psMessage->dwAgentID;
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  AGI_AGENT_INFORMATION_def* a = AGI_ReplyAgent(id, "AGI_VolumeReply");
  if (!a) return 0;
  const DWORD signature = AGI_Word(rec, 0);
  if (signature == 0) {
    a->sValidInformationFlags.flKnownVolumesValid = 1;
    // The work that needs the complete list waits for the closing reply. Failures here are logged
    // and do not hold up the next discovery step.
    if (!MGR_S_UpdateVolumesSignaturessInClasses(1))
      EVENT_LOG_TRACE(14, AGI, "AGI_VolumeReply: could not update the volume groups' signatures\n");
    if (!AGI_MarkKnownToVMVolumesPerAgent(id))
      EVENT_LOG_TRACE(14, AGI, "AGI_VolumeReply: AGI_MarkKnownToVMVolumesPerAgent failed [%d]\n", static_cast<int>(id));
    AGI_S_UpdateAgentInformation(id);
    return 1;
  }
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(rec);
  if (!extra) {
    EVENT_LOG_TRACE(14, AGI, "AGI_VolumeReply: No volume logical name \n");
    return 0;
  }
  AGI_AGENT_KNOWN_VOLUME* v = static_cast<AGI_AGENT_KNOWN_VOLUME*>(MEM_S_GetChunk(&AGI_sKnownVolumesMemoryPool));
  if (!v) {
    EVENT_LOG_TRACE(8, AGI, "AGI_VolumeReply: Could not allocate AGI_sKnownVolumesMemoryPool\n");
    return 0;
  }
  memset(v, 0, sizeof *v);
  v->dwSignature = signature;
  snprintf(v->szName, sizeof v->szName, "%.*s", AGI_NAME_SIZE - 1, AGI_ExtraText(extra));
  EVENT_LOG_TRACE(4, AGI, "AGI_VolumeReply: Got a volume from agent [%s]-->[%s] [%x]\n", a->szLogicName, v->szName,
                  signature);
  InsertTailList(&a->sKnownVolumes, &v->sListEntry);
  St(a->dwKnownVolumesCount, Ld(a->dwKnownVolumesCount) + 1);
  if (!AGI_Ask(id, AGI_CMD_VOLUMES, signature)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_VolumeReply: Could not post message to agent [%d]\n", static_cast<int>(id));
    return 0;
  }
  return 1;
}

// On "tAGI_Jobs": the registry lock is taken around the changes of the
// record, not while the job files are read.
int AGI_RunningJobsReply(AGI_MESSAGE_def* psMessage) {
  const DWORD id = psMessage->dwAgentID;
  VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  if (!rec) return 0;
  // The copy on this queue was taken after "tAGI" converted the record.
  AGI_AGENT_INFORMATION_def* a = AGI_ReplyAgent(id, "AGI_RunningJobsReply");
  if (!a) return 0;
  const DWORD job = AGI_Word(rec, 0), previous = AGI_Word(rec, 1), type = AGI_Word(rec, 2);
  // Job 0 closes the enumeration. This handler is not on "tAGI", so it has to take the lock itself
  // before it sets the flag and continues the discovery.
  if (job == 0) {
    M_SemaphoreTake(AGI_hProtectionSemaphore);
    a->sValidInformationFlags.flRunningJobsValid = 1;
    const int r = AGI_S_UpdateAgentInformation(id);
    M_SemaphoreGive(AGI_hProtectionSemaphore);
    return r;
  }
  char typeText[32];
  if (type == AGI_JOB_TYPE_MONITOR)
    snprintf(typeText, sizeof typeText, "monitor");
  else if (type == AGI_JOB_TYPE_COW)
    snprintf(typeText, sizeof typeText, "COW");
  else
    snprintf(typeText, sizeof typeText, "unknown %x", type);
  char name[AGI_NAME_SIZE];
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  // Copied under the lock because "tAGI" can rewrite the name; the log line then works on the copy
  // without holding the lock.
  memcpy(name, a->szLogicName, sizeof name);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  EVENT_LOG_TRACE(4, AGI, "AGI_RunningJobsReply: Got a job from agent [%s]-->[ID = %d, PREV = %d , type = %s]\n", name,
                  static_cast<int>(job), static_cast<int>(previous), typeText);
  int sent = 1;
  if (type == AGI_JOB_TYPE_MONITOR) {
    // A monitoring job goes on under a new ID if the job manager has one for it; a result of 0
    // means it has none, and the job is deleted on the agent.
    const DWORD keep = JOB_S_GetAgentRenamedJobID(job);
    if (keep) {
      sent = AGI_S_ChangeJob(id, AGI_CHANGE_JOB_RENAME, job, keep);
    } else {
      EVENT_LOG_TRACE(4, AGI, "AGI_RunningJobsReply: Removing MONITOROING JOB [%d] on agent [%d] \n",
                      static_cast<int>(job), static_cast<int>(id));
      sent = AGI_S_ChangeJob(id, AGI_CHANGE_JOB_DELETE, job, 0);
    }
  } else if (type == AGI_JOB_TYPE_COW) {
    JOB_BROWSE_INFO_def info;
    memset(&info, 0, sizeof info);
    info.dwState = 1;
    const int found = JOB_S_GetJOBBrowseInfoFromFileByID(job, JOB_BROWSE_INFO_FROM_INPROGRESS, &info, 1, 1);
    // A COW job may go on only if its in-progress file was found and shows it as running or new.
    // In all other cases the agent is told to delete it.
    if (found && (info.dwState == JOB_STATE_RUNNING || info.dwState == JOB_STATE_NEW)) {
      EVENT_LOG_TRACE(4, AGI, "Continue of COW JOB %d on agent %d \n", static_cast<int>(job), static_cast<int>(id));
    } else {
      EVENT_LOG_TRACE(4, AGI, "Removing COW JOB %d on agent %d \n", static_cast<int>(job), static_cast<int>(id));
      sent = AGI_S_ChangeJob(id, AGI_CHANGE_JOB_DELETE, job, 0);
    }
  } else {
    // An unknown type is left alone on the agent, but it is still recorded below and the
    // enumeration goes on.
    EVENT_LOG_TRACE(14, AGI, "AGI_RunningJobsReply:: job [%d] has invalid state [%X]\n", static_cast<int>(job), type);
  }
  if (!sent) {
    EVENT_LOG_TRACE(14, AGI, "AGI_RunningJobsReply: Failed on AGI_S_ChangeJob, job [%d], agent [%d]",
                    static_cast<int>(job), static_cast<int>(id));
    return 0;
  }
  AGI_AGENT_RUNNING_JOB* entry = static_cast<AGI_AGENT_RUNNING_JOB*>(MEM_S_GetChunk(&AGI_sRunningJobsMemoryPool));
  if (!entry) {
    EVENT_LOG_TRACE(8, AGI, "AGI_RunningJobsReply: Could not allocate AGI_sRunningJobsMemoryPool\n");
    return 0;
  }
  memset(entry, 0, sizeof *entry);
  // The entry keeps the ID the agent reported, even when the job was just renamed or deleted.
  entry->dwJobID = job;
  entry->dwPrevJobID = previous;
  entry->dwJobType = type;
  // Lets the next discovery drop this entry before it asks for the jobs again, so that jobs do not
  // pile up.
  entry->flRemoveOnRefresh = 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  InsertTailList(&a->sRunningJobs, &entry->sListEntry);
  // The reported job ID marks the place in the enumeration. The entry is inserted and the question
  // posted under one hold of the lock, so the entry is in the list before other lock holders can
  // act on the answer.
  const int r = AGI_Ask(id, AGI_CMD_RUNNING_JOBS, job);
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  if (!r) EVENT_LOG_TRACE(8, AGI, "AGI_RunningJobsReply: Could not post message to agent [%d]\n", static_cast<int>(id));
  return r;
}
