// The configuration-file engine: every text file in which the server keeps
// settings or state is a sequence of sections, each opened by a title line
// "[title]" and holding value lines ("subject\t=\tvalue") and lists (a header
// line "subject\t@" followed by one "\tentry" line per entry, newest first).
// The engine reads and changes such a file through an open handle, or a copy
// of such a text held in memory (CONF_BUFFER_def). A change of a file is made
// on its whole text in memory and written as a new file renamed over the old
// one (ConfIo.h), so that a crash or a full disk leaves the old text or the
// new one; a change that cannot be written fails and leaves the file as it
// was. Several changes of one file can be made in one step: between
// CONF_S_BeginChanges and CONF_S_EndChanges the operations on the handle
// change the file's text in memory (reads on the handle see the changes),
// and the end writes the text once, the same way.
//
// Lines end with a line feed; carriage returns are dropped when reading. A
// line longer than a search can read (CONF_LINE_BUFFER_SIZE - 1 bytes) is
// passed over with a warning naming its line number. A
// new value line or list goes first in its section, a new entry first in its
// list. The engine takes no lock over a file: each caller opens, works and
// closes under the lock of that file. Every operation leaves the handle's
// position at the start of the title it worked on, where the next search of
// the same title begins.
//
// Titles, subjects, values and entries are refused when they hold a carriage
// return or a line feed, and a written subject when it is empty or starts
// with "[" or a tab: such texts would break the line structure of the file.
#pragma once

#include "foundation/MemPool.h"
#include "foundation/SharedFlag.h"
#include "platform/WinTypes.h"

#include <cstdint>

// Constants
#define CONF_MAX_TITLE_SIZE 2590        // longest title
#define CONF_MAX_SUBJECT_SIZE 2590      // longest subject; subject + value (or entry) of a write
#define CONF_LINE_BUFFER_SIZE 2600      // lines of at most 2599 bytes can be read
#define CONF_OPEN_SPACE_BUFFER_SIZE 4096
#define CONF_MOVE_BLOCK_SIZE 4096       // block of the scans over a text (long lines)
#define CONF_OPEN_RETRY_DELAY_MS 2000

// Open types of CONF_S_OpenFile / CONF_OpenFile.
#define CONF_OPEN_CREATE_NEW 0          // exclusive create, read-write
#define CONF_OPEN_ALWAYS 1              // open or create, read-write
#define CONF_OPEN_EXISTING 2            // open an existing file read-write
#define CONF_OPEN_READ_ONLY 3           // open an existing file read-only (not in the repository)

// Run-time open flags the open types map to.
#define CONF_O_RDONLY 0x0000
#define CONF_O_RDWR 0x0002
#define CONF_O_CREAT 0x0100
#define CONF_O_TRUNC 0x0200
#define CONF_O_EXCL 0x0400
#define CONF_O_BINARY 0x8000

// Head of a new file.
#define CONF_FILE_VERSION_TEXT "Configuration file version"
#define CONF_FILE_VERSION_NUMBER 6
#define CONF_FILE_VERSION_MAKER "(Torvil Ltd.)"
#define CONF_OBJECT_INFORMATION_TITLE "Object information"
#define CONF_GUID_SUBJECT "GUID"
#define CONF_GUID_SIZE 16

// Value cache: four size classes; a value of 255 bytes or more is not cached.
#define CONF_CACHE_CLASSES 4
#define CONF_CACHE_NODE_HEAD_SIZE 9
#define CONF_CACHE_POOL_INITIAL 10
#define CONF_CACHE_POOL_GROWTH 1

// Action-item titles of the policies file.
#define CONF_ACTION_ITEM_PREFIX "ACTION ITEM-"
#define CONF_ACTION_ITEMS_INFO_TITLE "Action Items information"
#define CONF_ACTION_ITEMS_LIST_SUBJECT "Action Items list"

// Records
// A configuration text held in memory. The holder allocates data with room
// for every insertion it asks for and says how much in dwSize; an operation
// whose result would not fit is refused and leaves the text unchanged.
struct CONF_BUFFER_def {
  char* pData;        // the text bytes (not terminated)
  DWORD dwUsed;       // bytes of text in use
  int32_t iPosition;  // current byte position, the buffer's file position
  DWORD dwSize;       // bytes allocated at pData
};

// One cached value: the key is the subject hash; a hit also needs the title hash.
struct CONF_CACHE_NODE_def {
  DWORD dwTitleHash;    // CalcHashValue of the title from the file identity value
  DWORD dwSubjectHash;  // CalcHashValue of the subject from the title hash
  BYTE bSizeClass;      // low 2 bits: index into dwSizedOfCacheNodesMemoryPool
  char szValue[1];      // class size bytes, the terminated value
};

// Globals
extern const DWORD dwSizedOfCacheNodesMemoryPool[CONF_CACHE_CLASSES];  // 5, 10, 40, 255
// One pool per size class, "CONF_sCacheNodesMemoryPool.%d" with the chunk size.
extern MEM_POOL_def CONF_sCacheNodesMemoryPool[CONF_CACHE_CLASSES];
extern Relaxed<DWORD> CONF_flIgnoreCheckingNonStandardStrings;
extern char szOpenSpaceBuffer[CONF_OPEN_SPACE_BUFFER_SIZE];     // "DEADBEEF" x 512

// Opening and closing
// Creates the cache pools, table and lock and fills the gap filler; 1/0. A
// second call finds everything in place and returns 1.
int CONF_S_Init(void);
// Opens a configuration file; the in-progress, state and policies files go
// through the manager's guard. A handle or -1.
int CONF_S_OpenFile(const char* pszPath, int iOpenType, int iCheckFlag);
// The opener proper: a new (empty) file receives the head (byte-order mark,
// version line, GUID under "Object information"). A handle or -1.
int CONF_OpenFile(const char* pszPath, int iOpenType, int iCheckFlag);
// Opens a repository file (types 0-2) without writing a head; a handle or -1.
int CONF_S_OpenFileInRepository(const char* pszPath, int iOpenType);
// 1 closed, 0 not closed, -1 for a handle that is not open. A file written
// through the handle is passed to the after-write hook once closed.
int CONF_S_CloseFile(int iHandle);
// Registers the functions called with a file's path before the first write
// through a handle and, by CONF_S_CloseFile, once a handle that wrote is
// closed (nullptr: none).
void CONF_S_SetWriteHooks(void (*pfnBeforeWrite)(const char* pszPath), void (*pfnAfterWrite)(const char* pszPath));
// 0 when the close answers -1, otherwise 1.
int CONF_S_CloseFileInRepository(int iHandle, DWORD dwUnused);
// The 16 GUID bytes (not terminated).
void CONF_S_CreateGUID(char* pGuid);

// Changes in one step. Between the begin and the end, an operation on the
// handle that succeeds (1) has made its change in memory; one that fails
// takes back what it had changed. The end writes every change at once as a
// new file renamed over the old one: 1 written (or nothing changed), 0 the
// changes could not be written and the file holds what it held at the
// begin (logged). Reading never writes. Begins nest; only the outermost end
// writes. Closing the handle ends an open batch as its end would, and then
// answers 0 when the changes could not be written.
int CONF_S_BeginChanges(int iHandle);
int CONF_S_EndChanges(int iHandle);

// Values in an open file ("len" is in-out: the output's size on entry, the
// value's length plus one on success)
int CONF_S_ReadString(int iHandle, const char* pszTitle, const char* pszSubject, char* pszOut, DWORD* pdwLen);
int CONF_S_WriteString(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszValue);
int CONF_S_RemoveSubject(int iHandle, const char* pszTitle, const char* pszSubject);
int CONF_S_RemoveTitle(int iHandle, const char* pszTitle);
int CONF_S_CheckIfTitleIsActionItem(const char* pszTitle, int* piNumber);
// 1 and the title's block (from the line feed before its title line to the
// end of its last line; terminated when there is room); 0 absent, bad
// argument or too small; -1 unreadable, and the handle is then closed.
int CONF_S_ReadTitleToBuffer(int iHandle, char* pOut, const char* pszTitle, DWORD* pdwLen, int iFromCurrent);

// Lists in an open file
int CONF_S_WriteToList(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszEntry);
// The cursor after the first entry (with the entry), or 0.
int32_t CONF_S_ReadFirstInList(int iHandle, const char* pszTitle, const char* pszSubject, char* pszOut,
                               DWORD* pdwLen);
// The next cursor (with the entry), or 0 at the end of the list.
int32_t CONF_S_ReadNextInList(int iHandle, int32_t iCursor, char* pszOut, DWORD* pdwLen);
int CONF_S_ReadFirstInListWithPosition(int iHandle, const char* pszTitle, const char* pszSubject, char* pszOut,
                                       DWORD* pdwLen, int32_t* piEntryPosition, int32_t* piCursor);
int CONF_S_FindInTheList(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszEntry);
int CONF_S_RemoveFromList(int iHandle, const char* pszTitle, const char* pszSubject, const char* pszEntry);
int CONF_S_RemoveList(int iHandle, const char* pszTitle, const char* pszSubject);
int CONF_S_RemoveLine(int iHandle, int32_t iPosition);

// Texts held in memory: the file twins' arguments with the buffer in place
// of the handle. They never touch the value cache.
int CONF_S_ReadStringBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject, char* pszOut,
                            DWORD* pdwLen);
int CONF_S_WriteStringBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                             const char* pszValue);
int CONF_S_RemoveTitleBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle);
int CONF_S_WriteToListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                             const char* pszEntry);
int32_t CONF_S_ReadFirstInListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                                     char* pszOut, DWORD* pdwLen);
int32_t CONF_S_ReadNextInListBuffer(CONF_BUFFER_def* pBuffer, int32_t iCursor, char* pszOut, DWORD* pdwLen);
int CONF_S_RemoveFromListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject,
                                const char* pszEntry);
int CONF_S_RemoveListBuffer(CONF_BUFFER_def* pBuffer, const char* pszTitle, const char* pszSubject);

// Lower layer, also called by other modules
// Reads one line at the current position: 1 a line was read (len = its
// length without the terminator), 0 end of file, -1 too long or unreadable.
int CONF_ReadString(int iHandle, char* pszOut, DWORD* pdwLen);
// Opens a gap of n bytes at the position (the old bytes move up); 1/0.
int CONF_OpenFileSpace(int iHandle, int32_t iPosition, int32_t iCount);
// 1 for every text while CONF_flIgnoreCheckingNonStandardStrings is 1.
int CONF_S_CheckStringValidity(const char* pszText);
// The title index is not used: both look-ups answer -1.
int32_t CONF_S_SeekOffsetFileByIndex(const char* pszPath, const char* pszIndex, int iNumber);
int CONF_S_GetNextValueByIndex(const char* pszPath, const char* pszIndex, int iNumber);
