// The message catalogue: every text a user reads is a numbered message. The
// caller names a number and passes printf-style arguments; the catalogue
// returns the formatted text in a newly allocated buffer that the caller gives
// back with ml_catFreeNotNull. The catalogue also writes numbers and dates the
// way the user's locale writes them.
//
// The texts are compiled into the server. The messages of the runtime,
// logging and start-up modules are present from the start; every later
// subsystem registers its own numbers and texts with ml_catRegisterMessages
// when it starts (a number registered again takes the newer text). Texts of
// events (numbers below 10000) begin with the message's identifier, "QVS"
// with the number and a severity letter, e.g. "QVS7541E".
//
// Formatting is thread-safe and works before ml_catInit; an unknown number
// gives a text that names the number, never a null text.
#pragma once

#include "platform/WinTypes.h"

#include <cstdarg>
#include <string>

// Constants
#define ML_CAT_DATE_SIZE 32          // buffer of the date forms
#define ML_CAT_NUMBER_MIN_SIZE 27    // room for the longest grouped 64-bit number
#define ML_CAT_FIRST_LABEL 10001     // numbers from here on are labels and status texts

// Records
// One catalogue message: its number and its English text (a printf format
// whose arguments the calling module fixes). The text must live for the
// whole process (a string literal).
struct ML_CAT_MESSAGE_def {
  INT iNumber;
  const char* pszText;
};

// Globals
// Non-null once ml_catInit has succeeded.
extern HMODULE hNlsDll;

// Operations
// Initialises the catalogue for the install folder, component ("server") and
// product code ("QVS"); 1, or 0 for null arguments. A second call returns 1.
int ml_catInit(const char* pszInstallFolder, const char* pszComponent, const char* pszProductCode);
// Registers a table of messages; 1, or 0 for a null table or a null text.
int ml_catRegisterMessages(const ML_CAT_MESSAGE_def* pTable, DWORD dwCount);
// 1 when the number has a text.
int ml_catIsMessageKnown(INT iNumber);

// The formatted message in the user's language (*ppszOut, allocated); 1 on
// success, 0 when no memory (then *ppszOut is null).
int ml_catSprintf(char** ppszOut, INT iNumber, ...);
int ml_catVsprintf(char** ppszOut, INT iNumber, va_list args);
// The same message in English.
int ml_catEngSprintf(char** ppszOut, INT iNumber, ...);
int ml_catEngVsprintf(char** ppszOut, INT iNumber, va_list args);
// The formatted message as a string ("" when no memory).
std::string ml_catString(INT iNumber, ...);
// Gives back a text made by the catalogue; null is ignored.
void ml_catFreeNotNull(void* pText);

// Numbers grouped by thousands ("4,294,967,295") into the buffer of bSize
// bytes; the flag is reserved (0). Returns the buffer (empty text when the
// number does not fit).
char* ml_catNumFormatUint32ToString(DWORD dwValue, char* pszBuffer, BYTE bSize, BYTE bFlag);
char* ml_catNumFormatInt32ToString(INT iValue, char* pszBuffer, BYTE bSize, BYTE bFlag);
char* ml_catNumFormatUint64ToString(QWORD qwValue, char* pszBuffer, BYTE bSize, BYTE bFlag);
// Local date and time of *pdwTime (seconds since 1970) as "12 Jun 2011 10:05:03"
// into a buffer of ML_CAT_DATE_SIZE; returns the buffer.
char* ml_catDateFormatToString(const DWORD* pdwTime, char* pszBuffer);
// The same in universal time: "12 Jun 2011 10:05:03 GMT".
char* ml_catDateGMTFormatToString(const DWORD* pdwTime, char* pszBuffer);
