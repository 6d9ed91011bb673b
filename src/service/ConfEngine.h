// The configuration engine's algorithms, written once over a "store": an open
// file (through its handle) or a text held in memory. Used by Conf.cpp only.
#pragma once

#include "service/Conf.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A line longer than the reader's buffer (ReadLine's result).
#define CONF_LINE_TOO_LONG (-2)

// Records
// A configuration text with a current position. Every algorithm below reads
// and moves pos; the file form writes it back to the handle at the end.
class CONF_STORE_def {
 public:
  virtual ~CONF_STORE_def() = default;
  int32_t pos = 0;
  // Reads one line at pos into out (cap bytes; carriage returns dropped,
  // terminated): 1 a line (pos after its line feed), 0 the end (pos at the
  // end), -1 a read error, CONF_LINE_TOO_LONG a line that does not fit (pos
  // unchanged).
  virtual int ReadLine(char* out, DWORD cap, DWORD* len) = 0;
  // The text's length, or -1.
  virtual int32_t Length() = 0;
  // Whether the text may grow by that many bytes.
  virtual bool HasRoom(int64_t growth) = 0;
  // Opens a gap of n bytes at the position (the old bytes move up; pos moves
  // up by n when it lay beyond); 1/0.
  virtual int OpenSpace(int32_t at, int32_t n) = 0;
  // Removes n bytes at the position (pos moves down when it lay beyond); 1/0.
  virtual int RemoveSpace(int32_t at, int32_t n) = 0;
  // Writes n bytes over the text at the position; 1/0.
  virtual int WriteAt(int32_t at, const char* p, int32_t n) = 0;
  // Reads n raw bytes at the position; 1/0.
  virtual int ReadAt(int32_t at, char* p, int32_t n) = 0;
  // ReadLine that passes over a line too long for the buffer (with a warning
  // naming its line number, once per text and line) and reads the next one;
  // start (when given) receives where the line read begins; passedOver (when
  // given) is called with the first cap - 1 bytes of every line passed over.
  int ReadLineSkippingLong(char* out, DWORD cap, DWORD* len, int32_t* start = nullptr,
                           const std::function<void(const char*)>& passedOver = {});
  // What the warnings call the text: a file's path, or "a text in memory".
  virtual std::string Name() { return "a text in memory"; }
  // The operation name that prefixes this store's messages.
  const char* pszOp = "";
  // Memory form: a title not found from the position is searched once more
  // from the start (the same result as the file form's wrap).
  bool flBuffer = false;
};

// The changes of one handle made together (CONF_S_BeginChanges): the file's
// text as the changes left it, written once when the batch ends.
struct CONF_BATCH_def {
  int iDepth = 0;             // Begin calls not yet ended
  bool flLoaded = false;      // text holds the file's text and every change
  bool flChanged = false;     // text differs from the file
  uint64_t qwDevice = 0;      // the file the batch was begun on
  uint64_t qwInode = 0;
  std::vector<char> text;
};

// An open file. Lines are read through a window of the given size, valid
// until the next change; Sync() moves the handle to pos. The first change
// reads the whole file into memory, and every change after it works there:
// the file itself is changed only by Commit(), which writes the new text as a
// new file beside it and renames that over it, so a crash or a full disk
// leaves the old file or the new one, never a mix. While the handle has a
// batch open, the store works on the batch's text instead: Commit() leaves
// the changes there (the batch's end writes them), and an operation that
// fails half way takes its own changes back.
class CONF_FILE_STORE_def : public CONF_STORE_def {
 public:
  CONF_FILE_STORE_def(int iHandle, size_t dwWindow);
  bool Valid() const { return m_flValid; }
  int Sync();
  // Writes the changed text to the file (or, in a batch, keeps it there); 1
  // (also when nothing changed), or 0 with the file as it was (logged).
  // Changes not committed are dropped.
  int Commit();
  // Commit() when the operation succeeded (r == 1), else the changes are
  // dropped; the operation's result, or 0 when the commit failed.
  int32_t Finish(int32_t r);
  std::string Name() override;
  int ReadLine(char* out, DWORD cap, DWORD* len) override;
  int32_t Length() override;
  bool HasRoom(int64_t) override { return true; }
  int OpenSpace(int32_t at, int32_t n) override;
  int RemoveSpace(int32_t at, int32_t n) override;
  int WriteAt(int32_t at, const char* p, int32_t n) override;
  int ReadAt(int32_t at, char* p, int32_t n) override;

 private:
  // How to take one change back (batch form): kind 0 a gap opened at `at`
  // (n bytes), 1 bytes removed at `at` (kept in bytes), 2 bytes written over
  // at `at` (the old ones in bytes, the old length in n).
  struct Undo {
    int kind;
    int32_t at;
    int32_t n;
    std::string bytes;
  };
  int ReadLineQuiet(char* out, DWORD cap, DWORD* len);
  int Fill(int32_t at);
  int Load();
  void Rollback();
  int m_iHandle;
  bool m_flValid;
  std::vector<char> m_window;
  const char* m_pWin = nullptr;  // the window's bytes (m_window, or the text itself once loaded)
  int32_t m_iWinStart = 0;
  int32_t m_iWinLen = 0;
  bool m_flWinEnd = false;
  bool m_flLoaded = false;  // *m_pText holds the file's text and every change
  bool m_flChanged = false;
  std::vector<char> m_text;
  std::vector<char>* m_pText = &m_text;
  CONF_BATCH_def* m_pBatch = nullptr;
  std::vector<Undo> m_undo;
};

// A text held in a CONF_BUFFER_def; Sync() stores pos back into it.
class CONF_BUFFER_STORE_def : public CONF_STORE_def {
 public:
  explicit CONF_BUFFER_STORE_def(CONF_BUFFER_def* pBuffer);
  void Sync() { m_pBuffer->iPosition = pos; }
  int ReadLine(char* out, DWORD cap, DWORD* len) override;
  int32_t Length() override { return static_cast<int32_t>(m_pBuffer->dwUsed); }
  bool HasRoom(int64_t growth) override;
  int OpenSpace(int32_t at, int32_t n) override;
  int RemoveSpace(int32_t at, int32_t n) override;
  int WriteAt(int32_t at, const char* p, int32_t n) override;
  int ReadAt(int32_t at, char* p, int32_t n) override;

 private:
  CONF_BUFFER_def* m_pBuffer;
};

// The lines a value operation removed, overwrote or inserted, so that the
// value cache can forget every subject whose read could have met them.
struct CONF_TOUCHED_LINES_def {
  std::vector<std::string> lines;
};

// Batches (ConfEngine.cpp keeps one per handle)
// Opens a batch on the handle, or nests one more level; 1, or 0 for a handle
// that is not open.
int CONF_BatchBegin(int iHandle);
// Ends one level; the outermost (or flAll) writes the changed text once and
// forgets the batch. 1 written or nothing to write, 0 the text could not be
// written (the file holds what it held before the batch; logged), -1 no
// batch. *pflWritten (when given) tells whether the file was replaced.
int CONF_BatchEnd(int iHandle, bool flAll, bool* pflWritten);
// Whether the handle has a batch open.
bool CONF_BatchOpen(int iHandle);

// Operations (results as the public operations give them)
// 1 when the text may be written as a title, subject, value or entry.
int CONF_IsSafeTitle(const char* pszTitle);
int CONF_IsSafeSubject(const char* pszSubject);
int CONF_IsSafeText(const char* pszText);

// Finds the title from pos with one wrap: 1 found (T its line, I after it,
// pos = I), 0 not found (pos back where it was), -1 a read error.
int CONF_FindTitle(CONF_STORE_def& s, const char* pszTitle, int32_t* piT, int32_t* piI, bool flWrap);

int CONF_EngineReadValue(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, char* pszOut,
                         DWORD* pdwLen);
int CONF_EngineWriteValue(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, const char* pszValue,
                          CONF_TOUCHED_LINES_def* pTouched);
int CONF_EngineRemoveSubject(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject,
                             CONF_TOUCHED_LINES_def* pTouched);
// iMissing: the result for a title that is not there.
int CONF_EngineRemoveTitle(CONF_STORE_def& s, const char* pszTitle, bool flFromStart, int iMissing,
                           CONF_TOUCHED_LINES_def* pTouched);
int CONF_EngineReadTitleBlock(CONF_STORE_def& s, const char* pszTitle, char* pOut, DWORD* pdwLen, bool flFromStart);
int CONF_EngineWriteToList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, const char* pszEntry,
                           bool flEmptyEntryLine);
int32_t CONF_EngineReadFirstInList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, char* pszOut,
                                   DWORD* pdwLen, int32_t* piEntryPosition, int* piTitleFound);
int32_t CONF_EngineReadNextInList(CONF_STORE_def& s, int32_t iCursor, char* pszOut, DWORD* pdwLen);
int CONF_EngineFindInList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, const char* pszEntry);
int CONF_EngineRemoveFromList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject,
                              const char* pszEntry);
int CONF_EngineRemoveList(CONF_STORE_def& s, const char* pszTitle, const char* pszSubject, bool flFromStart);
int CONF_EngineRemoveLine(CONF_STORE_def& s, int32_t iPosition);
