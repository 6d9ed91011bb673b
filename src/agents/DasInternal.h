// What the disk data channel's source files share and nothing else sees.
// Every _ASSUME_LOCK operation runs with DAS_hProtectionSemaphore held.
#pragma once

#include "agents/DAS.h"

#include <mutex>

// Records
extern MEM_POOL_def DAS_sWaitersMemoryPool;

// A data connection's socket. The connection record, the receiving thread
// that reads it and each send in progress hold a reference; the last to let
// go closes the socket and frees the record, so the socket's number is never
// handed to another connection while one of them still uses it. A closed
// connection's socket is shut down at once, which ends its receiving
// thread's reads.
struct DAS_SOCKET_def {
  int iFd;
  DWORD dwConnectionID;         // the connection it was made for
  DWORD dwAddress;              // the peer's IPv4 address, network order
  Published<DWORD> dwReferences;  // the last release closes and frees it
  // Held across the sends of one frame (a write's head and data), so that
  // the frames of two senders never mix on the wire.
  std::mutex sSendLock;
  // Set when its connection is closed or given another socket, before the
  // socket is shut down: a send that went out whole before it was set was
  // delivered as much as any other.
  Relaxed<DWORD> flClosed;
  // Which receiving thread reads it; guarded by DAS_hProtectionSemaphore.
  DWORD dwReceiver;
  LIST_ENTRY sReceiverLink;
  // The receiving thread's own, touched by no other thread: the bytes read
  // and not yet taken as whole frames, when the current frame last grew,
  // and how many waits for it have run out.
  BYTE* pbBuffer;  // DAS_RECEIVE_BUFFER_SIZE bytes
  DWORD dwHave;
  QWORD qwProgressMs;
  DWORD dwWaits;
  bool flPartial;  // listed among the receiving thread's partial frames
};

// Operations: the table (DasTable.cpp)
DAS_PHYSICAL_DISK_INFORMATION_def* DAS_GetPhysicalDiskByNumber_ASSUME_LOCK(DWORD dwDiskNumber);
// Clears the slot table (start-up).
void DAS_ResetSlots(void);
// Frees every disk record (stop).
void DAS_RemoveAllDisks_ASSUME_LOCK(void);

// Operations: reads and writes over extents (DasLogical.cpp)
// Whether the callback is the one that counts a logical request's parts: it
// runs with the lock held and is never deferred past it.
bool DAS_IsLogicalPartCallback(DAS_BLOCK_CALLBACK_def pfnCallback);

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

// Reads one frame from the connection's socket, waiting for it, and hands it
// to its handler (a connection no receiving thread watches, as the fuzz
// target's); 0 when the connection must be closed.
int DAS_ReadFrame_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* psConnection);
// Hands one whole frame (24 + data length bytes, preamble checked) of the
// connection to its handler; 0 when the connection must be closed.
int DAS_DispatchFrame_ASSUME_LOCK(DAS_CONNECTION_INFORMATION_def* psConnection, const BYTE* pbFrame,
                                  DWORD dwFrameLength);
