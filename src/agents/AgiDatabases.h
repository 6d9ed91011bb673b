// Application databases on agents: the Exchange, Exchange 5.5 and SQL Server
// databases that a Windows agent reports during discovery (one database and
// one volume per reply), the cover list of a job's volume, and the quiesce
// start (freeze) and stop (unfreeze, Exchange log purge) around a snapshot,
// counted through multi-messages. Discovery and the answers run on "tAGI"
// with the registry lock held; the quiesce runs on the data mover's thread.
#pragma once

#include "agents/AGI.h"
#include "agents/AgiQueries.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define AGI_DB_KIND_EXCHANGE 0x2100u
#define AGI_DB_KIND_EXCHANGE55 0x2200u
#define AGI_DB_KIND_EXCHANGE_ALL 0x2300u
#define AGI_DB_KIND_SQL_SERVER 0x3100u
// Freeze and unfreeze statuses.
#define AGI_DB_FREEZE_SUCCESS 1u
#define AGI_DB_FREEZE_FAILURE 2u
#define AGI_DB_ALREADY_FROZEN 3u
#define AGI_DB_UNFREEZE_SUCCESS 4u
#define AGI_DB_UNFREEZE_FAILURE 5u
#define AGI_DB_ALREADY_UNFROZEN 6u

// Records
// The database records of an agent are those of AgiQueries.h.
// One entry of a job's database cover list (newest first).
struct AGI_DB_SIGNATURE {
  AGI_DB_SIGNATURE* psNext;
  DWORD dwKind;
  DWORD dwAgentID;
  DWORD dwDatabaseID;
};

// Globals
// Databases frozen and not yet unfrozen, over all jobs; changed under the
// multi-message lock.
extern std::atomic<INT> iFreezingCounter;

// Operations: discovery (registry lock held)
// Registers the reply handlers and the data mover's 0x507 and 0x508; 1.
int AGI_DB_S_Init(void);
// The database steps of discovery: -1 when every step is done, else the
// result of the question asked.
int AGI_DB_UpdateDatabaseSteps(AGI_AGENT_INFORMATION_def* psAgent);
int AGI_UpdateExchangeInformation(AGI_AGENT_INFORMATION_def* psAgent, DWORD dwKind);
int AGI_UpdateSqlServerInformation(AGI_AGENT_INFORMATION_def* psAgent);
// Frees the agent's three database lists.
void AGI_DB_FreeDatabaseLists(AGI_AGENT_INFORMATION_def* psAgent);

// Operations: cover list and quiesce
int AGI_S_GetDBCoverByJOBID(DWORD dwJobID, AGI_DB_SIGNATURE** ppsList);
int AGI_AddToSignatureList(AGI_DB_SIGNATURE** ppsList, DWORD dwDatabaseID, DWORD dwAgentID, DWORD dwKind);
void AGI_FreeSignatureList(AGI_DB_SIGNATURE* psList);
int AGI_S_DBQuieseStart(DWORD dwJobID);
int AGI_S_DBQuieseStop(DWORD dwJobID, DWORD dwPurgeLogs);
int AGI_S_FreezeExchange(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID);
int AGI_S_FreezeSqlServer(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID);
int AGI_S_UnFreezeExchange(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID, DWORD dwJobID,
                           DWORD dwPurgeLogs);
int AGI_S_UnFreezeSqlServer(DWORD dwAgentID, DWORD dwDatabaseID, DWORD dwMultiMessageID, DWORD dwJobID);
int AGI_S_DBQuieseStartReply(DWORD dwAgentID, DWORD dwMultiMessageID, DWORD dwDatabaseID, DWORD dwStatus);
int AGI_S_DBQuieseStopReply(DWORD dwAgentID, DWORD dwMultiMessageID, DWORD dwDatabaseID, DWORD dwStatus);
