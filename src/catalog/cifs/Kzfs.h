// The CIFS file system over the logical views: the file-system callbacks
// the SMB server component (src/platform/SmbServer.h) calls for the two
// read-only disk shares, whose paths are the devices "\simple" and
// "\advanced". Every operation classifies the path by its device and is
// mapped onto file-level access (Flr.h) with the session's login context;
// every operation that would change something fails.
//
// Handles are persistent descriptors of file-level access (-1 and 0: none).
// A file's read position is kept in its descriptor (qwReadPosition).
// Login contexts: 0 is a session with no logged-on user and is refused; -1
// (KZFS_NO_USER_CHECK) is the component's own look-up and opens without a
// user check; anything else is the session's SECURITY_SID_def.
//
// Threads: every callback runs on the SMB thread; a descriptor's position is
// touched by that thread alone. The device tables are written once by
// KZFS_Init before the SMB thread starts.
#pragma once

#include "catalog/Flr.h"
#include "platform/SmbServer.h"
#include "platform/WinTypes.h"

#include <cstdint>
#include <string>

struct FS_FILE_INFO_ENTRY_def;

// Constants
#define KZFS_DEVICES 2
#define KZFS_DEVICE_UNITS 32         // UTF-16 units of one device slot
#define KZFS_REST_MAX_BYTES 1024     // the path after the device
#define KZFS_NAME_MAX_BYTES 1024     // a listed name
#define KZFS_NO_USER_CHECK (reinterpret_cast<void*>(static_cast<intptr_t>(-1)))
#define KZFS_NO_HANDLE (static_cast<intptr_t>(-1))
#define KZFS_DIRECTORY_SIZE 0x8000u
#define KZFS_DIRECTORY_BLOCK_SIZE 0x8000u
#define KZFS_FILE_BLOCK_SIZE 0x4000u
#define KZFS_MODE_ALL 0x1FF
#define KZFS_MODE_DIRECTORY 0x4000
#define KZFS_MODE_FILE 0x8000
#define KZFS_ATTRIBUTE_MASK 0x27
#define KZFS_ATTRIBUTE_DIRECTORY 0x10
#define KZFS_SECURITY_LENGTH 65536u

// Records
// A time of the file information, in the record's form.
struct KZFS_TIME_def {
  QWORD qwFileTime;  // form flag set: 100 ns since 1601
  WORD wDate;        // form flag clear: the SMB date and time words
  WORD wTime;
};

// File information for the SMB file-information requests.
struct KZFS_FILE_INFO_def {
  DWORD flFileTimes;  // non-zero: Windows file times; zero: SMB date and time pairs
  KZFS_TIME_def sCreation;
  KZFS_TIME_def sLastAccess;
  KZFS_TIME_def sLastWrite;
  QWORD qwEndOfFile;
  QWORD qwAllocation;
  WORD wAttributes;
};

// File-system statistics.
struct KZFS_STATFS_def {
  DWORD dwType;
  DWORD dwBlockSize;
  DWORD dwTotalBlocks;
  DWORD dwFreeBlocks;
  DWORD dwAvailableBlocks;
  DWORD dwTotalNodes;
  DWORD dwFreeNodes;
  DWORD adwSpare[2];
};

// Globals
extern const char* const pszDevices[KZFS_DEVICES];            // "\simple", "\advanced"
extern char16_t pszDevicesU[KZFS_DEVICES][KZFS_DEVICE_UNITS];  // their UTF-16 copies

// Operations: start-up
// Fills the UTF-16 device names and gives the callbacks to the CIFS server; 1.
int KZFS_Init(void);
// The callbacks in the component's table.
SMB_FS_CALLBACKS_def KZFS_S_Callbacks(void);

// Operations: path classification
// The device index of the path's first component (0 simple, 1 advanced),
// matched byte for byte; -1 for any other path.
int checkDevices(const std::u16string& sPath);
// The path type (FLR_PATH_SHARE_SIMPLE or _ADVANCED) and the rest of the
// path after the device ("" for the bare device) into *psRest; 0 when the
// first component names no device.
DWORD sysGetBasicType(const std::u16string& sPath, std::u16string* psRest);

// Operations: files
intptr_t sysOpenFile(const std::u16string& sPath, void* pLogin);
intptr_t sysOpenFileL(const std::u16string& sPath, SECURITY_SID_def* psLogin);
int sysCloseFile(intptr_t hFile);
int sysCloseFileL(FS_FILE_INFO_ENTRY_def* psFile);
int64_t sysReadFileData(intptr_t hFile, void* pBuffer, uint32_t dwLength);
int64_t sysLseek(intptr_t hFile, int64_t qwOffset, int iOrigin);
// 1 with the record filled when the path exists, else 0.
int sysStat(const std::u16string& sPath, FLR_STATUS_def* psStat);
// 1, or -1 for a null handle or record.
int sysStatL(intptr_t hFile, FLR_STATUS_def* psStat);
// From the listing's stat record when given (no open), else by the path; 0/-1.
int sysGetFileInfoByName(const std::u16string& sPath, KZFS_FILE_INFO_def* psInfo, const FLR_STATUS_def* psStat);
int sysGetFileInfoByHandle(intptr_t hFile, const std::u16string& sPath, KZFS_FILE_INFO_def* psInfo);

// Operations: directory search (the component's search record: the
// directory's handle, or -1 when the search failed, the last entry's index
// as position, and the name of the entry last returned)
void sysOpenDir(const std::u16string& sPath, SMB_SEARCH_def* psSearch, void* pLogin);
int sysOpenDirL(const std::u16string& sPath, SMB_SEARCH_def* psSearch, SECURITY_SID_def* psLogin);
SMB_SEARCH_def* sysFindNext(SMB_SEARCH_def* psSearch);
SMB_SEARCH_def* sysReadDirL(SMB_SEARCH_def* psSearch);
int sysRewindDir(SMB_SEARCH_def* psSearch);
int sysFindClose(SMB_SEARCH_def* psSearch);
// The directory data of file-level access and its resume point; 0/-1.
int sysGetDirData(intptr_t hDir, FLR_DIR_DATA_def* psBuffer);
int sysGetDirDataL(FS_FILE_INFO_ENTRY_def* psDir, FLR_DIR_DATA_def* psBuffer);
int sysSetDirDataLocation(intptr_t hDir, int iLocation);
int sysSetDirDataLocationL(FS_FILE_INFO_ENTRY_def* psDir, int iLocation);

// Operations: security descriptor and volume
int sysGetSecurityData(intptr_t hFile, SMB_SECURITY_REQUEST_def* psRequest);
int sysGetSecurityDataL(FS_FILE_INFO_ENTRY_def* psFile, SMB_SECURITY_REQUEST_def* psRequest);
int sysGetVolInfo(const std::u16string& sPath, SMB_VOL_INFO_def* psInfo);
int sysGetStatFS(const std::u16string& sPath, KZFS_STATFS_def* psStat);

// Operations: the write side, each -1 at once
int sysCreateFile(const std::u16string& sPath);
int sysWriteFileData(intptr_t hFile, const void* pData, uint32_t dwLength);
int sysUnlink(const std::u16string& sPath);
int sysRename(const std::u16string& sFrom, const std::u16string& sTo);
int sysFlushFileByHandle(intptr_t hFile);
int sysMkdir(const std::u16string& sPath);
int sysRmdir(const std::u16string& sPath);
int sysSetFileInfo(const std::u16string& sPath);
int sysSetFileTime(intptr_t hFile, DWORD dwCreation, DWORD dwAccess, DWORD dwWrite);
