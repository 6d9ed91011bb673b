// The one root folder under which the server keeps everything it writes, and
// the map from the server's own path texts to Linux paths.
//
// The server keeps its paths in their system form ("C:\x\y", "\\.\PHYSICALDRIVE0",
// "\\host\share\x"); only the system call sees the Linux path:
//   - backslashes become slashes;
//   - a drive root "X:\" is the folder ROOT/X (the letter as written);
//   - "\\.\PHYSICALDRIVEn" is ROOT/disks/PHYSICALDRIVEn: a block device, an image
//     file or a link to either; other "\\.\NAME" devices are ROOT/devices/NAME;
//   - "\\host\share\rest" is ROOT/unc/host/share/rest;
//   - any other path (absolute or relative Linux path) keeps its bytes with
//     backslashes turned into slashes.
// Paths stay case-sensitive.
#pragma once

#include <cstddef>

// Sets the root folder (made absolute and created when missing). 1/0.
int PLAT_S_SetRoot(const char* pszRoot);
// The root folder as an absolute Linux path without a trailing slash. Until a
// root is set it is "./var" made absolute.
const char* PLAT_S_GetRoot(void);

// Maps a server path to the Linux path in pszOut (size dwOutSize). 1 on
// success, 0 when the result does not fit or the input is null.
int PLAT_MapPath(const char* pszPath, char* pszOut, size_t dwOutSize);

// The common application-data folder: ROOT/ProgramData (created on demand).
const char* PLAT_S_GetCommonAppDataFolder(void);

// The Linux path of physical disk n: ROOT/disks/PHYSICALDRIVEn.
int PLAT_GetPhysicalDrivePath(unsigned int uDisk, char* pszOut, size_t dwOutSize);
