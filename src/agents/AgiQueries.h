// The agent queries of the administrative clients, which address an agent by
// its position in an index table of the known agents that
// AGI_S_GetNumberOfAgents fills. Each query takes the registry lock for its
// own read; an index beyond the table, or an agent that has left, fails.
#pragma once

#include "platform/WinTypes.h"

// Fills the index table with the agents the registry knows (in agent-ID
// order) and returns their count.
int AGI_S_GetNumberOfAgents(void);
// 1 when the discovery of the agent at that index is complete.
int AGI_S_IsAllAgentInformationValid(int iIndex);
// 1 when the agent's version was refused.
int AGI_S_IsAgentVersionProblem(int iIndex);
// The agent's name and operating-system text into pszOut (*pdwSize: its
// capacity on entry, the text's length on return); 1, or 0 when it does not
// fit or the agent is unknown.
int AGI_S_GetAgentLogicName(int iIndex, char* pszOut, DWORD* pdwSize);
int AGI_S_GetAgentOSName(int iIndex, char* pszOut, DWORD* pdwSize);
// The number of volumes the agent reported (0 when unknown).
int AGI_S_GetAgentVolumesCount(int iIndex);
// The name of the agent's volume at that position of its list.
int AGI_S_GetAgentVolumeName(int iIndex, int iVolume, char* pszOut, DWORD* pdwSize);
// The volumes of the agent that hold the database of that kind and
// identifier (volume names carrying ",DB_<kind>_<identifier in hex>"), each
// followed by ";". 1, or 0 as above.
int AGI_S_GetAgentDatabaseVolumes(int iIndex, int iKind, DWORD dwIdentifier, char* pszOut, DWORD* pdwSize);
