// The disk filter driver "\\.\QVRep" that guards the repository disks, stood
// in by a protection table under the root: one line per disk signature with
// its flags, in ROOT/drivers/QVRep.flags. The control codes are operations
// here: the version (0xAFC93C00), setting (0xAFC93C08) and reading
// (0xAFC93C0C) a disk's flags on the disk's own handle. The driver's service
// key "System\CurrentControlSet\Services\QVRep" in the registry stand-in holds
// the value "Protect": the protected disks' signatures in hexadecimal,
// separated by commas.
//
// The table records flags and gates none of the server's own writes (flags 0
// no protection, 3 this server's repository disks, 5 a restore target all let
// them through), and no kernel module keeps other programs off a disk.
#pragma once

#include "platform/WinTypes.h"

// Constants
// The driver's version as the version registry reads it ("QVRep" 6.28).
#define PLAT_FILTER_DRIVER_VERSION 6028u
#define PLAT_FILTER_SERVICE_KEY "System\\CurrentControlSet\\Services\\QVRep"
#define PLAT_FILTER_PROTECT_VALUE "Protect"
#define PLAT_FILTER_FLAGS_FILE "drivers/QVRep.flags"
// Flags: this server's repository disks (FAKE_MBR_ALL | ENABLE_WRITE_ALL).
#define PLAT_FILTER_FLAGS_REPOSITORY 3u

// Operations
// The driver's version (0xAFC93C00); 1.
int PLAT_FILTER_GetVersion(DWORD* pdwVersion);
// Sets (0xAFC93C08) or reads (0xAFC93C0C) the flags of the disk open on
// hDisk, named by the signature in its sector 0; a disk never set reads 0.
// 1, or 0 with the last error (the sector cannot be read, the table cannot
// be written).
int PLAT_FILTER_SetDiskProtect(HANDLE hDisk, DWORD dwFlags);
int PLAT_FILTER_GetDiskProtect(HANDLE hDisk, DWORD* pdwFlags);
// The flags recorded for a disk signature (0 when none).
DWORD PLAT_FILTER_GetFlagsOfSignature(DWORD dwSignature);
