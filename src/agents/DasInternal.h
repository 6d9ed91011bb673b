// What the disk data channel's source files share and nothing else sees.
// Every _ASSUME_LOCK operation runs with DAS_hProtectionSemaphore held.
#pragma once

#include "agents/DAS.h"

// Records
extern MEM_POOL_def DAS_sWaitersMemoryPool;

// Operations: the table (DasTable.cpp)
DAS_PHYSICAL_DISK_INFORMATION_def* DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(DWORD dwDiskNumber);
// Clears the slot table (start-up).
void DAS_ResetSlots(void);
// Frees every disk record (stop).
void DAS_RemoveAllDisks_ASSUME_LOCK(void);

// Operations: requests (Das.cpp)
// The IPv4 address (network order) of an agent's link, or 0.
DWORD DAS_AgentAddress(DWORD dwAgentID);
// Tells a caller once: the callback, or the synchronous waiter unless it gave up.
void DAS_Notify_ASSUME_LOCK(DAS_BLOCK_CALLBACK_def pfnCallback, void* pArgument, DAS_WAITER_def* psWaiter, DWORD dwStatus);
// Unlinks, tells and frees a pending request.
void DAS_EndRequest_ASSUME_LOCK(DAS_STORAGE_BLOCK_INFORMATION_def* psRequest, DWORD dwStatus);
// Ends every pending request of a disk with status 4.
void DAS_EndRequestsOfDisk_ASSUME_LOCK(DWORD dwSignature);
// Handles one queue message; the handler's result.
int DAS_Action_ASSUME_LOCK(DAS_MESSAGE_def* psMessage);
int DAS_ReadBlockReply_ASSUME_LOCK(DWORD dwRequestID, DWORD dwStatus, DWORD dwOffset, const BYTE* pbData,
                                   DWORD dwLength);
int DAS_WriteBlockReply_ASSUME_LOCK(DWORD dwRequestID, DWORD dwStatus, DWORD dwSectors);
// Operations: what agents push (DasIntake.cpp)
// A continuous-data, copy-on-write or quick copy-on-write frame from the
// connection of that address; 1 taken, 0 refused. *pflClose comes back 1
// when the connection must be closed.
int DAS_AgentData_ASSUME_LOCK(int iKind, const DAS_REPLY_def& reply, DWORD dwAddress, int* pflClose);
// The chunk half of the expiry pass.
void DAS_RemoveZombiCOWChunks_ASSUME_LOCK(void);
// Frees every chunk (stop).
void DAS_FreeAllCOWChunks_ASSUME_LOCK(void);

// Reads one frame of the connection into the frame buffer and dispatches it;
// 0 when the connection must be closed.
int DAS_ReadFrame_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* psConnection);
