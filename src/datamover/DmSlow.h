// What the administrative clients ask of the data mover's engine until it
// lands: a brief yield of its threads while administrators work.
#pragma once

#include "platform/WinTypes.h"

// Asks the data mover to slow down for a moment (dwWeight tenths); 1.
int DM_S_SlowOperation(DWORD dwWeight);
