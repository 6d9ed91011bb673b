// The plain-function face of the job history database: the server's one
// database object over "history.txt", its start-up (including the one-time
// conversion of an older sectioned history file) and the record operations
// every other module calls with the handle QVDB_ACCESS_pvHistoryDB.
//
// Each QVDB_ACCESS_S_ operation forwards to its QVDB_S_ operation, which
// refuses a missing database object and job ID 0 with a trace line and 0
// (-1 for QVDB_S_GetNextJobID), then calls the database.
//
// Calling order: QVDB_ACCESS_S_LockJob, gets, sets and removes,
// QVDB_ACCESS_S_CommitJob when something changed, QVDB_ACCESS_S_UnLockJob
// (also on failure paths). A new record: QVDB_ACCESS_S_CreateJob (returned
// locked), sets, commit, unlock.
#pragma once

#include "foundation/Infrastructure.h"
#include "platform/WinTypes.h"

#include <cstdio>

// Constants
#define QVDB_CACHE_CAPACITY 2500
#define QVDB_CACHE_BUCKETS 2000
#define QVDB_CACHE_SWAP_OUT_BATCH 1
// Lines of the older sectioned file are read in pieces of at most this - 1.
#define QVDB_CONVERT_LINE_SIZE 520
#define QVDB_HISTORY_FILE_NAME "history.txt"
#define QVDB_INSTALL_MARKER_HISTORY "created history"

// Globals
// The database (a CDBAccess), set once at start-up.
extern void* QVDB_ACCESS_pvHistoryDB;

// Operations: start-up
// Makes the record and string pools and the database over serverFileIO; the
// database or null.
void* QVDB_ACCESS_S_Initialize(void);
// Start-up step: QVDB_ACCESS_S_Initialize into QVDB_ACCESS_pvHistoryDB; 1 or 0.
int QVDB_ACCESS_S_InitializeStep(void);
void* QVDB_S_Init(DWORD dwCapacity, DWORD dwBuckets, DWORD dwBatch, KZ_INFRASTRUCTURE::IFileIO* piFile,
                  KZ_INFRASTRUCTURE::ILogger* piLogger, KZ_INFRASTRUCTURE::IObjectFactory* piLockFactory,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piElementPool, KZ_INFRASTRUCTURE::IMemoryMgrObject* piLRUPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piHashPool, KZ_INFRASTRUCTURE::IMemoryMgrObject* piRecordPool,
                  KZ_INFRASTRUCTURE::IMemoryMgrObject* piStringPool);
// Destroys a database made by QVDB_S_Init (a clean exit and tests).
void QVDB_S_Destroy(void* pvHandle);
// Converts an older "history.txt" once and loads it (on the global handle
// and szMGRHistory); 1 or 0.
int QVDB_S_ConvertFilesToQVDBStyle(void);
// The conversion itself on a handle and path; *pflCreated tells whether the
// file was just created (and loaded). 1 or 0.
int QVDB_Convert(void* pvHandle, const char* pszPath, int* pflCreated);
// Writes the 1,024-byte header at the stream's position; 1 when all went.
int QVDB_AddVersionHeaderToFile(FILE* pStream);
// Fills the 1,024 bytes of a header for a version text.
void QVDB_FillVersionHeader(char* pBuffer, const char* pszVersion);
// Hands a line to the database's logger; 0 when there is none.
int QVDB_AddTraceToLog(int iSeverity, const char* pszText);

// Operations: records (handle first)
int QVDB_S_Load(void* pvHandle, const char* pszPath);
int QVDB_S_Commit(void* pvHandle, int iCommit);
int QVDB_S_AddJob(void* pvHandle, DWORD dwJobID, const char* pszRecord);
int QVDB_S_CreateJob(void* pvHandle, DWORD dwJobID);
int QVDB_S_DeleteJob(void* pvHandle, DWORD dwJobID);
int QVDB_S_CommitJob(void* pvHandle, DWORD dwJobID);
int QVDB_S_LockJob(void* pvHandle, DWORD dwJobID);
int QVDB_S_UnLockJob(void* pvHandle, DWORD dwJobID);
int QVDB_S_IsJobExist(void* pvHandle, DWORD dwJobID);
int QVDB_S_SetString(void* pvHandle, DWORD dwJobID, const char* pszKey, const char* pszValue);
int QVDB_S_GetString(void* pvHandle, DWORD dwJobID, const char* pszKey, char* pszBuffer, DWORD* pdwLength);
int QVDB_S_RemoveProperty(void* pvHandle, DWORD dwJobID, const char* pszKey);
int QVDB_S_DumpJob(void* pvHandle, DWORD dwJobID, char* pBuffer, DWORD dwLength);
DWORD QVDB_S_GetNextJobID(void* pvHandle, DWORD dwJobID);
void QVDB_S_Dump(void* pvHandle);

int QVDB_ACCESS_S_FileLoad(void* pvHandle, const char* pszPath);
int QVDB_ACCESS_S_Commit(void* pvHandle, int iCommit);
int QVDB_ACCESS_S_AddJob(void* pvHandle, DWORD dwJobID, const char* pszRecord);
int QVDB_ACCESS_S_CreateJob(void* pvHandle, DWORD dwJobID);
int QVDB_ACCESS_S_RemoveJob(void* pvHandle, DWORD dwJobID);
int QVDB_ACCESS_S_CommitJob(void* pvHandle, DWORD dwJobID);
int QVDB_ACCESS_S_LockJob(void* pvHandle, DWORD dwJobID);
int QVDB_ACCESS_S_UnLockJob(void* pvHandle, DWORD dwJobID);
int QVDB_ACCESS_S_IsJobExist(void* pvHandle, DWORD dwJobID);
int QVDB_ACCESS_S_SetRecordProperty(void* pvHandle, DWORD dwJobID, const char* pszKey, const char* pszValue);
int QVDB_ACCESS_S_GetRecordProperty(void* pvHandle, DWORD dwJobID, const char* pszKey, char* pszBuffer,
                                    DWORD* pdwLength);
int QVDB_ACCESS_S_RemoveProperty(void* pvHandle, DWORD dwJobID, const char* pszKey);
int QVDB_ACCESS_S_DumpJob(void* pvHandle, DWORD dwJobID, char* pBuffer, DWORD dwLength);
DWORD QVDB_ACCESS_S_GetNextJobID(void* pvHandle, DWORD dwJobID);
