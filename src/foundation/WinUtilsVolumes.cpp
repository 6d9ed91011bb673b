// Volume and disk utilities over the raw-disk layer of the platform.
#include "foundation/WinUtilsVolumes.h"

#include "foundation/KeeperThreads.h"
#include "platform/FileObjects.h"
#include "platform/LastError.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"
#include "foundation/EventLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

// The volume behind one of the accepted volume name forms.
static int WinUtils_ResolveVolume(const char* pszVolume, PLAT_VOLUME_def* psVolume) {
  // Each accepted form is first brought to one spelling, which PLAT_MapPath then turns into a
  // local path.
  std::string name = pszVolume;
  auto isSep = [](char c) { return c == '\\' || c == '/'; };
  auto isDrive = [](const std::string& s) {
    return s.size() == 2 && isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
  };
  std::string server;
  if (name.size() == 3 && isDrive(name.substr(0, 2)) && isSep(name[2])) {
    // Both "C:\" and "C:/" end up as "C:\".
    server = name.substr(0, 2) + "\\";
  } else if (name.size() > 4 && isSep(name[0]) && isSep(name[1]) && name[2] == '.' && isSep(name[3])) {
    // The device form loses its prefix and all trailing separators: "\\.\C:" leaves "C:" and
    // becomes "C:\", while "\\.\Disk\" becomes "\\.\Disk".
    std::string device = name.substr(4);
    while (!device.empty() && isSep(device.back())) device.pop_back();
    server = isDrive(device) ? device + "\\" : "\\\\.\\" + device;
  } else {
    server = name;
    // One trailing separator is dropped, so "C:\mnt\" becomes "C:\mnt". A lone separator stays,
    // and so does one after a colon, because there it names the root.
    if (server.size() > 1 && isSep(server.back()) && server[server.size() - 2] != ':') server.pop_back();
  }
  char linuxPath[PLAT_PATH_SIZE];
  if (!PLAT_MapPath(server.c_str(), linuxPath, sizeof linuxPath)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return 0;
  }
  return PLAT_ResolveVolume(linuxPath, psVolume);
}

// psExtents must have room for PLAT_VOLUME_MAX_EXTENTS records, whatever the volume turns out to
// need.
static int WinUtils_GetVolumeExtents(const char* pszVolume, PLAT_DISK_EXTENT_def* psExtents, DWORD* pdwCount) {
  PLAT_VOLUME_def volume;
  if (!WinUtils_ResolveVolume(pszVolume, &volume)) return 0;
  return PLAT_GetVolumeExtents(&volume, psExtents, PLAT_VOLUME_MAX_EXTENTS, pdwCount);
}

// ---- raw transfers -------------------------------------------------------------

// Byte offset and length of a transfer; 0 when the length does not fit 32 bits.
static int WinUtils_TransferRange(DWORD dwStartLow, DWORD dwStartHigh, DWORD dwCount, QWORD* pqwOffset,
                                  DWORD* pdwLength) {
  // The product is formed in 64 bits, so that a length beyond 32 bits shows up in the check below
  // instead of wrapping to a small one.
  QWORD length = static_cast<QWORD>(dwCount) * WIN_UTILS_SECTOR_SIZE;
  // The two halves form one sector number: high 1 and low 0 give sector 4294967296.
  QWORD start = (static_cast<QWORD>(dwStartHigh) << 32) | dwStartLow;
  // The limit on start keeps its multiplication by the sector size from wrapping past 64 bits.
  if (length > 0xFFFFFFFFull || start > (~0ull / WIN_UTILS_SECTOR_SIZE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  *pqwOffset = start * WIN_UTILS_SECTOR_SIZE;
  *pdwLength = static_cast<DWORD>(length);
  return 1;
}

int WinUtils_S_ReadSectorsFromDevice(HANDLE hDevice, DWORD dwStartLow, DWORD dwStartHigh, DWORD dwCount,
                                     void* pBuffer) {
  QWORD offset;
  DWORD length;
  // The range is checked before the device is touched, so a refused request transfers nothing.
  if (!pBuffer || !WinUtils_TransferRange(dwStartLow, dwStartHigh, dwCount, &offset, &length)) return 0;
  return PLAT_ReadAt(hDevice, offset, pBuffer, length) ? 1 : 0;
}

int WinUtils_S_WriteSectorsToDevice(HANDLE hDevice, DWORD dwStartLow, DWORD dwStartHigh, DWORD dwCount,
                                    const void* pBuffer) {
  QWORD offset;
  DWORD length;
  if (!pBuffer || !WinUtils_TransferRange(dwStartLow, dwStartHigh, dwCount, &offset, &length)) return 0;
  return PLAT_WriteAt(hDevice, offset, pBuffer, length) ? 1 : 0;
}

// ---- volumes and disks -----------------------------------------------------------

int WinUtils_S_GetDirtyBitOfVolume(const char* pszVolume, DWORD* pflIsDirty) {
  if (!pszVolume) {
    PrintToTrace("szVolume is NULL!\n");
    return 0;
  }
  if (!pflIsDirty) {
    PrintToTrace("pflIsDirty is NULL!\n");
    return 0;
  }
  PLAT_VOLUME_def volume;
  DWORD dirty = 0;
  // -1 stands for a name that could not be resolved, which keeps it apart from 0, a volume whose
  // state could not be read. The output is written only after both cases are ruled out.
  int r = WinUtils_ResolveVolume(pszVolume, &volume) ? PLAT_GetFileSystemDirtyState(&volume, &dirty) : -1;
  if (r < 0) {
    PrintToTrace("Unable to ml_open drive %s (no admin privileges?).\n", pszVolume);
    return 0;
  }
  if (r == 0) {
    PrintToTrace("Unable to determine state of dirty bit on volume %s, error %lX.\n", pszVolume,
                 static_cast<unsigned long>(GetLastError()));
    return 0;
  }
  *pflIsDirty = dirty;
  if (dirty)
    PrintToTrace("Volume %s is DIRTY!\n", pszVolume);
  else
    PrintToTrace("Volume %s is NOT dirty!\n", pszVolume);
  return 1;
}

int WinUtils_S_GetNumberOfPartitionsOnDisk(DWORD dwDiskNumber, int* piCount) {
  if (!piCount) return 0;
  char device[64];
  snprintf(device, sizeof device, WIN_UTILS_PHYSICAL_DRIVE_FORMAT, dwDiskNumber);
  // Sharing for read and write lets the open succeed beside others who have the disk open.
  HANDLE h = ml_CreateFile(device, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *piCount = WIN_UTILS_PARTITIONS_NO_DISK;
    return 0;
  }
  auto* layout = new PLAT_DRIVE_LAYOUT_def;
  int ok = PLAT_GetDriveLayout(h, layout);
  // The error code is read straight after the failed call, before the clean-up below can change
  // it.
  if (!ok && GetLastError() == ERROR_INSUFFICIENT_BUFFER)
    PrintToTrace("WinUtils_S_GetNumberOfPartitionsOnDisk: buffer is too small to get the volumes (EX)");
  int count = 0;
  // The ok in the condition keeps the loop off a layout that was not filled in. Entries not marked
  // as recognised are not counted.
  for (DWORD i = 0; ok && i < layout->dwCount; ++i)
    if (layout->asPartitions[i].flRecognized) ++count;
  delete layout;
  CloseHandle(h);
  *piCount = ok ? count : WIN_UTILS_PARTITIONS_NO_LAYOUT;
  return ok ? 1 : 0;
}

int WinUtils_S_GetDiskNumberOfBasicVolume(const char* pszVolume, DWORD* pdwDiskNumber, ULONGLONG* pqwStartSector) {
  if (!pszVolume || !pdwDiskNumber) return 0;
  PLAT_DISK_EXTENT_def extents[PLAT_VOLUME_MAX_EXTENTS];
  DWORD count = 0;
  // The count is tested as well, because extents[0] is read next. Only that first extent is
  // reported, so for a volume spread over several disks the answer names just one of them.
  if (!WinUtils_GetVolumeExtents(pszVolume, extents, &count) || count == 0) return 0;
  *pdwDiskNumber = extents[0].dwDiskNumber;
  // The extent starts at a byte offset, the caller gets a sector number; a null pointer means it
  // is not wanted.
  if (pqwStartSector) *pqwStartSector = extents[0].qwStartOffset / WIN_UTILS_SECTOR_SIZE;
  return 1;
}

int WinUtils_S_GetDiskNumbersOfVolumeAsString(const char* pszVolume, char* pszBuffer, DWORD* pdwLength) {
  if (!pszVolume || !pszBuffer || !pdwLength) return 0;
  // pdwLength carries the buffer size in and the full text length out, without the terminator and
  // also when the text did not fit. If the extents cannot be read it keeps its old value.
  DWORD size = *pdwLength;
  if (size) pszBuffer[0] = 0;
  PLAT_DISK_EXTENT_def extents[PLAT_VOLUME_MAX_EXTENTS];
  DWORD count = 0;
  if (!WinUtils_GetVolumeExtents(pszVolume, extents, &count)) return 0;
  std::string text;
  int fits = 1;
  for (DWORD i = 0; i < count; ++i) {
    char piece[16];
    snprintf(piece, sizeof piece, "%s%d", i ? "|" : "", static_cast<int>(extents[i].dwDiskNumber));
    // Disks 0 and 1 give "0|1". With a size of 3, "0" needs 0+1+1=2 bytes and is copied, but "|1"
    // needs 1+2+1=4 and is not: the buffer holds "0", the length becomes 3 and the result is 0.
    // Each copy includes the terminator, so the buffer stays a valid string.
    if (fits && text.size() + strlen(piece) + 1 <= size) {
      memcpy(pszBuffer + text.size(), piece, strlen(piece) + 1);
    } else {
      // Once a piece is left out no later one is copied, as it would land behind a gap.
      fits = 0;
    }
    // The text grows even when the buffer no longer does, so that the caller learns the size to
    // come back with.
    text += piece;
  }
  *pdwLength = static_cast<DWORD>(text.size());
  return fits;
}

ULONGLONG WinUtils_S_GetVolumeFreeSpace(const char* pszPath) {
  if (!pszPath) return 0;
  ULONGLONG free = 0;
  // A failed query and a full volume both give 0; WinUtils_S_GetVolumeFreeSpaceAndTotalSpace tells
  // them apart by its result.
  return ml_GetDiskFreeSpaceEx(pszPath, &free, nullptr, nullptr) ? free : 0;
}

int WinUtils_S_GetVolumeFreeSpaceAndTotalSpace(const char* pszPath, ULONGLONG* pqwFree, ULONGLONG* pqwTotal) {
  // Either output may be null, but not both. Neither is written when the query fails.
  if (!pszPath || (!pqwFree && !pqwTotal)) return 0;
  ULONGLONG free = 0, total = 0;
  if (!ml_GetDiskFreeSpaceEx(pszPath, &free, &total, nullptr)) return 0;
  if (pqwFree) *pqwFree = free;
  if (pqwTotal) *pqwTotal = total;
  return 1;
}

// ---- the repository disk's partition table -------------------------------------

static uint32_t WinUtils_Le32(const BYTE* p) {
  // Reads the lowest byte first, whatever the byte order of the machine: 00 08 00 00 gives 2048.
  // Each byte is widened before its shift, so a high top byte does not run into the sign of an
  // int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

int WinUtils_S_RewriteMBR(HANDLE hDisk, BYTE* pSector0, int flForce) {
  // pSector0 is both input and output: its signature and partition table are written to the disk,
  // then it is overwritten with the sector read back.
  if (!pSector0) return 0;
  auto* layout = new PLAT_DRIVE_LAYOUT_def;
  int ok = PLAT_GetDriveLayout(hDisk, layout);
  if (!ok) {
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) PrintToTrace("buffer is too small to get the volumes");
    delete layout;
    return 0;
  }
  bool hasPartitions = false;
  // On a GPT disk any entry counts as a partition; otherwise only one with a non-zero type does,
  // so a table of blank entries may be replaced without flForce.
  for (DWORD i = 0; i < layout->dwCount; ++i)
    hasPartitions = hasPartitions || layout->dwStyle == PLAT_LAYOUT_STYLE_GPT || layout->asPartitions[i].bType != 0;
  if (!flForce && hasPartitions) {
    delete layout;
    return 0;
  }
  // The layout still describes the disk as it was, so it is cleared before the new table is built
  // in it.
  memset(layout, 0, sizeof *layout);
  layout->dwStyle = PLAT_LAYOUT_STYLE_MBR;
  layout->dwSignature = WinUtils_Le32(pSector0 + PLAT_MBR_SIGNATURE_OFFSET);
  layout->dwCount = PLAT_MBR_PRIMARY_ENTRIES;
  // Blank entries are passed on too and marked for rewriting, so that old entries in those slots
  // are replaced.
  for (DWORD i = 0; i < PLAT_MBR_PRIMARY_ENTRIES; ++i) {
    const BYTE* e = pSector0 + PLAT_MBR_TABLE_OFFSET + i * PLAT_MBR_ENTRY_SIZE;
    PLAT_PARTITION_def& p = layout->asPartitions[i];
    p.bType = e[4];
    p.flBoot = e[0] == 0x80;
    p.dwHiddenSectors = WinUtils_Le32(e + 8);
    // Widening to QWORD comes before the multiplication, since a 32-bit sector number times the
    // sector size can exceed 32 bits.
    p.qwStartOffset = static_cast<QWORD>(WinUtils_Le32(e + 8)) * WIN_UTILS_SECTOR_SIZE;
    p.qwLength = static_cast<QWORD>(WinUtils_Le32(e + 12)) * WIN_UTILS_SECTOR_SIZE;
    // Partition numbers start at 1, table slots at 0.
    p.dwNumber = i + 1;
    p.flRecognized = 1;
    p.flRewrite = 1;
  }
  ok = PLAT_SetDriveLayout(hDisk, layout);
  delete layout;
  if (!ok) {
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) PrintToTrace("buffer is too small to get the volumes");
    return 0;
  }
  // The table on the disk is complete; a kernel that keeps partitions of the
  // disk in use sees the new one at its next re-read.
  if (PLAT_RereadPartitionTable(hDisk) == 0)
    PrintToTrace("WinUtils_S_RewriteMBR: the partition table was written but not re-read (error %u)\n",
                 static_cast<unsigned>(GetLastError()));
  // The sector is read again so that the write below keeps what PLAT_SetDriveLayout stored and
  // changes only the last two bytes. From here on a result of 0 does not mean that the disk is
  // unchanged: the new table is already on it.
  if (!PLAT_ReadAt(hDisk, 0, pSector0, WIN_UTILS_SECTOR_SIZE)) return 0;
  pSector0[510] = WIN_UTILS_REPOSITORY_MARK_0;
  pSector0[511] = WIN_UTILS_REPOSITORY_MARK_1;
  return PLAT_WriteAt(hDisk, 0, pSector0, WIN_UTILS_SECTOR_SIZE) ? 1 : 0;
}

// ---- offline and back ------------------------------------------------------------

HANDLE WinUtils_S_UnMountVolumeSafe(char cDriveLetter) {
  // The cast matters because isalpha is undefined for negative char values other than EOF.
  if (!isalpha(static_cast<unsigned char>(cDriveLetter))) {
    SetLastError(ERROR_INVALID_DRIVE);
    return nullptr;
  }
  char root[4] = {cDriveLetter, ':', '\\', 0};
  char linuxPath[PLAT_PATH_SIZE];
  if (!PLAT_MapPath(root, linuxPath, sizeof linuxPath)) return nullptr;
  // The returned handle is what WinUtils_S_ReMountVolume needs to bring the volume back, so the
  // caller has to keep it.
  return PLAT_DetachVolume(linuxPath);
}

DWORD WinUtils_S_ReMountVolume(HANDLE hVolume) { return PLAT_ReattachVolume(hVolume); }

// ---- small services -------------------------------------------------------------

int WinUtils_S_Win_GetInstallPath(const char* pszSubPath, char* pszBuffer, DWORD dwBufferSize) {
  // Refusing a size of 0 also keeps the index dwBufferSize - 1 below within the buffer.
  if (!pszSubPath || !pszBuffer || !dwBufferSize) {
    EVENT_LOG_TRACE(14, FSI, "WinUtils_S_Win_GetInstallPath: Input parameter is NULL\n");
    return 0;
  }
  HKEY key = nullptr;
  if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, WIN_UTILS_INSTALL_KEY, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    EVENT_LOG_TRACE(14, FSI, "WinUtils_S_Win_GetInstallPath: key not in registry\n");
    return 0;
  }
  // The query may change size, so the checks further down use dwBufferSize.
  DWORD type = 0, size = dwBufferSize;
  LONG r = ml_RegQueryValueEx(key, WIN_UTILS_INSTALL_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(pszBuffer), &size);
  ml_RegCloseKey(key);
  // A REG_EXPAND_SZ value is accepted, but variables in it are not expanded here.
  if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
    pszBuffer[0] = 0;
    EVENT_LOG_TRACE(14, FSI, "WinUtils_S_Win_GetInstallPath: failed to read path\n");
    return 0;
  }
  // A registry string may be stored without its terminator; this one bounds the strlen that
  // follows.
  pszBuffer[dwBufferSize - 1] = 0;
  // No separator is inserted, so pszSubPath must bring its own: "C:\App" and "\bin" need 6+4+1=11
  // bytes. If that is too much, the result is 0 and the buffer keeps the install path alone.
  size_t need = strlen(pszBuffer) + strlen(pszSubPath) + 1;
  if (need > dwBufferSize) {
    EVENT_LOG_TRACE(14, FSI, "WinUtils_S_Win_GetInstallPath: dwPathSize too small (we need %d)\n",
                    static_cast<int>(need));
    return 0;
  }
  strcat(pszBuffer, pszSubPath);
  return 1;
}

int WinUtils_S_TouchFile(const char* pszPath) {
  if (!pszPath) return 0;
  // OPEN_EXISTING makes a missing file an error instead of creating it.
  HANDLE h = ml_CreateFile(pszPath, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    EVENT_LOG_TRACE(14, DR, "WinUtils_S_TouchFile: create file for %s failed", pszPath);
    return 0;
  }
  // A null times argument sets both the access and the modification time to now.
  int ok = futimens(PLAT_FdFromHandle(h), nullptr) == 0;
  CloseHandle(h);
  if (!ok) EVENT_LOG_TRACE(14, DR, "WinUtils_S_TouchFile: SetFileTime failed for %s", pszPath);
  return ok;
}

int WinUtils_S_MakeFileNormal(const char* pszPath) {
  // A null path counts as a failure and goes through the same trace, with an empty name.
  BOOL ok = pszPath ? ml_SetFileAttributes(pszPath, FILE_ATTRIBUTE_NORMAL) : FALSE;
  if (!ok)
    EVENT_LOG_TRACE(18, JOB, "WinUtils_S_MakeFileNormal: ml_SetFileAttributes failed on file %s.\n",
                    pszPath ? pszPath : "");
  return ok ? 1 : 0;
}

// ---- keeper ----------------------------------------------------------------------

int WinUtils_S_ForKeepGetDiskNumberOfBasicVolume(void* pRecord) {
  // The arguments travel in one record so that the call fits a single-pointer signature. Results
  // are written through the record's pointers, which must stay valid until the call returns;
  // pqwStartSector may be null.
  auto* q = static_cast<WIN_KEEP_UTILS_DISK_NUMBER_def*>(pRecord);
  if (!q) return 0;
  return WinUtils_S_GetDiskNumberOfBasicVolume(q->pszVolumeName, q->pdwDiskNumber, q->pqwStartSector);
}
