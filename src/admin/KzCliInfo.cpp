// The information commands: thin calls into the agent interface, the volume
// layout, the jobs, the manager, the logs and the version registry, whose
// texts go back to the client as string 3 of the record or as a data reply.
// A data reply always carries at least one byte (a fallback text or one zero
// byte), and nothing is written beyond the client's reply buffer or string 3.
#include "admin/KzCliInfo.h"

#include "admin/KzCli.h"
#include "agents/AgiQueries.h"
#include "agents/VokAgent.h"
#include "cow/CowStandIns.h"
#include "foundation/DebugSemaphore.h"
#include "foundation/EventLog.h"
#include "foundation/SFile.h"
#include "jobs/JOB.h"
#include "jobs/JobLookups.h"
#include "jobs/JobMonitorFilter.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrCyclic.h"
#include "manager/MgrSchedule.h"
#include "manager/MgrShow.h"
#include "service/CLog.h"
#include "service/Versions.h"
#include "volumes/DC.h"
#include "volumes/VMReport.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---- parsers ---------------------------------------------------------------------

int KZCLI_ParseDecimal(const char* pszText, INT* piValue) {
  // The output is written only after every check has passed, so a caller's variable keeps its old
  // value on a refusal. RunEventsCommand and the other callers can therefore preset a default.
  if (!pszText || !piValue) return 0;
  while (*pszText == ' ' || *pszText == '\t') ++pszText;
  if (!*pszText) return 0;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so a stale ERANGE from an earlier call
  // would refuse a good number.
  errno = 0;
  const long long v = strtoll(pszText, &end, 10);
  // The 64-bit value is compared with the INT range before it is narrowed: "2147483648" reads
  // without error but is one above INT_MAX and gives 0. A text without digits leaves end at its
  // start.
  if (end == pszText || errno == ERANGE || v < INT_MIN || v > INT_MAX) return 0;
  while (*end == ' ' || *end == '\t') ++end;
  // Anything but blanks after the number refuses the whole text: "12 " gives 12, "12x" gives 0.
  if (*end) return 0;
  *piValue = static_cast<INT>(v);
  return 1;
}

int KZCLI_ParseHex(const char* pszText, DWORD* pdwValue) {
  if (!pszText || !pdwValue) return 0;
  while (*pszText == ' ' || *pszText == '\t') ++pszText;
  // The prefix is skipped only directly before the digits. A bare "0x" is left with no digits and
  // is refused at the end.
  if (pszText[0] == '0' && (pszText[1] == 'x' || pszText[1] == 'X')) pszText += 2;
  DWORD v = 0;
  int digits = 0;
  for (; isxdigit(static_cast<unsigned char>(*pszText)); ++pszText, ++digits) {
    // Eight digits fill a DWORD, so a ninth is refused before it could shift the first one out.
    // Leading zeros count as digits too: "000000001" is refused.
    if (digits == 8) return 0;
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(*pszText)));
    // Each digit moves the earlier ones up four bits. For "1f", v is 1 after the first digit, then
    // 1 << 4 | 15 = 31. The character was made lower case first, so one letter range is enough.
    v = v << 4 | static_cast<DWORD>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  while (*pszText == ' ' || *pszText == '\t') ++pszText;
  if (!digits || *pszText) return 0;
  *pdwValue = v;
  return 1;
}

// sscanf stops after the number, so whatever follows it is ignored. Zero and negative runs are
// accepted here; the callers test for run > 0 themselves.
int KZCLI_ParseRunEventsRequest(const char* pszText, INT* piRun) {
  int run = 0;
  if (!pszText || !piRun || sscanf(pszText, "RunId: %d", &run) != 1) return 0;
  *piRun = run;
  return 1;
}

int KZCLI_ParseLogEventsRequest(const char* pszText, INT* piType, INT* piStart, INT* piLength) {
  int type = 0, start = 0, length = 0;
  // A blank in the format matches any amount of white space, also none, so "FileType: 1,Start: 0,
  // Length: 50" reads as 1, 0 and 50 too. All three numbers must be read before any output is
  // written.
  if (!pszText || !piType || !piStart || !piLength ||
      sscanf(pszText, "FileType: %d ,Start: %d, Length: %d", &type, &start, &length) != 3)
    return 0;
  *piType = type;
  *piStart = start;
  *piLength = length;
  return 1;
}

int KZCLI_ParseDiskProperty(const char* pszText, INT* piKind, char* pszValue, DWORD dwValueSize) {
  if (!pszText || !piKind || !pszValue || !dwValueSize) return 0;
  // The value is emptied before the first refusal that depends on the text, so the caller holds a
  // terminated string whatever the result.
  pszValue[0] = 0;
  const char* sep = strchr(pszText, ';');
  if (!sep) return 0;
  char kind[16];
  const size_t n = static_cast<size_t>(sep - pszText);
  // An empty kind, or one of 16 characters or more, is refused before the copy, which leaves room
  // for the terminator.
  if (n == 0 || n >= sizeof kind) return 0;
  memcpy(kind, pszText, n);
  kind[n] = 0;
  if (!KZCLI_ParseDecimal(kind, piKind)) return 0;
  // Only the first ';' separates: "1;a;b" gives kind 1 and value "a;b".
  snprintf(pszValue, dwValueSize, "%s", sep + 1);
  return 1;
}

int KZCLI_ParseVersionRequest(const char* pszText, KZCLI_VERSION_REQUEST_def* psRequest) {
  if (!pszText || !psRequest) return 0;
  *psRequest = {};
  // The numbers are read into 64 bits so that a negative one or one above UINT32_MAX can still be
  // recognised; read straight into a DWORD it would arrive as a different value.
  long long v[5] = {};
  int used = 0;
  if (sscanf(pszText, "Version %lld.%lld.%lld.%lld, Created %lld, Description %n", &v[0], &v[1], &v[2], &v[3], &v[4],
             &used) != 5 ||
      used == 0)
    return 0;
  for (long long x : v)
    if (x < 0 || x > static_cast<long long>(UINT32_MAX)) return 0;
  psRequest->dwMajor = static_cast<DWORD>(v[0]);
  psRequest->dwMinor = static_cast<DWORD>(v[1]);
  psRequest->dwPatch = static_cast<DWORD>(v[2]);
  psRequest->dwBuild = static_cast<DWORD>(v[3]);
  psRequest->dwCreated = static_cast<DWORD>(v[4]);
  // The description is taken by offset and not with %s, which would stop at its first blank.
  snprintf(psRequest->szDescription, sizeof psRequest->szDescription, "%s", pszText + used);
  return 1;
}

// ---- log windows -----------------------------------------------------------------

DWORD KZCLI_OfferedFirstLine(DWORD dwFirst, DWORD dwNext, int flTrace) {
  // The first comparison keeps the unsigned subtraction from wrapping on a short log. With first 0
  // and next 250000 the answer is 150000; with first 200000 the window reaches back further than
  // the log does, and 200000 stays.
  if (flTrace && dwNext > KZCLI_TRACE_LINES_OFFERED && dwNext - KZCLI_TRACE_LINES_OFFERED > dwFirst)
    return dwNext - KZCLI_TRACE_LINES_OFFERED;
  return dwFirst;
}

DWORD KZCLI_LogReadWindow(DWORD dwFirst, DWORD dwNext, INT iStart, INT iLength, DWORD dwMaxLines, DWORD* pdwStart) {
  *pdwStart = iStart <= 0 ? dwFirst : static_cast<DWORD>(iStart);
  // The start line is already stored at this point, so the caller gets it even when no lines are
  // to be read.
  if (iLength <= 0) return 0;
  DWORD n = static_cast<DWORD>(iLength);
  // A next line below the first counts as an empty log instead of wrapping to a huge count. With
  // first 100, next 160 and a length of 500, kept is 60, and 60 lines are read if dwMaxLines
  // allows.
  const DWORD kept = dwNext >= dwFirst ? dwNext - dwFirst : 0;
  if (n > kept) n = kept;
  if (n > dwMaxLines) n = dwMaxLines;
  return n;
}

// ---- helpers ---------------------------------------------------------------------

namespace {

// A data reply of the text written at the start of the reply buffer.
int DataReply(KZCLI_EXEC_def* e, DWORD dwLength) {
  e->dwReplyKind = KZCLI_REPLY_DATA;
  // Only the length is set here; the caller has already put the bytes in the reply buffer. The cut
  // keeps the announced length within that buffer.
  e->dwDataLength = dwLength > KZ_AGENT_REPLY_BUFFER_SIZE ? KZ_AGENT_REPLY_BUFFER_SIZE : dwLength;
  return 1;
}

// A data reply of a fixed text (without its zero byte; one zero byte for an
// empty text).
int TextReply(KZCLI_EXEC_def* e, const char* pszText) {
  // The copy below has no bound of its own, so this helper is for short constants such as "$";
  // longer or built texts are written in place and go through DataReply.
  const size_t n = strlen(pszText);
  if (!n) {
    e->pbReplyBuffer[0] = 0;
    return DataReply(e, 1);
  }
  memcpy(e->pbReplyBuffer, pszText, n);
  return DataReply(e, static_cast<DWORD>(n));
}

// Lets the builders write their text straight into the reply buffer, without a second copy.
char* ReplyText(KZCLI_EXEC_def* e) { return reinterpret_cast<char*>(e->pbReplyBuffer); }

// The log a selector names (1 the trace log, 0 the customer log), else null.
SFILE_def* LogOf(INT iSelector) {
  // Any other selector gives null, which LogEventsCommand and ClearLogCommand treat as a wrong log
  // type.
  if (iSelector == KZCLI_LOG_TRACE) return &EventLOG_sSFILE;
  if (iSelector == KZCLI_LOG_CUSTOMER) return &CLOG_sSFILE;
  return nullptr;
}

// The first and next line of a log, read under its lock; 0 for a log not set up.
int LogLines(SFILE_def* psLog, DWORD* pdwFirst, DWORD* pdwNext) {
  *pdwFirst = *pdwNext = 0;
  // Without a lock there is nothing to read consistently: both lines stay 0, which the window
  // functions take as an empty log.
  if (!psLog->hLock) return 0;
  // Both numbers are taken in one hold of the lock so that they describe the same moment. The lock
  // is given back before the caller uses them, so the log may have moved on by then.
  M_SemaphoreTake(psLog->hLock);
  *pdwFirst = psLog->dwFirstLine;
  *pdwNext = psLog->dwNextLine;
  M_SemaphoreGive(psLog->hLock);
  return 1;
}

// ---- agents, volumes and layouts ------------------------------------------------------

int InfoAgentsCommand(KZCLI_EXEC_def* e) {
  e->iInteger = AGI_S_GetNumberOfAgents();
  return 1;
}

int InfoVolumesCommand(KZCLI_EXEC_def* e) {
  // The integer carries the agent's index in and the count out. A negative index would become a
  // huge one in the cast, so it answers 0 without a look-up.
  e->iInteger = e->iInteger < 0 ? 0 : AGI_S_GetAgentVolumesCount(static_cast<DWORD>(e->iInteger));
  return 1;
}

int InfoActiveJobCommand(KZCLI_EXEC_def* e) {
  // The client walks the active jobs by sending the last ID it got. The ID has to be saved before
  // the result replaces it in the record.
  const DWORD previous = static_cast<DWORD>(e->iInteger);
  DWORD next = 0;
  e->iInteger = JOB_S_GetNextActiveJobId(&previous, &next);
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "Job Id %d", static_cast<int>(next));
  return 1;
}

int PhysicalLayoutCommand(KZCLI_EXEC_def* e) {
  // The length goes in as the capacity and comes back as the size of the text. A text that fills
  // the buffer to the last byte counts as a failure here and is answered with "$".
  DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
  if (!MGR_Build_SANLayout(ReplyText(e), &length, 0) || length == 0 || length >= KZ_AGENT_REPLY_BUFFER_SIZE)
    return TextReply(e, "$");
  return DataReply(e, length);
}

int ServerDiskLayoutCommand(KZCLI_EXEC_def* e) {
  DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
  // Same rule as for the physical layout, but the fallback is a single zero byte.
  if (!AGI_S_GetAgentsDisksInformation(ReplyText(e), &length) || length == 0 || length >= KZ_AGENT_REPLY_BUFFER_SIZE)
    return TextReply(e, "");
  return DataReply(e, length);
}

int PhysicalLayoutExtendedCommand(KZCLI_EXEC_def* e) {
  DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
  // Unlike the two layouts above, a dump of exactly the buffer's size is accepted.
  if (!VM_S_DumpDataBaseToBuffer(ReplyText(e), &length, VM_DUMP_FORMAT_TEXT) || length == 0 ||
      length > KZ_AGENT_REPLY_BUFFER_SIZE) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_INFO_PHYSICAL_LAYOUT_EXTENDED: no volume database dump\n");
    return TextReply(e, "");
  }
  return DataReply(e, length);
}

int RequestAgentCommand(KZCLI_EXEC_def* e) {
  if (e->iInteger < 0) return 1;
  char name[KZCLI_S3_CAPACITY];
  // The name is fetched into a local buffer first, and the copy into string 3 is then bounded by
  // that string's own capacity.
  DWORD capacity = sizeof name;
  if (AGI_S_GetAgentLogicName(static_cast<DWORD>(e->iInteger), name, &capacity)) {
    snprintf(e->pszString3, e->dwString3Capacity, "%s", name);
    e->iInteger = 1;
  }
  return 1;
}

int RequestVolumeCommand(KZCLI_EXEC_def* e) {
  INT agent = 0, volume = 0;
  // Negative numbers are refused before the casts below turn them into large indexes.
  if (!KZCLI_ParseDecimal(e->pszString1, &agent) || !KZCLI_ParseDecimal(e->pszString2, &volume) || agent < 0 ||
      volume < 0) {
    e->iInteger = 0;
    return 1;
  }
  char text[KZCLI_S3_CAPACITY];
  DWORD capacity = sizeof text;
  text[0] = 0;
  e->iInteger = AGI_S_GetAgentVolumeName(static_cast<DWORD>(agent), static_cast<DWORD>(volume), text, &capacity);
  // String 3 is touched only on success, so on a failure the client finds it as it was sent.
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%s", text);
  return 1;
}

int RequestDatabaseVolumesCommand(KZCLI_EXEC_def* e) {
  INT agent = 0, kind = 0;
  DWORD signature = 0;
  // String 3 is input and output here: it brings the signature as hexadecimal text and must be
  // parsed before the answer overwrites it.
  if (!KZCLI_ParseDecimal(e->pszString1, &agent) || !KZCLI_ParseDecimal(e->pszString2, &kind) ||
      !KZCLI_ParseHex(e->pszString3, &signature) || agent < 0 || kind < 0) {
    e->iInteger = 0;
    return 1;
  }
  char text[KZCLI_S3_CAPACITY];
  DWORD capacity = sizeof text;
  text[0] = 0;
  e->iInteger = AGI_S_GetAgentDatabaseVolumes(static_cast<DWORD>(agent), static_cast<DWORD>(kind), signature, text,
                                              &capacity);
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%s", text);
  return 1;
}

int RequestSignatureCommand(KZCLI_EXEC_def* e) {
  char text[KZCLI_S3_CAPACITY];
  DWORD capacity = sizeof text;
  text[0] = 0;
  e->iInteger = AGI_S_GetAgentSignature(e->pszString1, e->pszString2, text, &capacity);
  if (e->iInteger) snprintf(e->pszString3, e->dwString3Capacity, "%s", text);
  return 1;
}

int BoardWwnCommand(KZCLI_EXEC_def* e) { return TextReply(e, KZCLI_BOARD_WWN_TEXT); }

int UpdateDiskPropertyCommand(KZCLI_EXEC_def* e) {
  INT kind = 0;
  char value[KZCLI_STRING_LIMIT];
  // Kind 1, the world-wide name, is the only property handled. The disk's index comes in the
  // integer, so "1;ABC" with integer 4 sets the name of disk 4 to "ABC".
  if (!KZCLI_ParseDiskProperty(e->pszString1, &kind, value, sizeof value) || kind != 1 || e->iInteger < 0) {
    e->iInteger = 0;
    return 1;
  }
  e->iInteger = DC_S_SetDiskWWN(static_cast<DWORD>(e->iInteger), value);
  return 1;
}

int RemoveFromDenialCommand(KZCLI_EXEC_def* e) {
  INT address = 0;
  // The address is a signed decimal of 32 bits whose bit pattern the cast keeps: "-1" stands for
  // 0xFFFFFFFF. The unsigned spelling "4294967295" is out of range for the parser and is refused.
  if (!KZCLI_ParseDecimal(e->pszString1, &address)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_REMOVE_BRISKCLIENT_FROM_DENIAL: bad address [%s]\n",
                    e->pszString1);
    e->iInteger = 0;
    return 1;
  }
  e->iInteger = VOK_AGENT_S_RemoveAgentFromDeniedList(static_cast<DWORD>(address));
  return 1;
}

int SetPriorityCommand(KZCLI_EXEC_def* e) {
  INT index = 0, priority = 0;
  if (!KZCLI_ParseDecimal(e->pszString1, &index) || !KZCLI_ParseDecimal(e->pszString2, &priority) || index < 0 ||
      priority < 0) {
    e->iInteger = 0;
    return 1;
  }
  const DWORD value = static_cast<DWORD>(priority);
  e->iInteger = AGI_S_SetAgentPriority(static_cast<DWORD>(index), &value);
  return 1;
}

int GetPriorityCommand(KZCLI_EXEC_def* e) {
  DWORD priority = 0;
  // Failure is -1 and not 0, because SetPriorityCommand accepts 0 as a priority.
  if (e->iInteger < 0 || !AGI_S_GetAgentPriority(static_cast<DWORD>(e->iInteger), &priority)) {
    e->iInteger = -1;
    return 1;
  }
  e->iInteger = static_cast<INT>(priority);
  return 1;
}

// ---- runs, logs, versions and schedules -----------------------------------------------

int RunEventsCommand(KZCLI_EXEC_def* e) {
  INT run = 0;
  if (KZCLI_ParseRunEventsRequest(e->pszString1, &run) && run > 0) {
    // The two kinds are tried in turn and the first with a non-empty text wins. The length is set
    // again in each pass because the call before may have changed it.
    for (int kind = 0; kind < 2; ++kind) {
      DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
      if (JOB_S_GetJOBRunEventsFromFileByID(static_cast<DWORD>(run), kind, ReplyText(e), &length) && length &&
          length <= KZ_AGENT_REPLY_BUFFER_SIZE)
        return DataReply(e, length);
    }
  }
  return TextReply(e, KZCLI_NO_EVENTS_TEXT);
}

int RunsFilterCommand(KZCLI_EXEC_def* e) {
  char* out = ReplyText(e);
  // The leading comma means the reply is never empty: a filter without matches answers ",".
  out[0] = ',';
  DWORD used = 1;
  for (int type = 0; type < 2 && used < KZ_AGENT_REPLY_BUFFER_SIZE - 1; ++type) {
    // The terminator goes in before the call, so that strnlen below finds an empty text if the
    // filter writes nothing.
    out[used] = 0;
    const DWORD room = KZ_AGENT_REPLY_BUFFER_SIZE - used;
    const DWORD n = JOBMF_S_GetFilterQualifiedJobsIDs(e->pszString1, out + used, room, type, nullptr);
    if (type == 0 && n > KZCLI_FILTER_RESULT_LIMIT)
      EVENT_LOG_TRACE(16, KZ_CLI,
                      "KZCLI_QueLM_Exec_Command: (KZCLI_COMMAND_TYPE_INFO_RUNS_FILTER) JOBMF_S_ParseFilterSpecString "
                      "cannot process string size: %d",
                      static_cast<int>(n));
    // A refused filter reports its own length and writes nothing: only
    // what was written counts.
    const DWORD written = static_cast<DWORD>(strnlen(out + used, room));
    // The smaller number wins. A refused filter that reports 40000 and writes nothing adds 0, and
    // bytes beyond the room are never counted.
    used += n < written ? n : written;
  }
  return DataReply(e, used);
}

int UpdatedRunsFilterCommand(KZCLI_EXEC_def* e) { return TextReply(e, ","); }

int LogEventsCommand(KZCLI_EXEC_def* e) {
  // The type starts at -1, which matches neither log selector.
  INT type = -1, start = 0, length = 0;
  const bool parsed = KZCLI_ParseLogEventsRequest(e->pszString1, &type, &start, &length);
  SFILE_def* log = parsed ? LogOf(type) : nullptr;
  if (!log) {
    printf("Error: Wrong Type of event log file.\n");
    return 1;  // the record goes back unchanged
  }
  DWORD first = 0, next = 0, from = 0;
  LogLines(log, &first, &next);
  // The line limit is the reply buffer divided by the line size of 256, so a block of full lines
  // fits.
  const DWORD lines =
      KZCLI_LogReadWindow(first, next, start, length, KZ_AGENT_REPLY_BUFFER_SIZE / KZCLI_LOG_LINE_SIZE, &from);
  const DWORD got = lines ? SFILE_ReadBlock(from, e->pbReplyBuffer, lines, log) : 0;
  if (!got) return TextReply(e, "$");
  return DataReply(e, got);
}

int LogFileSizeCommand(KZCLI_EXEC_def* e) {
  // Any selector but 1 means the customer log here; this command does not refuse an unknown type
  // as LogOf does.
  const bool trace = e->iInteger == KZCLI_LOG_TRACE;
  DWORD first = 0, next = 0;
  LogLines(trace ? &EventLOG_sSFILE : &CLOG_sSFILE, &first, &next);
  snprintf(e->pszString3, e->dwString3Capacity, "%u,%u", KZCLI_OfferedFirstLine(first, next, trace ? 1 : 0), next);
  e->iInteger = 1;
  return 1;
}

int ClearLogCommand(KZCLI_EXEC_def* e) {
  SFILE_def* log = LogOf(e->iInteger);
  if (!log) {
    printf("Error: Wrong Type of event log file.\n");
    snprintf(e->pszString3, e->dwString3Capacity, "Wrong Type of event log file");
    return 1;
  }
  SFILE_Clean(log);
  // The text has to be chosen before the integer is set to 1, since the integer is still the
  // selector and 1 would read as the trace log.
  snprintf(e->pszString3, e->dwString3Capacity, "%s",
           e->iInteger == KZCLI_LOG_TRACE ? "Event Log Erased" : "Customer Log Erased");
  e->iInteger = 1;
  return 1;
}

int VersionStringCommand(KZCLI_EXEC_def* e) {
  char* out = ReplyText(e);
  DWORD used = 0, cursor = 0;
  char text[1024];
  do {
    DWORD next = 0;
    text[0] = 0;
    // The cursor starts at 0 and moves to the value each call returns; a next cursor of 0 ends the
    // walk.
    if (!VERSION_S_GetNextModuleInformation(cursor, &next, text, sizeof text) || next == 0) break;
    const size_t n = strnlen(text, sizeof text);
    // Entries are added whole or not at all: the first that does not fit ends the list. No
    // separator is put between them.
    if (used + n >= KZ_AGENT_REPLY_BUFFER_SIZE) break;
    memcpy(out + used, text, n);
    used += static_cast<DWORD>(n);
    cursor = next;
  } while (cursor);
  if (!used) return TextReply(e, "");
  return DataReply(e, used);
}

int NextScheduleCommand(KZCLI_EXEC_def* e) {
  char* out = ReplyText(e);
  // While a reload of jobs, classes or action items is pending, no summary is built. The client
  // gets "No Update - 1" if the configuration was initialized before and "No Update - 2" if not;
  // number 3 below means the build failed.
  if (MGR_flShouldUpdateJobs.load() || MGR_flShouldUpdateClasses.load() || MGR_flShouldUpdateActionItems.load()) {
    const int n = snprintf(out, KZ_AGENT_REPLY_BUFFER_SIZE, KZCLI_NO_UPDATE_FORMAT,
                           MGR_flConfigurationInitialized.load() == 1 ? 1 : 2);
    return DataReply(e, static_cast<DWORD>(n));
  }
  DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
  if (!MGR_S_JobSchedulingCreateJavaString(static_cast<DWORD>(e->iInteger < 0 ? 0 : e->iInteger), 0, out, &length, 0) ||
      length > KZ_AGENT_REPLY_BUFFER_SIZE) {
    const int n = snprintf(out, KZ_AGENT_REPLY_BUFFER_SIZE, KZCLI_NO_UPDATE_FORMAT, 3);
    return DataReply(e, static_cast<DWORD>(n));
  }
  // An empty but successful summary is a line feed, which the client can tell from the "No Update"
  // texts.
  if (!length) return TextReply(e, "\n");
  return DataReply(e, length);
}

int HistoryJobCommand(KZCLI_EXEC_def* e) {
  const DWORD next = JOB_S_GetNextJobIDInFile(static_cast<DWORD>(e->iInteger), 1, 1);
  // The integer is 1 whatever the look-up returns, so the result has to be read from string 3.
  snprintf(e->pszString3, e->dwString3Capacity, "Job Id %d", static_cast<int>(next));
  e->iInteger = 1;
  return 1;
}

int RunIdByDescriptionCommand(KZCLI_EXEC_def* e) {
  const DWORD job = JOB_S_GetJobByUserFriendlyString(e->pszString1);
  // Job 0 means no match. The client sees it twice, as "-1" in string 3 and as integer 0.
  if (!job) {
    snprintf(e->pszString3, e->dwString3Capacity, "-1");
    e->iInteger = 0;
    return 1;
  }
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(job));
  e->iInteger = 1;
  return 1;
}

int SetVersionCommand(KZCLI_EXEC_def* e) {
  KZCLI_VERSION_REQUEST_def v;
  if (!KZCLI_ParseVersionRequest(e->pszString1, &v)) {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_COMMAND_TYPE_SET_VERSION: not a version text [%.100s]\n", e->pszString1);
    snprintf(e->pszString3, e->dwString3Capacity, "0");
    e->iInteger = 0;
    return 1;
  }
  char entry[1024];
  CreateVersionString(entry, sizeof entry, KZCLI_GUI_MODULE_TYPE, v.dwMajor, v.dwMinor, v.dwPatch, v.dwBuild,
                      v.dwCreated, v.szDescription);
  // Integer 1 only says that the request could be read; what the registry answered is the number
  // in string 3.
  snprintf(e->pszString3, e->dwString3Capacity, "%d", VERSION_S_AddModule(entry));
  e->iInteger = 1;
  return 1;
}

int SliderLayoutCommand(KZCLI_EXEC_def* e) {
  DWORD length = KZ_AGENT_REPLY_BUFFER_SIZE;
  // A time line that cannot be built, is empty or exceeds the buffer is answered with one zero
  // byte.
  if (!CONT_JOB_S_BuildJavaInformation(static_cast<DWORD>(e->iInteger), ReplyText(e), &length) || length == 0 ||
      length > KZ_AGENT_REPLY_BUFFER_SIZE)
    return TextReply(e, "");
  return DataReply(e, length);
}

}  // namespace

int KZCLI_S_RegisterInfoCommands(void) {
  // The last column is 1 for the handlers that answer with a data reply and 0 for those that
  // answer in the integer or string 3. The rows of the configuration class are those that change
  // something: a log, a version, a disk's name, the denial list or a priority. A new handler has
  // to fit both columns.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x500, InfoAgentsCommand, KZCLI_CLASS_LOGON, 0},
      {0x501, InfoVolumesCommand, KZCLI_CLASS_LOGON, 0},
      {0x503, InfoActiveJobCommand, KZCLI_CLASS_LOGON, 0},
      {0x504, PhysicalLayoutCommand, KZCLI_CLASS_LOGON, 1},
      {0x507, RunEventsCommand, KZCLI_CLASS_LOGON, 1},
      {0x509, ServerDiskLayoutCommand, KZCLI_CLASS_LOGON, 1},
      {0x515, RunsFilterCommand, KZCLI_CLASS_LOGON, 1},
      {0x516, UpdatedRunsFilterCommand, KZCLI_CLASS_LOGON, 1},
      {0x520, LogEventsCommand, KZCLI_CLASS_LOGON, 1},
      {0x521, LogFileSizeCommand, KZCLI_CLASS_LOGON, 0},
      {0x522, ClearLogCommand, KZCLI_CLASS_CONFIG, 0},
      {0x523, VersionStringCommand, KZCLI_CLASS_LOGON, 1},
      {0x528, NextScheduleCommand, KZCLI_CLASS_LOGON, 1},
      {0x535, HistoryJobCommand, KZCLI_CLASS_LOGON, 0},
      {0x538, PhysicalLayoutExtendedCommand, KZCLI_CLASS_LOGON, 1},
      {0x600, RequestAgentCommand, KZCLI_CLASS_LOGON, 0},
      {0x601, RequestVolumeCommand, KZCLI_CLASS_LOGON, 0},
      {0x603, RequestDatabaseVolumesCommand, KZCLI_CLASS_LOGON, 0},
      {0x604, RequestSignatureCommand, KZCLI_CLASS_LOGON, 0},
      {0x805, RunIdByDescriptionCommand, KZCLI_CLASS_LOGON, 0},
      {0x906, BoardWwnCommand, KZCLI_CLASS_LOGON, 1},
      {0x1013, SetVersionCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1080, UpdateDiskPropertyCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1121, RemoveFromDenialCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1122, SetPriorityCommand, KZCLI_CLASS_CONFIG, 0},
      {0x1123, GetPriorityCommand, KZCLI_CLASS_LOGON, 0},
      {0x1200, SliderLayoutCommand, KZCLI_CLASS_LOGON, 1},
  };
  return KZCLI_S_SetCommandHandlers(rows);
}
