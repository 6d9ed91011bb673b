// Helpers shared by the ml_ wrapper families (not for other modules): the
// UTF-8/UTF-16 codec, the argument checks of the wrapper pattern and the
// server-path to Linux-path step.
#pragma once

#include "platform/ml.h"
#include "platform/mlLogger.h"

#include <climits>
#include <cstddef>
#include <string>

// Linux path buffer of one mapped path argument.
#define ML_LINUX_PATH_SIZE PATH_MAX

// The wrapper's conversion failure line.
#define ML_LOG_CONVERT_FAIL(name) ml_Logger(name " has failed to convert at %d line, file: %s", __LINE__, __FILE__)
#define ML_LOG_CONVERT_FAIL_N(name, n) \
  ml_Logger(name " has failed to convert " #n " at %d line, file: %s", __LINE__, __FILE__)

// Decodes srcLen bytes of UTF-8 into UTF-16. With dst null only measures.
// Returns the unit count, or -1 with *pdwErr set (ERROR_NO_UNICODE_TRANSLATION
// for ill-formed text, ERROR_INSUFFICIENT_BUFFER when dst is too small).
long ML_Utf8To16(const char* src, size_t srcLen, WCHAR* dst, size_t dstUnits, DWORD* pdwErr);
// Encodes srcUnits UTF-16 units into UTF-8; the same conventions in bytes.
// A lone surrogate is ill-formed.
long ML_Utf16To8(const WCHAR* src, size_t srcUnits, char* dst, size_t dstBytes, DWORD* pdwErr);

// Whether a UTF-8 argument converts into a buffer of iUnits UTF-16 units,
// terminator included (present, well-formed, short enough). Silent.
bool ML_ArgFits(const char* psz, size_t dwUnits = ML_CONVERT_BUFFER_UNITS);

// The UTF-8 size (terminator included) of a UTF-8 text that was checked.
inline size_t ML_Size(const char* psz) { return std::char_traits<char>::length(psz) + 1; }

// A path argument mapped to Linux.
struct ML_PATH_def {
  char sz[ML_LINUX_PATH_SIZE];
};
// 1: converted and mapped; 0: the argument does not convert (the caller logs);
// -1: the Linux path is too long (last error ERROR_FILENAME_EXCED_RANGE).
int ML_Path(const char* pszPath, ML_PATH_def* pOut);

// Copies a checked UTF-8 text of dwLen bytes into a caller's buffer of dwSize
// bytes with its terminator; 0 when it does not fit (nothing written).
int ML_CopyOut(const char* pszText, size_t dwLen, char* pszOut, size_t dwSize);

// Splits a search pattern into its folder part (up to and including the last
// separator, empty when none) and its name pattern.
void ML_SplitPattern(const char* pszPattern, std::string& sFolder, std::string& sName);
// Name matching of the directory searches: '*' any run, '?' one byte,
// a pattern ending in ".*" also matches names without an extension
// ("*.*" matches every name). Case-sensitive, as the paths are.
bool ML_MatchSearchPattern(const char* pszName, const char* pszPattern);

// Turns a run-time stream mode ("rb", "a+", "wt, ccs=UTF-8", "r+bc") into
// the Linux one, close-on-exec. 0 for an empty or unknown mode.
int ML_StreamMode(const char* pszMode, char* pszOut, size_t dwSize);
