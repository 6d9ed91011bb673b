// Setting the clock: the machine's clock (clock_settime, which needs the
// right to set the time), or whatever setter the process registered in its
// place: a server whose clock runs faster for tests (--clock-scale) moves its
// own "now" source (foundation/Date.h) instead, so tests never change the
// machine's clock.
#pragma once

#include "platform/WinTypes.h"

// Moves the clock to the UTC time in milliseconds since 1970; 1/0.
typedef int (*PLAT_CLOCK_SETTER_def)(LONGLONG llUtcMs);

// Registers the setter; null restores the machine's clock.
void PLAT_S_SetClockSetter(PLAT_CLOCK_SETTER_def pfnSetter);
// Sets the clock through the registered setter, else the machine's; 1/0
// (the last error then says why).
int PLAT_S_SetSystemTime(LONGLONG llUtcMs);
