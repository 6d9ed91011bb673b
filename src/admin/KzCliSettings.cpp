// The server settings and general settings commands: the getters and
// setters of the general configuration ("quelm_conf.txt"), the trace
// settings, the clock, the CIFS domain, the "Long Term" and DDLM values,
// the account policy, the adapters' network parameters, the volume list and
// the immediate run of a policy script. Every successful setter sets update
// category 8 so that the other clients read their settings views again.
#include "admin/KzCliConf.h"

#include "admin/KzCli.h"
#include "admin/KzCliText.h"
#include "admin/UpdateStatus.h"
#include "foundation/CrashDump.h"
#include "foundation/Date.h"
#include "service/WinUtilsCards.h"
#include "service/WinUtilsCardsSet.h"
#include "manager/HeartBeat.h"
#include "manager/MGR.h"
#include "manager/MgrAdminLocks.h"
#include "manager/MgrClasses.h"
#include "manager/MgrConfLists.h"
#include "manager/MgrPolicyScripts.h"
#include "platform/SystemClock.h"
#include "repository/RepDb.h"
#include "foundation/RepFSI.h"
#include "repository/ReplibMgr.h"
#include "foundation/EventLog.h"
#include "service/GeneralConf.h"
#include "volumes/FS.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

// Answers numbered client commands that read or change server settings. Handlers share one
// signature: they take their input from the KZCLI_EXEC_def (integer, string 1 or string 2) and
// mostly leave the outcome in its iInteger and any text in pszString3, so iInteger is often both
// request and reply. Plain integer settings go through one table and one shared handler, while the
// rest parse small text formats with helpers kept apart from the handlers. Values are stored by
// the GEN_CONF and WinUtils calls, and KZCLI_SettingsChanged then marks the change for other
// clients. KZCLI_S_RegisterSettingsCommands ties each command code to its handler and permission
// class.
#define KZCLI_SETTINGS_CATEGORY 8
#define KZCLI_JAVA_VERSION 2.7
// Number of "|" separated fields in the 0x1150 and 0x1151 texts. The setter's array size, its
// minimum count and the getter's format string all depend on it, so they must change together.
#define KZCLI_LT_VALUES 17
#define KZCLI_LT_LOCK_WAIT_MS 5000
#define KZCLI_SCRIPT_LOCK_WAIT_MS 5000
// What 0x1151 shows in place of a stored password; sent back by 0x1150 it
// keeps the stored one.
#define KZCLI_PASSWORD_MASK "********"

// Only a result of exactly 1 raises the mark, so a failed write doesn't make the other clients
// read again. Callers can pass a setter's result straight in without testing it first.
static void KZCLI_SettingsChanged(int iResult) {
  if (iResult == 1) SetUpdateStatus(KZCLI_SETTINGS_CATEGORY, 1);
}

// ---------------------------------------------------------------- getter and setter pairs

struct KZCLI_SETTING_PAIR_def {
  // The reading and the writing command code of one setting; KZCLI_PairCommand tells them apart by
  // comparing the received code with this one.
  DWORD dwGet;
  DWORD dwSet;  // 0: no setter
  INT (*pfnGet)(void);
  int (*pfnSet)(INT);
  // Must not be zero, because the getter divides by it. With 60, a wire value of 5 is stored as
  // 300 and read back as 300 / 60 = 5; a stored 90 would read as 1, since the division drops the
  // remainder.
  INT iScale;  // the configuration keeps the wire value times this
};
// A new integer setting needs only a row here: registration and KZCLI_PairCommand both work from
// this table. The function pointers fix the signatures, a getter without arguments and a setter
// that takes one INT and returns 1 on success.
static const KZCLI_SETTING_PAIR_def s_asPairs[] = {
    {0x1003, 0x1004, GEN_CONF_S_GetTimeInSecondsBeforeRetention, GEN_CONF_S_SetAndWrite2FileTimeInSecondsBeforeRetention, 1},
    {0x1007, 0x1008, GEN_CONF_S_GetAutoReschedulingNumber, GEN_CONF_S_SetAndWrite2FileAutoReschedulingNumber, 1},
    {0x1009, 0x1010, GEN_CONF_S_GetAutoReschedulingDelay, GEN_CONF_S_SetAndWrite2FileAutoReschedulingDelay, 60},
    {0x1011, 0x1012, GEN_CONF_S_GetRepositoryAlertPercentage, GEN_CONF_S_SetAndWrite2FileRepositoryAlertPercentage, 1},
    {0x1106, 0x1105, GEN_CONF_S_GetCatchExceptionFlag, GEN_CONF_S_SetCatchExceptionFlag, 1},
    {0x1110, 0x1109, GEN_CONF_S_GetMaximumParallelFulls, GEN_CONF_S_SetAndWrite2FileMaximumParallelFulls, 1},
    {0x1130, 0x1131, GEN_CONF_S_GetDROptimizationPercentage, GEN_CONF_S_SetAndWrite2FileDROptimizationPercentage, 1},
    {0x1202, 0x1201, GEN_CONF_S_GetNumberOfCDPWindows, GEN_CONF_S_SetAndWrite2FileNumberOfCDPWindows, 1},
    {0x1272, 0x1271, GEN_CONF_S_GetJobVerificationInterval, GEN_CONF_S_SetAndWrite2FileJobVerificationInterval, 1},
    {0x1351, 0, GEN_CONF_S_GetDefaultPolicyScriptsTimeoutInSeconds, nullptr, 1},
};

static const KZCLI_SETTING_PAIR_def* KZCLI_PairOf(DWORD dwCommand) {
  // The test on dwSet keeps a row without a setter from matching command code 0.
  for (const KZCLI_SETTING_PAIR_def& p : s_asPairs)
    if (p.dwGet == dwCommand || (p.dwSet && p.dwSet == dwCommand)) return &p;
  return nullptr;
}

static int KZCLI_PairCommand(KZCLI_EXEC_def* e) {
  const KZCLI_SETTING_PAIR_def* p = KZCLI_PairOf(e->dwCommand);
  if (!p) return 0;
  if (e->dwCommand == p->dwGet) {
    e->iInteger = p->pfnGet() / p->iScale;
    return 1;
  }
  // Widened to 64 bits before scaling so that the product can't overflow. At scale 60, 35791394
  // gives 2147483640 and fits, while 35791395 gives 2147483700 and is refused by the range test
  // below.
  const long long value = static_cast<long long>(e->iInteger) * p->iScale;
  // The range test comes first in the && chain, so the setter isn't called with a value that the
  // cast would cut. A refusal and a failed write both answer 0.
  e->iInteger = value >= INT32_MIN && value <= INT32_MAX && p->pfnSet(static_cast<INT>(value)) == 1 ? 1 : 0;
  KZCLI_SettingsChanged(e->iInteger);
  return 1;
}

// ---------------------------------------------------------------- flags, trace, time, version

static int KZCLI_GetFlagsCommand(KZCLI_EXEC_def* e) {
  // Packs four switches into one number, a bit for each: 1 quiescing, 2 Exchange log purge, 4 VSS
  // flush, 8 Linux quiesce. Quiescing and VSS flush alone give 1 + 4 = 5. A getter result other
  // than 1 counts as off.
  const int flags = (GEN_CONF_S_GetQuiescingParameter() == 1 ? 1 : 0) |
                    (GEN_CONF_S_GetPurgeExchangeLogsParameter() == 1 ? 2 : 0) |
                    (GEN_CONF_S_GetVSSFlushParameter() == 1 ? 4 : 0) |
                    (GEN_CONF_S_GetLinuxHadrelQuiesceParameter() == 1 ? 8 : 0);
  snprintf(e->pszString3, e->dwString3Capacity, "%d", flags);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_SetFlagsCommand(KZCLI_EXEC_def* e) {
  const int f = e->iInteger;
  // Uses the same bit layout as KZCLI_GetFlagsCommand, so a client must send all four switches: a
  // bit left out turns its switch off. The single & has no short circuit, so the four writes all
  // run even if one fails, and the result is 1 only when each returned 1.
  const int r = GEN_CONF_S_SetAndWrite2FileQuiescingParameter(f & 1 ? 1 : 0) &
                GEN_CONF_S_SetAndWrite2FilePurgeExchangeLogsParameter(f & 2 ? 1 : 0) &
                GEN_CONF_S_SetAndWrite2FileVSSFlushParameter(f & 4 ? 1 : 0) &
                GEN_CONF_S_SetAndWrite2FileLinuxHadrelQuiesceParameter(f & 8 ? 1 : 0);
  e->iInteger = r;
  KZCLI_SettingsChanged(r);
  return 1;
}

static int KZCLI_GetTraceLevelCommand(KZCLI_EXEC_def* e) {
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  // The incoming integer picks the log, 1 for the event log and 0 for the customer log, and is
  // then replaced by the result. Another value answers "-1,-1" and leaves the integer as it came.
  if (e->iInteger == 1) {
    snprintf(e->pszString3, e->dwString3Capacity, "%d,%d", static_cast<int>(c.flEventLogEnabled),
             static_cast<int>(c.dwEventLogTraceLevel));
    e->iInteger = 1;
  } else if (e->iInteger == 0) {
    snprintf(e->pszString3, e->dwString3Capacity, "%d,%d", static_cast<int>(c.flCustomerLogEnable),
             static_cast<int>(c.dwCustomerLogTraceLevel));
    e->iInteger = 1;
  } else {
    snprintf(e->pszString3, e->dwString3Capacity, "-1,-1");
  }
  return 1;
}

static int KZCLI_SetTraceLevelCommand(KZCLI_EXEC_def* e) {
  int type = -1, enabled = 0, level = 0;
  // The text must match word for word, and all three numbers must be read. A type other than 0 or
  // 1 ends here, before the configuration is touched.
  if (sscanf(e->pszString1, "Type: %d, Enabled: %d, Level: %d", &type, &enabled, &level) != 3 || (type != 0 && type != 1)) {
    printf("Error: Wrong Type of event log file.\n");
    return 1;
  }
  // The setter's arguments differ from the wire text in two ways: the type is flipped and the
  // level comes before the enabled switch. "Type: 1, Enabled: 1, Level: 5" becomes the call (0, 5,
  // 1).
  e->iInteger = GEN_CONF_S_SetAndWrite2FileTraceLevel(type == 1 ? 0 : 1, level, enabled);
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(e->iInteger));
  KZCLI_SettingsChanged(e->iInteger);
  return 1;
}

static int KZCLI_GetTimeCommand(KZCLI_EXEC_def* e) {
  // Milliseconds become seconds and the zone offset is added, so the client gets local time.
  // KZCLI_SetTimeCommand subtracts the same offset on the way in.
  snprintf(e->pszString3, e->dwString3Capacity, "%d",
           static_cast<int>(DATE_S_GetNowInMilisecs() / 1000 + DATE_ulLocalTimeZoneInSec.load()));
  e->iInteger = 1;
  return 1;
}

int KZCLI_ParseSetTime(const char* pszText, LONGLONG* pllLocalSeconds) {
  int year = 0, month = 0, day = 0, weekday = 0, hour = 0, minute = 0, second = 0, n = 0;
  // The %n stores how many characters were read and isn't counted in sscanf's result, so a full
  // match returns 7 with n above 0. The weekday must be present in the text but isn't used
  // afterwards.
  if (!pszText || sscanf(pszText, "Year %d, Month %d, Day %d, Weekday %d, %d:%d:%d%n", &year, &month, &day, &weekday,
                         &hour, &minute, &second, &n) != 7 || n <= 0)
    return 0;
  // Ranges are checked before the conversion because timegm accepts out-of-range fields and
  // carries them over, turning hour 25 into 1 o'clock of the next day.
  if (year < 1970 || year > 2105 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC, so the host's own time zone isn't applied; the result is local
  // time counted in seconds, as the output's name says. It also normalises t in place, which the
  // next test relies on: 30 February 2024 becomes 1 March, and tm_mon is then 2 instead of 1.
  const time_t local = timegm(&t);
  // A day the month does not have (31 April) is refused, not carried over.
  if (t.tm_mday != day || t.tm_mon != month - 1) return 0;
  *pllLocalSeconds = static_cast<LONGLONG>(local);
  return 1;
}

// The clock from the client's local time; with integer 1 the server restarts after.
static int KZCLI_SetTimeCommand(KZCLI_EXEC_def* e) {
  LONGLONG local = 0;
  // Parsing comes first, so a malformed text never reaches the clock. The offset is taken off to
  // get UTC and the result scaled to milliseconds: local 7200 with an offset of 3600 becomes 3600
  // and then 3600000.
  if (!KZCLI_ParseSetTime(e->pszString1, &local) ||
      !PLAT_S_SetSystemTime((local - DATE_ulLocalTimeZoneInSec.load()) * 1000)) {
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_TYPE_SET_TIME: can't set the time [%s]\n", e->pszString1);
    e->iInteger = 0;
    return 1;
  }
  // The request's integer has to be read here, before it is overwritten with the result at the
  // end. The two flags only ask for the restart; the handler goes on and still fills in its reply.
  if (e->iInteger == 1) {
    flUserInitiatedResetStack = 1;
    MGR_flResetAppliance = 1;
  }
  SetUpdateStatus(KZCLI_SETTINGS_CATEGORY, 1);
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(DATE_S_GetNowInMilisecs() / 1000));
  e->iInteger = 1;
  return 1;
}

static int KZCLI_GetVersionCommand(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "%2.1f", KZCLI_JAVA_VERSION);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_SetGmtOffsetCommand(KZCLI_EXEC_def* e) {
  int offset = 0;
  sscanf(e->pszString1, "GMT Offset: %d", &offset);
  snprintf(e->pszString3, e->dwString3Capacity, "%d", offset);
  e->iInteger = 1;
  return 1;
}

static int KZCLI_GetTimezoneDifferenceCommand(KZCLI_EXEC_def* e) {
  e->iInteger = static_cast<INT>(DATE_ulLocalTimeZoneInSec.load());
  return 1;
}

// ---------------------------------------------------------------- CIFS, machine, repository mode

static int KZCLI_SetCifsDomainCommand(KZCLI_EXEC_def* e) {
  e->iInteger = WinUtils_S_SetCIFSDomainName(e->pszString1);
  KZCLI_SettingsChanged(e->iInteger);
  return 1;
}

static int KZCLI_GetCifsDomainCommand(KZCLI_EXEC_def* e) {
  DWORD n = e->dwString3Capacity;
  // n goes in as the room in string 3. On failure the string is emptied, so that nothing partly
  // written is sent as a domain name.
  e->iInteger = WinUtils_S_GetCIFSDomainName(e->pszString3, &n);
  if (!e->iInteger) e->pszString3[0] = 0;
  return 1;
}

static int KZCLI_GetFullMachineNameCommand(KZCLI_EXEC_def* e) {
  DWORD n = e->dwString3Capacity;
  e->iInteger = WinUtils_S_GetDnsFullyQualifiedName(e->pszString3, &n);
  if (!e->iInteger) e->pszString3[0] = 0;
  return 1;
}

static int KZCLI_CheckIpAvailableCommand(KZCLI_EXEC_def* e) {
  e->iInteger = WinUtils_S_CheckIPAddrAvailability(e->pszString1);
  return 1;
}

// "%d;%s," for every adapter whose friendly name reads.
static int KZCLI_GetCifsAdaptersCommand(KZCLI_EXEC_def* e) {
  // This reply goes out through the reply buffer with an explicit length, not through string 3, so
  // dwDataLength must be set and no terminating zero is copied.
  e->dwReplyKind = KZCLI_REPLY_DATA;
  DWORD length = 0;
  const int adapters = WinUtils_S_GetNumberOfAdaptors();
  for (int i = 0; i < adapters; ++i) {
    char name[512];
    DWORD n = sizeof name;
    // An adapter whose name can't be read is left out but keeps its index, so the numbers may have
    // gaps: "0;LAN,2;Backup,". Clients must use the number in the item and not its position in the
    // list.
    if (!WinUtils_S_GetAdapterFriendlyName(i, name, &n)) continue;
    char item[600];
    const int k = snprintf(item, sizeof item, "%d;%s,", i, name);
    // Stops at the first item that no longer fits, so the list holds whole items only. A name of
    // up to 511 characters plus the index and two separators stays below the 600 bytes of item.
    if (k <= 0 || length + static_cast<DWORD>(k) > KZ_AGENT_REPLY_BUFFER_SIZE) break;
    memcpy(e->pbReplyBuffer + length, item, static_cast<size_t>(k));
    length += static_cast<DWORD>(k);
  }
  e->dwDataLength = length;
  return 1;
}

static int KZCLI_AddCifsAdapterCommand(KZCLI_EXEC_def* e) {
  e->iInteger = WinUtils_S_SetCifsCard(e->iInteger);
  return 1;
}

static int KZCLI_RemoveCifsAdapterCommand(KZCLI_EXEC_def* e) {
  e->iInteger = WinUtils_S_RemoveCifsCard();
  // A restart is requested only after the removal has succeeded.
  if (e->iInteger == 1) {
    flUserInitiatedResetStack = 1;
    MGR_flResetAppliance = 1;
  }
  return 1;
}

static int KZCLI_CheckCifsAdapterCommand(KZCLI_EXEC_def* e) {
  e->iInteger = WinUtils_S_IsCifsAdapterExist();
  return 1;
}

static int KZCLI_GetSpecialRepositoryModeCommand(KZCLI_EXEC_def* e) {
  // Two values go back together: the repository status in the integer and the reason for limited
  // mode as decimal text in string 3.
  e->iInteger = static_cast<INT>(REPLIB_MGR_eRepositoryStatus.load());
  snprintf(e->pszString3, e->dwString3Capacity, "%d", static_cast<int>(REPLIB_MGR_eLimitedModeReason.load()));
  return 1;
}

static int KZCLI_GetSignatureMismatchCommand(KZCLI_EXEC_def* e) {
  MGR_S_GetMGRConfigMismatchString(e->pszString3);
  return 1;
}

static int KZCLI_GetDataProtectionModeCommand(KZCLI_EXEC_def* e) {
  e->iInteger = 1;
  return 1;
}

static int KZCLI_SetTechModeCommand(KZCLI_EXEC_def* e) {
  int mode = 0;
  if (sscanf(e->pszString1, "TechnicianMode=%d", &mode) == 1) {
    // The semaphore is held from the lookup to the write, because the entry belongs to the shared
    // client table and the pointer is used only while that table is protected. A client that isn't
    // found is skipped.
    M_SemaphoreTake(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
    JavaClientInfo* s = GetJavaClientInfo(e->dwIPAddress, e->wPort, 0);
    if (s) s->flTechnicianMode = static_cast<DWORD>(mode);
    M_SemaphoreGive(KZ_AGENT_hJavaClientInfoProtectionSemaphore);
  }
  return 1;
}

static int KZCLI_GetSearchDbLocationCommand(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "%s", GEN_CONF_S_GetSearchDatabaseLocation());
  e->iInteger = 1;
  return 1;
}

// ---------------------------------------------------------------- time-outs, "Long Term", DDLM

int KZCLI_ParseTimeouts(const char* pszText, INT* piQuiesce, INT* piActivity) {
  int n = 0;
  // Reads the same text that KZCLI_GetTimeoutsCommand writes. The outputs may already be partly
  // filled when this returns 0, so callers must not use them then: "Quiesce:30" sets only the
  // first.
  return pszText && sscanf(pszText, "Quiesce:%d,Activity:%d%n", piQuiesce, piActivity, &n) == 2 && n > 0;
}

static int KZCLI_SetTimeoutsCommand(KZCLI_EXEC_def* e) {
  INT quiesce = 0, activity = 0;
  if (!KZCLI_ParseTimeouts(e->pszString1, &quiesce, &activity)) {
    e->iInteger = 0;
    return 1;
  }
  // Both time-outs are written even if the first write fails, because & evaluates both sides. The
  // result is 1 only if both succeeded.
  const int r = GEN_CONF_S_SetAndWrite2FileQuiesceTimeout(quiesce) & GEN_CONF_S_SetAndWrite2FileJobActivityTimeout(activity);
  e->iInteger = r;
  KZCLI_SettingsChanged(r);
  return 1;
}

static int KZCLI_GetTimeoutsCommand(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "Quiesce:%d,Activity:%d", static_cast<int>(GEN_CONF_S_GetQuiesceTimeout()),
           static_cast<int>(GEN_CONF_S_GetJobActivityTimeout()));
  e->iInteger = 1;
  return 1;
}

// Returns how many fields the text holds, which can be more than were stored: fields past the
// array's end are counted but dropped. Empty fields inside the text count, so "a||b" gives 3,
// while a closing bar adds none, so "a|b|" gives 2. Array entries beyond the count stay as they
// were.
int KZCLI_SplitLongTerm(const char* pszText, std::string asValues[KZCLI_LT_VALUES]) {
  int count = 0;
  const char* p = pszText ? pszText : "";
  if (!*p) return 0;
  while (true) {
    const char* bar = strchr(p, '|');
    const std::string value = bar ? std::string(p, static_cast<size_t>(bar - p)) : std::string(p);
    if (!bar && value.empty()) break;  // the text's closing "|"
    if (count < KZCLI_LT_VALUES) asValues[count] = value;
    ++count;
    if (!bar) break;
    p = bar + 1;
  }
  return count;
}

// An unset password stays an empty string, so the client can tell "none stored" from "one stored"
// without seeing it.
static const char* KZCLI_Mask(const char* pszPassword) { return pszPassword[0] ? KZCLI_PASSWORD_MASK : ""; }

static int KZCLI_SetLongTermCommand(KZCLI_EXEC_def* e) {
  // The semaphore may not exist yet, and the wait is limited to five seconds. In either case
  // locked stays false, nothing is written, the answer is 0 and the semaphore isn't given back
  // below.
  const bool locked = MGR_hBackupDefinitionsConfFileProtectionSemaphore &&
                      M_SemaphoreTakeWithTimeout(MGR_hBackupDefinitionsConfFileProtectionSemaphore, KZCLI_LT_LOCK_WAIT_MS);
  std::string v[KZCLI_LT_VALUES];
  int r = 0;
  // Fields follow the order in which KZCLI_GetLongTermCommand prints them, so a client can send
  // back what it read with a few fields changed. Too few fields refuse the whole request; extra
  // ones are ignored.
  if (locked && KZCLI_SplitLongTerm(e->pszString1, v) >= KZCLI_LT_VALUES) {
    const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
    // A mask sent back keeps the stored password.
    if (v[5] == KZCLI_PASSWORD_MASK) v[5] = c.szVaultPassword;
    if (v[9] == KZCLI_PASSWORD_MASK) v[9] = c.szSharePassword;
    if (v[11] == KZCLI_PASSWORD_MASK) v[11] = c.szLocalPassword;
    // Checked after the masks were replaced, so the limit applies to the passwords that will
    // really be stored.
    const bool fits = v[5].size() <= GEN_CONF_MAX_PASSWORD_LENGTH && v[9].size() <= GEN_CONF_MAX_PASSWORD_LENGTH &&
                      v[11].size() <= GEN_CONF_MAX_PASSWORD_LENGTH;
    // Field 16 is in minutes and stored in seconds. The upper bound, 2147483647 / 60 = 35791394,
    // keeps the multiplication within an INT. Text that isn't a number reads as 0 and is accepted
    // as zero minutes.
    const long long minutes = atoll(v[16].c_str());
    if (fits && minutes >= 0 && minutes <= INT32_MAX / 60)
      r = GEN_CONF_S_SetAndWrite2FileLTParams(v[15].c_str(), v[14].c_str(), v[12].c_str(), v[4].c_str(), v[5].c_str(),
                                              v[8].c_str(), v[9].c_str(), v[10].c_str(), v[11].c_str(), v[3].c_str(),
                                              v[2].c_str(), v[1].c_str(), v[0].c_str(), v[13].c_str(),
                                              static_cast<INT>(minutes * 60), v[7].c_str(), v[6] == "1" ? 1 : 0) == 1;
  }
  if (!r)
    EVENT_LOG_TRACE(14, KZ_CLI, "KZCLI_COMMAND_TYPE_SET_LT_SETTINGS: Sorry, can't write %s title %s.\n", GEN_CONF_FILE_NAME,
                    "Long Term");
  KZCLI_SettingsChanged(r);
  e->iInteger = r;
  if (locked) M_SemaphoreGive(MGR_hBackupDefinitionsConfFileProtectionSemaphore);
  return 1;
}

static int KZCLI_GetLongTermCommand(KZCLI_EXEC_def* e) {
  const VOK_CONF_STATIC_CONFIGURATION_def& c = VOK_CONF_sStaticConfiguration;
  // The position of each value is the wire contract with the setter's indexes: passwords at 5, 9
  // and 11, the safe list switch at 6, the time-out in minutes at 16. Moving a value here means
  // renumbering there. The final bar is the one KZCLI_SplitLongTerm doesn't count.
  snprintf(e->pszString3, e->dwString3Capacity, "%s|%s|%s|%s|%s|%s|%d|%s|%s|%s|%s|%s|%s|%s|%s|%s|%d|", c.szAccessType,
           c.szVaultIP, c.szVaultPort, c.szVaultLoginType, c.szVaultUser, KZCLI_Mask(c.szVaultPassword),
           static_cast<int>(c.dwUseVaultSafeList), c.szVaultSafeList, c.szShareUser, KZCLI_Mask(c.szSharePassword),
           c.szRepositoryUser, KZCLI_Mask(c.szLocalPassword), c.szVaultLoginFile, c.szRepositoryName, c.szSharePoint,
           c.szRefreshRate, static_cast<int>(c.dwLTScriptTimeOut / 60));
  e->iInteger = 1;
  return 1;
}

int KZCLI_ParseDDLM(const char* pszText, INT aiValues[5]) {
  int n = 0;
  // The %n after the last ";" makes that separator mandatory. For "1;2;3;4;5" sscanf still returns
  // 5, but n stays 0 and the text is refused; "1;2;3;4;5;" sets n to 10 and passes.
  return pszText && sscanf(pszText, "%d;%d;%d;%d;%d;%n", &aiValues[0], &aiValues[1], &aiValues[2], &aiValues[3],
                           &aiValues[4], &n) == 5 && n > 0;
}

static int KZCLI_SetDDLMCommand(KZCLI_EXEC_def* e) {
  INT v[5];
  // The array has no initial values, so it is passed on only when the parser has filled all five
  // entries.
  e->iInteger = KZCLI_ParseDDLM(e->pszString1, v) ? GEN_CONF_S_SetAndWrite2FileDDLMInfo(&v[0], &v[1], &v[2], &v[3], &v[4]) : 0;
  KZCLI_SettingsChanged(e->iInteger);
  return 1;
}

static int KZCLI_GetDDLMCommand(KZCLI_EXEC_def* e) {
  snprintf(e->pszString3, e->dwString3Capacity, "%d;%d;%d;%d;%d;", static_cast<int>(GEN_CONF_S_GetDDLMDefaultExpiration()),
           static_cast<int>(GEN_CONF_S_GetDDLMDefaultAlert()), static_cast<int>(GEN_CONF_S_GetDDLMRelocateDataRate()),
           static_cast<int>(GEN_CONF_S_GetDDLMPollPeriod()), static_cast<int>(GEN_CONF_S_GetDDLMFailureDetectionPollPeriod()));
  e->iInteger = e->pszString3[0] ? 1 : 0;
  return 1;
}

static int KZCLI_GetHeartBeatCommand(KZCLI_EXEC_def* e) {
  e->iInteger = GEN_CONF_S_GetHeartBeatParams(e->pszString3, e->dwString3Capacity);
  return 1;
}

static int KZCLI_SetHeartBeatCommand(KZCLI_EXEC_def* e) {
  if (GEN_CONF_S_SetAndWrite2FileHeartBeatParams(e->pszString1) == 1) KZCLI_SettingsChanged(1);
  // Called whether or not the new parameters were accepted, and after the write, so that it runs
  // against the configuration as it now stands.
  HEART_BEAT_S_UpdateWatchDogProcessConfigFile();
  return 1;
}

static int KZCLI_SetHeartBeatPauseCommand(KZCLI_EXEC_def* e) {
  // Any integer other than 1 means "not paused". The same field then carries the result.
  e->iInteger = GEN_CONF_S_SetAndWrite2FileHeartBeatPauseState(e->iInteger == 1 ? 1 : 0);
  KZCLI_SettingsChanged(e->iInteger);
  HEART_BEAT_S_UpdateWatchDogProcessConfigFile();
  return 1;
}

// The repository's main network path (string 3 holds far more than a path).
static int KZCLI_GetRepositoryLocationCommand(KZCLI_EXEC_def* e) {
  REP_DB_GetRepositoryMainUNCPath(REPLIB_LISTMGR_szRepositoryName, e->pszString3);
  return 1;
}

static int KZCLI_GetReportingCommand(KZCLI_EXEC_def* e) {
  GEN_CONF_S_GetReportingSettings(e->pszString3, e->dwString3Capacity);
  return 1;
}

static int KZCLI_SetReportingCommand(KZCLI_EXEC_def* e) {
  KZCLI_SettingsChanged(GEN_CONF_S_SetAndWrite2FileReportingSettings(e->pszString1, KZCLI_STRING_LIMIT));
  return 1;
}

// ---------------------------------------------------------------- account policy

int KZCLI_ParseAccountsPolicy(const char* pszText, INT aiValues[3]) {
  int n = 0;
  return pszText && sscanf(pszText, "Retries:%d,LockPeriod:%d,PasswdExp:%d%n", &aiValues[0], &aiValues[1], &aiValues[2],
                           &n) == 3 && n > 0;
}

static int KZCLI_GetAccountsPolicyCommand(KZCLI_EXEC_def* e) {
  const INT r = GEN_CONF_S_GetAccountsPolicyParam(0), l = GEN_CONF_S_GetAccountsPolicyParam(1),
            x = GEN_CONF_S_GetAccountsPolicyParam(2);
  snprintf(e->pszString3, e->dwString3Capacity, "Retries:%d,LockPeriod:%d,PasswdExp:%d", static_cast<int>(r),
           static_cast<int>(l), static_cast<int>(x));
  // A getter result of -2 marks a value that couldn't be read. One such value makes the whole
  // answer 0, although the text is still filled in with it.
  e->iInteger = r == -2 || l == -2 || x == -2 ? 0 : 1;
  return 1;
}

static int KZCLI_SetAccountsPolicyCommand(KZCLI_EXEC_def* e) {
  INT v[3];
  if (!KZCLI_ParseAccountsPolicy(e->pszString1, v)) {
    e->iInteger = 0;
    return 1;
  }
  // All three are written even when one fails.
  int all = 1;
  // The loop index is also the parameter number that the getter uses: 0 retries, 1 lock period, 2
  // password expiry. The order must match the one in KZCLI_ParseAccountsPolicy.
  for (int i = 0; i < 3; ++i) all &= GEN_CONF_S_SetAndWrite2FileAccountsPolicyParam(v[i], i) == 1 ? 1 : 0;
  e->iInteger = all;
  KZCLI_SettingsChanged(all);
  return 1;
}

// ---------------------------------------------------------------- adapters' network parameters

static int KZCLI_AdapterOf(int iAdapter) {
  if (iAdapter == -3) return WinUtils_iPrimaryAdapterIndex.load();
  if (iAdapter == -2) return WinUtils_iCifsAdapterIndex.load();
  return iAdapter;
}

static int KZCLI_GetGenConfCommParamCommand(KZCLI_EXEC_def* e) {
  int selector = 0, adapter = 0;
  // The request reads "selector;adapter", so "17;-3" asks for the primary adapter's IP address.
  // Selectors are 17 address, 18 subnet mask, 19 gateway, 20 automatic address and 21 host name,
  // which makes the switch's default case the host name.
  if (sscanf(e->pszString1, "%d;%d", &selector, &adapter) != 2 || selector < 17 || selector > 21) {
    e->iInteger = 0;
    return 1;
  }
  adapter = KZCLI_AdapterOf(adapter);
  DWORD value = 0;
  int r = 0;
  switch (selector) {
    case 17:
    case 18:
    case 19: {
      r = selector == 17 ? WinUtils_S_GetIPAddr(adapter, &value)
                         : (selector == 18 ? WinUtils_S_GetSubnetMask(adapter, &value)
                                           : WinUtils_S_GetDefaultGateway(adapter, &value));
      // The address is printed in the order its bytes lie in memory, which is network order.
      // KZCLI_SetAdapterValue hands over inet_pton's result in that same order, so neither side
      // swaps bytes.
      const unsigned char* b = reinterpret_cast<const unsigned char*>(&value);
      if (r) snprintf(e->pszString3, e->dwString3Capacity, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
      break;
    }
    case 20:
      r = WinUtils_S_GetAutoObtainIPAddress(adapter, &value);
      if (r) snprintf(e->pszString3, e->dwString3Capacity, "%d", value ? 1 : 0);
      break;
    default: {
      DWORD n = e->dwString3Capacity;
      r = WinUtils_S_GetHostName(e->pszString3, &n);
      break;
    }
  }
  e->iInteger = r ? 1 : 0;
  return 1;
}

// One address-like value of selectors 17 to 20 on the adapter; 1/0.
static int KZCLI_SetAdapterValue(int iSelector, int iAdapter, const char* pszValue) {
  // Has to be handled before inet_pton, because its value is a plain number and not a dotted
  // address.
  if (iSelector == 20) return WinUtils_S_SetAutoObtainIPAddress(iAdapter, atoi(pszValue));
  in_addr a{};
  if (inet_pton(AF_INET, pszValue, &a) != 1) return 0;
  if (iSelector == 17) {
    WinUtils_S_StopCheckCurrentCardInfo();
    return WinUtils_S_SetIPAddr(iAdapter, a.s_addr);
  }
  return iSelector == 18 ? WinUtils_S_SetSubnetMask(iAdapter, a.s_addr) : WinUtils_S_SetDefaultGateway(iAdapter, a.s_addr);
}

int KZCLI_WalkMultiParameters(const char* pszText, KZCLI_MULTI_PARAMETER_FN pfnItem, void* pvContext) {
  int result = 1;
  const char* p = pszText ? pszText : "";
  while (*p) {
    // An item: the selector, a blank, its value; items end with ";".
    char* end = nullptr;
    const long selector = strtol(p, &end, 10);
    // An item that doesn't start with a number and a blank is skipped up to the next ";", and the
    // walk goes on after it. The range test protects the later cast to int.
    if (end == p || *end != ' ' || selector < INT32_MIN || selector > INT32_MAX) {
      const char* next = strchr(p, ';');
      if (!next) break;
      p = next + 1;
      continue;
    }
    const char* value = end + 1;
    // These two selectors carry names, sent as a length, a blank and the name, since a name can't
    // be ended by a search for ";". A length that can't be read stops the walk, because the start
    // of the next item is then unknown.
    if (selector == 21 || selector == 24) {
      char name[256];
      DWORD size = sizeof name;
      if (!KZCLI_ExtractNameByLength(value, name, &size)) {
        EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_SetGenConfCommParam: Sorry, KZCLI_ExtractNameByLength failed\n");
        return 0;
      }
      result = pfnItem(static_cast<int>(selector), name, pvContext);
      // The name may hold ";": the next item starts after it.
      const char* after = strchr(value, ' ') + 1 + size;
      if (*after == ';') ++after;
      p = after;
      continue;
    }
    const char* next = strchr(value, ';');
    const std::string text = next ? std::string(value, static_cast<size_t>(next - value)) : std::string(value);
    // Other selectors are passed over without a call and leave the result as it was.
    if (selector >= 17 && selector <= 19)
      result &= pfnItem(static_cast<int>(selector), text.c_str(), pvContext);
    else if (selector == 20)
      result = pfnItem(20, text.c_str(), pvContext);
    if (!next) break;
    p = next + 1;
  }
  return result;
}

static int KZCLI_SetOneParameter(int iSelector, const char* pszValue, void* pvAdapter) {
  // Host name and CIFS domain belong to the whole machine, so the adapter in pvAdapter is used
  // only for the address selectors.
  if (iSelector == 21) return WinUtils_S_SetHostName(pszValue);
  if (iSelector == 24) return WinUtils_S_SetCIFSDomainName(pszValue);
  return KZCLI_SetAdapterValue(iSelector, *static_cast<int*>(pvAdapter), pszValue);
}

int KZCLI_SetMultiParameters(const char* pszText, int iAdapter) {
  return KZCLI_WalkMultiParameters(pszText, KZCLI_SetOneParameter, &iAdapter);
}

static int KZCLI_SetGenConfCommParamCommand(KZCLI_EXEC_def* e) {
  int selector = 0, adapter = 0;
  e->iInteger = 0;
  // Here string 2 holds "selector;adapter" and string 1 the value, unlike the getter, which takes
  // the pair in string 1.
  if (sscanf(e->pszString2, "%d;%d", &selector, &adapter) != 2) return 1;
  adapter = KZCLI_AdapterOf(adapter);
  if (selector >= 17 && selector <= 20) {
    e->iInteger = KZCLI_SetAdapterValue(selector, adapter, e->pszString1);
  } else if (selector == 21) {
    e->iInteger = WinUtils_S_SetHostName(e->pszString1);
  } else if (selector == 22 || selector == 23) {
    // Selectors 22 and 23 both take a whole list of parameters in string 1; 23 applies it without
    // asking for a restart. An empty list is a success that changes nothing.
    e->iInteger = e->pszString1[0] ? KZCLI_SetMultiParameters(e->pszString1, adapter) : 1;
    // Selector 22: the server restarts itself to apply the changes.
    if (selector == 22 && e->pszString1[0]) {
      flUserInitiatedResetStack = 1;
      MGR_flResetAppliance = 1;
    }
  }
  return 1;
}

// ---------------------------------------------------------------- volumes and policy scripts

int KZCLI_GetVolumeLabelCount(void) {
  int n = 0;
  // The list is walked under its semaphore. The count is valid only for that moment: volumes may
  // change before the client asks for the names one by one, so KZCLI_GetVolumeLabelName copes with
  // an index past the end.
  if (hFSVolumeSemaphore) M_SemaphoreTake(hFSVolumeSemaphore);
  for (FS_VOLUME_INFO_def* v = FS_FirstVolumeInfo(); v; v = FS_NextVolumeInfo(v)) ++n;
  if (hFSVolumeSemaphore) M_SemaphoreGive(hFSVolumeSemaphore);
  return n;
}

// Fills pszOut with "name,signature", the signature in hexadecimal: a volume VOL1 with signature
// 6699 gives "VOL1,1a2b". pdwSize holds the buffer's size on entry and the text's length without
// the zero on success; on failure neither output is changed.
int KZCLI_GetVolumeLabelName(int iIndex, char* pszOut, DWORD* pdwSize) {
  if (!pszOut || !pdwSize || iIndex < 0) return 0;
  int r = 0;
  if (hFSVolumeSemaphore) M_SemaphoreTake(hFSVolumeSemaphore);
  FS_VOLUME_INFO_def* v = FS_FirstVolumeInfo();
  for (int i = 0; v && i < iIndex; ++i) v = FS_NextVolumeInfo(v);
  if (!v) {
    printf("Volume info %d is null\n", iIndex);
  } else {
    char text[FS_LOGICAL_NAME_SIZE + 16];
    const int n = snprintf(text, sizeof text, "%s,%x", v->szLogicalName, static_cast<unsigned>(v->dwVolumeSignature));
    // Asks for 8 bytes beyond the text, which also covers the terminating zero: a text of 20
    // characters needs a buffer of at least 28.
    if (n < 0 || static_cast<DWORD>(n) + 8 > *pdwSize) {
      printf("Error: Can't copy volume label. Buffer too small.\n");
    } else {
      memcpy(pszOut, text, static_cast<size_t>(n) + 1);
      *pdwSize = static_cast<DWORD>(n);
      r = 1;
    }
  }
  if (hFSVolumeSemaphore) M_SemaphoreGive(hFSVolumeSemaphore);
  return r;
}

static int KZCLI_InfoLabelsCommand(KZCLI_EXEC_def* e) {
  e->iInteger = KZCLI_GetVolumeLabelCount();
  return 1;
}

static int KZCLI_ReqLabelsCommand(KZCLI_EXEC_def* e) {
  DWORD size = e->dwString3Capacity;
  // The integer arrives as the volume's index and is passed by value before the result overwrites
  // it.
  e->iInteger = KZCLI_GetVolumeLabelName(e->iInteger, e->pszString3, &size);
  return 1;
}

// Returns 1 once a run has been tried, 2 if the policy id isn't known, 3 if the job queues
// couldn't be locked within five seconds and 4 if the policy is already running. The lock is kept
// from the lookup until after the start, so the item can't change state between the check and the
// mark.
int KZCLI_ExecuteScriptNow(JavaClientInfo* psClient, int iPolicyId, int iScriptType, DWORD dwClientIp, WORD wClientPort) {
  (void)psClient;
  if (!MGR_hJobQueuesProtectionSemaphore ||
      !M_SemaphoreTakeWithTimeout(MGR_hJobQueuesProtectionSemaphore, KZCLI_SCRIPT_LOCK_WAIT_MS))
    return 3;
  MGR_ACTION_ITEM_def* p = MGR_S_GetActionItemByID(iPolicyId);
  int r = 1;
  if (!p) {
    r = 2;
  } else if (p->dwState == MGR_ACTION_ITEM_STATE_RUNNING) {
    r = 4;
  } else {
    EVENT_LOG_TRACE(12, KZ_CLI, "KZCLI_ExecuteScriptNow : Running script [%d] on policy [%d] by Brisko Manager: [0x%x:%d] \n",
                    iScriptType, iPolicyId, static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort));
    // Marked as running before the script starts, and put back to scheduled if the start fails;
    // otherwise the policy would stay "running" and later requests would get 4.
    p->dwState = MGR_ACTION_ITEM_STATE_RUNNING;
    p->szScriptParameters[0] = 0;
    if (!MGR_S_MgrRunPolicyScript(p, static_cast<DWORD>(iScriptType), 1, "")) {
      p->dwState = MGR_ACTION_ITEM_STATE_SCHEDUALED;
      EVENT_LOG_TRACE(12, KZ_CLI,
                      "KZCLI_ExecuteScriptNow : Failed running script [%d] on policy [%d] by Brisko Manager: [0x%x:%d] \n",
                      iScriptType, iPolicyId, static_cast<unsigned>(dwClientIp), static_cast<int>(wClientPort));
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return r;
}

static int KZCLI_RunPolicyScriptCommand(KZCLI_EXEC_def* e) {
  int policy = 0, unused = 0;
  // Only the policy id is required: "12|0" and "12" both select policy 12. The script type comes
  // in the integer, which then takes the result code.
  if (sscanf(e->pszString1, "%d|%d", &policy, &unused) < 1) {
    e->iInteger = 2;
    return 1;
  }
  e->iInteger = KZCLI_ExecuteScriptNow(e->psSession, policy, e->iInteger, e->dwIPAddress, e->wPort);
  return 1;
}

void KZCLI_S_RegisterSettingsCommands(void) {
  // Both codes of a pair lead to the same handler, but reading needs only the logon class while
  // writing needs the configuration class. Rows with 0 as setter register just the getter.
  for (const KZCLI_SETTING_PAIR_def& p : s_asPairs) {
    KZCLI_S_SetCommandHandler(p.dwGet, KZCLI_PairCommand, KZCLI_CLASS_LOGON, 0);
    if (p.dwSet) KZCLI_S_SetCommandHandler(p.dwSet, KZCLI_PairCommand, KZCLI_CLASS_CONFIG, 0);
  }
  // Pairs a command code with its handler and the class a client needs. Time (0x1000) and version
  // (0x1005) use KZCLI_CLASS_NONE, unlike the other rows. A new handler that changes the
  // configuration belongs in KZCLI_CLASS_CONFIG.
  static const KZCLI_HANDLER_ROW_def rows[] = {
      {0x502, KZCLI_InfoLabelsCommand, KZCLI_CLASS_LOGON},
      {0x602, KZCLI_ReqLabelsCommand, KZCLI_CLASS_LOGON},
      {0x517, KZCLI_GetFlagsCommand, KZCLI_CLASS_LOGON},
      {0x518, KZCLI_SetFlagsCommand, KZCLI_CLASS_CONFIG},
      {0x526, KZCLI_GetTraceLevelCommand, KZCLI_CLASS_LOGON},
      {0x527, KZCLI_SetTraceLevelCommand, KZCLI_CLASS_CONFIG},
      {0x1000, KZCLI_GetTimeCommand, KZCLI_CLASS_NONE},
      {0x1001, KZCLI_SetTimeCommand, KZCLI_CLASS_CONFIG},
      {0x1005, KZCLI_GetVersionCommand, KZCLI_CLASS_NONE},
      {0x1006, KZCLI_SetGmtOffsetCommand, KZCLI_CLASS_CONFIG},
      {0x1014, KZCLI_SetGenConfCommParamCommand, KZCLI_CLASS_CONFIG},
      {0x1015, KZCLI_GetGenConfCommParamCommand, KZCLI_CLASS_LOGON},
      {0x1016, KZCLI_SetCifsDomainCommand, KZCLI_CLASS_CONFIG},
      {0x1017, KZCLI_GetCifsDomainCommand, KZCLI_CLASS_LOGON},
      {0x1018, KZCLI_GetFullMachineNameCommand, KZCLI_CLASS_LOGON},
      {0x1019, KZCLI_CheckIpAvailableCommand, KZCLI_CLASS_LOGON},
      {0x1051, KZCLI_AddCifsAdapterCommand, KZCLI_CLASS_CONFIG},
      {0x1052, KZCLI_RemoveCifsAdapterCommand, KZCLI_CLASS_CONFIG},
      {0x1053, KZCLI_CheckCifsAdapterCommand, KZCLI_CLASS_LOGON},
      {0x1060, KZCLI_GetAccountsPolicyCommand, KZCLI_CLASS_LOGON},
      {0x1061, KZCLI_SetAccountsPolicyCommand, KZCLI_CLASS_CONFIG},
      {0x1103, KZCLI_GetSpecialRepositoryModeCommand, KZCLI_CLASS_LOGON},
      {0x1104, KZCLI_GetSignatureMismatchCommand, KZCLI_CLASS_LOGON},
      {0x1107, KZCLI_SetTimeoutsCommand, KZCLI_CLASS_CONFIG},
      {0x1108, KZCLI_GetTimeoutsCommand, KZCLI_CLASS_LOGON},
      {0x1140, KZCLI_GetDataProtectionModeCommand, KZCLI_CLASS_LOGON},
      {0x1150, KZCLI_SetLongTermCommand, KZCLI_CLASS_CONFIG},
      {0x1151, KZCLI_GetLongTermCommand, KZCLI_CLASS_LOGON},
      {0x1152, KZCLI_SetTechModeCommand, KZCLI_CLASS_LOGON},
      {0x1251, KZCLI_GetSearchDbLocationCommand, KZCLI_CLASS_LOGON},
      {0x1290, KZCLI_SetDDLMCommand, KZCLI_CLASS_CONFIG},
      {0x1291, KZCLI_GetDDLMCommand, KZCLI_CLASS_LOGON},
      {0x1350, KZCLI_RunPolicyScriptCommand, KZCLI_CLASS_CONFIG},
      {0x1380, KZCLI_SetHeartBeatCommand, KZCLI_CLASS_CONFIG},
      {0x1381, KZCLI_GetHeartBeatCommand, KZCLI_CLASS_LOGON},
      {0x1383, KZCLI_SetHeartBeatPauseCommand, KZCLI_CLASS_CONFIG},
      {0x1400, KZCLI_GetTimezoneDifferenceCommand, KZCLI_CLASS_LOGON},
      {0x1420, KZCLI_GetReportingCommand, KZCLI_CLASS_LOGON},
      {0x1421, KZCLI_SetReportingCommand, KZCLI_CLASS_CONFIG},
      {0x1430, KZCLI_GetRepositoryLocationCommand, KZCLI_CLASS_LOGON},
  };
  KZCLI_S_SetCommandHandlers(rows);
  // Registered on its own because its last argument is 1, which the rows above have no column for.
  KZCLI_S_SetCommandHandler(0x1050, KZCLI_GetCifsAdaptersCommand, KZCLI_CLASS_LOGON, 1);
}
