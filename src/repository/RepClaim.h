// Taking over another server's repository (REP_DISPATCHER_S_ClaimRepository):
// the other server's signed "Locations.ini" becomes this server's list (an
// empty path re-claims the locations of the current list), this server is
// written as owner into every location (sector 0 of each repository disk,
// "KZSignature.txt" of each folder or share, the list's "Owner" keys), the
// deduplicated stores are attached again, the new list is signed and spread
// to "Mirror/" and the location roots, and MGR_flResetAppliance makes the
// server restart on it. Any failure after the walk started rolls back: the
// old list and its signature return from their backups ("%s.old",
// "%s.sig.old") and every owner changed is written back.
//
// It runs on the administrative client's thread with volume-manager updates
// suspended and the sanity check held off; a successful claim keeps both
// (and REP_MGR_flRunningClaim) until the restart.
#pragma once

#include "foundation/List.h"
#include "foundation/MemPool.h"
#include "platform/WinTypes.h"

// Constants
#define REP_CLAIM_EMPTY "TorvilEmptyString"
#define REP_CLAIM_OWNER_SIZE 255
#define REP_CLAIM_PATH_SIZE 520
// Sections missing in a row that end a walk whose record count is unknown.
#define REP_CLAIM_MISSING_LIMIT 11

// Records
// One location the claim has touched.
struct REP_CLAIM_CHANGE_def {
  LIST_ENTRY sLink;
  DWORD flChanged;     // 1 once the new owner was written into the location
  DWORD flFolder;      // 1 for a folder or share, 0 for a repository disk
  DWORD flPairMember;  // 1 for a storage-bin pair's location (type 2)
  DWORD dwDiskNumber;
  char szSavedOwner[REP_CLAIM_OWNER_SIZE];  // REP_CLAIM_EMPTY when it could not be read
  char szRootPath[REP_CLAIM_PATH_SIZE];     // "PhysicalPath"
};

// Globals
extern MEM_POOL_def REP_DISPATCHER_sClaimChangesLocMemPool;
extern LIST_ENTRY REP_DISPATCHER_sClaimChangesLocList;

// Operations
// The change list's pool (made once) and an empty list; 1 or 0.
int REP_CLAIM_S_Init(void);
// 1 when the repository was claimed (the server then restarts), 0 when the
// claim was refused or failed and everything was restored. A null owner
// gives 0 at once.
int REP_DISPATCHER_S_ClaimRepository(const char* pszNewList, const char* pszOwner);
// The rollback: the old list and signature back, the owners written back,
// the suspension and the sanity hold released; 1.
int ClaimFailedExitCode(const char* pszListBackup, const char* pszSignatureBackup, const char* pszSignaturePath);
// 1 when the section's "DedupeType" is a non-zero number.
int REP_MGR_S_IsDedupedRepository(const char* pszSection, const char* pszListPath);
// Writes this server's address as the section's "StorageNetIPAddress" and
// attaches the deduplicated store at its "PhysicalPath"; 1 or 0.
int REP_MGR_S_ClaimDeupData(const char* pszSection, const char* pszListPath);
