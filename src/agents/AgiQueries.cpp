// The agent queries of the administrative clients (AgiQueries.h).
#include "agents/AgiQueries.h"

#include "agents/DAS.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/EventLog.h"
#include "volumes/VMDB.h"
#include "volumes/VMUpdate.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

// Answers the clients' questions about agents, their volumes, databases, disks and priority from
// the registry's lists. Clients name an agent by its position: AGI_S_GetNumberOfAgents stores the
// listed agents' ids in this array and their count in s_dwListedAgents, and AgentAt turns a
// position back into a registry entry. A count must therefore come before any query by position,
// and a new count by any caller can change what a position means. Queries by position wait a
// limited time for the registry lock, while those that search the whole registry wait until they
// get it. Texts go out through Put, which copies them whole or not at all.
DWORD AGI_sListOfConnectedAgents[AGI_MAX_LISTED_AGENTS];

namespace {

// Zero until the first count, so every position is refused before it.
DWORD s_dwListedAgents;  // the last count; under AGI_hProtectionSemaphore

// The loop reads the next link after the body has run, so the body must not unlink the entry. It
// must be used with the lock held.
#define AGI_FOR_EACH(a)                                                                                   \
  for (LIST_ENTRY* e_ = AGI_sAgentInformationList.Flink; e_ != &AGI_sAgentInformationList; e_ = e_->Flink) \
    if (AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e_, AGI_AGENT_INFORMATION_def, sListEntry))

// The callback returns true to go on and false to stop. A head whose Flink is null counts as an
// empty list.
template <class T, class F>
void ForEachEntry(LIST_ENTRY* head, F f) {
  for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink)
    if (!f(CONTAINING_RECORD(e, T, sListEntry))) return;
}

// The registry lock for at most 10 s; released by the guard.
struct QueryLock {
  // False when the time ran out or the lock does not exist yet. Every user has to test it before
  // touching the registry, since the constructor cannot report failure otherwise.
  bool held;
  QueryLock() : held(AGI_hProtectionSemaphore && M_SemaphoreTakeWithTimeout(AGI_hProtectionSemaphore, AGI_QUERY_LOCK_WAIT_MS)) {}
  ~QueryLock() {
    // Gives back only what was taken; a give without a take would let two threads in at once.
    if (held) M_SemaphoreGive(AGI_hProtectionSemaphore);
  }
};

// The waiting registry lock.
struct WaitLock {
  // False only before start-up has created the lock; otherwise the constructor returns with the
  // lock taken.
  bool held;
  WaitLock() : held(AGI_hProtectionSemaphore != nullptr) {
    if (held) M_SemaphoreTake(AGI_hProtectionSemaphore);
  }
  ~WaitLock() {
    if (held) M_SemaphoreGive(AGI_hProtectionSemaphore);
  }
};

// A connected agent is listed in any case, and a disconnected one only while its information is
// incomplete. A disconnected agent with complete information is left out.
bool Listed(const AGI_AGENT_INFORMATION_def* a) {
  return Ld(a->flConnected) == 1 || Ld(a->sValidInformationFlags.flAllInformationValid) == 0;
}

// The agent at a position of the last count; the lock is held.
AGI_AGENT_INFORMATION_def* AgentAt(DWORD dwIndex) {
  if (dwIndex >= s_dwListedAgents) return nullptr;
  // The array holds ids, not pointers, so an agent that has left the registry since the count
  // gives null instead of a dangling entry.
  return AGI_GetAgentInformationByID(AGI_sListOfConnectedAgents[dwIndex]);
}

// The agent at a position whose discovery is complete, else null (the line
// logged when its discovery is not).
AGI_AGENT_INFORMATION_def* CompleteAgentAt(DWORD dwIndex, int iLevel, const char* pszNotValid) {
  // A position without an agent gives null without a log line; only an agent with incomplete
  // information is logged.
  AGI_AGENT_INFORMATION_def* a = AgentAt(dwIndex);
  if (a && !Ld(a->sValidInformationFlags.flAllInformationValid)) {
    EVENT_LOG_TRACE(iLevel, AGI, "%s", pszNotValid);
    return nullptr;
  }
  return a;
}

// The text of the entry-th record of a list, counting on from *pdwAt.
template <class T, class F>
bool PickEntry(LIST_ENTRY* head, DWORD* pdwAt, DWORD dwEntry, std::string* text, F format) {
  bool found = false;
  ForEachEntry<T>(head, [&](T* x) {
    // The running count spans several lists. With three volumes and entry 4, the volume list
    // leaves it at 3, and the second record of the next list matches.
    if ((*pdwAt)++ != dwEntry) return true;
    *text = format(x);
    found = true;
    return false;
  });
  return found;
}

// Copies a text that fits (shorter than the capacity); false otherwise.
bool Put(const std::string& text, char* pszBuffer, DWORD* pdwCapacity) {
  // On entry the capacity is the buffer's size, on success it becomes the text's length without
  // the terminator. "abc" needs 4 bytes and sets 3; on failure neither buffer nor capacity
  // changes, so a caller may try a shorter text.
  if (!pszBuffer || !pdwCapacity || text.size() >= *pdwCapacity) return false;
  memcpy(pszBuffer, text.c_str(), text.size() + 1);
  *pdwCapacity = static_cast<DWORD>(text.size());
  return true;
}

// Formats with a single number ignore the last argument, as printf does with surplus ones. An
// overlong result is cut to the line.
std::string Format(const char* format, const char* name, DWORD a, DWORD b = 0) {
  char line[AGI_NAME_SIZE + 64];
  snprintf(line, sizeof line, format, name, a, b);
  return line;
}

// The type number of an Exchange database by its kind word.
int ExchangeType(DWORD dwKind) {
  switch (dwKind) {
    case 2: return 4;
    case 3: return 5;
    case 4: return 7;
    case 5: return 9;
    default: return AGI_DB_TYPE_EXCHANGE;
  }
}

// Versions 8 and 10 have their own type; 9 and any unexpected version are reported as 2005, the
// latter after a log line by the caller.
int SqlType(DWORD dwMajor) {
  if (dwMajor == 8) return AGI_DB_TYPE_SQL_2000;
  if (dwMajor == 10) return AGI_DB_TYPE_SQL_2008;
  return AGI_DB_TYPE_SQL_2005;
}

// Shared by the two name queries; os selects the field, its size and whether failures at the
// position are logged.
int NameText(DWORD dwIndex, char* pszBuffer, DWORD* pdwCapacity, bool os) {
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = AgentAt(dwIndex);
  if (!a) {
    if (os) EVENT_LOG_TRACE(12, AGI, "AGI_S_GetAgentOSName:Could not agent info by Id [%d]\n", static_cast<int>(dwIndex));
    return 0;
  }
  // The agent was listed at the count, but its state may have changed since, so the condition is
  // tested again.
  if (!Listed(a)) {
    if (os) EVENT_LOG_TRACE(12, AGI, "AGI_S_GetAgentOSName: Agent OS name is not valid.\n");
    return 0;
  }
  // strnlen bounds the read to the field, so a name that fills it without a terminator does not
  // run on.
  const std::string name(os ? a->szOSName : a->szLogicName,
                         strnlen(os ? a->szOSName : a->szLogicName, os ? AGI_OS_NAME_SIZE : AGI_NAME_SIZE));
  if (Put(name, pszBuffer, pdwCapacity)) return 1;
  if (os)
    EVENT_LOG_TRACE(12, AGI, "AGI_S_GetAgentOSName: Could not copy agent OS name. Buffer too small.\n");
  else
    printf("Error: Could not copy agent logic name. Buffer too small.\n");
  // The failed Put left the capacity alone, so the shorter placeholder is tried against the
  // original size. The caller then gets 1 with the placeholder as the name.
  return Put(AGI_UNKNOWN_NAME_TEXT, pszBuffer, pdwCapacity) ? 1 : 0;
}

}  // namespace

// Returns 0 when the lock is not obtained in time; the previous list then stays in force.
int AGI_S_GetNumberOfAgents(void) {
  QueryLock lock;
  if (!lock.held) return 0;
  DWORD n = 0;
  AGI_FOR_EACH(a) {
    // Agents beyond the array's size are not counted and cannot be reached by position.
    if (n == AGI_MAX_LISTED_AGENTS) break;
    if (Listed(a)) AGI_sListOfConnectedAgents[n++] = a->dwAgentID;
  }
  s_dwListedAgents = n;
  return static_cast<int>(n);
}

int AGI_S_GetAgentLogicName(DWORD dwIndex, char* pszBuffer, DWORD* pdwCapacity) {
  return NameText(dwIndex, pszBuffer, pdwCapacity, false);
}

int AGI_S_GetAgentOSName(DWORD dwIndex, char* pszBuffer, DWORD* pdwCapacity) {
  return NameText(dwIndex, pszBuffer, pdwCapacity, true);
}

int AGI_S_GetAgentVolumesCount(DWORD dwIndex) {
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = CompleteAgentAt(dwIndex, 8, "AGI_S_GetAgentVolumesCount: Agent volumes count is not valid.\n");
  if (!a) return 0;
  int n = 0;
  // Adds up the same four lists that AGI_S_GetAgentVolumeName numbers, so its valid entries run
  // from 0 to this count less one.
  for (LIST_ENTRY* head : {&a->sKnownVolumes, &a->sKnownExchangeDBs, &a->sKnownExchange55DBs, &a->sKnownSqlServerDBs})
    for (LIST_ENTRY* e = head->Flink; e && e != head; e = e->Flink) ++n;
  return n;
}

// Entries are numbered through volumes, SQL Server, Exchange and Exchange 5.5 databases, in that
// order. A client can raise dwEntry until the returned capacity is 0, which marks the end.
int AGI_S_GetAgentVolumeName(DWORD dwIndex, DWORD dwEntry, char* pszBuffer, DWORD* pdwCapacity) {
  if (!pszBuffer || !pdwCapacity) return 0;
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = CompleteAgentAt(dwIndex, 8, "AGI_S_GetAgentVolumeName: Agent volumes are not valid.\n");
  if (!a) return 0;
  // Put overwrites the capacity it is given, so the placeholder uses a copy and the caller's size
  // stays intact for the real text.
  DWORD capacity = *pdwCapacity;
  if (!Put(AGI_NO_ENTRY_TEXT, pszBuffer, &capacity)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentVolumeName: Could not copy agent logic name. Buffer too small.\n");
    return 0;
  }
  DWORD at = 0;
  std::string text;
  // Type 4 with id 0x1f and the name Mail gives "Mail,DB_4_0000001f".
  auto database = [](const char* name, int type, DWORD id) { return Format("%s,DB_%d_%.8x", name, static_cast<DWORD>(type), id); };
  // The || stops at the first list that holds the entry, while the shared counter carries the
  // position on from list to list. Reordering the lists would renumber the entries.
  const bool found =
      PickEntry<AGI_AGENT_KNOWN_VOLUME>(&a->sKnownVolumes, &at, dwEntry, &text,
                                        [](AGI_AGENT_KNOWN_VOLUME* v) {
                                          // An unavailable volume is marked by "* " before its
                                          // name and a fixed signature in place of its own.
                                          return Ld(v->flAvailable) ? Format("%s,%.8x", v->szName, v->dwSignature)
                                                                : Format("* %s,%.8x", v->szName, AGI_UNAVAILABLE_SIGNATURE);
                                        }) ||
      PickEntry<AGI_AGENT_KNOWN_SQL_SERVER_DB>(&a->sKnownSqlServerDBs, &at, dwEntry, &text,
                                               [&](AGI_AGENT_KNOWN_SQL_SERVER_DB* d) {
                                                 const DWORD major = d->dwMajorVersion;
                                                 // An unexpected version is only logged; the database
                                                 // is still returned.
                                                 if (major != 8 && major != 9 && major != 10)
                                                   EVENT_LOG_TRACE(18, AGI,
                                                                   "AGI_S_GetAgentVolumeName: SQL version is not valid "
                                                                   "[major version= %d].(2K is 8.x;2K5 is 9)\n",
                                                                   static_cast<int>(major));
                                                 return database(d->szName, SqlType(major), d->dwDatabaseID);
                                               }) ||
      PickEntry<AGI_AGENT_KNOWN_EXCHANGE_DB>(&a->sKnownExchangeDBs, &at, dwEntry, &text,
                                             [&](AGI_AGENT_KNOWN_EXCHANGE_DB* d) {
                                               return database(d->szName, ExchangeType(d->dwKind), d->dwDatabaseID);
                                             }) ||
      PickEntry<AGI_AGENT_KNOWN_EXCHANGE_DB>(&a->sKnownExchange55DBs, &at, dwEntry, &text,
                                             [&](AGI_AGENT_KNOWN_EXCHANGE_DB* d) {
                                               return database(d->szName, AGI_DB_TYPE_EXCHANGE55, d->dwDatabaseID);
                                             });
  if (!found) {
    *pdwCapacity = 0;  // "nodata,nodata" stays in the buffer
    return 1;
  }
  // On failure the placeholder stays in the buffer and the capacity is unchanged.
  if (!Put(text, pszBuffer, pdwCapacity)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentVolumeName: Could not copy agent logic name. Buffer too small.\n");
    return 0;
  }
  return 1;
}

int AGI_S_GetAgentDatabaseVolumes(DWORD dwIndex, DWORD dwDatabaseType, DWORD dwDatabaseID, char* pszBuffer,
                                  DWORD* pdwCapacity) {
  if (!pszBuffer || !pdwCapacity) return 0;
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = CompleteAgentAt(dwIndex, 18, "AGI_S_GetAgentDatabaseVolumes: Exchange DB is not valid.\n");
  if (!a) return 0;
  LIST_ENTRY* volumes = nullptr;
  // The type only selects the list to search; within it the database is found by its id alone.
  if (dwDatabaseType == 3 || dwDatabaseType == 6 || dwDatabaseType == 8) {
    ForEachEntry<AGI_AGENT_KNOWN_SQL_SERVER_DB>(&a->sKnownSqlServerDBs, [&](AGI_AGENT_KNOWN_SQL_SERVER_DB* d) {
      if (d->dwDatabaseID != dwDatabaseID) return true;
      volumes = &d->sVolumes;
      return false;
    });
  } else if (dwDatabaseType == 1 || dwDatabaseType == 2 || dwDatabaseType == 4 || dwDatabaseType == 7 ||
             dwDatabaseType == 9) {
    // Type 2 has a list of its own; the other types of this branch share one.
    LIST_ENTRY* list = dwDatabaseType == 2 ? &a->sKnownExchange55DBs : &a->sKnownExchangeDBs;
    ForEachEntry<AGI_AGENT_KNOWN_EXCHANGE_DB>(list, [&](AGI_AGENT_KNOWN_EXCHANGE_DB* d) {
      if (d->dwDatabaseID != dwDatabaseID) return true;
      volumes = &d->sVolumes;
      return false;
    });
  }
  // Covers both an unknown type and an id that is not in the list.
  if (!volumes) return 0;
  std::string text;
  ForEachEntry<AGI_AGENT_KNOWN_VOLUME>(volumes, [&](AGI_AGENT_KNOWN_VOLUME* v) {
    text += Format("%s,%.8x,", v->szName, v->dwSignature);
    // Goes on only while the text can still fit, the same test that Put makes, so an overlong list
    // ends early and is then refused. Each volume adds "name,signature,", and the last comma
    // stays.
    return text.size() < *pdwCapacity;
  });
  if (!Put(text, pszBuffer, pdwCapacity)) {
    EVENT_LOG_TRACE(18, AGI, "AGI_S_GetAgentDatabaseVolumes: Could not copy agent logic name. Buffer too small.\n");
    return 0;
  }
  return 1;
}

int AGI_S_SetAgentPriority(DWORD dwIndex, const DWORD* pdwPriority) {
  if (!pdwPriority) return 0;
  const DWORD priority = *pdwPriority;
  // Only the four known levels are sent on; anything else is refused before the lock is taken.
  if (priority != AGI_PRIORITY_LOW && priority != AGI_PRIORITY_NORMAL && priority != AGI_PRIORITY_HIGH &&
      priority != AGI_PRIORITY_TOP)
    return 0;
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = AgentAt(dwIndex);
  if (!a) return 0;
  VAC_AGENT_COMMAND_INFORMATION args;
  // The record serves only to lay out the argument bytes, and clearing it keeps stack contents out
  // of the command.
  memset(&args, 0, sizeof args);
  VAC_S_SetArgument32(&args, 0, priority);
  if (!AGI_PostAgentCommand(a->dwAgentID, AGI_CMD_SET_PRIORITY, args.abArguments, nullptr)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_SetAgentPriority - Failed on AGI_PostAgentCommand, Command [0x%x] failed to agent [%d]\n",
                    AGI_CMD_SET_PRIORITY, static_cast<int>(a->dwAgentID));
    return 0;
  }
  // Updated only after the command was posted, so a failed post leaves the old value in the
  // registry.
  a->dwPriority = priority;
  return 1;
}

int AGI_S_GetAgentPriority(DWORD dwIndex, DWORD* pdwPriority) {
  if (!pdwPriority) return 0;
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = AgentAt(dwIndex);
  // The stored priority means nothing until this flag is set.
  if (!a || !a->sValidInformationFlags.flPriorityValid) return 0;
  *pdwPriority = a->dwPriority;
  return 1;
}

namespace {

// A flag of a listed agent; 0 and a log line for a position without one.
template <class Read>
int AgentFlag(DWORD dwIndex, Read read) {
  // A result of 0 can mean a cleared flag, no agent at the position or a lock not obtained in
  // time; callers cannot tell these apart.
  QueryLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* a = AgentAt(dwIndex);
  if (!a) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_IsAllAgentInformationValid - [%d] agent id not valid\n", static_cast<int>(dwIndex));
    return 0;
  }
  return static_cast<int>(read(a));
}

}  // namespace

int AGI_S_IsAllAgentInformationValid(DWORD dwIndex) {
  return AgentFlag(dwIndex, [](AGI_AGENT_INFORMATION_def* a) { return Ld(a->sValidInformationFlags.flAllInformationValid); });
}

int AGI_S_AgentHasVersionProblem(DWORD dwIndex) {
  return AgentFlag(dwIndex, [](AGI_AGENT_INFORMATION_def* a) { return a->flVersionProblem; });
}

// Takes no lock, so the caller must keep the agent's volume list from changing during the call.
int AGI_S_AgentContainsVolume(const AGI_AGENT_INFORMATION_def* psAgent, DWORD dwVolumeSignature) {
  if (!psAgent) return 0;
  int found = 0;
  ForEachEntry<AGI_AGENT_KNOWN_VOLUME>(const_cast<LIST_ENTRY*>(&psAgent->sKnownVolumes), [&](AGI_AGENT_KNOWN_VOLUME* v) {
    found = v->dwSignature == dwVolumeSignature;
    return !found;
  });
  return found;
}

// Each agent gives its name, "#", its disks each followed by "$", and "!":
// "SRV1#0x1a$0x2b$!SRV2#!" is one agent with two disks and one with none. Disconnected agents and
// those with incomplete information are left out.
int AGI_S_GetAgentsDisksInformation(char* pszBuffer, DWORD* pdwCapacity) {
  if (!pszBuffer || !pdwCapacity || !*pdwCapacity) return 0;
  WaitLock lock;
  if (!lock.held) return 0;
  std::string text;
  const DWORD capacity = *pdwCapacity;
  AGI_FOR_EACH(a) {
    if (!Ld(a->flConnected)) continue;
    if (!Ld(a->sValidInformationFlags.flAllInformationValid)) {
      EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentsDisksInformation: Agent [%d] information is not valid.\n",
                      static_cast<int>(a->dwAgentID));
      continue;
    }
    const size_t name = strnlen(a->szLogicName, AGI_NAME_SIZE);
    // Leaves room for the "#" and one more byte: a first name of 4 characters is refused at
    // capacity 6 and accepted at 7.
    if (text.size() + name + 2 >= capacity) {
      EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentsDisksInformation: Could not copy agent logic name. Buffer too small.\n");
      return 0;
    }
    text.append(a->szLogicName, name).append("#");
    bool fits = true;
    ForEachEntry<AGI_AGENT_KNOWN_PHYSICAL_DISK>(&a->sKnownPhysicalDisks, [&](AGI_AGENT_KNOWN_PHYSICAL_DISK* d) {
      // The volume database lock is taken inside the registry lock, for each disk in turn. Code
      // that needs both must keep this order, or two threads could block each other.
      if (VM_hDBProtectionSemaphore) M_SemaphoreTake(VM_hDBProtectionSemaphore);
      const bool inDatabase = VMDB_S_GetPhysicalDiskByPhysicalSignature(d->dwSignature) != nullptr;
      if (VM_hDBProtectionSemaphore) M_SemaphoreGive(VM_hDBProtectionSemaphore);
      // A disk that neither the volume database nor the disk lookup knows is logged and left out,
      // and the list goes on.
      if (!inDatabase && DAS_S_GetPhysicalDiskNumberBySignature(d->dwSignature) == 0) {
        EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentsDisksInformation: Could not find physical disk with signatuere [%d].\n",
                        static_cast<int>(d->dwSignature));
        return true;
      }
      char entry[32];
      const int n = snprintf(entry, sizeof entry, "0x%x$", d->dwSignature);
      if (text.size() + static_cast<size_t>(n) + 1 >= capacity) {
        EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentsDisksInformation: Could not copy agent disk name. Buffer too small.\n");
        // Returning false ends only the walk over this agent's disks; the flag carries the failure
        // out to the agent loop.
        fits = false;
        return false;
      }
      text += entry;
      return true;
    });
    if (!fits) return 0;
    text += "!";
  }
  // The "!" marks are added without a check of their own, so this last Put decides whether the
  // whole text fits.
  return Put(text, pszBuffer, pdwCapacity) ? 1 : 0;
}

DWORD AGI_S_GetFirstNotAllValidAgent(char* pszName) {
  // Emptied first, so the caller sees an empty name when no agent is found or its name is not
  // known yet. The buffer must hold AGI_NAME_SIZE bytes.
  if (pszName) pszName[0] = 0;
  WaitLock lock;
  if (!lock.held) return 0;
  AGI_FOR_EACH(a) {
    if (!Ld(a->flConnected) || Ld(a->sValidInformationFlags.flAllInformationValid)) continue;
    if (pszName && a->sValidInformationFlags.flLogicNameValid == 1)
      snprintf(pszName, AGI_NAME_SIZE, "%s", a->szLogicName);
    return a->dwAgentID;
  }
  // Agent ids start at 1, so 0 stands for "none".
  return 0;
}

int AGI_S_GetAgentSignature(const char* pszAgentName, const char* pszVolumeName, char* pszText, DWORD* pdwCapacity) {
  if (!pszAgentName || !pszVolumeName || !pszText || !pdwCapacity) return 0;
  WaitLock lock;
  if (!lock.held) return 0;
  AGI_AGENT_INFORMATION_def* agent = nullptr;
  AGI_FOR_EACH(a) {
    // Names compare without regard to case, and the first match wins.
    if (strcasecmp(a->szLogicName, pszAgentName) == 0) {
      agent = a;
      break;
    }
  }
  if (!agent) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentSignature: couldn't find agent %s\n", pszAgentName);
    return 0;
  }
  // Zero also stands for "not found", so a volume whose signature is 0 is reported as missing.
  DWORD signature = 0;
  ForEachEntry<AGI_AGENT_KNOWN_VOLUME>(&agent->sKnownVolumes, [&](AGI_AGENT_KNOWN_VOLUME* v) {
    if (strcasecmp(v->szName, pszVolumeName) != 0) return true;
    signature = v->dwSignature;
    return false;
  });
  if (!signature) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_GetAgentSignature: couldn't find volume letter %s.\n", pszVolumeName);
    return 0;
  }
  char text[16];
  // Plain hex without leading zeros: 0x1a2b gives "1a2b", where AGI_S_GetAgentVolumeName would
  // write "00001a2b".
  snprintf(text, sizeof text, "%x", signature);
  if (!Put(text, pszText, pdwCapacity)) {
    EVENT_LOG_TRACE(14, AGI, "AGI_S_GetAgentSignature: Could not copy agent signature. Buffer too small.\n");
    return 0;
  }
  return 1;
}
