// Directory walking for the whole server: a file search that yields full
// path names, creation of every folder along a path, removal, copy and move
// of folder trees in the repository (keeping the repository's own marker
// files and the deduplicating store's data), opening and closing every file
// of a tree, removal of files by name ending, the wildcard match of the
// administrative clients' file search. The repository's deduplicating store
// registers how its files are deleted (DIR_SEARCH_S_RegisterStoreFileDelete);
// until it does, a tree removal deletes every file as a plain file.
//
// Walks never follow a linked folder: a link found in a tree is an entry of
// its own (removal deletes the link, not what it points to).
#pragma once

#include "platform/WinTypes.h"

// Constants
#define WIN32_SEARCH_PATH_SIZE 520  // folder part of a search, and every full name returned
// Files a tree removal never deletes (names containing it) and folders it
// never enters; a tree whose path contains DIR_SEARCH_UNTOUCHABLE_PATH is left alone.
#define DIR_SEARCH_LOCATION_SIGNATURE_FILE "KZSignature.txt"
#define DIR_SEARCH_CDP_FOLDER "ContSnap"
#define DIR_SEARCH_UNTOUCHABLE_PATH "\\0_0"
// Results of a tree copy.
#define DIR_SEARCH_COPY_FAILED 0
#define DIR_SEARCH_COPY_DONE 2
// The deduplicating store's data folder, which a tree removal never enters,
// and its access-test file, which it never deletes.
#define DIR_SEARCH_STORE_DATA_FOLDER "sn_data"
#define DIR_SEARCH_STORE_ACCESS_TEST_FILE "sn_access_test"

// Records: one search, on the caller's stack.
struct WIN32_SEARCH_FILE_def {
  char szPath[WIN32_SEARCH_PATH_SIZE];  // the pattern's folder part, ending in a separator
  HANDLE hFind;                         // INVALID_HANDLE_VALUE when closed
};

// Operations

// Starts a search. A pattern without any backslash is a folder: "\*.*" is
// appended. The first full name (folder part and found name, "." and ".."
// included) goes into pszFullName (WIN32_SEARCH_PATH_SIZE bytes). 1 also when
// nothing matches (empty name); 0 on other errors.
int WIN32_SearchFileStart(WIN32_SEARCH_FILE_def* pSearch, const char* pszPattern, char* pszFullName);
// The next full name; an empty name and 1 at the end; 0 on other errors.
int WIN32_SearchFileNext(WIN32_SEARCH_FILE_def* pSearch, char* pszFullName);
// Closes the search; 1 when it was not open.
int WIN32_SearchFileClose(WIN32_SEARCH_FILE_def* pSearch);
// Creates every folder along the path at each backslash or slash (the last
// component only when the path ends in a separator). Always 1.
int DIR_SEARCH_CreateSubDirectories(const char* pszPath);
// 1 when the name matches the pattern: '*' any run, '?' exactly one
// character; without flCase both are compared in lower case.
int MatchWildCardAscii(const char* pszName, const char* pszPattern, int flCase);

// Tree removal of a folder path ending in a backslash: every file but the
// marker files (deduplicated ones through their store), every folder but
// the store's data folders, then the folder itself. 1 when the top folder
// was removed; a path containing DIR_SEARCH_UNTOUCHABLE_PATH is left alone
// and gives 1.
int DIR_SEARCH_S_RemoveSubDirectories(const char* pszPath);
// The same, keeping "ContSnap" folders (continuous data).
int DIR_SEARCH_S_RemoveSubDirectoriesWithoutCDP(const char* pszPath);
// Copies the source tree into the destination (both ending in a backslash),
// replacing files of the same names; with flMove each file is deleted after
// its copy and the emptied source folders are removed. 2 when every file was
// copied, 0 at the first file that cannot be (or when the destination is the
// source or lies inside it).
int DIR_SEARCH_S_CopySubDirectories(const char* pszDestination, const char* pszSource, int flMove);
int DIR_SEARCH_S_MoveSubDirectories(const char* pszDestination, const char* pszSource);
// Opens every file of the tree but "KZSignature.txt" for reading and writing
// once and closes it; 1.
int DIR_SEARCH_S_OpenCloseAllFilesInDirectory(const char* pszPath);
// Deletes the folder's files (not its sub-folders) in whose full name the
// first occurrence of the text ends the name; 1.
int DIR_SEARCH_S_RemoveDirectorieContentFiltered(const char* pszFolder, const char* pszEnding);
// Registers the deduplicating store's delete (null unregisters): given a
// file's full name it deletes the file through the store and returns 1 when
// the file is one of the store's, else returns 0 and the removal deletes the
// file itself.
void DIR_SEARCH_S_RegisterStoreFileDelete(int (*pfnDelete)(const char* pszPath));
