// Chain operation locks. A chain (policy ID, volume signature) is locked for
// an operation before a long operation rewrites or reads it: erase (1),
// relocation (8), verification (16), the cleanup's data stage (32), disaster
// recovery (64) and the cleanup as a whole (128); bits 2 and 4 have rules but
// no taker. The table MGR_bChainOperationRules (filled by MGR_S_Init) gives,
// for a requested bit, the held bits that refuse it. Operations whose
// MGR_flChainOperationRequiresExternalLock flag is set also record the chain
// in the lock file shared with the mount tool (szSyncFile) from the first
// such bit granted to the release of the last one.
//
// Lock rule: every look-up and change happens under
// MGR_hChainOperationLockProtectionSemaphore, which is held while the lock
// file is written (the file's own lock is taken after it). No other lock is
// taken inside.
#pragma once

#include "foundation/List.h"
#include "platform/WinTypes.h"

// Constants: the operation bits
#define MGR_CHAIN_OPERATION_ERASE 1
#define MGR_CHAIN_OPERATION_RESERVED_2 2
#define MGR_CHAIN_OPERATION_RESERVED_4 4
#define MGR_CHAIN_OPERATION_RELOCATION 8
#define MGR_CHAIN_OPERATION_VERIFICATION 16
#define MGR_CHAIN_OPERATION_CLEANUP_DATA_STAGE 32
#define MGR_CHAIN_OPERATION_DISASTER_RECOVERY 64
#define MGR_CHAIN_OPERATION_CLEANUP 128

// Approvals
#define MGR_CHAIN_LOCK_REFUSED 0
#define MGR_CHAIN_LOCK_GRANTED 1
#define MGR_CHAIN_LOCK_ALREADY_HELD 2

// Records
// One locked chain, from MGR_sChainOperationLockingMemoryPool; it exists
// exactly while bOperations is not empty. Guarded by
// MGR_hChainOperationLockProtectionSemaphore.
struct MGR_CHAIN_OPERATION_LOCK {
  LIST_ENTRY sLink;
  DWORD dwPolicyID;
  DWORD dwVolumeSignature;
  BYTE bOperations;  // the operation bits held
};

// Operations
// Asks for the chain's lock for one operation bit. Returns 0 when the
// approval pointer is null or no entry can be had, else 1 with *pdwApproval
// 0 refused, 1 granted, 2 already held by this operation. pszHolder (null or
// WIN_UTILS_SYNC_HOLDER_SIZE bytes) names the mount tool when it holds the chain.
int MGR_S_LockChainForOperation(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation, DWORD* pdwApproval,
                                char* pszHolder);
// 1 when the bit was held and is released; 0 when the chain has no entry, the
// bit was not held, or the lock-file entry cannot be removed (the bit stays).
int MGR_S_UnlockChainForOperation(DWORD dwPolicyID, DWORD dwVolumeSignature, DWORD dwOperation);
// The same by job: the chain is read from the job's browse information.
int MGR_S_LockChainForOperationByJobID(DWORD dwJobID, DWORD dwOperation, DWORD* pdwApproval, char* pszHolder);
int MGR_S_UnlockChainForOperationByJobID(DWORD dwJobID, DWORD dwOperation);
// The entry of the chain or null; the caller holds the lock.
MGR_CHAIN_OPERATION_LOCK* MGR_FindChainInOperationLockList(DWORD dwPolicyID, DWORD dwVolumeSignature);
