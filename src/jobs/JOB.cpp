// The job history is not kept yet: no job is found.
#include "jobs/JOB.h"

int JOB_S_GetJOBBrowseInfoFromFileByID(DWORD, int, JOB_BROWSE_INFO_def*, int, int) { return 0; }
