// The differential snapshot mode's lists, set up by the engine's start-up.
// The differential mode keeps no list yet.
#include "datamover/DM.h"

#include "jobs/JOB.h"

int DM_S_DifferentialListInit(void) { return 1; }

int DM_S_JobDifferentialListsInit(JOB_RECORD_def* psJob) {
  if (!psJob) return 1;
  psJob->sDataMoverA.dwLookAheadMegablock = 0;
  psJob->sDataMoverA.dwLookAheadBlock = 0;
  psJob->sDataMoverA.flLookAheadStarted = 0;
  psJob->sDataMoverA.dwBlocksWaitingForCompare = 0;
  return 1;
}

int DM_S_FinilizeDFLists(JOB_RECORD_def*) { return 1; }
