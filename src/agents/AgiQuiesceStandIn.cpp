// Stand-in until the application database quiesce lands: a job without
// agents has no database to thaw.
#include "agents/AgiQuiesce.h"

int AGI_S_DBQuieseStop(DWORD, DWORD) { return 1; }
