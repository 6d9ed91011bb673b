// The storage layout text of the graphical administrative client: every disk
// the server sees (its own and the agents' disks on the disk data channel)
// with its kind, size, repository role, measured performance and state, and
// the volumes of each disk, as one text of "$"-separated tokens. Also the
// free space of a mounted repository volume, which the volume-database dump
// uses too.
//
// The build holds the volume-database update lock (waiting at most 3 s; a
// busy database gives "Storage busy") and, in turn, the disk list and the
// volume list, never both at once.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/VMDB.h"

// Constants
#define MGR_SHOW_LOCK_WAIT_MS 3000
#define MGR_SHOW_ROOM_PER_RECORD 300
#define MGR_SHOW_BUSY_TEXT "Storage busy"
#define MGR_SHOW_NO_WWN "WWN"

// Operations
// Builds the text into pszText; *pdwLength enters as the buffer's size and
// leaves as the text's length. With flPrint the text also goes to the
// console. 1 with the text or "Storage busy", 0 when the buffer runs short.
int MGR_Build_SANLayout(char* pszText, DWORD* pdwLength, int flPrint);
// The free bytes of the volume mounted under a repository mount ID, 0 when
// there is none.
ULONGLONG MGR_SHOW_GetRepositoryFreeSize(DWORD dwMountID);
// The disk number of a disk record (its physical disk's), -1 without one.
DWORD MGR_SHOW_Get_PhisicalDiskNumber(const VMDB_DISK* psDisk);
