// Small text helpers of the administrative commands: the in-place
// lower-casing of a text, the reader of length-prefixed names ("12 name;with;")
// and the formatter of numbered catalogue messages into a reply string.
#pragma once

#include "platform/WinTypes.h"

// Lower-cases every byte of the text in place; 1 (0 for null).
int tolowerStr(char* pszText);
// Reads "<decimal length> <name>": fails (0) when no blank follows the
// number, the number is negative or exceeds *pdwSize - 1, or the text holds
// fewer bytes than it says; otherwise copies that many bytes after the
// blank, ends them with a zero, puts the length in *pdwSize and answers 1.
int KZCLI_ExtractNameByLength(const char* pszText, char* pszOut, DWORD* pdwSize);
// The numbered catalogue message with its arguments, copied into pszOut
// (at most dwSize bytes with the terminator); 1 (0 when the catalogue has no
// memory: pszOut is then empty).
int CopyErrorMsgToBuffer(char* pszOut, DWORD dwSize, int iMessageNumber, ...);
