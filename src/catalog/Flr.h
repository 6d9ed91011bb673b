// File-level access: opening paths of the logical views and of the catalog
// views below them, stepping directories, directory data in pieces, reading
// a file's bytes and its security descriptor from the snapshot behind its
// catalog, and the user's rights on what is opened.
//
// Every operation that touches a catalog runs on a scan thread while its
// caller waits (scan action 3, whose data is a word holding the address of
// an FLR_ACTION_def). A descriptor handed to a caller is a persistent copy
// (CatalogViews.h) that the caller owns until FLR_S_CloseFD.
//
// Locks: FLR_CatalogSemaphore guards the catalog reference counter only.
// Actions take the cache entry of the catalog they open (CatCache.h), and a
// security-descriptor request may also take the entry of a second catalog;
// the logical-views lock is never held under an entry lock. The nested read
// of "$Secure" by the security reader runs on the thread of the request that
// asks for it, under the entry lock that request already holds.
#pragma once

#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <mutex>

struct CAT_CACHE_ENTRY_def;
struct FS_FILE_INFO_ENTRY_def;
struct SECURITY_SID_def;

// Constants
// Path types.
#define FLR_PATH_INTERNAL_SIMPLE 1
#define FLR_PATH_INTERNAL_ADVANCED 2
#define FLR_PATH_SHARE_SIMPLE 3
#define FLR_PATH_SHARE_ADVANCED 4

// Actions.
#define FLR_ACTION_GET_NEXT 1
#define FLR_ACTION_CLOSE 2
#define FLR_ACTION_READ 3
#define FLR_ACTION_GET_ACL 4
#define FLR_ACTION_DIRECTORY_DATA 5

#define FLR_READ_TRIES 20
#define FLR_READ_RETRY_WAIT_MS 1000
#define FLR_SECTOR_SIZE 512
#define FLR_TREE_CLEAR_DESCRIPTORS 16384
#define FLR_ACL_BUFFER_SIZE 16384
#define FLR_SHARE_ACCESS_RIGHT 0x20000u
#define FLR_VIEW_FOLDER_TIME 1  // modification time of a view folder with no time of its own

// Directory data.
#define FLR_NAME_FIELD_SIZE 1026
#define FLR_NAME_MAX_BYTES 258
#define FLR_DIR_FIRST_STEPS 20000
#define FLR_DIR_NEXT_STEPS 300
#define FLR_DIR_MODE_DIRECTORY 0x41FF
#define FLR_DIR_MODE_FILE 0x81FF
#define FLR_DIR_BLOCK_SIZE_DIRECTORY 4096
#define FLR_DIR_BLOCK_SIZE_FILE 16384
#define FLR_DIR_ENTRY_POOL_NAME "FLR_DirEntryDataMemoryPool"
#define FLR_DIR_DATA_POOL_NAME "FLR_DirDataMemoryPool"
#define FLR_DIR_ENTRY_POOL_FIRST 100
#define FLR_DIR_DATA_POOL_FIRST 20
#define FLR_DIR_POOL_GROWTH 10
#define FLR_OPENED_PATH_POOL_FIRST 20
#define FLR_OPENED_PATH_POOL_GROWTH 10

// Records
// One action handed to a scan thread. The result fields are preset to the
// refusal result by the public operation.
struct FLR_ACTION_def {
  DWORD dwAction;                        // FLR_ACTION_*
  const BYTE* pbPath;                    // 1: the path, or null to step the directory
  FS_FILE_INFO_ENTRY_def* psDescriptor;  // 1: the directory; 2-5: the descriptor
  DWORD dwPathType;                      // 1
  DWORD flUnicode;                       // 1
  int iResumeIndex;                      // 1
  SECURITY_SID_def* psLogin;             // 1: null for no user check
  BYTE* pbBuffer;                        // 3, 4, 5
  QWORD qwOffset;                        // 3, 4
  DWORD dwLength;                        // 3, 4
  DWORD* pdwCount;                       // 4: bytes copied
  DWORD* pdwSize;                        // 4: the descriptor's whole size
  FS_FILE_INFO_ENTRY_def* psResult;      // 1
  int iResult;                           // 2-5
};

// The status of one directory entry, as a file-status record.
struct FLR_STATUS_def {
  FS_FILE_INFO_ENTRY_def* psDescriptor;  // where the status came from; not to be followed
  DWORD dwInode;
  WORD wMode;
  WORD wLinks;
  WORD wOwner;
  WORD wGroup;
  DWORD dwReserved;
  QWORD qwSize;
  DWORD dwAccessed;
  DWORD dwModified;
  DWORD dwCreated;
  DWORD dwBlockSize;
  DWORD dwBlocks;
  BYTE bAttributes;
  BYTE abZero[24];
};

struct FLR_DIR_ENTRY_def {
  FLR_DIR_ENTRY_def* psNext;  // null for the last
  BYTE abName[FLR_NAME_FIELD_SIZE];
  FLR_STATUS_def sStatus;
  DWORD dwNumber;  // 0 ".", 1 "..", then one more per entry made
};

// The resume point once the caller reached the end.
#define FLR_DIR_RESUME_END (reinterpret_cast<FLR_DIR_ENTRY_def*>(~static_cast<uintptr_t>(0)))

struct FLR_DIR_DATA_def {
  BYTE abName[FLR_NAME_FIELD_SIZE];  // the directory's own name
  FLR_STATUS_def sStatus;            // and status
  DWORD dwReserved;                  // always 0
  DWORD dwCount;                     // entries made
  FLR_DIR_ENTRY_def* psFirst;        // null while there is none
  FLR_DIR_ENTRY_def* psResume;       // null before the caller sets it, FLR_DIR_RESUME_END at the end
};

// Globals
extern MEM_POOL_def FLR_DirEntryDataMemoryPool;
extern MEM_POOL_def FLR_DirDataMemoryPool;
// Guards the catalog reference counter (file-level actions running, and the
// mark of an erasure that holds it).
extern std::mutex FLR_CatalogSemaphore;

// Operations: start-up
// Makes the pools and registers the reconnection of persistent descriptors; 1/0.
int FLR_S_Init(void);

// Operations performed on a scan thread (the caller waits)
// With a path: opens it (the directory is ignored); without: the next child
// of the directory. A persistent descriptor, or null.
FS_FILE_INFO_ENTRY_def* FLR_S_GetNext(const BYTE* pbPath, FS_FILE_INFO_ENTRY_def* psDirectory, DWORD dwPathType,
                                      DWORD flUnicode, int iResumeIndex, SECURITY_SID_def* psLogin);
// The bytes delivered; -1 when nothing could be read; 0 when refused while an
// erasure holds the catalog reference counter.
int FLR_S_Read(BYTE* pbBuffer, FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffsetLow, DWORD dwOffsetHigh, DWORD dwLength);
// Copies up to dwLength bytes of the object's security descriptor from
// dwOffset into the buffer (count in *pdwCount) and its whole size into
// *pdwSize; a null buffer or count asks for the size alone. 1/0.
int FLR_S_GetAclForFD(FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer, DWORD* pdwCount,
                      DWORD* pdwSize);
// Builds or extends the directory data of a directory descriptor and copies
// its head (an FLR_DIR_DATA_def) into the buffer; 1/0.
int FLR_S_GetDirectoryData(FS_FILE_INFO_ENTRY_def* psDirectory, FLR_DIR_DATA_def* psBuffer);

// Operations performed on the caller's thread
int FLR_S_CloseFD(FS_FILE_INFO_ENTRY_def* psFile);
// Moves the resume point of the directory data to the entry of that number
// (-1: the end); 1/0.
int FLR_S_SetDirectoryDataLocation(FS_FILE_INFO_ENTRY_def* psDirectory, int iEntryNumber);
// The "$Secure" node of the volume in that version of the catalog, or null.
// Called by the security reader while its requester holds the entry lock.
FS_FILE_INFO_ENTRY_def* FLR_S_OpenSecurityFileByJobID(DWORD dwCatalogJobID, DWORD dwVersion);
// 1 with *pflUpdated set when the file changed within [from, to]; 0 on failure.
int FLR_S_WasFileUpdatedInInterval(FS_FILE_INFO_ENTRY_def* psFile, DWORD dwFrom, DWORD dwTo, DWORD* pflUpdated);
// Shared (0): the count of actions running, or a negative value when an
// erasure holds the counter (nothing taken). Exclusive (1): the actions
// running when the erasure took it, then -1 minus those that have ended.
int FLR_S_TakeCatalogReference(int flExclusive);
// Shared: one action ended. Exclusive: the erasure gives the counter back. 1.
int FLR_S_GiveCatalogReference(int flExclusive);

// The scan thread's performer of action 3; 1 whatever the action's result.
int FLR_S_PerformAction(void* pvRequest);

// Inner operations (tests, the directory data and the rights checks)
int FLR_Read(BYTE* pbBuffer, FS_FILE_INFO_ENTRY_def* psFile, QWORD qwOffset, DWORD dwLength);
int FLR_GetAclForFD(FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer, DWORD* pdwCount,
                    DWORD* pdwSize);
DWORD FLR_GetAclData(FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer);
int FLR_FreeDirectoryData(FS_FILE_INFO_ENTRY_def* psDirectory);
// The descriptor stage's judgement of a security descriptor read whole
// (dwSize bytes, at most FLR_ACL_BUFFER_SIZE): 1 when its access list gives
// the login file read; 0 when it does not, or when the list at the offset in
// bytes 16 to 19 does not lie inside the bytes given.
int FLR_JudgeDescriptor(SECURITY_SID_def* psLogin, const char* pszAgentName, const BYTE* pbDescriptor, DWORD dwSize,
                        const char* pszCaller);
// 1 when the login may see the agent (no login: 1).
int FLR_CheckAuthentication(SECURITY_SID_def* psLogin, const char* pszAgentName);
// The object's own rights inside an NTFS catalog: the share stage when
// flShareStage, then the descriptor stage; 1 passes. The caller holds the
// object's entry lock.
int FLR_CheckObjectRights(FS_FILE_INFO_ENTRY_def* psObject, SECURITY_SID_def* psLogin, const char* pszAgentName,
                          int flShareStage, int flShareRoot, const char* pszShareName, DWORD dwShareListJob,
                          const char* pszCaller);
