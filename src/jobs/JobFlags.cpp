/*
 * Defines the job manager's shared cleanup state; the job table pointer starts out null.
 */
#include "jobs/JobFlags.h"

Relaxed<DWORD> JOB_flUseCleanUpAlgorithm = 1;
Relaxed<DWORD> JOB_flInManualEraseChain = 0;
Relaxed<DWORD> JOB_flInInternalEraseChain = 0;
JOB_CLEANUP_CHAIN_INFORMATION_def JOB_sCleanUpChainInformation;
TBLINDX_TABLE_def* JOB_sIndexedTableOfSnapShots = nullptr;
