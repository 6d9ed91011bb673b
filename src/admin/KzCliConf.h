// The configuration editing session and its commands (string and list
// commands on the open file, chunked transfers of configuration files, the
// size, removal, pause and defaults commands), and the server settings and
// general settings commands. Both families register their handlers with the
// executor through the functions below, called by KZ_CLI_S_Init.
#pragma once

#include "admin/KzCli.h"

#include <string>

// A chunk of a transferred file: "File: %s From: %d To: %d ChunkLoc: %d FileLoc: %d".
struct KZCLI_CHUNK_RANGE_def {
  char szFile[260];
  INT iFrom;
  INT iTo;
  INT iChunkLoc;  // 0 first, 1 middle, 2 last, 3 first and last
  INT iFileLoc;
};

// Registration (KZ_CLI_S_Init)
void KZCLI_S_RegisterConfCommands(void);
void KZCLI_S_RegisterSettingsCommands(void);
void KZCLI_S_RegisterArchiveCommands(void);

// The session
int KZCLI_OpenConfFile(int iMode, DWORD dwClientIp, WORD wClientPort);
int KZCLI_OpenTmpConfFile(void);
int KZCLI_CloseConfFile(int iScope, DWORD dwClientIp, WORD wClientPort);
int KZCLI_DeleteFile(const char* pszPath);
int KZCLI_CheckIsItemUnique(const char* pszTitle, const char* pszSubject, const char* pszValue);

// Chunked transfers
int KZCLI_ParseChunkRange(const char* pszText, KZCLI_CHUNK_RANGE_def* psRange);
int KZCLI_TakeSessionConditionsExist(int iChunkLoc, int iFileLoc);
int KZCLI_ReturnSessionConditionsExist(int iChunkLoc, int iFileLoc);
int KZCLI_GetConfFileChunk(KZCLI_EXEC_def* psExec);
int KZCLI_SetConfFileChunk(KZCLI_EXEC_def* psExec);
// The full path of a client-named file inside the folder: 1 for a relative
// name of plain components (no absolute path, drive, "." or "..", no quote,
// "&", "|", "<", ">", "*", "?" or control byte) that resolves (links
// followed) inside the folder and is not the key file crypto.key; else 0.
int KZCLI_ConfinedPath(const char* pszBase, const char* pszName, std::string* psOut);

// Packing and unpacking ("SourceFile: %s DestFile: %s", both relative to
// the data folder), and the names of 0x537 (at most 15 plain file names
// separated by ";"); 1/0.
int KZCLI_ParseArchiveNames(const char* pszText, std::string* psSource, std::string* psDestination);
int KZCLI_PackFolder(const char* pszNames);
int KZCLI_UnpackFolder(const char* pszNames);
int KZCLI_UnpackArchive(const char* pszArchive, const char* pszFolder);
int KZCLI_SplitConfigurationFileNames(const char* pszText, char (*pNames)[520], DWORD* pdwCount);

// Compound commands
// 1 when the keep list of 0x1160 holds tab, the name, tab.
int KZCLI_KeepListHolds(const char* pszKeep, const char* pszName);
int KZCLI_RemoveCollection(int iType, const char* pszKeep, DWORD dwClientIp, WORD wClientPort);
int KZCLI_RemoveBackupElementFromDefinition(const char* pszElementTitle, const char* pszPolicyListSubject,
                                            const char* pszIdSubject, DWORD dwClientIp, WORD wClientPort);
int KZCLI_ChangePauseStateCollection(JavaClientInfo* psClient, const char* pszPauseValue, int iType, int iAbortRuns,
                                     DWORD dwClientIp, WORD wClientPort);
// Aborts the running jobs of the listed schedules (kind 1) or policies (3),
// IDs separated by ",", each marked as aborted by an administrator (the
// client's address, network order, in its abort event); 1 when every abort
// succeeded (or none was due).
int KZCLI_AbortCurrentRuns(JavaClientInfo* psClient, const char* pszIds, int iKind, DWORD dwClientIp);
int KZCLI_RestoreDefaults(KZCLI_EXEC_def* psExec);

// General settings
// The count of the file-system layer's volumes, and the "%s,%x" text of one.
int KZCLI_GetVolumeLabelCount(void);
int KZCLI_GetVolumeLabelName(int iIndex, char* pszOut, DWORD* pdwSize);
int KZCLI_ExecuteScriptNow(JavaClientInfo* psClient, int iPolicyId, int iScriptType, DWORD dwClientIp,
                           WORD wClientPort);
// The multi-parameter text of 0x1014 selectors 22 and 23: items "%d %s"
// separated by ";", the values of 21 (host name) and 24 (CIFS domain)
// length-prefixed ("%d %s", so that they may hold ";"); 17 to 19 AND their
// results, 20, 21 and 24 set it. 1/0.
int KZCLI_SetMultiParameters(const char* pszText, int iAdapter);
// The walk of such a text: each item's selector and value (the name for 21
// and 24) to the function, whose results combine as above; 0 for a bad
// length-prefixed name.
typedef int (*KZCLI_MULTI_PARAMETER_FN)(int iSelector, const char* pszValue, void* pvContext);
int KZCLI_WalkMultiParameters(const char* pszText, KZCLI_MULTI_PARAMETER_FN pfnItem, void* pvContext);
// Parses "Quiesce:%d,Activity:%d"; 1/0.
int KZCLI_ParseTimeouts(const char* pszText, INT* piQuiesce, INT* piActivity);
// Parses "Year %d, Month %d, Day %d, Weekday %d, %d:%d:%d" (a real date and
// time of day) into local seconds since 1970; 1/0.
int KZCLI_ParseSetTime(const char* pszText, LONGLONG* pllLocalSeconds);
// Parses "Retries:%d,LockPeriod:%d,PasswdExp:%d"; 1/0.
int KZCLI_ParseAccountsPolicy(const char* pszText, INT aiValues[3]);
// Splits the 17 "Long Term" values at "|"; the count found (at most 17 kept).
int KZCLI_SplitLongTerm(const char* pszText, std::string asValues[17]);
// Parses "%d;%d;%d;%d;%d;"; 1/0.
int KZCLI_ParseDDLM(const char* pszText, INT aiValues[5]);
