// The server's answers to an agent about preserved copy-on-write data:
// accept (send me these sectors, answering read ID) and discard (drop this
// COW's data for these sectors). Both find the agent by its registry ID and
// post command 0x2010 to it.
#pragma once

#include "platform/WinTypes.h"

// 1 sent, 0 failed.
int AGI_S_SendAcceptCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength,
                            DWORD dwReadID);
int AGI_S_SendDiscardCOWData(DWORD dwAgentID, DWORD dwJobID, DWORD dwCOWID, QWORD qwStartSector, DWORD dwLength);
