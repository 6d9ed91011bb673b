// Application databases on agents (see AgiDatabases.h).
#include "agents/AgiDatabases.h"

#include "agents/AgiInternal.h"
#include "agents/AgiScripts.h"
#include "agents/VacCommand.h"
#include "cow/COW.h"
#include "datamover/DM.h"
#include "datamover/DmPost.h"
#include "foundation/RelaxedCounter.h"
#include "foundation/mlCat.h"
#include "jobs/JOB.h"
#include "manager/MGR.h"
#include "manager/MgrConfLists.h"
#include "service/CLog.h"
#include "foundation/EventLog.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Counts the databases whose freeze succeeded and whose thaw has not yet been confirmed.
// AGI_S_DBQuieseStartReply raises it and AGI_S_DBQuieseStopReply lowers it. A database that was
// already frozen or already unfrozen leaves it alone. Relaxed order is enough here because no
// other data is published through it.
std::atomic<INT> iFreezingCounter{0};

// The order of the format arguments must match the CLOG_Add calls in the freeze and unfreeze
// replies, which pass the agent name and then the database id.
static const ML_CAT_MESSAGE_def AGI_asDatabaseMessages[] = {
    // (agent name, database id)
    {7508, "QVS7508E Agent %s could not unfreeze Exchange database 0x%x."},
    {7509, "QVS7509E Agent %s could not freeze Exchange database 0x%x."},
};

// Argument words of a record in host order.
static DWORD AGI_Word(const VAC_AGENT_COMMAND_INFORMATION* r, DWORD n) { return VAC_S_GetArgument32(r, 4 * n); }

// Packs the words into consecutive four-byte arguments and posts them, so {7, 9} puts 7 at offset
// 0 and 9 at offset 4. There is no check on the number of words; the callers here pass four at
// most. The result is that of the post: nonzero means the question was sent, not that it was
// answered.
static int AGI_AskWords(DWORD dwAgentID, DWORD dwCode, std::initializer_list<DWORD> words) {
  VAC_AGENT_COMMAND_INFORMATION args;
  // Words the caller does not give go out as zero instead of stack content.
  memset(&args, 0, sizeof args);
  DWORD at = 0;
  for (DWORD w : words) {
    VAC_S_SetArgument32(&args, at, w);
    at += 4;
  }
  return AGI_PostAgentCommand(dwAgentID, dwCode, args.abArguments, nullptr);
}

// Gives an empty string for an unknown agent, so that the result can always be used with %s.
static const char* AGI_AgentName(DWORD dwAgentID) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(dwAgentID);
  return a ? a->szLogicName : "";
}

// ---------------------------------------------------------------- lists

static void AGI_FreeVolumes(LIST_ENTRY* psVolumes) {
  while (!IsListEmpty(psVolumes)) {
    // The entry is unlinked before its chunk goes back to the pool, so the list never leads into
    // freed memory.
    auto* v = CONTAINING_RECORD(RemoveHeadList(psVolumes), AGI_AGENT_KNOWN_VOLUME, sListEntry);
    EVENT_LOG_TRACE(4, AGI, "Removing volume [%x] \n", v->dwSignature);
    MEM_S_FreeChunk(&AGI_sKnownVolumesMemoryPool, v);
  }
}

// Works for any record type with the members sVolumes, sListEntry and dwDatabaseID. The pool must
// be the one the records of this list were taken from.
template <class T>
static void AGI_FreeDatabases(LIST_ENTRY* psList, MEM_POOL_def* psPool) {
  while (!IsListEmpty(psList)) {
    T* d = CONTAINING_RECORD(RemoveHeadList(psList), T, sListEntry);
    // The volumes have to go first: their list head lies inside the database record, and freeing
    // the record would lose them.
    AGI_FreeVolumes(&d->sVolumes);
    EVENT_LOG_TRACE(4, AGI, "Removing database [%x] \n", d->dwDatabaseID);
    MEM_S_FreeChunk(psPool, d);
  }
}

// Both Exchange lists draw on the same pool. The validity flags are not touched, so a caller that
// wants a new discovery has to clear them separately.
void AGI_DB_FreeDatabaseLists(AGI_AGENT_INFORMATION_def* a) {
  AGI_FreeDatabases<AGI_AGENT_KNOWN_EXCHANGE_DB>(&a->sKnownExchangeDBs, &AGI_sKnownExchangeDBsMemoryPool);
  AGI_FreeDatabases<AGI_AGENT_KNOWN_EXCHANGE_DB>(&a->sKnownExchange55DBs, &AGI_sKnownExchangeDBsMemoryPool);
  AGI_FreeDatabases<AGI_AGENT_KNOWN_SQL_SERVER_DB>(&a->sKnownSqlServerDBs, &AGI_sKnownSqlServerDBsMemoryPool);
}

// ---------------------------------------------------------------- discovery

int AGI_UpdateExchangeInformation(AGI_AGENT_INFORMATION_def* a, DWORD dwKind) {
  // Only AGI_DB_KIND_EXCHANGE55 selects the 5.5 list; AGI_DB_KIND_EXCHANGE and
  // AGI_DB_KIND_EXCHANGE_ALL both mean the other one. Any other kind is refused before a list is
  // touched.
  const bool e55 = dwKind == AGI_DB_KIND_EXCHANGE55;
  if (dwKind != AGI_DB_KIND_EXCHANGE && dwKind != AGI_DB_KIND_EXCHANGE_ALL && !e55) return 0;
  // The replies append to the list, so without this a second discovery would enter every database
  // twice.
  AGI_FreeDatabases<AGI_AGENT_KNOWN_EXCHANGE_DB>(e55 ? &a->sKnownExchange55DBs : &a->sKnownExchangeDBs,
                                                 &AGI_sKnownExchangeDBsMemoryPool);
  DWORD& flag = e55 ? a->sValidInformationFlags.flKnownExchange55DBsValid
                    : a->sValidInformationFlags.flKnownExchangeDBsValid;
  // A disconnected agent cannot be asked. Its list stays empty but is marked valid, and the step
  // counts as done.
  if (!Ld(a->flConnected)) {
    flag = 1;
    return 1;
  }
  // The argument is the id of the last database seen, so 0 starts from the beginning. The valid
  // flag is not set here but in AGI_DatabaseReply, once the agent has no more databases to report.
  if (AGI_AskWords(a->dwAgentID, e55 ? VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE55_DATABASE
                                     : VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE_DATABASE,
                   {0}))
    return 1;
  EVENT_LOG_TRACE(8, AGI, "AGI_UpdateExchangeInformation: Could not post command to agent\n");
  return 0;
}

// The same scheme as for Exchange: empty the list, then either mark it valid for a disconnected
// agent or ask for the first database.
int AGI_UpdateSqlServerInformation(AGI_AGENT_INFORMATION_def* a) {
  AGI_FreeDatabases<AGI_AGENT_KNOWN_SQL_SERVER_DB>(&a->sKnownSqlServerDBs, &AGI_sKnownSqlServerDBsMemoryPool);
  if (!Ld(a->flConnected)) {
    a->sValidInformationFlags.flKnownSqlServerDBsValid = 1;
    return 1;
  }
  if (AGI_AskWords(a->dwAgentID, VAC_V2A_COMMAND_TYPE_LIST_KNOWN_SQL_SERVER_DB, {0})) return 1;
  EVENT_LOG_TRACE(8, AGI, "AGI_UpdateSqlServerInformation: Could not post command to agent\n");
  return 0;
}

// Runs the first discovery step whose list is not yet valid. It returns 1 when a question was
// posted and the answer is awaited, 0 when the step failed, and -1 when nothing is left to do. For
// a connected agent with only the Exchange list valid, one call asks for the 5.5 databases and
// returns 1; once that list is valid, the next call asks for SQL Server.
int AGI_DB_UpdateDatabaseSteps(AGI_AGENT_INFORMATION_def* a) {
  AGI_VALID_INFORMATION_FLAGS_def& f = a->sValidInformationFlags;
  // Agents on Linux have no application databases: the steps are skipped.
  if (strstr(a->szOSName, "Linux")) {
    // Databases left from an earlier discovery are dropped, and -1 reports that there is nothing
    // to wait for.
    AGI_DB_FreeDatabaseLists(a);
    return -1;
  }
  const bool connected = Ld(a->flConnected) != 0;
  if (!f.flKnownExchangeDBsValid) {
    const int r = AGI_UpdateExchangeInformation(a, AGI_DB_KIND_EXCHANGE_ALL);
    // A connected agent must answer before the next step. For a disconnected one the list was
    // marked valid at once, so the code falls through and all steps finish in a single call.
    if (connected || !r) return r;
  }
  if (!f.flKnownExchange55DBsValid) {
    const int r = AGI_UpdateExchangeInformation(a, AGI_DB_KIND_EXCHANGE55);
    if (connected || !r) return r;
  }
  if (!f.flKnownSqlServerDBsValid) {
    const int r = AGI_UpdateSqlServerInformation(a);
    if (connected || !r) return r;
  }
  return -1;
}

// The database of an id in a list, or null.
template <class T>
static T* AGI_FindDatabase(LIST_ENTRY* psList, DWORD dwID) {
  // The list is circular and its head is not part of a database record, so the walk must stop at
  // the head before CONTAINING_RECORD is applied to it.
  for (LIST_ENTRY* e = psList->Flink; e != psList; e = e->Flink) {
    T* d = CONTAINING_RECORD(e, T, sListEntry);
    if (d->dwDatabaseID == dwID) return d;
  }
  return nullptr;
}

// The output must hold AGI_NAME_SIZE bytes. A longer name is cut to AGI_NAME_SIZE - 1 bytes, which
// leaves room for the terminator, so the buffer from the agent need not be terminated itself.
static void AGI_CopyName(char* pszOut, const AGI_EXTRA_BUFFER_def* psExtra) {
  const DWORD n = psExtra->dwLength < AGI_NAME_SIZE - 1 ? psExtra->dwLength : AGI_NAME_SIZE - 1;
  memcpy(pszOut, psExtra->bBufferData, n);
  pszOut[n] = 0;
  pszOut[strnlen(pszOut, n)] = 0;
}

// Holds what differs between the three discovery chains, so that AGI_DatabaseReply and
// AGI_VolumeReply can serve all of them.
struct AGI_DB_STEP_def {
  DWORD dwKind;
  DWORD dwDatabaseCode;  // the question
  // Asked after each new database and again after each volume, until the agent answers with
  // signature 0.
  DWORD dwVolumeCode;
  // Used as a prefix in traces only, by the volume replies as well.
  const char* pszName;
};
static const AGI_DB_STEP_def kExchange = {AGI_DB_KIND_EXCHANGE, VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE_DATABASE,
                                          VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE_VOLUME, "AGI_ExchangeDatabaseReply"};
static const AGI_DB_STEP_def kExchange55 = {AGI_DB_KIND_EXCHANGE55,
                                            VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE55_DATABASE,
                                            VAC_V2A_COMMAND_TYPE_LIST_KNOWN_EXCHANGE55_VOLUME,
                                            "AGI_Exchange55DatabaseReply"};
static const AGI_DB_STEP_def kSqlServer = {AGI_DB_KIND_SQL_SERVER, VAC_V2A_COMMAND_TYPE_LIST_KNOWN_SQL_SERVER_DB,
                                           VAC_V2A_COMMAND_TYPE_LIST_KNOWN_SQL_SERVER_VOLUME,
                                           "AGI_SqlServerDatabaseReply"};

// Handles one database of the enumeration. For an agent with database 7 on volume 0xA the exchange
// runs: ask databases {0}, get 7; ask volumes {7, 0}, get 0xA; ask volumes {7, 0xA}, get 0; ask
// databases {7}, get 0, which ends the chain. The position travels in the questions, so no cursor
// is kept on this side.
static int AGI_DatabaseReply(AGI_MESSAGE_def* m, const AGI_DB_STEP_def& step) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(m->dwAgentID);
  if (!a) return 0;
  const VAC_AGENT_COMMAND_INFORMATION* r = m->psCommand;
  const DWORD id = AGI_Word(r, 0);
  AGI_VALID_INFORMATION_FLAGS_def& f = a->sValidInformationFlags;
  // Id 0 ends the enumeration. Only now is the list complete and its flag set.
  if (id == 0) {
    (step.dwKind == AGI_DB_KIND_SQL_SERVER    ? f.flKnownSqlServerDBsValid
     : step.dwKind == AGI_DB_KIND_EXCHANGE55 ? f.flKnownExchange55DBsValid
                                             : f.flKnownExchangeDBsValid) = 1;
    // Called after the flag is set, so that the update finds this list marked complete.
    AGI_S_UpdateAgentInformation(m->dwAgentID);
    return 1;
  }
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(r);
  // Without a name the database is not entered and no further question is posted, so the chain
  // stops and the flag stays unset.
  if (!extra) {
    EVENT_LOG_TRACE(8, AGI, "%s: Sorry, no database name \n", step.pszName);
    return 0;
  }
  if (step.dwKind == AGI_DB_KIND_SQL_SERVER) {
    auto* d = static_cast<AGI_AGENT_KNOWN_SQL_SERVER_DB*>(MEM_S_GetChunk(&AGI_sKnownSqlServerDBsMemoryPool));
    if (!d) return 0;
    // Fields that are not filled in below read as zero.
    memset(d, 0, sizeof *d);
    d->dwDatabaseID = id;
    AGI_CopyName(d->szName, extra);
    // Words 1 to 3 travel as the agent wrote them.
    memcpy(&d->dwMajorVersion, r->abArguments + 4, 4);
    memcpy(&d->dwReserved1, r->abArguments + 8, 4);
    memcpy(&d->dwReserved2, r->abArguments + 12, 4);
    // A zeroed list head is not an empty list: an empty one points at itself. The volume replies
    // and AGI_FreeVolumes rely on this.
    InitializeHeadList(&d->sVolumes);
    InsertTailList(&a->sKnownSqlServerDBs, &d->sListEntry);
    EVENT_LOG_TRACE(4, AGI, "Got database %s [0x%x 0x%x]\n", d->szName, id, d->dwMajorVersion);
  } else {
    auto* d = static_cast<AGI_AGENT_KNOWN_EXCHANGE_DB*>(MEM_S_GetChunk(&AGI_sKnownExchangeDBsMemoryPool));
    if (!d) return 0;
    memset(d, 0, sizeof *d);
    d->dwDatabaseID = id;
    AGI_CopyName(d->szName, extra);
    // Word 1 is kept for this kind only; a 5.5 record keeps the zero from the memset.
    if (step.dwKind == AGI_DB_KIND_EXCHANGE) d->dwKind = AGI_Word(r, 1);
    InitializeHeadList(&d->sVolumes);
    // The two kinds share record type and pool but not the list, and AGI_VolumeReply must search
    // the same list that is chosen here.
    InsertTailList(step.dwKind == AGI_DB_KIND_EXCHANGE ? &a->sKnownExchangeDBs : &a->sKnownExchange55DBs,
                   &d->sListEntry);
    EVENT_LOG_TRACE(4, AGI,
                    step.dwKind == AGI_DB_KIND_EXCHANGE ? "Got an Exchange 2000 database from agent [%s]-->[%x]\n"
                                                        : "Got an Exchange 5.5 database from agent [%s]-->[%x]\n",
                    a->szLogicName, id);
  }
  // Signature 0 asks for the first volume of this database. The record is already linked in, so
  // the answer will find it.
  return AGI_AskWords(m->dwAgentID, step.dwVolumeCode, {id, 0});
}

// Word 0 names the database and word 1 the volume. Each answer leads to one more question: for the
// next volume, or, after the last volume, for the next database.
static int AGI_VolumeReply(AGI_MESSAGE_def* m, const AGI_DB_STEP_def& step) {
  AGI_AGENT_INFORMATION_def* a = AGI_GetAgentInformationByID(m->dwAgentID);
  if (!a) return 0;
  const VAC_AGENT_COMMAND_INFORMATION* r = m->psCommand;
  const DWORD id = AGI_Word(r, 0);
  const DWORD signature = AGI_Word(r, 1);
  // Signature 0 means that this database has no more volumes. Sending its id back asks for the
  // database that follows it.
  if (signature == 0) return AGI_AskWords(m->dwAgentID, step.dwDatabaseCode, {id});
  const AGI_EXTRA_BUFFER_def* extra = AGI_S_GetExtraBuffer(r);
  if (!extra) {
    EVENT_LOG_TRACE(8, AGI, "%s: Sorry, no volume name \n", step.pszName);
    return 0;
  }
  // Stays null if the database is not found, which the common part below takes as unknown.
  LIST_ENTRY* volumes = nullptr;
  const char* dbName = "";
  if (step.dwKind == AGI_DB_KIND_SQL_SERVER) {
    if (auto* d = AGI_FindDatabase<AGI_AGENT_KNOWN_SQL_SERVER_DB>(&a->sKnownSqlServerDBs, id)) {
      volumes = &d->sVolumes;
      dbName = d->szName;
    }
  } else if (auto* d = AGI_FindDatabase<AGI_AGENT_KNOWN_EXCHANGE_DB>(
                 step.dwKind == AGI_DB_KIND_EXCHANGE ? &a->sKnownExchangeDBs : &a->sKnownExchange55DBs, id)) {
    volumes = &d->sVolumes;
  }
  // A volume without a database record has no list to go into. It is traced and dropped, and the
  // enumeration goes on.
  if (!volumes) {
    EVENT_LOG_TRACE(8, AGI, "%s: volume [%x] of an unknown database [%x] dropped\n", step.pszName, signature, id);
  } else if (auto* v = static_cast<AGI_AGENT_KNOWN_VOLUME*>(MEM_S_GetChunk(&AGI_sKnownVolumesMemoryPool))) {
    memset(v, 0, sizeof *v);
    v->dwSignature = signature;
    AGI_CopyName(v->szName, extra);
    InsertTailList(volumes, &v->sListEntry);
    if (step.dwKind == AGI_DB_KIND_SQL_SERVER)
      EVENT_LOG_TRACE(4, AGI, "Got a SqlServer volume from agent [%s]-->[%x], %s\n", a->szLogicName, signature, dbName);
    else
      EVENT_LOG_TRACE(4, AGI,
                      step.dwKind == AGI_DB_KIND_EXCHANGE ? "Got an Exchange 2000 volume from agent [%s]-->[%x]\n"
                                                          : "Got an Exchange 5.5 volume from agent [%s]-->[%x]\n",
                      a->szLogicName, signature);
  }
  // Reached whether the volume was stored, dropped or got no chunk, so a single lost volume does
  // not stall the discovery. The signature tells the agent where to continue.
  return AGI_AskWords(m->dwAgentID, step.dwVolumeCode, {id, signature});
}

// A command handler takes only the message, so each of these six functions adds the step
// description that its reply code stands for.
static int AGI_ExchangeDatabaseReply(AGI_MESSAGE_def* m) { return AGI_DatabaseReply(m, kExchange); }
static int AGI_ExchangeVolumeReply(AGI_MESSAGE_def* m) { return AGI_VolumeReply(m, kExchange); }
static int AGI_Exchange55DatabaseReply(AGI_MESSAGE_def* m) { return AGI_DatabaseReply(m, kExchange55); }
static int AGI_Exchange55VolumeReply(AGI_MESSAGE_def* m) { return AGI_VolumeReply(m, kExchange55); }
static int AGI_SqlServerDatabaseReply(AGI_MESSAGE_def* m) { return AGI_DatabaseReply(m, kSqlServer); }
static int AGI_SqlServerVolumeReply(AGI_MESSAGE_def* m) { return AGI_VolumeReply(m, kSqlServer); }

// A flush answer is only traced; it changes no state here.
static int AGI_S_FlushExchangeReply(AGI_MESSAGE_def* m) {
  EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was flushed\n", AGI_Word(m->psCommand, 0));
  return 1;
}
static int AGI_S_FlushSqlServerReply(AGI_MESSAGE_def* m) {
  EVENT_LOG_TRACE(4, AGI, "SqlServer database[%x] was flushed\n", AGI_Word(m->psCommand, 0));
  return 1;
}

// Word 0 is the database, word 1 the multi-message id that went out with the request, and word 2
// the status. A failure is reported first, but every status is passed on, because the
// multi-message has to learn that this agent has answered.
static int AGI_FreezeReply(AGI_MESSAGE_def* m, bool sql) {
  const VAC_AGENT_COMMAND_INFORMATION* r = m->psCommand;
  const DWORD status = AGI_Word(r, 2);
  if (status == AGI_DB_FREEZE_FAILURE) {
    if (sql)
      EVENT_LOG_TRACE(18, AGI, "TBD Str: CLOG_VOK_SQL_SERVER_SERVICE_STOP_FAIL");
    else
      CLOG_Add(7509, AGI_AgentName(m->dwAgentID), AGI_Word(r, 0));
  }
  // The multi-message id comes before the database id here, the reverse of their order in the
  // record.
  return AGI_S_DBQuieseStartReply(m->dwAgentID, AGI_Word(r, 1), AGI_Word(r, 0), status);
}
static int AGI_S_FreezeExchangeReply(AGI_MESSAGE_def* m) { return AGI_FreezeReply(m, false); }
static int AGI_S_FreezeSqlServerReply(AGI_MESSAGE_def* m) { return AGI_FreezeReply(m, true); }

// Takes the same three words as a freeze reply.
static int AGI_UnFreezeReply(AGI_MESSAGE_def* m, bool sql) {
  const VAC_AGENT_COMMAND_INFORMATION* r = m->psCommand;
  const DWORD status = AGI_Word(r, 2);
  if (status == AGI_DB_UNFREEZE_FAILURE) {
    if (sql)
      EVENT_LOG_TRACE(18, AGI, "TBD Str: CLOG_VOK_SQL_SERVER_SERVICE_START_FAIL");
    else
      CLOG_Add(7508, AGI_AgentName(m->dwAgentID), AGI_Word(r, 0));
  }
  const int ok = AGI_S_DBQuieseStopReply(m->dwAgentID, AGI_Word(r, 1), AGI_Word(r, 0), status);
  // A failed thaw is fully accounted for in the multi-message and still makes the handler return
  // 0.
  return ok && status != AGI_DB_FREEZE_FAILURE && status != AGI_DB_UNFREEZE_FAILURE;
}
static int AGI_S_UnFreezeExchangeReply(AGI_MESSAGE_def* m) { return AGI_UnFreezeReply(m, false); }
static int AGI_S_UnFreezeSqlServerReply(AGI_MESSAGE_def* m) { return AGI_UnFreezeReply(m, true); }

// ---------------------------------------------------------------- cover list

int AGI_AddToSignatureList(AGI_DB_SIGNATURE** ppsList, DWORD dwDatabaseID, DWORD dwAgentID, DWORD dwKind) {
  // An entry is the same only if agent, database and kind all agree. Database 7 on agent 1 and
  // database 7 on agent 2 are two entries, since each agent must be asked. A duplicate counts as
  // success.
  for (AGI_DB_SIGNATURE* s = *ppsList; s; s = s->psNext)
    if (s->dwAgentID == dwAgentID && s->dwDatabaseID == dwDatabaseID && s->dwKind == dwKind) return 1;
  auto* s = static_cast<AGI_DB_SIGNATURE*>(MEM_S_GetChunk(&AGI_sDBSignaturesMemoryPool));
  // The list stays as it was, and the caller still owns it.
  if (!s) {
    EVENT_LOG_TRACE(8, AGI, "AGI_AddToSignatureList: Could not get AGI_sDBSignaturesMemoryPool\n");
    return 0;
  }
  // New entries go to the front, so the cover list runs in the reverse order of the search.
  s->psNext = *ppsList;
  s->dwKind = dwKind;
  s->dwAgentID = dwAgentID;
  s->dwDatabaseID = dwDatabaseID;
  *ppsList = s;
  return 1;
}

// Accepts an empty list. The link is read before the chunk is freed.
void AGI_FreeSignatureList(AGI_DB_SIGNATURE* psList) {
  while (psList) {
    AGI_DB_SIGNATURE* next = psList->psNext;
    MEM_S_FreeChunk(&AGI_sDBSignaturesMemoryPool, psList);
    psList = next;
  }
}

static bool AGI_OnVolume(LIST_ENTRY* psVolumes, DWORD dwSignature) {
  for (LIST_ENTRY* e = psVolumes->Flink; e != psVolumes; e = e->Flink)
    if (CONTAINING_RECORD(e, AGI_AGENT_KNOWN_VOLUME, sListEntry)->dwSignature == dwSignature) return true;
  return false;
}

// Adds the databases that have a volume with this signature. It stops with 0 at the first entry
// that cannot be stored; earlier entries stay in the list for the caller to free.
template <class T>
static int AGI_CoverList(AGI_DB_SIGNATURE** ppsList, LIST_ENTRY* psDatabases, DWORD dwAgentID, DWORD dwKind,
                         DWORD dwVolume) {
  for (LIST_ENTRY* e = psDatabases->Flink; e != psDatabases; e = e->Flink) {
    T* d = CONTAINING_RECORD(e, T, sListEntry);
    if (AGI_OnVolume(&d->sVolumes, dwVolume) && !AGI_AddToSignatureList(ppsList, d->dwDatabaseID, dwAgentID, dwKind))
      return 0;
  }
  return 1;
}

// Finds the databases that lie on the job's volume, on all agents with valid information. A result
// of 1 may come with an empty list, which means that nothing has to be frozen. A result of 0 may
// come with a partly filled list, so the caller frees the list in both cases.
int AGI_S_GetDBCoverByJOBID(DWORD dwJobID, AGI_DB_SIGNATURE** ppsList) {
  *ppsList = nullptr;
  DWORD volume = 0;
  bool fileSystem = false;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  if (job) {
    // What is needed from the job is copied under the job-queues lock. After the lock is given
    // back, the pointer is only compared with null.
    volume = job->dwVolumeSignature;
    fileSystem = strncmp(JOB_DataTypeOf(job), "FS", 2) == 0;
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!job) {
    EVENT_LOG_TRACE(12, AGI, "AGI_S_GetDBCoverByJOBID: Sorry, can't get active JOB [%d]", static_cast<int>(dwJobID));
    return 0;
  }
  // Jobs whose data type begins with "FS" get an empty cover, so no database is quiesced for them.
  if (fileSystem) return 1;
  // The lists are rebuilt by discovery on "tAGI" under the registry lock.
  int ok = 1;
  M_SemaphoreTake(AGI_hProtectionSemaphore);
  for (LIST_ENTRY* e = AGI_sAgentInformationList.Flink; ok && e != &AGI_sAgentInformationList; e = e->Flink) {
    AGI_AGENT_INFORMATION_def* a = CONTAINING_RECORD(e, AGI_AGENT_INFORMATION_def, sListEntry);
    // The lists of such an agent may be half built. It is passed over without making the whole
    // search fail.
    if (!Ld(a->sValidInformationFlags.flAllInformationValid)) {
      EVENT_LOG_TRACE(18, AGI, "AGI_S_GetDBCoverByJOBID: Agent information is not valid.\n");
      continue;
    }
    ok = AGI_CoverList<AGI_AGENT_KNOWN_SQL_SERVER_DB>(ppsList, &a->sKnownSqlServerDBs, a->dwAgentID,
                                                      AGI_DB_KIND_SQL_SERVER, volume) &&
         AGI_CoverList<AGI_AGENT_KNOWN_EXCHANGE_DB>(ppsList, &a->sKnownExchangeDBs, a->dwAgentID,
                                                    AGI_DB_KIND_EXCHANGE, volume) &&
         AGI_CoverList<AGI_AGENT_KNOWN_EXCHANGE_DB>(ppsList, &a->sKnownExchange55DBs, a->dwAgentID,
                                                    AGI_DB_KIND_EXCHANGE55, volume);
  }
  M_SemaphoreGive(AGI_hProtectionSemaphore);
  return ok;
}

// ---------------------------------------------------------------- freeze and unfreeze

int AGI_S_FreezeExchange(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID) {
  // A result of 1 says only that the request was posted. The outcome arrives later in
  // AGI_FreezeReply, which uses the multi-message id sent here to find the waiting operation.
  if (!AGI_GetAgentInformationByID(dwAgentID)) return 0;
  if (AGI_AskWords(dwAgentID, VAC_V2A_COMMAND_TYPE_FREEZE_EXCHANGE, {dwDatabaseID, dwMultiMessageID})) return 1;
  EVENT_LOG_TRACE(8, AGI, "Sorry, can't send VAC_V2A_COMMAND_TYPE_FREEZE_EXCHANGE to agent \n");
  return 0;
}

int AGI_S_FreezeSqlServer(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID) {
  if (!AGI_GetAgentInformationByID(dwAgentID)) return 0;
  if (AGI_AskWords(dwAgentID, VAC_V2A_COMMAND_TYPE_FREEZE_SQL_SERVER, {dwDatabaseID, dwMultiMessageID})) return 1;
  EVENT_LOG_TRACE(8, AGI, "Sorry, can't send VAC_V2A_COMMAND_TYPE_FREEZE_SQL_SERVER to agent \n");
  return 0;
}

int AGI_S_UnFreezeExchange(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID, DWORD dwJobID,
                           DWORD dwPurgeLogs) {
  // The job id and the purge setting travel along as words 2 and 3, after the two words that a
  // freeze sends.
  if (!AGI_GetAgentInformationByID(dwAgentID)) return 0;
  if (AGI_AskWords(dwAgentID, VAC_V2A_COMMAND_TYPE_UNFREEZE_EXCHANGE,
                   {dwDatabaseID, dwMultiMessageID, dwJobID, dwPurgeLogs}))
    return 1;
  EVENT_LOG_TRACE(8, AGI, "Sorry, can't send VAC_V2A_COMMAND_TYPE_UNFREEZE_EXCHANGE to agent \n");
  return 0;
}

int AGI_S_UnFreezeSqlServer(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID, DWORD dwJobID) {
  // SQL Server gets no purge setting; word 3 goes out as zero.
  if (!AGI_GetAgentInformationByID(dwAgentID)) return 0;
  if (AGI_AskWords(dwAgentID, VAC_V2A_COMMAND_TYPE_UNFREEZE_SQL_SERVER, {dwDatabaseID, dwMultiMessageID, dwJobID}))
    return 1;
  EVENT_LOG_TRACE(8, AGI, "Sorry, can't send VAC_V2A_COMMAND_TYPE_UNFREEZE_SQL_SERVER to agent \n");
  return 0;
}

// The job's schedule asks for quiescing.
static bool AGI_JobQuiesces(DWORD dwJobID, bool* pflScheduleFound) {
  bool quiesce = false;
  *pflScheduleFound = false;
  // The lock covers both lookups, since the schedule is reached through the job record.
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID)) {
    if (MGR_JOB* schedule = MGR_S_GetMgrJobByID(job->iScheduleID, 0)) {
      *pflScheduleFound = true;
      // Only the value 1 asks for quiescing. The separate found flag lets AGI_S_DBQuieseStop tell
      // a schedule without quiescing from a job without a schedule.
      quiesce = schedule->flQuiescing == 1;
    }
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  return quiesce;
}

// Records one agent's freeze result and, when no agent is pending any more, frees the
// multi-message and tells the data mover. AGI_S_DBQuieseStart also calls it with agent 0 when
// there was nothing to freeze. The multi-message lock is taken before the job-queues lock; other
// code that needs both must keep this order.
int AGI_S_DBQuieseStartReply(DWORD dwAgentID, DWORD dwMultiMessageID, DWORD dwDatabaseID, DWORD dwStatus) {
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_FindMultiMessageByID(dwMultiMessageID);
  // An answer to an operation that no longer exists is traced and otherwise ignored; it is no
  // error.
  if (!mm) {
    EVENT_LOG_TRACE(8, AGI, "\nAGI_S_DBQuieseStartReply: can't find Multi-Message %X by ID\n", dwMultiMessageID);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 1;
  }
  // Must come before dwPendingAgents is tested below, because that test decides whether this was
  // the last answer.
  AGI_S_FindAgentInMultiMessage(mm, dwAgentID, 1);
  // Copied because the multi-message is freed before the job is looked up for the last time.
  const DWORD jobID = mm->dwJobID;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(jobID);
  if (dwStatus == AGI_DB_FREEZE_SUCCESS) {
    EVENT_LOG_TRACE(6, AGI, "AGI_S_DBQuieseStartReply: DB_FREEZE_SUCCESS\n");
    EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was frozen\n", dwDatabaseID);
    iFreezingCounter.fetch_add(1, std::memory_order_relaxed);
  } else if (dwStatus == AGI_DB_FREEZE_FAILURE) {
    EVENT_LOG_TRACE(6, AGI, "AGI_S_DBQuieseStartReply: DB_FREEZE_FAILURE\n");
    // The job may have ended while the agent was working, in which case there is no event to add.
    if (job) JOB_S_AddEventEx(job, 5003);
    EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was not frozen\n", dwDatabaseID);
  } else if (dwStatus == AGI_DB_ALREADY_FROZEN) {
    EVENT_LOG_TRACE(6, AGI, "AGI_S_DBQuieseStartReply: DB_ALREADY_FROZEN\n");
    if (job) JOB_S_AddEventEx(job, 1016);
    EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was initially frozen\n", dwDatabaseID);
    EVENT_LOG_TRACE(4, AGI, "All Volumes are unfrozen\n");
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  // The abort takes the job-queues lock itself.
  if (dwStatus == AGI_DB_FREEZE_FAILURE && job && !JOB_S_AbortEx(jobID, 1015))
    EVENT_LOG_TRACE(16, AGI, "AGI_S_DBQuieseStartReply: Sorry, can't abort JOB [%d]", static_cast<int>(jobID));
  // Other agents have yet to answer. With two agents, the first answer returns here, and the
  // second frees the multi-message and posts the message.
  if (mm->dwPendingAgents) {
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 1;
  }
  if (!AGI_S_FreeMultiMessage(mm)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_DBQuieseStartReply: Could not free multi-message\n");
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 0;
  }
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  // The job is looked up again because it may have ended, or been aborted above, since the first
  // lookup. If it is gone, nobody has to be told, and that counts as success.
  job = JOB_S_GetActiveJobByID(jobID);
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  if (!job) return 1;
  // This message also goes out after a failed freeze if the job is still active.
  return DM_S_PostMessage(job, DM_EXECUTION_JOB_AGENT_DB_QUIESE_START_REPLY, nullptr, 0);
}

// The counterpart for thaws. Unlike the start reply it posts nothing to the data mover; the last
// answer just frees the multi-message.
int AGI_S_DBQuieseStopReply(DWORD dwAgentID, DWORD dwMultiMessageID, DWORD dwDatabaseID, DWORD dwStatus) {
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_FindMultiMessageByID(dwMultiMessageID);
  if (!mm) {
    EVENT_LOG_TRACE(8, AGI, "\nAGI_S_DBQuieseStopReply: can't find Multi-Message %X by ID\n", dwMultiMessageID);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 1;
  }
  if (dwStatus == AGI_DB_UNFREEZE_SUCCESS) {
    EVENT_LOG_TRACE(6, AGI, "AGI_S_DBQuieseStopReply: DB_UNFREEZE_SUCCESS\n");
    EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was unfrozen\n", dwDatabaseID);
    // fetch_sub returns the value before the subtraction, so 1 means that the counter has now
    // reached zero.
    if (iFreezingCounter.fetch_sub(1, std::memory_order_relaxed) == 1)
      EVENT_LOG_TRACE(4, AGI, "All Volumes are unfrozen\n");
  } else if (dwStatus == AGI_DB_UNFREEZE_FAILURE) {
    EVENT_LOG_TRACE(6, AGI, "AGI_S_DBQuieseStopReply: DB_UNFREEZE_FAILURE\n");
    M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
    if (JOB_RECORD_def* job = JOB_S_GetActiveJobByID(mm->dwJobID)) JOB_S_AddEventEx(job, 7015);
    M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
    EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was not unfrozen\n", dwDatabaseID);
    EVENT_LOG_TRACE(16, AGI, "AGI_S_DBQuieseStopReply: Sorry, can't unfreeze database");
  } else if (dwStatus == AGI_DB_ALREADY_UNFROZEN) {
    EVENT_LOG_TRACE(6, AGI, "AGI_S_DBQuieseStopReply: DB_ALREADY_UNFROZEN\n");
    EVENT_LOG_TRACE(4, AGI, "Exchange database[%x] was initially frozen\n", dwDatabaseID);
    EVENT_LOG_TRACE(4, AGI, "All Volumes are unfrozen\n");
  }
  // Done after the status is handled, because the failure branch still needs the job id from the
  // multi-message.
  AGI_S_FindAgentInMultiMessage(mm, dwAgentID, 1);
  int r = 1;
  // The short circuit matters: while agents are pending, the multi-message must stay for their
  // answers.
  if (!mm->dwPendingAgents && !AGI_S_FreeMultiMessage(mm)) r = 0;
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  return r;
}

// What a quiesce start or stop begins with: the job's cover list, whether its
// schedule quiesces, and a multi-message of the job, returned with the
// multi-message lock held; null (lock given back, list freed) on failure.
static AGI_MULTI_MESSAGE_def* AGI_QuiesceBegin(DWORD dwJobID, const char* pszName, AGI_DB_SIGNATURE** ppsCover,
                                               bool* pflQuiesce, bool* pflScheduleFound) {
  // The cover is gathered before the multi-message lock is taken, so the registry lock is not
  // requested while that one is held.
  if (!AGI_S_GetDBCoverByJOBID(dwJobID, ppsCover)) {
    // A failed search can leave a partial list. The callers return at once on null and do not use
    // the list again.
    AGI_FreeSignatureList(*ppsCover);
    return nullptr;
  }
  *pflQuiesce = AGI_JobQuiesces(dwJobID, pflScheduleFound);
  M_SemaphoreTake(AGI_hMultiMessageProtectionSemaphore);
  AGI_MULTI_MESSAGE_def* mm = AGI_S_GetMultiMessage();
  if (!mm) {
    EVENT_LOG_TRACE(8, AGI, "%s: Sorry, can't get psMultiMessage \n", pszName);
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    AGI_FreeSignatureList(*ppsCover);
    return nullptr;
  }
  // The replies know only the multi-message id and find the job through this field.
  mm->dwJobID = dwJobID;
  return mm;
}

int AGI_S_DBQuieseStart(DWORD dwJobID) {
  AGI_DB_SIGNATURE* cover = nullptr;
  bool quiesce = false, scheduleFound = false;
  // The multi-message lock is held from here until all requests are out. An early answer therefore
  // waits in AGI_S_DBQuieseStartReply and cannot find the pending set empty while agents are still
  // being added.
  AGI_MULTI_MESSAGE_def* mm = AGI_QuiesceBegin(dwJobID, "AGI_S_DBQuieseStart", &cover, &quiesce, &scheduleFound);
  if (!mm) return 0;
  // Kept because a reply may free the multi-message as soon as the lock is given back.
  const DWORD id = mm->dwID;
  if (quiesce) {
    for (AGI_DB_SIGNATURE* s = cover; s; s = s->psNext) {
      AGI_S_AddAgentToMultiMessage(mm, s->dwAgentID);
      // Exchange 5.5 databases take the same freeze request as the other Exchange databases.
      const int sent = s->dwKind == AGI_DB_KIND_SQL_SERVER ? AGI_S_FreezeSqlServer(s->dwAgentID, s->dwDatabaseID, id)
                                                           : AGI_S_FreezeExchange(s->dwAgentID, s->dwDatabaseID, id);
      if (!sent) {
        M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
        AGI_FreeSignatureList(cover);
        return 0;
      }
    }
  }
  AGI_FreeSignatureList(cover);
  // Read while the lock still protects the multi-message.
  const bool none = mm->dwPendingAgents == 0;
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  // With no quiescing or an empty cover no agent will ever answer, so the completion is run
  // directly and the job still gets its message. The lock has to be given back first, because the
  // reply function takes it itself.
  if (none && !AGI_S_DBQuieseStartReply(0, id, 0, 0)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_DBQuieseStart: Sorry, error in AGI_S_DBQuieseStartReply \n");
    return 0;
  }
  return 1;
}

// The log purge of one cover entry; 1 when a script was sent.
static int AGI_PurgeLogs(const AGI_DB_SIGNATURE* s, DWORD dwJobID, DWORD dwPurgeLogs, const char* pszWhen) {
  // Slots 5, 6 and 8 carry the database id, the job id and the purge setting; the other slots are
  // the same for each call.
  const DWORD values[AGI_SCRIPT_PARAMETERS] = {6, 7, 8, 5, 0, s->dwDatabaseID, dwJobID, 0, dwPurgeLogs, 0};
  // A 5.5 entry needs one script without a name. Other entries get one script for each database
  // name in the job's list.
  if (s->dwKind == AGI_DB_KIND_EXCHANGE55) {
    if (AGI_S_ActivateScript(s->dwAgentID, "checkpoint_logs55", values, nullptr)) return 1;
    EVENT_LOG_TRACE(16, AGI,
                    "AGI_DBQuieseStopInternal: Failed AGI_S_ActivateScript CREATE_CHECKPOINT_FOR_LOGS55 for job ID "
                    "[%d]%s\n",
                    static_cast<int>(dwJobID), pszWhen);
    return 0;
  }
  int sent = 0;
  M_SemaphoreTake(MGR_hJobQueuesProtectionSemaphore);
  JOB_RECORD_def* job = JOB_S_GetActiveJobByID(dwJobID);
  // The names are copied so that neither lock is held while the scripts are activated. The
  // job-queues lock is taken first and the lists lock inside it.
  std::vector<std::string> names;
  if (job && JOB_hDatabasesListsSemaphore) {
    M_SemaphoreTake(JOB_hDatabasesListsSemaphore);
    // The test for null covers a list head that is zeroed and not yet initialised.
    for (LIST_ENTRY* e = job->sDatabasesList.Flink; e && e != &job->sDatabasesList; e = e->Flink)
      names.emplace_back(CONTAINING_RECORD(e, JOB_DATABASE_NAME_def, sListEntry)->szName);
    M_SemaphoreGive(JOB_hDatabasesListsSemaphore);
  }
  M_SemaphoreGive(MGR_hJobQueuesProtectionSemaphore);
  for (const std::string& name : names) {
    EVENT_LOG_TRACE(4, AGI, "AGI_DBQuieseStopInternal: Activating purge Logs on database [%s]\n", name.c_str());
    char text[256];
    // The name is enclosed in semicolons, so "Mail" becomes ";Mail;". Text beyond 255 characters
    // is cut.
    snprintf(text, sizeof text, ";%s;", name.c_str());
    sent = AGI_S_ActivateScript(s->dwAgentID, "checkpoint_logs2000", values, text);
    if (!sent)
      EVENT_LOG_TRACE(16, AGI,
                      "AGI_DBQuieseStopInternal: Failed AGI_S_ActivateScript CREATE_CHECKPOINT_FOR_LOGS2000 for job ID "
                      "[%d]%s\n",
                      static_cast<int>(dwJobID), pszWhen);
  }
  // Without a job or without names this is still 0, and AGI_S_DBQuieseStop then sends the thaw
  // itself.
  return sent;
}

// Thaws what the job's start froze, with an optional log purge. The cover is worked out anew from
// the agents' present lists, not remembered from the start.
int AGI_S_DBQuieseStop(DWORD dwJobID, DWORD dwPurgeLogs) {
  AGI_DB_SIGNATURE* cover = nullptr;
  bool quiesce = false, scheduleFound = false;
  AGI_MULTI_MESSAGE_def* mm = AGI_QuiesceBegin(dwJobID, "AGI_S_DBQuieseStop", &cover, &quiesce, &scheduleFound);
  if (!mm) return 0;
  const DWORD id = mm->dwID;
  int r = 1;
  for (AGI_DB_SIGNATURE* s = cover; s && r; s = s->psNext) {
    if (quiesce) {
      // The agent is added even when a purge script takes over the thaw, so the multi-message
      // stays open until the thaw is answered.
      AGI_S_AddAgentToMultiMessage(mm, s->dwAgentID);
      if (s->dwKind == AGI_DB_KIND_SQL_SERVER) {
        EVENT_LOG_TRACE(4, AGI, "AGI_DBQuieseStopInternal:Got SQL Server \n");
        r = AGI_S_UnFreezeSqlServer(s->dwAgentID, s->dwDatabaseID, id, dwJobID);
      } else if (s->dwKind == AGI_DB_KIND_EXCHANGE || s->dwKind == AGI_DB_KIND_EXCHANGE55) {
        // A purge's script asks for the thaw itself once it has run.
        if (dwPurgeLogs && AGI_PurgeLogs(s, dwJobID, dwPurgeLogs, "")) continue;
        // Reached when no purge was asked for or no purge script could be sent, so the database
        // does not stay frozen for lack of a script.
        r = AGI_S_UnFreezeExchange(s->dwAgentID, s->dwDatabaseID, id, dwJobID, dwPurgeLogs);
        if (!r)
          EVENT_LOG_TRACE(16, AGI,
                          "AGI_DBQuieseStopInternal: Failed AGI_S_UnFreezeExchange, after activate script failed, for "
                          "job ID [%d]\n",
                          static_cast<int>(dwJobID));
      } else {
        // A kind that is not known here ends the loop and makes the stop fail.
        r = 0;
      }
    } else if (scheduleFound && dwPurgeLogs && s->dwKind != AGI_DB_KIND_SQL_SERVER) {
      // Nothing was frozen, so no agent is added and there is no answer to wait for. A failed
      // purge is traced but does not fail the stop.
      AGI_PurgeLogs(s, dwJobID, dwPurgeLogs, " (Purge without quiesce)");
    }
  }
  AGI_FreeSignatureList(cover);
  if (!r) {
    M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
    return 0;
  }
  // As in the start, the pending state is read under the lock, and the reply function is called
  // only after the lock is given back.
  const bool none = mm->dwPendingAgents == 0;
  M_SemaphoreGive(AGI_hMultiMessageProtectionSemaphore);
  // With no agent pending, this call is what frees the multi-message.
  if (none && !AGI_S_DBQuieseStopReply(0, id, 0, 0)) {
    EVENT_LOG_TRACE(8, AGI, "AGI_S_DBQuieseStop: Sorry, error in AGI_S_DBQuieseStartReply \n");
    return 0;
  }
  return 1;
}

// ---------------------------------------------------------------- registration

static int AGI_DM_QuieseStart(DM_MESSAGE_def* m) { return AGI_S_DBQuieseStart(m->dwJobID); }
static int AGI_DM_QuieseStop(DM_MESSAGE_def* m) { return AGI_S_DBQuieseStop(m->dwJobID, m->dwPurgeExchangeLogs); }

// Connects both ways into this code: agent replies by command code, and the data mover's start and
// stop messages.
int AGI_DB_S_Init(void) {
  ml_catRegisterMessages(AGI_asDatabaseMessages, sizeof AGI_asDatabaseMessages / sizeof AGI_asDatabaseMessages[0]);
  // Exchange 5.5 has rows for discovery only. Its freeze and thaw go out as the common Exchange
  // requests, so their answers come in under 0x1623 and 0x1624.
  const struct {
    DWORD code;
    AGI_COMMAND_HANDLER_def handler;
  } handlers[] = {
      {0x1620, AGI_ExchangeDatabaseReply},   {0x1621, AGI_ExchangeVolumeReply},
      {0x1622, AGI_S_FlushExchangeReply},    {0x1623, AGI_S_FreezeExchangeReply},
      {0x1624, AGI_S_UnFreezeExchangeReply}, {0x1630, AGI_Exchange55DatabaseReply},
      {0x1631, AGI_Exchange55VolumeReply},   {0x1640, AGI_SqlServerDatabaseReply},
      {0x1641, AGI_SqlServerVolumeReply},    {0x1642, AGI_S_FlushSqlServerReply},
      {0x1643, AGI_S_FreezeSqlServerReply},  {0x1644, AGI_S_UnFreezeSqlServerReply},
  };
  for (const auto& h : handlers) AGI_S_SetCommandHandler(h.code, h.handler);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_START, AGI_DM_QuieseStart);
  DM_S_RegisterHandler(DM_EXECUTION_JOB_AGENT_DB_QUIESE_STOP, AGI_DM_QuieseStop);
  return 1;
}
