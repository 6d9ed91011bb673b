// The dispatcher of "tAGI": every record an agent sends goes to the handler
// of its command code; the agent log line and the move of running-jobs
// replies to "tAGI_Jobs" live here too.
#include "agents/AGI.h"
#include "agents/AgiInternal.h"
#include "agents/AgiRestore.h"
#include "agents/DAS.h"

#include "jobs/JOB.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <mutex>


// Reason of an abort the agent asks for.
#define AGI_AGENT_ABORT_REASON 7013

// ---------------------------------------------------------------- handlers of other modules

// Codes whose handlers other modules register.
static const DWORD AGI_adwForeignCodes[] = {
    0x1000, 0x1104, 0x1620, 0x1621, 0x1622, 0x1623, 0x1624, 0x1630, 0x1631, 0x1640, 0x1641,
    0x1642, 0x1643, 0x1644, 0x2000, 0x3020, 0x3022, 0x5010, 0x5020, 0x5030, 0x5040, 0x7510,
    0x8001, 0x8101};
// The table and the array below run in parallel: a code's position in one is the position of its
// handler in the other, so a code added to the table gets its handler slot without further change.
#define AGI_FOREIGN_CODES (sizeof AGI_adwForeignCodes / sizeof AGI_adwForeignCodes[0])
// Being static, the slots start null, and a null slot means that no handler is registered for that
// code.
static AGI_COMMAND_HANDLER_def s_apfnForeign[AGI_FOREIGN_CODES];

// Linear search through the table: 0x1000 gives 0, 0x1104 gives 1, and a code that is not listed
// gives -1, which callers must test before they index the handlers.
static int AGI_ForeignIndex(DWORD dwCode) {
  for (size_t i = 0; i < AGI_FOREIGN_CODES; ++i)
    if (AGI_adwForeignCodes[i] == dwCode) return static_cast<int>(i);
  return -1;
}

// Returns 0 for a code outside the table. A later call for the same code replaces the earlier
// handler, and a null handler puts the slot back to unregistered.
int AGI_S_SetCommandHandler(DWORD dwCode, AGI_COMMAND_HANDLER_def pfnHandler) {
  const int i = AGI_ForeignIndex(dwCode);
  if (i < 0) return 0;
  // The release store pairs with the acquire loads in AGI_Action, so the thread that picks up the
  // handler also sees what the registering thread wrote before it.
  __atomic_store_n(&s_apfnForeign[i], pfnHandler, __ATOMIC_RELEASE);
  return 1;
}

// ---------------------------------------------------------------- running-jobs replies

int AGI_PostJobMessage(AGI_MESSAGE_def* psMessage) {
  // The reply is copied in full, message, record and extra buffer, because AGI_Cyclic frees the
  // original as soon as AGI_Action returns while "tAGI_Jobs" may still be working on it.
  if (!psMessage || !psMessage->psCommand || !AGI_sJobsMessageQueue) return 0;
  AGI_MESSAGE_def* m = static_cast<AGI_MESSAGE_def*>(MSGQ_S_GetChunkForMessage(AGI_sJobsMessageQueue));
  if (!m) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PostJobMessage: Could not allocate message from AGI_sJobsMessageQueue");
    return 0;
  }
  VAC_AGENT_COMMAND_INFORMATION* rec =
      static_cast<VAC_AGENT_COMMAND_INFORMATION*>(MEM_S_GetChunk(&AGI_sAgentCommandsMemoryPool));
  if (!rec) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PostJobMessage: Could not allocate chunk from AGI_sAgentCommandsMemoryPool\n");
    MSGQ_S_FreeMessage(AGI_sJobsMessageQueue, m);
    return 0;
  }
  memcpy(rec, psMessage->psCommand, sizeof *rec);
  // The memcpy also copied the original's handle. It is cleared at once, since AGI_S_FreeCommand
  // on this copy would otherwise release the buffer that the original still owns.
  rec->hExtraBuffer.set(0);
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(psMessage->psCommand);
  if (extra) {
    AGI_EXTRA_BUFFER_def* copy = static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
    const DWORD h = copy ? AGI_S_NewHandle(copy) : 0;
    if (!h) {
      EVENT_LOG_TRACE(8, AGI, "AGI_PostJobMessage: Could not allocate chunk from AGI_sAgentsCommandsBufferMemoryPool\n");
      // The copy has no handle in the record yet, so freeing the record would not reach it and it
      // goes back to its pool separately; it may be null here.
      AGI_S_FreeExtraBuffer(copy);
      AGI_S_FreeCommand(rec);
      MSGQ_S_FreeMessage(AGI_sJobsMessageQueue, m);
      return 0;
    }
    memcpy(copy, extra, sizeof *copy);
    rec->hExtraBuffer.set(h);
  }
  *m = *psMessage;
  // The assignment above brought over the original's record pointer. Without this line both
  // threads would use and free the same record.
  m->psCommand = rec;
  if (!MSGQ_S_PostMessage(AGI_sJobsMessageQueue, m, 0)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_PostJobMessage, Could not post job message \n");
    AGI_S_FreeCommand(rec);
    MSGQ_S_FreeMessage(AGI_sJobsMessageQueue, m);
    return 0;
  }
  // From here "tAGI_Jobs" owns the copies and frees them after handling.
  return 1;
}

// ---------------------------------------------------------------- agent log line

// 1 when every run of '%' in the text has an even length.
static int AGI_PercentRunsEven(const char* psz) {
  for (const char* p = psz; *p;) {
    if (*p != '%') {
      ++p;
      continue;
    }
    // "50%%" has one run of two and passes; "%d" has a run of one and "%%%" a run of three, and
    // both are refused.
    size_t run = 0;
    while (*p == '%') ++run, ++p;
    if (run % 2) return 0;
  }
  return 1;
}

// Expects text such as "1-8-4-2-7:disk added": kind 1, level 8, version 4/2.7, then the message.
// That example goes to EventLog at level 8. An unknown kind logs nothing and still returns 1.
int AGI_SendToLog(DWORD dwAgentID, const AGI_EXTRA_BUFFER_def* psExtra) {
  const DWORD address = AGI_S_GetAgentIp(dwAgentID);
  const BYTE* ip = reinterpret_cast<const BYTE*>(&address);
  const char* data = psExtra ? reinterpret_cast<const char*>(psExtra->bBufferData) : "";
  DWORD length = psExtra ? psExtra->dwLength : 0;
  // The length comes with the buffer, so it is cut to the array's size before any search or copy
  // relies on it.
  if (length > AGI_EXTRA_BUFFER_DATA_SIZE) length = AGI_EXTRA_BUFFER_DATA_SIZE;
  const char* colon = static_cast<const char*>(memchr(data, ':', length));
  // The numbers before the colon (or in the whole text without one).
  char head[64];
  const size_t headLength = colon ? static_cast<size_t>(colon - data) : length;
  snprintf(head, sizeof head, "%.*s", static_cast<int>(headLength < sizeof head ? headLength : sizeof head - 1), data);
  // sscanf stops at the first part that does not match and leaves the rest at these defaults.
  // "1-8" sets only kind and level; text without numbers keeps kind -1, which no case below
  // handles.
  int kind = -1, level = 0, major = 0, minor = 0, patch = 0;
  sscanf(head, "%d-%d-%d-%d-%d", &kind, &level, &major, &minor, &patch);
  char message[AGI_LOG_LINE_SIZE] = "";
  if (colon) {
    // The bytes after the colon: "0-1:ab" has length 6 and a head of 3, which leaves 2.
    const size_t rest = length - headLength - 1;
    size_t n = rest < AGI_LOG_LINE_SIZE - 1 ? rest : AGI_LOG_LINE_SIZE - 1;
    const char* nul = static_cast<const char*>(memchr(colon + 1, 0, n));
    if (nul) n = static_cast<size_t>(nul - (colon + 1));
    memcpy(message, colon + 1, n);
    message[n] = 0;
  }
  char line[AGI_LOG_LINE_SIZE];
  snprintf(line, sizeof line, "Agent %d.%d.%d.%d: Agent version %d/%d.%d: %s\n", ip[0], ip[1], ip[2], ip[3], major, minor,
           patch, message);
  if (!AGI_PercentRunsEven(line)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_SendToLog: Error in input string [%s], printf style tokens exists.", line);
    return 0;
  }
  switch (kind) {
    case 0:
      PrintToTrace("%s", line);
      break;
    case 1:
      EventLog(level, AGI, "%s", line);
      break;
    case 2:
      PrintToTrace("CLOG request from agent: %s", line);
      break;
    default:
      break;
  }
  return 1;
}

// ---------------------------------------------------------------- dispatch

static DWORD AGI_Word(const VAC_AGENT_COMMAND_INFORMATION* rec, DWORD n) { return VAC_S_GetArgument32(rec, 4 * n); }

// Runs on "tAGI" with AGI_hProtectionSemaphore held by AGI_Cyclic. Returns nonzero when the
// command was handled; a 0 is only logged there.
int AGI_Action(AGI_MESSAGE_def* psMessage, int* pflKeep) {
  // A value of 1 tells AGI_Cyclic to free the message after the call.
  if (pflKeep) *pflKeep = 1;
  if (!psMessage || !psMessage->psCommand) {
    EVENT_LOG_TRACE(8, AGI, "AGI_Action: the message doesn't include any command \n");
    return 0;
  }
  const DWORD agent = psMessage->dwAgentID;
  if (!AGI_GetAgentInformationByID(agent)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_Action: Could not find agent by ID [%d]\n", static_cast<int>(agent));
    return 0;
  }
  VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  // Converts the record in place before its code or arguments are read. It must happen once only;
  // the copy made by AGI_PostJobMessage is therefore already converted.
  VAC_S_SwapCommand(rec, VAC_SWAP_FROM_WIRE);
  const DWORD code = rec->dwCommandCode.get();
  EVENT_LOG_PrintVAComm("AGI_Action: AGI: Got command [%.4X] \n", code);
  switch (code) {
    case 0x1001:
      JOB_S_AbortEx(AGI_Word(rec, 0), AGI_AGENT_ABORT_REASON);
      return 1;
    case 0x1202:
    case 0x3021:
      return 1;
    case 0x1250:
    case 0x1625:
    case 0x1633:
    case 0x1645:
      return AGI_S_UpdateVolumesAndDatabaseLayout(agent);
    case AGI_CMD_LOGIC_NAME_REPLY:
      return AGI_LogicNameReply(psMessage);
    case AGI_CMD_VERSION_INFO_REPLY:
      return AGI_VersionInfoReply(psMessage);
    case AGI_CMD_VOLUMES_REPLY:
      return AGI_VolumeReply(psMessage);
    case AGI_CMD_PHYSICAL_DISKS_REPLY:
      return AGI_PhysicalDiskReply(psMessage);
    case AGI_CMD_PRIORITY_REPLY:
      return AGI_GetAgentPriorityReply(psMessage);
    case AGI_CMD_RUNNING_JOBS_REPLY:
      return AGI_PostJobMessage(psMessage);
    case AGI_CMD_AGENT_LOG:
      return AGI_SendToLog(agent, AGI_S_GetExtraBuffer(rec));
    case 0x7001: {
      const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(rec);
      // The arguments are packed: a word at byte 0, a single byte at 4 and a word at 5, which
      // AGI_Word cannot address because it steps by four.
      return DAS_S_ReadBlockReply(AGI_Word(rec, 0), rec->abArguments[4], VAC_S_GetArgument32(rec, 5),
                                  extra ? extra->bBufferData : nullptr, extra ? extra->dwLength : 0);
    }
    case 0x7101:
      return DAS_S_WriteBlockReply(AGI_Word(rec, 0), AGI_Word(rec, 1), AGI_Word(rec, 2));
    case AGI_CMD_SCRIPT_REPLY: {
      // The script's owner first, then the log-purge result it may carry.
      AGI_COMMAND_HANDLER_def handler = __atomic_load_n(&s_apfnForeign[AGI_ForeignIndex(code)], __ATOMIC_ACQUIRE);
      // Without a registered handler the reply counts as handled, unlike the codes in the default
      // branch.
      const int r = handler ? handler(psMessage) : 1;
      AGI_HandlePurgeLogsReply(rec->abArguments);
      return r;
    }
    default: {
      // A negative result means the restore code does not know the command; 0 and above is its
      // final result.
      const int restore = AGI_RestoreAction(psMessage);
      if (restore >= 0) return restore;
      const int i = AGI_ForeignIndex(code);
      if (i < 0) {
        EVENT_LOG_TRACE(8, AGI, "AGI_Action: Unknown command %X\n", code);
        return 0;
      }
      AGI_COMMAND_HANDLER_def handler = __atomic_load_n(&s_apfnForeign[i], __ATOMIC_ACQUIRE);
      if (handler) return handler(psMessage);
      break;
    }
  }
  EVENT_LOG_TRACE(8, AGI, "AGI_Action: no handler for command %X yet\n", code);
  return 0;
}
