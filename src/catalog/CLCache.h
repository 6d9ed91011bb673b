// The logical views of the repository: two browse trees built from the job
// history, the advanced view (agent \ policy \ volume or share \ one job
// folder per catalogued snapshot) and the simple view (agent \ volume or
// share, each with its newest catalog). A path of either view splits into
// the part that lies in the tree and the part that lies inside a catalog,
// which the catalog views (CatalogViews.h) open.
//
// Lock: CLCACHE_LogicalViewsSemaphore guards both trees, the built flag and
// the advanced root's history cursor; every public operation takes it for its
// whole length. It is never held while a catalog-cache entry is locked: the
// views read only browse records, policy names and agents' labels under it.
#pragma once

#include "catalog/CatCache.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

struct FS_FILE_INFO_ENTRY_def;
struct JOB_BROWSE_INFO_def;

// Constants
#define CLCACHE_KIND_ROOT 11
#define CLCACHE_KIND_FOLDER 12
#define CLCACHE_KIND_JOB_FOLDER 13
#define CLCACHE_FLAG_JOB_FOLDER 0x1000
#define CLCACHE_FLAG_LOGICAL 0x2000
#define CLCACHE_ROOT_NAME "QUELM"
#define CLCACHE_MOVE_SUFFIX "_move"
#define CLCACHE_PATH_SIZE 520          // a browse path, and a share folder's chunk
#define CLCACHE_SHARE_NAME_MAX 64
#define CLCACHE_POLICY_NAME_ROOM 200
#define CLCACHE_NAME_SIZE 600
#define CLCACHE_OPENED_PATH_POOL_NAME "FLR_OpenedPathMemoryPool"

// Records
// A node of the logical trees is a file descriptor: kind 11 root, 12 folder,
// 13 job folder; the catalog job in dwLogicalCatalogJob, the share folder (a
// UTF-16 chunk of FLR_OpenedPathMemoryPool that the node owns) in
// pbOpenedPath.
typedef FS_FILE_INFO_ENTRY_def CLCACHE_VIEW_NODE_def;

// The part of a browse record a view update reads: what the scan thread's
// action data carries (the whole record does not fit its chunk).
struct CLCACHE_UPDATE_def {
  int iMode;  // 0 add a completed catalog job, 1 remove a catalog job's nodes
  DWORD dwJobID;
  DWORD dwType;
  DWORD dwSubType;
  DWORD dwState;
  DWORD dwSnapshotJob;
};

// Globals
// The 520-byte chunks of opened paths and share folders.
extern MEM_POOL_def FLR_OpenedPathMemoryPool;

// Operations
// Marks the views not built and makes the opened-path pool; 1/0.
int CLCACHE_S_Init(void);
// Discards both trees (rebuilt by the next path operation); 1.
int CLCACHE_S_FreeLogicView(void);
// The same, for the administrative refresh command; 1.
int CLCACHE_S_RefreshLogicView(void);
// Queues an update of the views for one job on the scan threads (not waited
// for): mode 0 adds a completed catalog job, 1 removes a catalog job's nodes.
// 1 when queued.
int CLCACHE_S_UpdateLogicView(int iMode, const JOB_BROWSE_INFO_def* psInfo);
// The scan thread's performer of that update (action data: a
// CLCACHE_UPDATE_def); 1 or 0.
int CLCACHE_UpdateLogicView(void* pvRequest);
// The update itself; 1 or 0.
int CLCACHE_ApplyUpdate(const CLCACHE_UPDATE_def* psUpdate);
// The update's completion: gives its chunk back to the action-data pool.
void CLCACHE_S_UpdateLogicViewCallBack(int iResult, void* pvArgument);
// Splits a path of a view (path types 1, 3 simple; 2, 4 advanced) in the
// caller's form (UTF-16 with flUnicode) in a buffer of CLCACHE_PATH_SIZE
// bytes: *ppbRest null when the path names a node of the tree, else the
// catalog job and where the path inside its views begins. A share's folder
// is inserted into the buffer as the view's rule places it. 1 or 0.
int CLCACHE_S_GetStartOfPhisicalPath(BYTE* pbPath, DWORD* pdwCatalogJob, BYTE** ppbRest, int iPathType,
                                     int flUnicode, int flClientCheck, char* pszAgentName, int* pflShareRoot,
                                     char* pszNodeName, int flListing, int* pflShare);
// The node of the tree a path names (a persistent copy with flPersistent), or
// null; *pflCatalogPath 1 when the path goes on into a catalog.
FS_FILE_INFO_ENTRY_def* CLCACHE_S_GetLogicalPath(const BYTE* pbPath, int* pflCatalogPath, int iPathType,
                                                 int flUnicode, int flPersistent, int iKey, int* pflShare);
// The next child of a persistent copy of a logical folder, or null.
FS_FILE_INFO_ENTRY_def* CLCACHE_S_GetNext(FS_FILE_INFO_ENTRY_def* psDirectory, int iPathType, int iResumeIndex,
                                          int flUnicode, int flPersistent);
// The UNC path of a snapshot's view in a buffer of *pdwLength bytes (set to
// the length written); 1 or 0 with nothing written.
int CLCACHE_GetPathForSnapshotJob(DWORD dwJobID, char* pszText, DWORD* pdwLength, int iView);
// The full catalog an incremental catalog builds on, 0 for none.
DWORD CLCACHE_GetBaseCatalog(DWORD dwCatalogJobID);
// Whether the views are built (tests and benchmarks).
int CLCACHE_S_IsLoaded(void);

// A file-level browse or restore request (scan-thread action 3).
int FLR_S_PerformAction(void* pvRequest);
