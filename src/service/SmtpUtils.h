// Mail utilities: the server's alert, test and server-down mails. One call
// turns a UTF-8 text into a complete mail and sends it through the mail
// library (platform/Smtp.h) on a connection of its own: connect, create the
// message, add the recipients of a comma-separated list, append the header
// with the subject as a UTF-8 encoded word, append the Base64 body, close,
// disconnect. Nothing is retried here; every failure is traced (level 14,
// module HEARTBEAT) with the library's error text and answered with 0.
//
// The mail as appended (each header line ends with a line feed only; the
// library sends CR LF):
//   "Date:  <date>\n" "To:  <recipients>\n" "Subject:  =?UTF-8?B?<subject>?=\n"
//   "Content-type: text/plain; charset=UTF-8\n" "Content-transfer-encoding: base64\n"
//   "\n\n" and the Base64 body.
// A subject longer than 45 bytes becomes several encoded words on folded
// lines, each of whole characters.
#pragma once

#include "foundation/SharedFlag.h"
#include "platform/Smtp.h"
#include "platform/WinTypes.h"

// Constants
#define SMTPUTILS_HEADER_SIZE 2048
#define SMTPUTILS_ERROR_TEXT_SIZE 1000
#define SMTPUTILS_DATE_SIZE 1000
#define SMTPUTILS_ADDRESS_SIZE 1000
#define SMTPUTILS_CONNECT_OPTIONS 1
#define SMTPUTILS_DEFAULT_TIMEOUT_SECS 30
// Bytes of subject in one encoded word (60 Base64 characters).
#define SMTPUTILS_SUBJECT_WORD_BYTES 45
#define SMTPUTILS_TRACE_LEVEL 14

// Globals
// Time-out of each exchange with the mail server, in seconds (30).
extern Relaxed<DWORD> SMTPUTILS_dwTimeOutSecs;

// Operations
// Sends one mail with the zero-terminated UTF-8 body (its length comes from
// the text; dwBodyLength is not used). The server is "host" or "host:port".
// 1 sent, 0 failed.
int SMTPUTILS_S_SendBufferAsMailWithHeader(const char* pszServer, const char* pszSender, const char* pszRecipients,
                                           const char* pszSubject, const char* pszBody, DWORD dwBodyLength);
// The same with the body read from a file; 1, or 0 (also when the file
// cannot be read: no mail goes out then).
int SMTPUTILS_S_SendFileAsMailWithHeader(const char* pszServer, const char* pszSender, const char* pszRecipients,
                                         const char* pszSubject, const char* pszPath);
// Adds each address of the comma-separated list; 1 when all were added (an
// empty list adds nobody).
int SMTPUTILS_AddRecipientList(SMTP_HCLIENT hClient, const char* pszRecipients);
// Appends the header lines and the blank line; 1, or 0.
int SMTPUTILS_AddStandardHeaderToMessage(SMTP_HCLIENT hClient, const char* pszRecipients, const char* pszSubject);
// The file's contents as a new zero-terminated buffer (free with free()), or null.
char* CreateBufferFromFile(const char* pszPath);
// Reads up to dwSize bytes of a file through the handle manager; 1, or 0.
int ReadBufferFromFile(const char* pszPath, char* pBuffer, DWORD dwSize, DWORD* pdwBytesRead);
