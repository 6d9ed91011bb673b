// What the agent interface's own files share and no other module uses.
#pragma once

#include "agents/AGI.h"
#include "cow/COW.h"

// A 32-bit handle for an object (0 for null or when none is left).
DWORD AGI_S_NewHandle(void* pObject);
// The object of a handle, or null.
void* AGI_S_ResolveHandle(DWORD dwHandle);
// Forgets the handle and returns its object, or null.
void* AGI_S_ReleaseHandle(DWORD dwHandle);
// Returns an extra buffer to its pool (null is ignored).
void AGI_S_FreeExtraBuffer(AGI_EXTRA_BUFFER_def* psExtra);
