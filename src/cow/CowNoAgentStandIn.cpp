// Stand-in until the agent commands of copy-on-write control land: a stop is
// not sent, so the data mover takes it as answered.
#include "cow/CowControl.h"

int AGI_S_StopCOW(DWORD, DWORD, DWORD, DWORD) { return 0; }
