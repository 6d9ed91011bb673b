// The volume database's update flag, read by the status indications and the
// redundant copies of the configuration files, until the volume database's
// update lands here.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

// Globals
// Non-zero while the volume database is being updated.
extern Relaxed<DWORD> VM_flInUpdating;
