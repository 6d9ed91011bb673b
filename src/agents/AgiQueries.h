// The agent queries of the administrative clients: the index table of the
// agents a client lists, their names, volumes and application databases as
// short texts, the disks of all agents, the signature of an agent's volume by
// name, the priority and the discovery flags. Also the records of an agent's
// application databases, which the registry keeps in its lists.
//
// Most queries address an agent by its position in AGI_sListOfConnectedAgents,
// which AGI_S_GetNumberOfAgents fills (shared by every caller: a later count
// replaces it). They take the registry lock AGI_hProtectionSemaphore waiting
// at most AGI_QUERY_LOCK_WAIT_MS and fail at once without it; the disks text,
// the signature look-up and the first agent still in discovery wait for it.
//
// Text capacity: the caller passes a buffer and, by reference, its size; on
// success the text is written with its zero and the reference receives its
// length. A text fits when it is shorter than the size.
#pragma once

#include "agents/AGI.h"

// Constants
#define AGI_MAX_LISTED_AGENTS 50
#define AGI_QUERY_LOCK_WAIT_MS 10000
#define AGI_NO_ENTRY_TEXT "nodata,nodata"
#define AGI_UNKNOWN_NAME_TEXT "Unknown"
#define AGI_UNAVAILABLE_SIGNATURE 0xDEADu
// Priorities an administrator may set.
#define AGI_PRIORITY_LOW 100u
#define AGI_PRIORITY_NORMAL 200u
#define AGI_PRIORITY_HIGH 300u
#define AGI_PRIORITY_TOP 1000u
// Database type numbers of the texts.
#define AGI_DB_TYPE_EXCHANGE 1
#define AGI_DB_TYPE_EXCHANGE55 2
#define AGI_DB_TYPE_SQL_2000 3
#define AGI_DB_TYPE_SQL_2005 6
#define AGI_DB_TYPE_SQL_2008 8

// Records
// One Exchange (or Exchange 5.5) database of an agent (sKnownExchangeDBs,
// sKnownExchange55DBs).
struct AGI_AGENT_KNOWN_EXCHANGE_DB {
  LIST_ENTRY sListEntry;
  char szName[AGI_NAME_SIZE];
  DWORD dwDatabaseID;
  DWORD dwKind;       // the agent's kind word (2 to 5 select types 4, 5, 7, 9); unset for Exchange 5.5
  LIST_ENTRY sVolumes;  // AGI_AGENT_KNOWN_VOLUME entries
};

// One SQL Server database of an agent (sKnownSqlServerDBs).
struct AGI_AGENT_KNOWN_SQL_SERVER_DB {
  LIST_ENTRY sListEntry;
  char szName[AGI_NAME_SIZE];
  DWORD dwDatabaseID;
  LIST_ENTRY sVolumes;  // AGI_AGENT_KNOWN_VOLUME entries
  DWORD dwMajorVersion;  // 8, 9 or 10
  DWORD dwReserved1, dwReserved2;
};

// Globals
extern DWORD AGI_sListOfConnectedAgents[AGI_MAX_LISTED_AGENTS];  // under AGI_hProtectionSemaphore

// Operations: the index table
// Lists every agent that is connected or still in discovery, newest first,
// at most AGI_MAX_LISTED_AGENTS; their number (0 also without the lock).
int AGI_S_GetNumberOfAgents(void);

// Operations: texts of one listed agent
int AGI_S_GetAgentLogicName(DWORD dwIndex, char* pszBuffer, DWORD* pdwCapacity);
int AGI_S_GetAgentOSName(DWORD dwIndex, char* pszBuffer, DWORD* pdwCapacity);
// The agent's volumes and databases; 0 unless its discovery is complete.
int AGI_S_GetAgentVolumesCount(DWORD dwIndex);
// "%s,%.8x" of a volume ("* %s,%.8x" with 0xDEAD when unavailable), or
// "%s,DB_%d_%.8x" of a database, counting volumes, SQL Server, Exchange and
// Exchange 5.5 databases from 0; past the last "nodata,nodata" with length 0.
int AGI_S_GetAgentVolumeName(DWORD dwIndex, DWORD dwEntry, char* pszBuffer, DWORD* pdwCapacity);
// "%s,%.8x," for each volume of one database.
int AGI_S_GetAgentDatabaseVolumes(DWORD dwIndex, DWORD dwDatabaseType, DWORD dwDatabaseID, char* pszBuffer,
                                  DWORD* pdwCapacity);

// Operations: priority and flags of one listed agent
// 1 when the priority is 100, 200, 300 or 1000 and command 0x512 was sent.
int AGI_S_SetAgentPriority(DWORD dwIndex, const DWORD* pdwPriority);
int AGI_S_GetAgentPriority(DWORD dwIndex, DWORD* pdwPriority);
int AGI_S_IsAllAgentInformationValid(DWORD dwIndex);
int AGI_S_AgentHasVersionProblem(DWORD dwIndex);

// Operations: other look-ups
// 1 when the record has a known volume with that signature (no lock).
int AGI_S_AgentContainsVolume(const AGI_AGENT_INFORMATION_def* psAgent, DWORD dwVolumeSignature);
// "name#0x%x$...!" for every connected agent whose discovery is complete.
int AGI_S_GetAgentsDisksInformation(char* pszBuffer, DWORD* pdwCapacity);
// The id of the first connected agent still in discovery (its name copied
// into a buffer of AGI_NAME_SIZE bytes when known and the buffer is given),
// 0 when there is none (the buffer then holds an empty text).
DWORD AGI_S_GetFirstNotAllValidAgent(char* pszName);
// "%x" of the signature of the named agent's first volume of that name.
int AGI_S_GetAgentSignature(const char* pszAgentName, const char* pszVolumeName, char* pszText, DWORD* pdwCapacity);
