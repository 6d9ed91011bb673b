// The file half of the repository utilities: the save, signing and spreading
// of the location database "Locations.ini" (with its ".sig") to every
// location, the disaster-recovery folder "QuorvaneBMR" at every location root
// (the install folder's "mount", "NLS" and "Common" folders and the client
// API folder), a file copy between two folders, the highest record number of
// the location database and a file's time of last change.
//
// The save and the spread run inside a sanity hold (ReplibSanity.h), so they
// never overlap a sanity check; every failure returns 0 with the hold
// released and GEN_flForceRedundentConfigurationFiles as it was.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>
#include <string>

// Constants
#define REPLIB_UTILS_BMR_FOLDER "QuorvaneBMR"
#define REPLIB_UTILS_API_FOLDER "TempFolderForQuorvaneQrmBmrDll"
#define REPLIB_UTILS_FOLDER_SIZE 520
#define REPLIB_UTILS_RECORD_TITLE "[Record"
// The location database is read in pieces of this size.
#define REPLIB_UTILS_RECORD_PIECE 512

// Records
// Finds the highest "[Record%d" number of a text fed piece by piece. The end
// of a piece that may begin a title (at most 64 bytes) is carried into the
// next, so a title that straddles two pieces is read whole.
class RepLibRecordScanner {
 public:
  void Feed(const char* pData, size_t dwLength);
  // The text ended: a carried title is read as it stands.
  void Finish();
  int Highest() const { return m_iHighest; }

 private:
  void Scan(bool flLast);
  std::string m_sCarry;
  int m_iHighest = 0;
};

// Operations
// Saves, signs and spreads the location database, then runs a sanity check;
// 1, or 0 when the save, the signing or the spread failed.
int RepLib_Utils_S_SaveDB(void);
// Copies "Locations.ini" and its ".sig" to every location (with flLock 1
// inside a sanity hold); 1, or 0.
int RepLib_Utils_S_SpreadLocations(int flLock);
// Fills "QuorvaneBMR" at every location from the install folder; 1, or 0.
int RepLib_Utils_S_SpreadBriskMount(int flLock);
// Builds the client API folder (a new temporary folder) and returns its path
// (REPLIB_UTILS_FOLDER_SIZE bytes); 1, or 0 with nothing left behind.
int RepLib_Utils_CreateQrmApiTempFolder(char* pszFolder);
// Copies source folder + "\" + source name to target folder + "\" + target name; 1, or 0.
int RepLib_Utils_CopyFileUsingFoldersPath(const char* pszSourceFolder, const char* pszSourceName,
                                          const char* pszTargetFolder, const char* pszTargetName,
                                          BOOL flFailIfExists);
// The highest record number of the server's "Locations.ini" (0 without
// records); 1, or 0 when it cannot be read.
int RepLib_Utils_S_GetNumberOfRecordsInFile(DWORD* pdwCount);
// The same for any file.
int RepLib_Utils_GetNumberOfRecordsInFile(const char* pszPath, DWORD* pdwCount);
// A file's time of last change in seconds; 1, or 0.
int RepLib_Utils_S_GetLastTimeModificationOfFile(const char* pszPath, DWORD* pdwTime);
