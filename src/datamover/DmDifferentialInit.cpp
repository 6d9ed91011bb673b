// The differential snapshot mode's lists, set up by the engine's start-up.
// The differential mode keeps no list yet.
#include "datamover/DM.h"

int DM_S_DifferentialListInit(void) { return 1; }
