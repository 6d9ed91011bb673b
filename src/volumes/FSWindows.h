// Raw disk I/O of the server's own disks (numbers 0-255): disk n is
// "\\.\PHYSICALDRIVEn", which the platform maps to ROOT/disks/PHYSICALDRIVEn
// (a block device, an image file or a link to one). Synchronous reads and
// writes, and asynchronous reads whose completion runs on the thread
// "tFSWINDOWS". One device handle per disk stays open between requests; idle
// handles are closed by FSWINDOWS_S_CloseAllHandlers.
//
// A read of an own disk succeeds whenever the disk can be opened: a sector
// that cannot be read is zero-filled and begins with FSWINDOWS_UNREAD_TEXT,
// the sector number and the error, which every disk parser takes as an
// unreadable sector.
//
// One lock, FS_WINDOWS_hListsProtectionSemaphore, is held around the open
// and transfer of every synchronous request and around the issue of every
// asynchronous read; the transfer of an asynchronous read runs on a small
// worker pool outside it, through the disk's own open handle, which stays
// open while any asynchronous read of the disk is outstanding (a close asked
// for meanwhile is carried out when the last one ends). The completion of
// WinNTAsyncReadBlock is posted to "tFSWINDOWS"; that of
// FSWINDOWS_S_ReadAsync (the disk cache's block reads) runs on the worker
// that did the transfer, with no further hand-off. "tFSWINDOWS" also turns
// message 1025 (a device change) into a volume-manager update of all agents.
#pragma once

#include "foundation/DebugSemaphore.h"
#include "foundation/MemPool.h"
#include "platform/FileObjects.h"
#include "platform/WinTypes.h"

#include <atomic>

// Constants
#define FSWINDOWS_SLOTS 512
#define FSWINDOWS_LOCAL_DISKS 256
#define FSWINDOWS_UNREAD_TEXT "Torvil: This sector was not read physically from disk"
#define FSWINDOWS_WM_USER 0x400u
#define FSWINDOWS_WM_DEVICE_CHANGE 1025u
#define FSWINDOWS_ASYNC_WORKERS 4
#define FSWINDOWS_POOL_INITIAL 1000
#define FSWINDOWS_POOL_GROWTH 100
#define FSWINDOWS_ERROR_NOT_READY 21u

// Records
// Called on "tFSWINDOWS" when an asynchronous read has ended: status 0 or 4.
typedef void (*FSWINDOWS_COMPLETION_def)(DWORD dwStatus, DWORD dwUserData);
// Called on the worker when a read of FSWINDOWS_S_ReadAsync has ended: status 0 or 4.
typedef void (*FSWINDOWS_READ_CALLBACK_def)(DWORD dwStatus, void* pArgument);

// One asynchronous read.
struct FSWINDOWS_ASYNC_READ_def {
  FSWINDOWS_COMPLETION_def pfnCompletion;
  void* pBuffer;         // the requester's buffer
  DWORD dwLength;        // bytes
  void* pAlignedBuffer;  // a 512-byte aligned bounce buffer, or null
  DWORD dwUserData;
  DWORD dwDisk;
  QWORD qwStartSector;
  int iFd;               // the disk's descriptor (its slot's handle, open while the read is outstanding)
  OVERLAPPED* psOverlapped;             // WinNTAsyncReadBlock's; null for FSWINDOWS_S_ReadAsync
  FSWINDOWS_READ_CALLBACK_def pfnRead;  // FSWINDOWS_S_ReadAsync's callback and argument
  void* pArgument;
};

// Requests a test disk can refuse (see FSWINDOWS_S_SetFaultHook).
enum FSWINDOWS_DEVICE_REQUEST_def {
  FSWINDOWS_REQUEST_READ = 1,         // one transfer of the sector range
  FSWINDOWS_REQUEST_WRITE = 2,
  FSWINDOWS_REQUEST_ASYNC_ISSUE = 3,  // issuing an asynchronous read
  FSWINDOWS_REQUEST_CAPACITY = 4,     // the disk's capacity
  FSWINDOWS_REQUEST_GEOMETRY = 5,     // the disk's geometry
};
// Returns 0 to let the request go to the device, or the error it fails with.
typedef DWORD (*FSWINDOWS_FAULT_HOOK_def)(DWORD dwDisk, int iRequest, QWORD qwSector, QWORD qwCount);

// Globals
extern HANDLE FS_WINDOWS_hPhysicalDrive[FSWINDOWS_SLOTS];
extern DWORD FS_WINDOWS_dwAsyncronousRequests[FSWINDOWS_SLOTS];
// Guards the drive slots: FS_WINDOWS_hPhysicalDrive and FS_WINDOWS_dwAsyncronousRequests;
// a disk's read or write holds it from the open (FSWINDOWS_Begin) to the transfer's end.
extern M_SEMAPHORE_HANDLE_def* FS_WINDOWS_hListsProtectionSemaphore;
extern std::atomic<DWORD> FSWINDOWS_dwCyclicThread;
extern MEM_POOL_def FSWINDOWS_sAsyncronicEventsMemPool;
extern MEM_POOL_def FSWINDOWS_sOverlappedEventsMemPool;

// Operations: start and stop
// The lock, the slots, the pools, the workers and "tFSWINDOWS"; 1/0.
int FSWINDOWS_S_Init(void);
// Stops the workers (reads queued to them complete with 4) and the thread,
// closes every handle; 1.
int FSWINDOWS_S_Stop(void);

// Operations: transfers (0 success, 4 failure)
DWORD ReadBlock(QWORD qwStartSector, QWORD qwSectors, void* pBuffer, DWORD dwDisk);
DWORD WriteBlock(QWORD qwStartSector, QWORD qwSectors, const void* pBuffer, DWORD dwDisk);
DWORD WinNTReadBlock(DWORD dwDisk, QWORD qwStartSector, QWORD qwSectors, void* pBuffer);
DWORD WinNTWriteBlock(DWORD dwDisk, QWORD qwStartSector, QWORD qwSectors, const void* pBuffer);
// 0 when issued (the completion runs later on "tFSWINDOWS"), 4 when it could
// not be started; a read that could not be issued is done synchronously and
// still completes through "tFSWINDOWS".
DWORD WinNTAsyncReadBlock(DWORD dwDisk, QWORD qwStartSector, QWORD qwSectors, void* pBuffer,
                          FSWINDOWS_COMPLETION_def pfnCompletion, DWORD dwUserData);
// The end of a transfer: a short one is read again synchronously, then the
// completion is posted to "tFSWINDOWS".
void WINNTAsyncReadDone(DWORD dwError, DWORD dwBytes, OVERLAPPED* psOverlapped);
// An asynchronous read whose callback runs on the worker that did the
// transfer (a short transfer is read again there, with the rescue of
// unreadable sectors). The buffer needs no alignment. 0: the callback comes
// exactly once, perhaps before the call returns (a read that cannot be
// issued is done at once, synchronously); 4: refused (a disk number, range
// or buffer this layer does not take, a disk that cannot be opened, no
// record), and no callback comes.
DWORD FSWINDOWS_S_ReadAsync(DWORD dwDisk, QWORD qwStartSector, QWORD qwSectors, void* pBuffer,
                            FSWINDOWS_READ_CALLBACK_def pfnCallback, void* pArgument);

// Operations: handles and messages
// Closes every open handle with no asynchronous read outstanding; 1.
int FSWINDOWS_S_CloseAllHandlers(void);
// Posts a thread message to "tFSWINDOWS" (FSWINDOWS_WM_DEVICE_CHANGE); 1/0.
int FSWINDOWS_S_PostThreadMessage(DWORD dwMessage);
// The thread's procedure.
void FSWINDOWS_Cyclic(void* pArg);

// Operations: tests
// Makes every own-disk request ask the hook first (null: none).
void FSWINDOWS_S_SetFaultHook(FSWINDOWS_FAULT_HOOK_def pfnHook);
// The hook's answer for a request (0 when none is set).
DWORD FSWINDOWS_S_Fault(DWORD dwDisk, int iRequest, QWORD qwSector, QWORD qwCount);
