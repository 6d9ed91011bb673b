// Names made fit for use as file names: the characters a file name may not
// hold on any of the file systems the server writes to (backslash, slash,
// colon, asterisk, question mark, double quote, less-than, greater-than and
// vertical bar) are replaced, a whole run of them by one underscore. Used
// for catalog cache names and for the names the rights checks build from
// job descriptions.
#pragma once

// Operations
// Cleans the text in place; the result is a pointer to its terminating zero,
// or null for a null text.
char* CLCACHE_RemoveIlligalChar(char* pszText);
