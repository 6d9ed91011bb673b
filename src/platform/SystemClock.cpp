// Setting the clock (see SystemClock.h).
#include "platform/SystemClock.h"

#include "platform/LastError.h"

#include <ctime>

#include <atomic>

// Sets the clock from UTC milliseconds through one process-wide registered setter, or through
// clock_settime when none is registered.
static std::atomic<PLAT_CLOCK_SETTER_def> s_pfnSetter{nullptr};

void PLAT_S_SetClockSetter(PLAT_CLOCK_SETTER_def pfnSetter) { s_pfnSetter.store(pfnSetter); }

int PLAT_S_SetSystemTime(LONGLONG llUtcMs) {
  if (llUtcMs < 0) return 0;
  // A single load keeps the tested and the called pointer the same if another thread unregisters
  // meanwhile.
  if (PLAT_CLOCK_SETTER_def setter = s_pfnSetter.load()) return setter(llUtcMs) ? 1 : 0;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(llUtcMs / 1000);
  ts.tv_nsec = static_cast<long>(llUtcMs % 1000) * 1000000L;
  if (clock_settime(CLOCK_REALTIME, &ts) == 0) return 1;
  PLAT_SetLastErrorFromErrno();
  return 0;
}
