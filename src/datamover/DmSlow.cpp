// Defined weak until the data mover's engine lands: the engine's own
// definition then takes its place. Until then nothing runs that could yield.
#include "datamover/DmSlow.h"

__attribute__((weak)) int DM_S_SlowOperation(DWORD) { return 1; }
