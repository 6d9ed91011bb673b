// Logical block I/O: reading and writing a volume of the file-system layer
// by logical sector, without knowing where it lives. A snapshot volume (its
// job ID set) is read from the repository; a disk volume is mapped to
// physical extents, and the first extent chooses the route: the server's own
// disks (raw disk I/O), an agent's disks (the disk data channel), or a
// mounted volume.
//
// Without a callback: 0 success, 2 a failure of this layer (no volume, no
// mapping, a refused sector-0 write, a failed snapshot read), 4 an
// agent-disk or raw-disk failure or a refused mounted-volume write.
// With a callback(status, argument), status 0 success: 0 once the transfer
// is under way, and the callback is then called exactly once (perhaps before
// the call returns) with every failure, a part that failed to start
// included; 2 or 4 only when nothing was started and no callback will come.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/VM.h"

struct FS_VOLUME_INFO_def;

// Customer-log messages of failed snapshot reads.
#define FS_IO_MSG_SNAPSHOT_READ_FAILED 7510
#define FS_IO_MSG_SNAPSHOT_READ_FAILED_JOB 7511

typedef void (*FS_IO_CALLBACK_def)(DWORD dwStatus, void* pArgument);

// Operations
// The start-up step of the file I/O worker: nothing to start; 1.
int FS_IO_AIO_S_Init(void);
// A read with a callback over several extents of own disks completes once,
// after its last extent, with the OR of their statuses. Snapshot reads are
// synchronous: a successful one calls the callback before returning.
DWORD FS_IO_S_ReadLogicalBlock(QWORD qwStartSector, QWORD qwSectors, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                               FS_IO_CALLBACK_def pfnCallback, void* pArgument);
DWORD FS_IO_S_WriteLogicalBlock(QWORD qwStartSector, QWORD qwSectors, void* pBuffer, FS_VOLUME_INFO_def* psVolume,
                                FS_IO_CALLBACK_def pfnCallback, void* pArgument, int flAgentWrites);
// The raw extent walk over the server's own disks; consumes the list.
// Without a callback, the OR of the raw results (0 when every extent
// succeeded); with one, 0, and the callback gets that OR once (a read's
// after its last extent, an extent that failed to start counting as
// completed with its failure).
DWORD FS_IO_RWLogicalBlock(VM_PHYSICAL_PARTITION_def* psExtents, void* pBuffer, int flWrite,
                           FS_IO_CALLBACK_def pfnCallback, void* pArgument);
