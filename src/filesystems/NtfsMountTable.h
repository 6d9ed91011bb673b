// The mount table of an NTFS volume: the volumes mounted into folders of the
// volume, read from the $MountMgrRemoteDatabase data of its root directory
// record. Each entry names the mounted volume by disk signature and offset
// (a basic-disk volume) or by GUID, and carries that volume's record when the
// server knows it.
//
// Database entry (little-endian unless the volume is byte-swapped): u32
// length (0 ends the database), u32 flags (bit 0 set), u16 name offset, u16
// name length, u16 unused, u16 unique-id length, then the name and the unique
// id. Every offset and length is checked against the entry and the bytes
// left before use.
#pragma once

#include "filesystems/Ntfs.h"

// Constants
#define NTFS_MOUNT_NAME_SIZE 100
#define NTFS_MOUNT_DATABASE_NAME "$MountMgrRemoteDatabase"
#define NTFS_MOUNT_KIND_GUID 0
#define NTFS_MOUNT_KIND_BASIC 1
#define NTFS_MOUNT_ENTRY_HEAD 16
// A basic-disk volume's unique id: disk signature, byte offset on the disk.
#define NTFS_MOUNT_BASIC_ID_LENGTH 12

// Records
// One mounted volume (a chunk of msMountTableEntries).
struct NTFS_MOUNT_TABLE_ENTRY_def {
  NTFS_MOUNT_TABLE_ENTRY_def* psNext;
  DWORD dwKind;  // NTFS_MOUNT_KIND_*
  BYTE abName[NTFS_MOUNT_NAME_SIZE];  // the name's bytes as stored (UTF-16)
  // Kind 1: u32 disk signature and u64 first sector on the disk (host order);
  // kind 0: the GUID in the volume database's order (first three fields
  // big-endian).
  BYTE abIdentifier[16];
  FS_VOLUME_INFO_def* psMountedVolume;  // null when the volume isn't known
};

// Operations
// Rebuilds the volume's mount table from the root record whose attribute
// table is current: the first $DATA, when it is $MountMgrRemoteDatabase
// (resident, or read piece by piece through the scan buffer). *piFAIndex is
// left as it was when the record has no $DATA.
void ParseMountTable(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psRoot, int* piFAIndex);
// One database entry of at most dwBytes into the table: the entry's length
// (also for an entry skipped because its name is over 100 bytes), or 0 to
// stop (a bad or last entry, a failed look-up).
DWORD ParseMountTableEntry(FS_VOLUME_INFO_def* psVolume, const BYTE* pbEntry, DWORD dwBytes);
// Returns every entry of the volume's mount table to its pool.
void NtfsFreeMountTable(NTFS_VOLUME_INFO_def* psNTFS);
