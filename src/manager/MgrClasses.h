// The volume groups ("classes") of the manager, as far as the agent registry
// needs them until the scheduler lands here: no group exists yet.
#pragma once

#include "platform/WinTypes.h"

// Operations
// Recomputes the volume signature of every volume of every volume group; 1.
int MGR_S_UpdateVolumesSignaturessInClasses(int iFlag);
