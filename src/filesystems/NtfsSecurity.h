// NTFS security descriptors of catalogued files: the catalog's security
// look-up file "SecLUT.txt" built from the volume's $SII index, the look-up of
// one file's descriptor (through that file and the $Secure descriptor stream,
// or through the file's own $SECURITY_DESCRIPTOR on older volumes), and its
// rewriting into the agent layout (owner and group SIDs first).
//
// "SecLUT.txt": a 64-byte header of kind 7, the lowest and highest security
// id (u32 each) at 64, then 16-byte entries {u32 id, u64 offset, u32 length}
// in $SII order. Every offset and length of a stored descriptor is checked
// against the descriptor before use.
#pragma once

#include "filesystems/Ntfs.h"

struct CatalogInfo;
struct DATA_LIST_CHUNK_def;

// Constants
#define NTFS_SECURITY_LUT_NAME "SecLUT.txt"
#define NTFS_SECURITY_LUT_RANGE_OFFSET 64
#define NTFS_SECURITY_LUT_ENTRIES_OFFSET 72
#define NTFS_SDS_ENTRY_HEAD 20
// The largest descriptor-stream entry read (a descriptor is at most 64 KB).
#define NTFS_MAX_SECURITY_ENTRY (NTFS_SDS_ENTRY_HEAD + 65536u)

// Records
#pragma pack(push, 1)
struct NTFS_SECURITY_LUT_ENTRY_def {
  DWORD dwSecurityId;
  QWORD qwOffset;  // of the entry in the descriptor stream
  DWORD dwLength;  // its 20-byte header included
};
#pragma pack(pop)
static_assert(sizeof(NTFS_SECURITY_LUT_ENTRY_def) == 16);

// Operations
// The look-up file's repository-relative path for a catalog and a job.
void NTFS_ACLLutPath(const CatalogInfo* psCatalog, DWORD dwJobID, char* pszPath, size_t dwSize);
// Creates the look-up file of the catalog from the volume's $SII index; 1/0.
int NTFS_ACLBuildSecurityLUT(CatalogInfo* psCatalog, FS_VOLUME_INFO_def* psVolume);
// The agent-layout descriptor of a catalogued file (also kept in the
// descriptor, which owns it), or null.
DATA_LIST_CHUNK_def* NTFS_ACLGetAcl(CatalogInfo* psCatalog, FS_FILE_INFO_ENTRY_def* psFile);
// The entry of that id in the open look-up file (positioned anywhere); 1/0.
int NTFS_GetAclCatalogSIDData(int iHandle, DWORD dwSecurityId, NTFS_SECURITY_LUT_ENTRY_def* psEntry);
// The bytes of one descriptor-stream entry read from the security file in
// 512-byte chunks, or null.
DATA_LIST_CHUNK_def* NTFS_ACLReadACLData(FS_FILE_INFO_ENTRY_def* psSecurityFile,
                                         const NTFS_SECURITY_LUT_ENTRY_def* psEntry);
// A stream {20-byte entry head, self-relative descriptor} into the agent
// layout; the source chain is consumed. Null for a malformed descriptor.
DATA_LIST_CHUNK_def* NTFS_ACLChangeFormat(DATA_LIST_CHUNK_def* psSource);
// The record's own $SECURITY_DESCRIPTOR in the stream framing (older NTFS);
// the descriptor's times, security id and name are filled on the way.
DATA_LIST_CHUNK_def* ReadParseMFTAcl(FS_VOLUME_INFO_def* psVolume, FS_FILE_INFO_ENTRY_def* psFile);
DATA_LIST_CHUNK_def* NTFS_ACLGetAclNTFSVer2(FS_FILE_INFO_ENTRY_def* psFile);
// The entries of $SII index nodes written to the open look-up file of the
// volume's record; 1, or 0 when a write failed.
int NTFS_ACLsParseIndexEntries(NTFS_VOLUME_INFO_def* psNTFS, const BYTE* pbFirst, DWORD dwBytes, DWORD flSwap);
// A chain holding those bytes (tests, the fuzz target), or null.
DATA_LIST_CHUNK_def* NTFS_S_ChainFromBytes(const BYTE* pbData, DWORD dwLength);
