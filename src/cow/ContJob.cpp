#include "cow/ContJob.h"

int CONT_JOB_S_UpdateCDPStatesAfterAbortJob(DWORD, DWORD) { return 1; }
