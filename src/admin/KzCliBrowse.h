// Browse commands of the command-line administrative client (0x700 to
// 0x707): the logical views walked like a file system over file-level
// access, with internal path types and no user check.
//
// Handles: what travels in a record's integer is never a descriptor but a
// small number from the handle table of the client's session: the slot
// (1-64) in the low 8 bits and the slot's generation above them. A handle
// the session's table did not issue, or whose slot was reused since, is
// refused. A full table gives the slot used longest ago to the new
// descriptor (its old handle is refused from then on). The session's
// descriptors are closed when it ends.
//
// Locks: KZCLI_BROWSE_hTablesLock guards the session-to-table map; each
// table's own lock guards its slots. Descriptors are closed outside both.
#pragma once

#include "platform/WinTypes.h"

struct FS_FILE_INFO_ENTRY_def;
struct JavaClientInfo;

// Constants
#define KZCLI_BROWSE_HANDLES 64
#define KZCLI_BROWSE_SLOT_BITS 8
#define KZCLI_BROWSE_CHUNK_LIMIT 1048576u
#define KZCLI_BROWSE_ACL_DATA 512u
#define KZCLI_BROWSE_ACL_BLOCK 524u  // link word 0, zero word, count, 512 data bytes
#define KZCLI_BROWSE_PATH_LIMIT 2000u
#define KZCLI_BROWSE_OPTION_LONG "-l"
#define KZCLI_BROWSE_OPTION_ALL "-la"

// Operations: registration and sessions
// Registers 0x700 to 0x704, 0x706 and 0x707 (a logon needed); 1/0.
int KZCLI_S_RegisterBrowseCommands(void);
// Closes every descriptor the session's browse commands opened (those a
// running command uses when it finishes); the table is forgotten at once.
void KZCLI_S_BrowseSessionEnded(const JavaClientInfo* psSession);
// The descriptors the session's table holds open.
DWORD KZCLI_S_BrowseOpenHandles(const JavaClientInfo* psSession);

// Operations: 64-bit number texts
// "%lu %lu": the high 32 bits, a blank, the low 32 bits.
void Put_Qword_To_String(char* pszOut, DWORD dwSize, DWORD dwLow, DWORD dwHigh);
// 1 with the number of a text of two decimal halves (each below 2^32, blanks
// around them allowed, nothing else); 0 for any other text.
int KZCLI_ParseQword(const char* pszText, QWORD* pqwValue);
// The number of the text; 0 for a text KZCLI_ParseQword refuses.
QWORD Get_Qword_From_String(const char* pszText);

// Operations: security-descriptor blocks
// Lays out block dwIndex of the descriptor's security data (dwSize bytes in
// all) into 524 bytes: link word 0, zero word, the count of valid bytes and
// 512 data bytes read from the stream at index × 512 through the reader.
// 1, or 0 when the index is beyond the last block or the read fails.
typedef int (*KZCLI_BROWSE_ACL_READER)(FS_FILE_INFO_ENTRY_def* psFile, DWORD dwOffset, DWORD dwLength, BYTE* pbBuffer,
                                       DWORD* pdwCount, DWORD* pdwSize);
DWORD KZCLI_BrowseAclBlocks(DWORD dwSize);
int KZCLI_BrowseAclBlock(FS_FILE_INFO_ENTRY_def* psFile, KZCLI_BROWSE_ACL_READER pfnReader, DWORD dwSize,
                         QWORD qwIndex, BYTE* pbBlock);
