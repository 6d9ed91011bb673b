// Questions about the agents' volumes that job creation and job scripts ask.
#pragma once

#include "platform/WinTypes.h"

// 1 when a connected agent whose discovery is complete holds the volume; 0
// otherwise, also when the registry's lock is not had within 10 seconds.
int AGI_S_VolumeIsOnline(DWORD dwVolumeSignature);
// The signature of the volume with that path (compared without case) on the
// agent, or 0.
DWORD AGI_S_VolumeSignatureFromAgentIDAndPath(DWORD dwAgentID, const char* pszVolumePath);
