// Agent scripts, block signatures and point-in-time reports.
#include "agents/AgiScripts.h"

#include "agents/AGI.h"
#include "agents/AgiDatabases.h"
#include "agents/AgiInternal.h"
#include "agents/AgiRestore.h"
#include "cow/COW.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/Endian.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "jobs/JobControl.h"
#include "jobs/JobMount.h"
#include "manager/MGR.h"
#include "manager/MgrPolicyScripts.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr INT kLabelUnknownAgent = 10001;
constexpr INT kDefaultLTTimeOut = 600;

// A failure text that AGI_S_PostPitReplay adds as a job event must begin with its identifier and a
// space, because that method cuts the identifier out at the first space: "QVS7006E The
// point-in-time..." yields "QVS7006E".
const ML_CAT_MESSAGE_def kMessages[] = {
    // (agent name)
    {AGI_PIT_EVENT_DONE, "QVS1005I Agent %s ran the point-in-time script."},
    {AGI_PIT_EVENT_TIMED_OUT, "QVS5001W The point-in-time script on agent %s timed out."},
    {AGI_PIT_CLOG_TIMED_OUT, "QVS5518W The point-in-time script on agent %s timed out."},
    {AGI_PIT_TEXT_FAILED_OTHER, "QVS7005E The point-in-time script on agent %s reported an error."},
    {AGI_PIT_TEXT_FAILED, "QVS7006E The point-in-time script on agent %s failed."},
    {AGI_PIT_CLOG_FAILED, "QVS7537E The point-in-time script on agent %s failed."},
    {kLabelUnknownAgent, "Unknown agent"},
};

// Argument offsets.
constexpr DWORD kScriptName = 0, kScriptParameters = 64, kScriptText = 104;
// The first three offsets hold for the request only. The reply puts its status at 0, the output
// length at 4 and the ID at 8; the activation name is at 12 in both directions.
constexpr DWORD kLTLength = 0, kLTID = 4, kLTTimeOut = 8, kLTName = 12;

// Owners of the long-text activation names (compared up to the first "<").
enum class Owner { kJobMount, kPolicy, kDataMover, kNone };
struct Route {
  const char* name;
  Owner owner;
};
// Names must match in full, so the suffix matters: PRE_VOLUME_RESTORE_SCRIPT belongs to the data
// mover, while PRE_VOLUME_RESTORE_SCRIPT_IMIDIATE belongs to the policy scripts. A prefix match
// would send one to the other's owner.
const Route kRoutes[] = {
    {"LT_SCRIPT", Owner::kJobMount},
    {"POST_SNAPSHOT_SCRIPT", Owner::kPolicy},
    {"POST_CATALOG_SCRIPT", Owner::kPolicy},
    {"COMPLETION_SCRIPT", Owner::kPolicy},
    {"PRE_PIT_SCRIPT", Owner::kPolicy},
    {"POST_PIT_SCRIPT", Owner::kPolicy},
    {"PRE_PIT_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"POST_PIT_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"POST_SNAPSHOT_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"POST_CATALOG_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"COMPLETION_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"PRE_VOLUME_RESTORE_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"POST_VOLUME_RESTORE_SCRIPT_IMIDIATE", Owner::kPolicy},
    {"PRE_VOLUME_RESTORE_SCRIPT", Owner::kDataMover},
    {"POST_VOLUME_RESTORE_SCRIPT", Owner::kDataMover},
};

// The comparison is exact and case-sensitive; an empty or unlisted name yields kNone.
Owner OwnerOf(const std::string& head) {
  for (const Route& r : kRoutes)
    if (head == r.name) return r.owner;
  return Owner::kNone;
}

// 0 when the job is not active, 1 when the agent is one of its agents, -1 when it is not.
int AgentOfJob(DWORD dwJobID, DWORD dwAgentID) {
  // While the job queues' semaphore does not exist, every job counts as not active.
  if (!MGR_hJobQueuesProtectionSemaphore) return 0;
  // The semaphore is held while the job record and its agent list are walked. The answer can be
  // out of date once it is given back, so callers that need the record look the job up again under
  // the semaphore.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  int r = 0;
  if (job && job->Id == dwJobID) {
    r = -1;
    // The walk starts from null and ends at null. Agent ID 0 never matches, so a message without a
    // valid agent cannot pass as a member of a job.
    for (JOB_AGENT_INFO_def* a = JOB_S_GetNextJobAgentInfo(job, nullptr); a; a = JOB_S_GetNextJobAgentInfo(job, a))
      if (a->dwAgentID == dwAgentID && dwAgentID != 0) r = 1;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return r;
}

// Returns a copy, so the text does not depend on the agent record afterwards. strnlen bounds the
// read to the field, which may be filled without a terminator.
std::string AgentName(DWORD dwAgentID) {
  if (AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID))
    return std::string(a->szLogicName, strnlen(a->szLogicName, sizeof a->szLogicName));
  EVENT_LOG_TRACE(8, AGI, "AGI_S_PostPitReplay: Can't AGI_GetAgentInformationByID [%d]\n",
                  static_cast<int>(dwAgentID));
  return ml_catString(kLabelUnknownAgent);
}

AGI_EXTRA_BUFFER_def* NewExtraBuffer() {
  return static_cast<AGI_EXTRA_BUFFER_def*>(MEM_S_GetChunk(&AGI_sAgentsCommandsBufferMemoryPool));
}

int OnScriptReply(AGI_MESSAGE_def* m) { return AGI_S_ActivateScriptReply(m); }
// The owners of long-text replies run on "tAGI_Jobs", away from the registry lock.
int OnLTScriptReply(AGI_MESSAGE_def* m) { return AGI_PostJobMessage(m); }
int OnSignaturesReply(AGI_MESSAGE_def* m) { return AGI_S_CalcBlocksSignaturesReply(m); }
// The flags are at argument 0 and the job ID at argument 4. The agent ID is taken from the
// message, where the receiving side put the ID of the link's node, and not from the agent's own
// data.
int OnPitReplay(AGI_MESSAGE_def* m) {
  return AGI_S_PostPitReplay(VAC_S_GetArgument32(m->psCommand, 0), VAC_S_GetArgument32(m->psCommand, 4),
                             m->dwAgentID);
}

}  // namespace

int AGI_SCRIPTS_S_Init(void) {
  ml_catRegisterMessages(kMessages, sizeof kMessages / sizeof kMessages[0]);
  AGI_S_SetCommandHandler(AGI_CMD_SCRIPT_REPLY, OnScriptReply);
  AGI_S_SetCommandHandler(AGI_CMD_LT_SCRIPT_REPLY, OnLTScriptReply);
  AGI_S_SetCommandHandler(AGI_CMD_CALC_BLOCKS_SIGNATURES_REPLY, OnSignaturesReply);
  AGI_S_SetCommandHandler(AGI_CMD_PIT_REPLAY, OnPitReplay);
  return 1;
}

// ---------------------------------------------------------------- built-in scripts

int AGI_S_ActivateScript(DWORD dwAgentID, const char* pszScript, const DWORD adwParameters[AGI_SCRIPT_PARAMETERS],
                         const char* pszText) {
  // A null name counts as empty and is sent as a zeroed name field. A name of exactly 64
  // characters fills the field up to the parameters at offset 64, without a terminator.
  const size_t nameLength = pszScript ? strlen(pszScript) : 0;
  if (nameLength > AGI_SCRIPT_NAME_MAX) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateScript - [%.64s] line to long\n", pszScript);
    return 0;
  }
  EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateScript - [%s] \n", pszScript ? pszScript : "");
  if (!AGI_GetAgentInformationByID(dwAgentID)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateScript - [%d] agent id not valid\n", static_cast<int>(dwAgentID));
    return 0;
  }
  VAC_AGENT_COMMAND_INFORMATION r;
  // The copies below write no terminators and may leave fields short, so the zeroed record is what
  // ends the strings and clears the unused bytes.
  memset(&r, 0, sizeof r);
  if (nameLength) memcpy(r.abArguments + kScriptName, pszScript, nameLength);
  // Ten words take bytes 64 to 103, right up to the text at 104. Without an array, zeros are sent.
  for (DWORD i = 0; i < AGI_SCRIPT_PARAMETERS; ++i)
    VAC_S_SetArgument32(&r, kScriptParameters + 4 * i, adwParameters ? adwParameters[i] : 0);
  if (pszText) memcpy(r.abArguments + kScriptText, pszText, strnlen(pszText, AGI_SCRIPT_TEXT_SIZE));
  // The argument block is copied into a pooled record before this returns, so the local record may
  // go out of scope.
  if (!AGI_PostAgentCommand(dwAgentID, AGI_CMD_SCRIPT, r.abArguments, nullptr)) {
    EVENT_LOG_TRACE(16, AGI, "AGI_S_ActivateScript - send cmd failed\n");
    return 0;
  }
  return 1;
}

int AGI_S_ActivateScriptReply(AGI_MESSAGE_def* psMessage) {
  if (!psMessage || !psMessage->psCommand) return 0;
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  // Word 0 the status, words 1 to 10 the request's parameters.
  auto word = [rec](DWORD n) { return VAC_S_GetArgument32(rec, 1 + 4 * n); };
  // word(n) reads at byte 1 + 4n: the status is at byte 1 and request parameter i at byte 5 + 4i.
  // Parameter 3, which selects the branch below, is therefore at byte 17.
  const DWORD status = word(0);
  if (word(1 + 3) == 5) {
    // The log purge of an Exchange database ran: the database is unfrozen now.
    if (!AGI_hMultiMessageProtectionSemaphore) return 0;
    // Held from getting the multi-message until the unfreeze is sent or the message is freed, so
    // that no other holder of the semaphore finds it half filled.
    M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
    AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage();
    int ok = mm != nullptr;
    if (mm) {
      // The unfreeze reply finds the agent in it and frees it.
      mm->dwJobID = word(1 + 6);
      // The agent is added before the unfreeze is sent, because the reply to it looks the agent up
      // in this message. If adding fails, nothing is sent. Parameters 5, 6 and 7 of the request
      // come back here as arguments of the unfreeze, 6 being the job ID.
      ok = AGI_S_AddAgentToMultiMessage(mm, psMessage->dwAgentID) &&
           AGI_S_UnFreezeExchange(psMessage->dwAgentID, word(1 + 5), mm->dwID, word(1 + 6), word(1 + 7));
      // With no unfreeze on its way, no reply will free the multi-message, so it is freed here.
      if (!ok) AGI_S_FreeMultiMessage(mm);
    }
    if (!ok) {
      EVENT_LOG_TRACE(18, AGI, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
      M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
      return 0;
    }
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  }
  EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateScriptReply - script status [%d]\n", static_cast<int>(status));
  return 1;
}

// ---------------------------------------------------------------- long-text scripts

int AGI_S_ActivateLTScript(DWORD dwAgentID, const char* pbData, DWORD dwLength, DWORD dwID, const char* pszActivation,
                           INT iTimeOut) {
  if (!pbData) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateLTScript - szScriptActivationString == NULL\n");
    return 0;
  }
  if (dwLength > AGI_LT_SCRIPT_DATA_MAX) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateLTScript - [%.64s] line to long\n", pbData);
    return 0;
  }
  AGI_AGENT_INFORMATION_def* agent = AGI_GetAgentInformationByID(dwAgentID);
  if (!agent) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateLTScript - [%d] agent id not valid\n", static_cast<int>(dwAgentID));
    return 0;
  }
  // The data is counted and need not be terminated, hence the explicit precision.
  EVENT_LOG_TRACE(8, AGI, "Agent [%s] AGI_S_ActivateLTScript - [%.*s] \n", agent->szLogicName,
                  static_cast<int>(dwLength), pbData);
  // Taken after the last check of the arguments: once the chunk is held, no path returns before
  // AGI_PostAgentCommand takes it over, so none has to give it back. A new early return below this
  // line would have to.
  AGI_EXTRA_BUFFER_def* extra = NewExtraBuffer();
  if (!extra) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateLTScript - failed to get command buffer\n");
    return 0;
  }
  memcpy(extra->bBufferData, pbData, dwLength);
  extra->dwLength = dwLength;
  // Only -1 asks for the configured time-out, and a configured value of zero or less falls back to
  // 600 seconds. Other values, 0 included, go to the agent unchanged.
  if (iTimeOut == -1) {
    iTimeOut = VOK_CONF_sStaticConfiguration.dwLTScriptTimeOut;
    if (iTimeOut <= 0) iTimeOut = kDefaultLTTimeOut;
  }
  VAC_AGENT_COMMAND_INFORMATION r;
  memset(&r, 0, sizeof r);
  VAC_S_SetArgument32(&r, kLTLength, dwLength);
  VAC_S_SetArgument32(&r, kLTID, dwID);
  VAC_S_SetArgument32(&r, kLTTimeOut, static_cast<DWORD>(iTimeOut));
  // At most 519 bytes are copied into a zeroed field of 520, so the name stays terminated even
  // when it is cut.
  if (pszActivation)
    memcpy(r.abArguments + kLTName, pszActivation, strnlen(pszActivation, AGI_LT_SCRIPT_NAME_SIZE - 1));
  // The extra buffer belongs to the agent interface from here on.
  if (!AGI_PostAgentCommand(dwAgentID, AGI_CMD_LT_SCRIPT, r.abArguments, extra)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateLTScript - send cmd failed\n");
    return 0;
  }
  return 1;
}

int AGI_S_ActivateAgentScriptWrapper(const char* pszCommandLine, const char* pbParameters, DWORD dwLength, DWORD dwID,
                                     DWORD dwAgentID, const char* pszActivation, INT iTimeOut) {
  const size_t lineLength = pszCommandLine ? strlen(pszCommandLine) : 0;
  // The separator counts towards the limit: a command line of 10 characters leaves room for 16,372
  // parameter bytes (10 + 1 + 16,372 = 16,383), and one more is refused. A null parameter block is
  // accepted only with length 0.
  if ((!pbParameters && dwLength) || lineLength + 1 + dwLength > AGI_LT_SCRIPT_DATA_MAX) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateAgentScriptWrapper - activation data too long [%u]\n",
                    static_cast<unsigned>(lineLength + 1 + dwLength));
    return 0;
  }
  std::string data;
  data.reserve(lineLength + 1 + dwLength);
  data.append(pszCommandLine ? pszCommandLine : "", lineLength);
  // The separator is written even when one side is empty: "run.cmd" without parameters is sent as
  // "run.cmd|", and a null command line gives data that starts with "|".
  data += '|';
  if (dwLength) data.append(pbParameters, dwLength);
  // Passed by pointer and size, since the parameter block may contain zero bytes. The callee
  // copies the data into its own buffer, so the local string may end with this call.
  if (!AGI_S_ActivateLTScript(dwAgentID, data.data(), static_cast<DWORD>(data.size()), dwID, pszActivation, iTimeOut)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_ActivateAgentScriptWrapper - AGI_S_ActivateLTScript failed \n");
    return 0;
  }
  return 1;
}

int AGI_S_ActivateLTScriptReply(AGI_MESSAGE_def* psMessage) {
  if (!psMessage || !psMessage->psCommand) return 0;
  const VAC_AGENT_COMMAND_INFORMATION* rec = psMessage->psCommand;
  const DWORD status = VAC_S_GetArgument32(rec, 0);
  DWORD length = VAC_S_GetArgument32(rec, 4);
  const DWORD id = VAC_S_GetArgument32(rec, 8);
  // Refusing a length equal to the buffer size keeps the accepted maximum at 8,191, so at least
  // one zero byte follows the output in the zero-filled buffer below.
  if (length >= AGI_LT_SCRIPT_OUTPUT_SIZE) {
    EVENT_LOG_TRACE(16, AGI,
                    "AGI_S_ActivateLTScriptReply - script status [%d] job [%d] is out of buffer range (dwReplyLength = "
                    "%d), ignore it.\n",
                    static_cast<int>(status), static_cast<int>(id), static_cast<int>(length));
    return 0;
  }
  // The output: at most what the extra buffer holds (none: empty).
  std::vector<BYTE> output(AGI_LT_SCRIPT_OUTPUT_SIZE, 0);
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(rec);
  // The stored length is capped at the buffer's capacity, and a reply without an extra buffer
  // holds 0 bytes.
  const DWORD held = extra ? (extra->dwLength < AGI_EXTRA_BUFFER_DATA_SIZE ? extra->dwLength : AGI_EXTRA_BUFFER_DATA_SIZE) : 0;
  // The length the agent states is not relied on beyond what arrived: with 500 stated and 200
  // held, the owner gets 200 bytes.
  if (length > held) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateLTScriptReply - job [%d] output length %u, %u bytes came\n",
                    static_cast<int>(id), static_cast<unsigned>(length), static_cast<unsigned>(held));
    length = held;
  }
  // A length above zero implies that the extra buffer exists, since it was cut to 0 otherwise.
  if (length) memcpy(output.data(), extra->bBufferData, length);
  EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateLTScriptReply - script status [%d] job [%d]\n", static_cast<int>(status),
                  static_cast<int>(id));
  char name[AGI_LT_SCRIPT_NAME_SIZE];
  // The name comes from the agent and may lack a terminator, so 519 bytes are copied and the last
  // one is set here.
  memcpy(name, rec->abArguments + kLTName, AGI_LT_SCRIPT_NAME_SIZE - 1);
  name[AGI_LT_SCRIPT_NAME_SIZE - 1] = 0;
  // Only the part before "<" selects the owner: "LT_SCRIPT<7>" is looked up as "LT_SCRIPT". The
  // callbacks still get the whole name.
  const char* open = strchr(name, '<');
  const std::string head(name, open ? static_cast<size_t>(open - name) : strlen(name));
  // The check that follows drops a reply only when the job is active and the agent is not in it.
  // For a job that is no longer active AgentOfJob returns 0, and the reply still goes to the
  // owner. Policy scripts skip the check.
  const Owner owner = OwnerOf(head);
  // A job's script is answered only by an agent of the job.
  if ((owner == Owner::kJobMount || owner == Owner::kDataMover) && AgentOfJob(id, psMessage->dwAgentID) < 0) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateLTScriptReply - agent [%d] is not an agent of job [%d], reply dropped\n",
                    static_cast<int>(psMessage->dwAgentID), static_cast<int>(id));
    return 0;
  }
  int r = 1;
  // The output and the name are locals of this method, so the pointers given to the callbacks are
  // valid only during the call. The data mover's callback gets the status and the name but no
  // output.
  switch (owner) {
    case Owner::kJobMount:
      r = JOB_MOUNT_ScriptLauncherCallBackFunction(status, output.data(), length, id, name);
      if (!r) EVENT_LOG_TRACE(16, AGI, "AGI_S_ActivateLTScriptReply - call back failed job[%d]\n", static_cast<int>(id));
      return r;
    case Owner::kPolicy:
      r = MGR_S_MgrRunPolicyScriptCallBack(status, output.data(), length, id, name);
      break;
    case Owner::kDataMover:
      r = DM_JOB_RunScriptCallBack(status, id, name);
      break;
    case Owner::kNone:
      EVENT_LOG_TRACE(8, AGI, "AGI_S_ActivateLTScriptReply - unknown activation type job[%d]\n", static_cast<int>(id));
      return 1;
  }
  if (!r)
    EVENT_LOG_TRACE(16, AGI, "AGI_S_ActivateLTScriptReply - call back failed action item [%d] for general script\n",
                    static_cast<int>(id));
  return r;
}

// ---------------------------------------------------------------- block signatures

int AGI_S_SendCalcBlocksSignature(DWORD dwAgentID, DWORD dwJobID,
                                  const AGI_SIGNATURE_REQUEST_ENTRY_def asEntries[AGI_SIGNATURE_ENTRIES]) {
  if (!AGI_GetAgentInformationByID(dwAgentID)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_SendCalcBlocksSignature: can't find the agent by ID \n");
    return 0;
  }
  AGI_EXTRA_BUFFER_def* extra = NewExtraBuffer();
  if (!extra) {
    EVENT_LOG_TRACE(16, AGI, "AGI_S_SendCalcBlocksSignature: sorry, can't allocate command buffer \n");
    EVENT_LOG_TRACE(16, AGI, "DEBUG_STOP_EXECUTION at %s(%d)\n", __FILE__, __LINE__);
    return 0;
  }
  BYTE* p = extra->bBufferData;
  // Clears the whole request of 888 bytes. Bytes 4 to 7 of the header are not written again and go
  // out as zero, and a null entry array leaves all entries zero.
  memset(p, 0, AGI_SIGNATURE_REQUEST_SIZE);
  StoreBe32(p, dwJobID);
  for (DWORD i = 0; i < AGI_SIGNATURE_ENTRIES && asEntries; ++i) {
    // Entry i starts at 8 + 44i: entry 19 starts at 844 and ends at 888, the size of the request.
    BYTE* e = p + 8 + i * AGI_SIGNATURE_REQUEST_ENTRY_SIZE;
    const AGI_SIGNATURE_REQUEST_ENTRY_def& s = asEntries[i];
    // Fields are stored one by one at packed offsets, the first extent at 4 to 23 and the second
    // at 24 to 43. Copying the structure would carry over host byte order and any padding.
    // AGI_PostAgentCommand does not swap the extra buffer, so wire order has to be made here.
    StoreBe32(e, s.dwBlock);
    StoreBe32(e + 4, s.dwDiskSignature);
    StoreBe64(e + 8, s.qwStart);
    StoreBe64(e + 16, s.qwSectors);
    StoreBe32(e + 24, s.dwSecondDiskSignature);
    StoreBe64(e + 28, s.qwSecondStart);
    StoreBe64(e + 36, s.qwSecondSectors);
  }
  // AGI_PostAgentCommand sends as many extra bytes as this states, so it must be set before the
  // call.
  extra->dwLength = AGI_SIGNATURE_REQUEST_SIZE;
  // No arguments are passed: the job ID travels at the head of the extra buffer. The buffer is no
  // longer ours after this call, whether it succeeds or not.
  if (!AGI_PostAgentCommand(dwAgentID, AGI_CMD_CALC_BLOCKS_SIGNATURES, nullptr, extra)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_SendCalcBlocksSignature: can't AGI_PostAgentCommand\n");
    return 0;
  }
  return 1;
}

// Entries are 13 bytes apart, so most are unaligned (entry 1 starts at byte 13) and the words are
// read with memcpy. They are already in host order and need no swap. The index is not checked; it
// must be below AGI_SIGNATURE_ENTRIES.
AGI_SIGNATURE_REPLY_ENTRY_def AGI_S_SignatureReplyEntry(const BYTE* pbPayload, DWORD dwIndex) {
  AGI_SIGNATURE_REPLY_ENTRY_def e{};
  const BYTE* p = pbPayload + dwIndex * AGI_SIGNATURE_REPLY_ENTRY_SIZE;
  memcpy(&e.dwBlock, p, 4);
  memcpy(&e.dwSignature1, p + 4, 4);
  memcpy(&e.dwSignature2, p + 8, 4);
  e.bStatus = p[12];
  return e;
}

int AGI_S_CalcBlocksSignaturesReply(AGI_MESSAGE_def* psMessage) {
  if (!psMessage || !psMessage->psCommand) return 0;
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(psMessage->psCommand);
  // The 8-byte header and all twenty entries must be there, 268 bytes in total; this check covers
  // every read below.
  if (!extra || extra->dwLength < 8 + AGI_SIGNATURE_REPLY_SIZE) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_CalcBlocksSignaturesReply: reply without its entries (%u bytes)\n",
                    extra ? static_cast<unsigned>(extra->dwLength) : 0u);
    return 0;
  }
  const DWORD jobID = LoadBe32(extra->bBufferData);
  const int member = AgentOfJob(jobID, psMessage->dwAgentID);
  if (member == 0) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_CalcBlocksSignaturesReply: can't find job %d\n", static_cast<int>(jobID));
    return 0;
  }
  if (member < 0) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_CalcBlocksSignaturesReply: agent [%d] is not an agent of job [%d], reply dropped\n",
                    static_cast<int>(psMessage->dwAgentID), static_cast<int>(jobID));
    return 0;
  }
  // Zeroed so that the part of the payload behind the 260 entry bytes has a defined content.
  BYTE payload[DM_MESSAGE_PAYLOAD_SIZE] = {};
  static_assert(AGI_SIGNATURE_REPLY_SIZE <= DM_MESSAGE_PAYLOAD_SIZE, "the entries fit a data-mover message");
  for (DWORD i = 0; i < AGI_SIGNATURE_ENTRIES; ++i) {
    // The 8-byte header is dropped on the way: entry 2 is read at byte 34 and written at byte 26.
    // The words change to host order here, which AGI_S_SignatureReplyEntry relies on.
    const BYTE* in = extra->bBufferData + 8 + i * AGI_SIGNATURE_REPLY_ENTRY_SIZE;
    BYTE* out = payload + i * AGI_SIGNATURE_REPLY_ENTRY_SIZE;
    const DWORD words[3] = {LoadBe32(in), LoadBe32(in + 4), LoadBe32(in + 8)};
    memcpy(out, words, sizeof words);
    out[12] = words[0] == AGI_SIGNATURE_EMPTY_BLOCK ? 0 : in[12];
  }
  // AgentOfJob gave the semaphore back, so the job may have ended since. It is looked up again,
  // and the message is posted while the semaphore is still held.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(jobID);
  const int posted = job ? DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_CALC_BLOCKS_SIGNATURES_REPLY, payload, 0) : 0;
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!posted) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_CalcBlocksSignaturesReply: can't post message to DM\n");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- point-in-time reports

int AGI_S_PostPitReplay(DWORD dwFlags, DWORD dwJobID, DWORD dwAgentID) {
  const int member = AgentOfJob(dwJobID, dwAgentID);
  if (member < 0) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_PostPitReplay: agent [%d] is not an agent of job [%d], report [%X] dropped\n",
                    static_cast<int>(dwAgentID), static_cast<int>(dwJobID), dwFlags);
    return 1;
  }
  // An inactive job does not end the report: the customer-log entries below are still written, and
  // only the job events and the abort are left out.
  if (member == 0)
    EVENT_LOG_TRACE(14, AGI, "AGI_S_PostPitReplay: Can't JOB_S_GetActiveJobByID [%d]\n", static_cast<int>(dwJobID));
  const std::string agent = AgentName(dwAgentID);
  // Job events go to the job while it is still active.
  auto addEvent = [&](INT iMessage) {
    // Each event looks the job up anew instead of keeping a record across the semaphore. If the
    // job ends between two events, the later one is dropped without a trace.
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID)) JOB_S_AddEventEx(job, iMessage, agent.c_str());
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  };
  const bool active = member > 0;
  if (active && (dwFlags & AGI_PIT_REPORT_1)) addEvent(AGI_PIT_EVENT_REPORT_1);
  if (active && (dwFlags & AGI_PIT_REPORT_2)) addEvent(AGI_PIT_EVENT_REPORT_2);
  // Time-out and failure are tested separately, so a report with both flags is handled for both.
  // With 0x204 the customer log gets 5518 and the job event 5001, and the job goes on; with 0x4
  // alone an active job is aborted.
  if (dwFlags & AGI_PIT_TIMED_OUT) {
    CLOG_Add(AGI_PIT_CLOG_TIMED_OUT, agent.c_str());
    if (!active) {
      EVENT_LOG_TRACE(14, AGI,
                      "AGI_S_PostPitReplay: Post pit timeout, but psJob = NULL (maybe job already finish?!)\n");
    } else if (dwFlags & AGI_PIT_IGNORE_ERRORS) {
      addEvent(AGI_PIT_EVENT_TIMED_OUT);
      EVENT_LOG_TRACE(8, AGI, "AGI_S_PostPitReplay: Post pit timeout on [%d], IGNORE ERROR\n",
                      static_cast<int>(dwJobID));
    } else {
      EVENT_LOG_TRACE(12, AGI, "AGI_S_PostPitReplay: Post pit timeout, ABORTING job [%d]\n", static_cast<int>(dwJobID));
      // The abort takes the job ID and is called without holding the job queues' semaphore, unlike
      // the event calls.
      if (!JOB_S_AbortEx(dwJobID, AGI_PIT_EVENT_TIMED_OUT, agent.c_str()))
        EVENT_LOG_TRACE(14, AGI, "AGI_S_PostPitReplay: Sorry, JOB_S_Abort [%d] failed\n", static_cast<int>(dwJobID));
    }
  }
  if (dwFlags & AGI_PIT_FAILED) {
    const bool other = (dwFlags & AGI_PIT_FAILED_OTHER_TEXT) != 0;
    // 0x400 selects text 7005 and leaves out the customer-log entry; without it text 7006 is used
    // and 7537 is logged. The same text serves as the job event or as the reason of the abort.
    const std::string text = ml_catString(other ? AGI_PIT_TEXT_FAILED_OTHER : AGI_PIT_TEXT_FAILED, agent.c_str());
    if (!other) CLOG_Add(AGI_PIT_CLOG_FAILED, agent.c_str());
    if (!active) {
      EVENT_LOG_TRACE(14, AGI, "AGI_S_PostPitReplay: Post pit failed, but psJob = NULL (maybe job already finish?!)\n");
    } else if (dwFlags & AGI_PIT_IGNORE_ERRORS) {
      // The notification's message identifier is the text's first word.
      char id[CLOG_MESSAGE_ID_SIZE] = {};
      // Copies up to the first space and cuts to the size of the identifier field. A text without
      // a space would be taken whole, up to that size.
      snprintf(id, sizeof id, "%.*s", static_cast<int>(strcspn(text.c_str(), " ")), text.c_str());
      M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
      if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID)) JOB_S_AddEvent(job, text.c_str(), id);
      M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
      EVENT_LOG_TRACE(8, AGI, "AGI_S_PostPitReplay: Post pit failed on [%d],IGNORE ERROR\n", static_cast<int>(dwJobID));
    } else {
      EVENT_LOG_TRACE(12, AGI, "AGI_S_PostPitReplay: Post pit failed, ABORTING job [%d]\n", static_cast<int>(dwJobID));
      if (!JOB_S_Abort(dwJobID, text.c_str()))
        EVENT_LOG_TRACE(14, AGI, "AGI_S_PostPitReplay: Sorry, JOB_S_Abort [%d] failed\n", static_cast<int>(dwJobID));
    }
  } else if (dwFlags & AGI_PIT_DONE) {
    // Reached only without the failure flag: a report of 0x88 counts as failed and adds no "done"
    // event.
    if (active) addEvent(AGI_PIT_EVENT_DONE);
  } else {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_PostPitReplay: Unknown post pit replay [%d]\n", static_cast<int>(dwFlags));
  }
  return 1;
}
