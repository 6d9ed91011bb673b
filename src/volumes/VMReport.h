// Reports of the volume database: the signature tables of the trace log after
// every rebuild, the dumps "vminfo.htm" (an HTML disk map) and "vminfo.txt"
// (a text of "[DISK]" and "[PARTITION]" records, also returned to the
// command-line administrative client), the lifecycle line of a repository
// disk location and two small questions on the database (GUID texts of
// dynamic disks are in Ldm.h).
//
// The dump holds a non-blocking suspension of rebuilds (so that it also runs
// from the rebuild's own thread once the rebuild has given up its update
// lock); it reads the disk list and then, once per piece, the partition list,
// never both at once. Every write is bounded by the room left: a record that
// does not fit ends the dump with 0.
#pragma once

#include "platform/WinTypes.h"
#include "volumes/VMDB.h"

class CLocation;

// Constants
#define VM_DUMP_FORMAT_HTML 256
#define VM_DUMP_FORMAT_TEXT 512
#define VM_DUMP_MINIMUM_BUFFER 2000
#define VM_DUMP_ROOM_PER_DISK 3000
#define VM_DUMP_ROOM_PER_PIECE 500
// A gap between partitions of more than this many sectors is shown.
#define VM_DUMP_SMALLEST_GAP 64
// The sanity status written for a repository location whose disk is absent,
// and for a disk of this repository without a location.
#define VM_DUMP_SANITY_DISK_MISSING 5
#define VM_DUMP_SANITY_NO_LOCATION 4
// Lifecycle states of a repository disk location.
#define VM_DDLM_STATE_NORMAL 1
#define VM_DDLM_STATE_ALERT 2
#define VM_DDLM_STATE_EXPIRED 3
#define VM_DDLM_STATE_RETIRED 4

// Globals
// One HTML colour per volume type, for the disk map.
extern const char* const VMDB_szPartitionColorAsString[VMDB_VOLUME_TYPES];

// Operations
// The three signature tables (physical disks, partitions, volumes): to the
// trace log at level 4 when flToTraceLog is 1, else to the debug print.
void VM_S_PrintPhysicalSignatures(int flToTraceLog);
// The dump in a format (VM_DUMP_FORMAT_HTML, any other value the text) into
// a buffer whose size *pdwLength gives; 1 with the text's length in
// *pdwLength, or 0 (no suspension, a buffer under 2,000 bytes, or out of room).
int VM_S_DumpDataBaseToBuffer(char* pszBuffer, DWORD* pdwLength, DWORD dwFormat);
// The repository disk locations whose disk is not in the database, as
// "[DISK]" records, written into dwRoom bytes at pBuffer; 1 with the length
// in *pdwLength, 0 for a null argument or when a record does not fit.
int VM_DumpMissingLocationsToBuffer(char* pBuffer, DWORD dwRoom, DWORD* pdwLength);
// "DDLMState\t=\t..." of a location of type 1 or 2 (nothing for others),
// written into dwRoom bytes; 1 with the length in *pdwWritten, else 0.
int CreateDDLMStringForManager(char* pBuffer, DWORD dwRoom, CLocation* pLocation, DWORD* pdwWritten);
// 1 with *pflDynamic set when any partition of the volume lies on a dynamic
// disk; 0 for a null argument.
int IsDynamicVolume(VMDB_VOLUME* psVolume, DWORD* pflDynamic);
// A size in sectors as the disk map labels it: "%u.%0.2u Gb" (whole
// gigabytes, then the remaining megabytes), else Mb, else Kb.
void VM_FormatMapSize(QWORD qwSectors, char* pszBuffer, DWORD dwSize);
