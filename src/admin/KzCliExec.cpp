// The command executor: every administrative command, from either client,
// runs here under the commands lock on the thread that received it, and is
// answered on the link it came from.
#include "admin/KzCli.h"
#include "admin/KzCliBrowse.h"
#include "admin/KzCliConf.h"
#include "admin/KzCliFamilies.h"
#include "admin/KzCliInfo.h"
#include "admin/KzCliJobControl.h"
#include "admin/KzCliRun.h"
#include "admin/UpdateStatus.h"

#include "datamover/DmSlow.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "foundation/EventLog.h"
#include "service/PerfMon.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>

// Guards the row table and the three shared string buffers. Code that already holds it must not
// call KZCLI_S_SetCommandHandler or KZCLI_S_GetCommandClass, because both take it again.
M_SEMAPHORE_HANDLE_def* clientCommandsSemaphore = nullptr;
// Maps a code below KZCLI_INDEX_SIZE straight to its row in KZCLI_szCommandsIndexAsString, -1 for
// none. Larger codes are found by a linear search in KZCLI_RowOf.
INT KZCLI_szCommandsNumberPerIndex[KZCLI_INDEX_SIZE];
Relaxed<DWORD> KZCLI_flShowBriskoManagerActivity = 0;
// This and the path buffers below are one MAX_PATH longer than the folder buffer in KZ_CLI_S_Init,
// which leaves room for the file names appended there.
char szTmpFilesDir[MAX_PATH * 4];
char szKZCLIConfTmpInTmpPath[MAX_PATH * 4];
char szKZCLIConfTmpInFilesPath[MAX_PATH * 4];
char szConfBakFile[MAX_PATH * 4];
char szKZCLIConf[MAX_PATH * 4];
char szKZCLIResetConfiguration[MAX_PATH * 4];
char szKZCLIResetUsers[MAX_PATH * 4];
char szKZCLIResetRepository[MAX_PATH * 4];

// What each row carries besides its name: the handler the command issues
// register, the class, and whether the command answers with data.
struct KZCLI_ROW_STATE_def {
  // Null until a registration sets it; the executor then prints an error instead of running
  // anything.
  KZCLI_COMMAND_HANDLER pfnHandler;
  // The classes are compared by value, with KZCLI_CLASS_CONFIG the highest one
  // KZCLI_S_SetCommandHandler accepts.
  DWORD dwClass;
  // Read when a command is refused, so that a client expecting data gets an empty data reply
  // instead of a record.
  DWORD flDataReply;
};
// Row i describes the command at index i of KZCLI_szCommandsIndexAsString, so the two tables must
// keep the same order.
static KZCLI_ROW_STATE_def s_asRows[KZCLI_COMMANDS_COUNT];

// The three string buffers of the running command (under the commands lock).
static char s_szString1[KZCLI_STRING_LIMIT];
static char s_szString2[KZCLI_STRING_LIMIT];
static char s_szString3[KZCLI_STRING_LIMIT];

// Codes that run before a logon, and codes any logon runs, until the command
// issues mark their own rows.
static const DWORD s_adwPublicCodes[] = {0x1100, 0x1101, 0x1000, 0x1005, 0x514, 0x1090, 0x903};
static const DWORD s_adwLogonCodes[] = {0x508, 0x519, 0x521, 0x1104, 0x1344};
// Polling codes: no activity stamp, no slowing of the data mover.
static const DWORD s_adwPollingCodes[] = {0x1090, 0x903, 0x508, 0x514, 0x521, 0x1104, 0x1000};

// Needs the index that KZ_CLI_S_Init fills: before that the array holds zeros, and a small code
// would resolve to row 0 instead of -1.
static int KZCLI_RowOf(DWORD dwCommand) {
  if (dwCommand < KZCLI_INDEX_SIZE) return KZCLI_szCommandsNumberPerIndex[dwCommand];
  for (DWORD i = 0; i < KZCLI_COMMANDS_COUNT; ++i)
    if (KZCLI_szCommandsIndexAsString[i].dwCommand == dwCommand) return static_cast<int>(i);
  return -1;
}

static bool KZCLI_IsIn(DWORD dwCommand, const DWORD* pdwCodes, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (pdwCodes[i] == dwCommand) return true;
  return false;
}

// Like the other handlers here, it reports through iInteger and the strings of the exec record;
// the executor ignores the returned value. The mask travels as decimal text in string 3.
static int KZCLI_PullForwardUpdate(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(GetUpdateStatusMaskByIP(e->dwIPAddress, e->wPort)));
  e->iInteger = 1;
  return 1;
}

static int KZCLI_PullForwardLastError(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(dwLastError.load()));
  e->iInteger = 1;
  return 1;
}

// String 3 tells the client which rights the logon has, and is written only on success; after a
// failure iInteger is 0 and the string keeps what the request put there.
static int KZCLI_LoginByAcountCommand(KZCLI_EXEC_def* e) {
  INT may = 0;
  e->iInteger = KZCLI_LoginByAcount(e->pszString1, e->pszString2, e->dwIPAddress, e->wPort, &may);
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%s", may ? "Config" : "User");
  return 1;
}

// String 3 is an input here as well, so the rights text may replace it only after the logon call
// has returned.
static int KZCLI_LoginBySIDCommand(KZCLI_EXEC_def* e) {
  INT may = 0;
  e->iInteger = KZCLI_LoginBySID(e->pszString1, e->pszString2, e->pszString3, e->dwIPAddress, e->wPort, &may);
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%s", may ? "Config" : "User");
  return 1;
}

// The count in n is not passed on; the length of the reply text is measured again when the reply
// is sent.
static int KZCLI_GetIndicatorsValuesCommand(KZCLI_EXEC_def* e) {
  DWORD n = 0;
  e->iInteger = getIndicatorsValuesImpl(&n, e->pszString3, e->dwString3Capacity);
  return 1;
}

int KZ_CLI_S_Init(void) {
  char data[MAX_PATH * 3] = "";
  // Without a path from the event log, the global files path serves as the data folder for the
  // names built below.
  if (!EVENT_LOG_S_GetFilesPath(data, sizeof data)) snprintf(data, sizeof data, "%s", szFilesPath);
  snprintf(szTmpFilesDir, sizeof szTmpFilesDir, "%s/TmpFiles", data);
  snprintf(szKZCLIConfTmpInTmpPath, sizeof szKZCLIConfTmpInTmpPath, "%s/TmpFiles/conf.txt.tmp", data);
  snprintf(szKZCLIConfTmpInFilesPath, sizeof szKZCLIConfTmpInFilesPath, "%s/conf.txt.tmp", data);
  snprintf(szConfBakFile, sizeof szConfBakFile, "%s/conf.txt.bak", data);
  snprintf(szKZCLIConf, sizeof szKZCLIConf, "%s/conf.txt", data);
  snprintf(szKZCLIResetConfiguration, sizeof szKZCLIResetConfiguration, "%s/reset_configuration.txt", data);
  snprintf(szKZCLIResetUsers, sizeof szKZCLIResetUsers, "%s/reset_users.txt", data);
  snprintf(szKZCLIResetRepository, sizeof szKZCLIResetRepository, "%s/reset_repository.txt", data);
  // A repeated call keeps the existing semaphore, so threads already waiting on it are not left
  // with a stale handle.
  if (!clientCommandsSemaphore) {
    clientCommandsSemaphore = WIN_DebugSemaphoreCreate(1);
    if (!clientCommandsSemaphore) {
      EVENT_LOG_TRACE(18, KZ_AGENT, "Can't create clientCommandsSemaphore in KZ_CLI_S_Init \n");
      return 0;
    }
  }
  M_SemaphoreTake(clientCommandsSemaphore);
  // The whole index is set to -1 first, so codes absent from the command table resolve to no row.
  for (DWORD i = 0; i < KZCLI_INDEX_SIZE; ++i) KZCLI_szCommandsNumberPerIndex[i] = -1;
  for (DWORD i = 0; i < KZCLI_COMMANDS_COUNT; ++i) {
    const DWORD code = KZCLI_szCommandsIndexAsString[i].dwCommand;
    // If two rows carried the same small code, the later one would win here, whereas the linear
    // search for large codes returns the first.
    if (code < KZCLI_INDEX_SIZE) KZCLI_szCommandsNumberPerIndex[code] = static_cast<INT>(i);
    // A row without a handler starts in the strictest class, so a command nobody has registered
    // needs the configuration right. Rows that already have a handler keep their class.
    if (!s_asRows[i].pfnHandler) s_asRows[i].dwClass = KZCLI_CLASS_CONFIG;
  }
  // Each code in these two lists must exist in the command table, since the row number is used as
  // an index without a test for -1. A code in both lists would end up public, as that loop runs
  // last.
  for (DWORD code : s_adwLogonCodes) s_asRows[KZCLI_RowOf(code)].dwClass = KZCLI_CLASS_LOGON;
  for (DWORD code : s_adwPublicCodes) s_asRows[KZCLI_RowOf(code)].dwClass = KZCLI_CLASS_NONE;
  // Given back before the registrations, because KZCLI_S_SetCommandHandler takes the same lock for
  // each row.
  M_SemaphoreGive(clientCommandsSemaphore);
  KZCLI_S_SetCommandHandler(KZCLI_COMMAND_TYPE_INFO_UPDATE, KZCLI_PullForwardUpdate, KZCLI_CLASS_NONE, 0);
  KZCLI_S_SetCommandHandler(KZCLI_COMMAND_TYPE_INFO_LAST_ERROR, KZCLI_PullForwardLastError, KZCLI_CLASS_LOGON, 0);
  KZCLI_S_SetCommandHandler(KZCLI_COMMAND_TYPE_LOGIN_BY_ACOUNT, KZCLI_LoginByAcountCommand, KZCLI_CLASS_NONE, 0);
  KZCLI_S_SetCommandHandler(KZCLI_COMMAND_TYPE_LOGIN_BY_SID, KZCLI_LoginBySIDCommand, KZCLI_CLASS_NONE, 0);
  KZCLI_S_SetCommandHandler(KZCLI_COMMAND_TYPE_GET_INDICATORS_VALUES, KZCLI_GetIndicatorsValuesCommand,
                            KZCLI_CLASS_NONE, 0);
  KZCLI_S_RegisterConfCommands();
  KZCLI_S_RegisterSettingsCommands();
  KZCLI_S_RegisterArchiveCommands();
  KZCLI_S_RegisterUsersCommands();
  KZCLI_S_RegisterDrCommands();
  KZCLI_S_RegisterHistoryCommands();
  KZCLI_S_RegisterRepositoryCommands();
  KZCLI_S_RegisterAgentsFileCommands();
  KZCLI_S_RegisterOperationsCommands();
  KZCLI_S_RegisterInfoCommands();
  KZCLI_S_RegisterRunCommands();
  KZCLI_S_RegisterJobControlCommands();
  KZCLI_S_RegisterBrowseCommands();
  return 1;
}

// Neither takes the commands lock nor looks at the class: the caller has to hold the lock where
// needed and supply a filled record. The result says whether a handler ran, not whether the
// command succeeded.
int KZCLI_S_RunHandler(KZCLI_EXEC_def* psExec) {
  const int row = psExec ? KZCLI_RowOf(psExec->dwCommand) : -1;
  if (row < 0 || !s_asRows[row].pfnHandler) return 0;
  s_asRows[row].pfnHandler(psExec);
  return 1;
}

// Returns 0 and changes nothing for an unknown code or a class above KZCLI_CLASS_CONFIG. A null
// handler is accepted and makes the row unhandled again. The lock is skipped while it has not been
// created.
int KZCLI_S_SetCommandHandler(DWORD dwCommand, KZCLI_COMMAND_HANDLER pfnHandler, DWORD dwClass, DWORD flDataReply) {
  const int row = KZCLI_RowOf(dwCommand);
  if (row < 0 || dwClass > KZCLI_CLASS_CONFIG) return 0;
  // The executor reads the rows under the commands lock.
  if (clientCommandsSemaphore) M_SemaphoreTake(clientCommandsSemaphore);
  s_asRows[row].pfnHandler = pfnHandler;
  s_asRows[row].dwClass = dwClass;
  s_asRows[row].flDataReply = flDataReply ? 1 : 0;
  if (clientCommandsSemaphore) M_SemaphoreGive(clientCommandsSemaphore);
  return 1;
}

DWORD KZCLI_S_GetCommandClass(DWORD dwCommand) {
  const int row = KZCLI_RowOf(dwCommand);
  // An unknown code reports the strictest class, the same choice the executor makes for a missing
  // row.
  if (row < 0) return KZCLI_CLASS_CONFIG;
  if (clientCommandsSemaphore) M_SemaphoreTake(clientCommandsSemaphore);
  const DWORD cls = s_asRows[row].dwClass;
  if (clientCommandsSemaphore) M_SemaphoreGive(clientCommandsSemaphore);
  return cls;
}

// The string checks of a record with n data bytes.
static int KZCLI_CheckStrings(const KZCLI_COMMAND_def* r, DWORD dwDataLength) {
  // Three results: 0 for a string too long for its buffer, -1 for one that reaches past the data,
  // 1 when all fit. The length test comes first, so a record with both faults gives 0.
  const DWORD len[3] = {r->dwLength1.get(), r->dwLength2.get(), r->dwLength3.get()};
  const DWORD off[3] = {r->dwOffset1.get(), r->dwOffset2.get(), r->dwOffset3.get()};
  for (DWORD l : len)
    if (l >= KZCLI_STRING_LIMIT) return 0;
  // The sum is formed in 64 bits so it cannot wrap: offset 0xFFFFFFFF with length 2 gives
  // 0x100000001, which exceeds the data, while a 32-bit sum would be 1 and pass. An empty string's
  // offset is ignored.
  for (int i = 0; i < 3; ++i)
    if (len[i] && static_cast<QWORD>(off[i]) + len[i] > dwDataLength) return -1;
  return 1;
}

// Expects the fixed record followed directly by its data, so the data length is what remains after
// KZCLI_RECORD_LENGTH. A null pointer or a length out of range gives 0, the same value as an
// overlong string.
int KZCLI_S_CheckRecord(const BYTE* pbBytes, DWORD dwLength) {
  if (!pbBytes || dwLength < KZCLI_RECORD_LENGTH || dwLength > KZCLI_RECORD_LENGTH + KZCLI_MAX_DATA_LENGTH) return 0;
  return KZCLI_CheckStrings(reinterpret_cast<const KZCLI_COMMAND_def*>(pbBytes), dwLength - KZCLI_RECORD_LENGTH);
}

static void KZCLI_FreeRequest(KZCLI_MESSAGE_def* psMessage) {
  // The buffer goes back to its pool before the record, because its pointer is stored in the
  // record.
  KZCLI_RECORD_CHUNK_def* r = psMessage->psRecord;
  if (!r) return;
  if (r->pbBuffer && !MEM_S_FreeChunk(&KZCLI_IF_sAgentsCommandsBufferMemoryPool, r->pbBuffer))
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI: can't free KZCLI_IF_sAgentsCommandsBufferMemoryPool \n");
  if (!MEM_S_FreeChunk(&KZCLI_IF_sAgentCommandsMemoryPool, r))
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI: can't free KZCLI_IF_sAgentCommandsMemoryPool \n");
  // Cleared so that a second call, or another run of the executor on this message, finds nothing
  // to free or execute.
  psMessage->psRecord = nullptr;
}

// The end of a command that a client sent: its request freed, the lock given back.
static int KZCLI_Finish(KZCLI_MESSAGE_def* psMessage, int iWithReply, int iResult) {
  // Without iWithReply the caller keeps both the request and the lock, so neither is touched here.
  if (iWithReply) {
    KZCLI_FreeRequest(psMessage);
    M_SemaphoreGive(clientCommandsSemaphore);
  }
  return iResult;
}

// The client of a connection: 1 with its address and port, 0 when gone.
static int KZCLI_ClientOf(DWORD dwConnection, DWORD dwLinkKind, DWORD* pdwAddress, WORD* pwPort) {
  if (dwLinkKind == KZCLI_LINK_GUI) return KZ_AGENT_S_GetConnectedIpPort(dwConnection, pdwAddress, pwPort);
  VOK_AGENT_SERVER_INFO_def* node = VOK_AGENT_S_GetNodeByID(&KZ_CLI_sVokAgentInfo, dwConnection);
  if (!node) return 0;
  *pdwAddress = node->sAddress.sin_addr.s_addr;
  *pwPort = node->sAddress.sin_port;
  return 1;
}

static void KZCLI_SendReply(const KZCLI_EXEC_def& e, const KZCLI_MESSAGE_def* psMessage) {
  if (e.dwReplyKind == KZCLI_REPLY_DATA) {
    KZCLI_IF_Buffer_Send(e.pbReplyBuffer, e.dwDataLength, psMessage->dwConnection, psMessage->dwLinkKind);
    return;
  }
  // Lengths are measured up to KZCLI_STRING_LIMIT - 1, so a string without a terminator is cut
  // there instead of being read further.
  KZCLI_STRINGS_def strings;
  strings.pszString[0] = e.pszString1;
  strings.pszString[1] = e.pszString2;
  strings.pszString[2] = e.pszString3;
  strings.adwLength[0] = static_cast<DWORD>(strnlen(e.pszString1, KZCLI_STRING_LIMIT - 1));
  strings.adwLength[1] = static_cast<DWORD>(strnlen(e.pszString2, KZCLI_STRING_LIMIT - 1));
  strings.adwLength[2] = static_cast<DWORD>(strnlen(e.pszString3, KZCLI_STRING_LIMIT - 1));
  strings.iInteger = e.iInteger;
  KZCLI_IF_Command_Send(psMessage->dwConnection, &strings, e.dwCommand, psMessage->dwLinkKind);
}

// With iWithReply set, this takes the commands lock, and each later exit frees the request and
// gives the lock back through KZCLI_Finish. Without it the caller must already hold the lock. The
// result is 0 only for an overlong string; a vanished client or a refused command still returns 1.
int KZCLI_QueLM_Exec_Command(KZCLI_MESSAGE_def* psMessage, int iWithReply) {
  if (!psMessage || !psMessage->psRecord) return 1;
  if (iWithReply) M_SemaphoreTake(clientCommandsSemaphore);
  const KZCLI_COMMAND_def& rec = psMessage->psRecord->sRecord;
  const DWORD code = rec.dwCommand.get();
  DWORD address = 0;
  WORD port = 0;
  if (!KZCLI_ClientOf(psMessage->dwConnection, psMessage->dwLinkKind, &address, &port)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "Java disconnected before start of operation, will abort\n");
    return KZCLI_Finish(psMessage, iWithReply, 1);
  }
  const DWORD now = static_cast<DWORD>(time(nullptr));
  JavaClientInfo* session = nullptr;
  if (KZ_AGENT_hJavaClientInfoProtectionSemaphore) {
    M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
    session = GetJavaClientInfo(address, port, 0);
    if (session) {
      // The ring keeps the session's latest commands, overwriting the oldest once the index wraps
      // to 0. Times are stored with the local zone offset added, unlike the activity stamp further
      // down. Commands refused later are recorded too.
      session->adwCommandRing[session->dwRingIndex] = code;
      session->adwTimeRing[session->dwRingIndex] = now + static_cast<DWORD>(DATE_ulLocalTimeZoneInSec.load());
      session->dwRingIndex = (session->dwRingIndex + 1) % KZ_AGENT_COMMAND_RING;
    }
    M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
  }
  if (!session) {
    EVENT_LOG_TRACE(12, KZ_CLI, "Failed to find JavaClientInfo for port %d\n", static_cast<int>(port));
    return KZCLI_Finish(psMessage, iWithReply, 1);
  }
  const BYTE* buffer = psMessage->psRecord->pbBuffer;
  DWORD dataLength = 0;
  // The buffer starts with the data length, and the string offsets count from the byte after it.
  // Without a buffer the length stays 0, so any non-empty string fails the check with -1.
  if (buffer) memcpy(&dataLength, buffer, sizeof dataLength);
  const int check = KZCLI_CheckStrings(&rec, dataLength);
  // An overlong string ends the command without an answer, while a string beyond the data (-1)
  // goes on to be refused with a reply.
  if (check == 0) {
    EVENT_LOG_TRACE(18, KZ_CLI, "KZCLI_QueLM_Exec_Command: buffer size mismatch, posible buffer overrun attack\n");
    return KZCLI_Finish(psMessage, iWithReply, 0);
  }
  const int row = KZCLI_RowOf(code);
  KZCLI_EXEC_def e = {};
  e.dwCommand = code;
  e.pszString1 = s_szString1;
  e.pszString2 = s_szString2;
  e.pszString3 = s_szString3;
  e.dwString3Capacity = KZCLI_S3_CAPACITY;
  e.iInteger = static_cast<INT>(rec.iInteger.get());
  e.dwReplyKind = KZCLI_REPLY_RECORD;
  // The data reply buffer belongs to the session, while the strings are shared by all commands and
  // hold their contents only under the lock.
  e.pbReplyBuffer = session->abReplyBuffer;
  e.psSession = session;
  e.dwIPAddress = address;
  e.wPort = port;
  e.dwConnection = psMessage->dwConnection;
  e.dwLinkKind = psMessage->dwLinkKind;
  char* strings[3] = {s_szString1, s_szString2, s_szString3};
  const DWORD off[3] = {rec.dwOffset1.get(), rec.dwOffset2.get(), rec.dwOffset3.get()};
  const DWORD len[3] = {rec.dwLength1.get(), rec.dwLength2.get(), rec.dwLength3.get()};
  for (int i = 0; i < 3; ++i) {
    // Cleared even when nothing is copied, since the static buffer still holds the previous
    // command's text, which would otherwise reach the handler or the reply.
    strings[i][0] = 0;
    if (check == 1 && len[i]) {
      // With offset 5 and length 3, bytes 9 to 11 of the buffer are copied, as the length field
      // takes the first 4. The earlier check keeps the length below KZCLI_STRING_LIMIT, which
      // leaves room for the terminator.
      memcpy(strings[i], buffer + sizeof(DWORD) + off[i], len[i]);
      strings[i][len[i]] = 0;
      e.adwLength[i] = len[i];
    }
  }
  const unsigned char* ip = reinterpret_cast<const unsigned char*>(&address);
  // A session runs what its logon allows; a string beyond the data is never read.
  const DWORD cls = row < 0 ? KZCLI_CLASS_CONFIG : s_asRows[row].dwClass;
  // A class of none passes without a logon, the logon class needs flLoggedOn, and the
  // configuration class needs flLoggedOn and flMayConfigure together.
  const bool allowed = cls == KZCLI_CLASS_NONE || (session->flLoggedOn && (cls == KZCLI_CLASS_LOGON || session->flMayConfigure));
  if (check < 0 || !allowed) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI: command 0x%x refused for [%d.%d.%d.%d] port [%d]: %s\n",
                    static_cast<unsigned>(code), ip[0], ip[1], ip[2], ip[3], static_cast<int>(port),
                    check < 0 ? "a string lies beyond the data"
                              : (session->flLoggedOn ? "the logon has no configuration right" : "not logged on"));
    // A refusal is still answered: the integer becomes 0, and a data command gets a data reply of
    // length 0, because dwDataLength was never set.
    e.iInteger = 0;
    if (row >= 0 && s_asRows[row].flDataReply) e.dwReplyKind = KZCLI_REPLY_DATA;
  } else {
    const bool polling = KZCLI_IsIn(code, s_adwPollingCodes, sizeof s_adwPollingCodes / sizeof s_adwPollingCodes[0]);
    const char* name = row >= 0 ? KZCLI_szCommandsIndexAsString[row].szName : "";
    char unknown[32];
    // A large code without a row is named by its number; a small one keeps an empty name and is
    // reported by the event log line below.
    if (code >= KZCLI_INDEX_SIZE && row < 0) {
      snprintf(unknown, sizeof unknown, "Command 0x%x\n", static_cast<unsigned>(code));
      name = unknown;
    }
    // Read once, so the start and end traces stay paired even if the flag changes while the
    // handler runs.
    const bool logged = !polling && KZCLI_flShowBriskoManagerActivity;
    if (!polling) {
      if (logged)
        PrintToTrace("BriskoManager: Got command [%s] From IP [%d.%d.%d.%d] port [%d]\n", name, ip[0], ip[1], ip[2],
                     ip[3], static_cast<int>(port));
      if (row < 0 && code < KZCLI_INDEX_SIZE)
        EVENT_LOG_TRACE(14, CONF, "Unknown command 0x%x", static_cast<unsigned>(code));
      PERFMON_dwLastBriskoManagerActivityTime = now;
      DM_S_SlowOperation(10);
    }
    if (row >= 0 && s_asRows[row].pfnHandler) {
      s_asRows[row].pfnHandler(&e);
    } else {
      // The reply still goes out after this, with the integer and strings as the client sent them.
      printf("Error: Wrong Command.\n");
    }
    if (logged)
      PrintToTrace("BriskoManager: End command [%s] From IP [%d.%d.%d.%d] port [%d]\n", name, ip[0], ip[1], ip[2],
                   ip[3], static_cast<int>(port));
  }
  // A handler can run for a long time, and the connection number may meanwhile have passed to
  // another client. Address and port are therefore compared with those at the start, so an answer
  // does not reach the wrong one.
  if (psMessage->dwLinkKind == KZCLI_LINK_GUI) {
    DWORD nowAddress = 0;
    WORD nowPort = 0;
    if (!KZ_AGENT_S_GetConnectedIpPort(psMessage->dwConnection, &nowAddress, &nowPort) ||
        (iWithReply && KZ_AGENT_S_PeerGone(psMessage->dwConnection))) {
      EVENT_LOG_TRACE(12, KZ_CLI, "Java disconnected before sending, will abort\n");
      return KZCLI_Finish(psMessage, iWithReply, 1);
    }
    if (nowAddress != address) {
      EVENT_LOG_TRACE(12, KZ_CLI, "Java IP is different, will abort\n");
      return KZCLI_Finish(psMessage, iWithReply, 1);
    }
    if (nowPort != port) {
      EVENT_LOG_TRACE(12, KZ_CLI, "Java Port is different, will abort\n");
      return KZCLI_Finish(psMessage, iWithReply, 1);
    }
  }
  if (!iWithReply) return 1;
  // Sent before KZCLI_Finish, because the reply points into the shared strings and uses the
  // connection from the message; once the lock is released, the next command may overwrite those
  // strings.
  KZCLI_SendReply(e, psMessage);
  return KZCLI_Finish(psMessage, iWithReply, 1);
}
