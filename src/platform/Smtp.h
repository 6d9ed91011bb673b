// The mail library: SMTP client sessions over libcurl and a Base64 encoder,
// with the portable layer's UTF-8 wrappers that the mail utilities call.
//
// A session is opened with SmtpConnect, which reaches the server and greets
// it (so an unreachable server is reported there), then takes one message at
// a time: the sender, the recipients and the message bytes are gathered and
// SmtpCloseMessage sends them in one SMTP transaction (line feeds become
// CR LF on the wire). Every failing call returns -1 and leaves a code in the
// calling thread's last error; SmtpGetErrorString turns it into text (with
// the server's or the network's own words for the last failure).
//
// The ml_SocketToolsSmtp... wrappers check their texts against the portable
// layer's limits (ml.h): a text that does not convert is never passed on,
// the last error becomes SMTP_ERROR_CONVERSION (39030), "NAME has failed to
// convert at %d line, file: %s" goes to mlLog.txt, and the wrapper returns -1.
#pragma once

#include "platform/WinTypes.h"

#include <cstddef>

// Constants
#define SMTP_INVALID_CLIENT (-1)
#define SMTP_ERROR (-1)
#define SMTP_DEFAULT_PORT 25
// Connect option: extended SMTP (EHLO); the only dialogue there is.
#define SMTP_OPTION_EXTENDED 0x1u
// Append options: the bytes as given, or a zero-terminated text.
#define SMTP_MESSAGE_RAW 1u
#define SMTP_MESSAGE_TEXT 2u
// Encoding of EncodeBuffer.
#define SMTP_ENCODE_BASE64 1u
// Base64 lines are at most 76 characters (RFC 2045), separated by CR LF.
#define SMTP_BASE64_LINE_LENGTH 76
// Largest text the wrappers take or return, in UTF-16 units with the terminator.
#define SMTP_TEXT_UNITS 2048
// Longest mail address.
#define SMTP_MAX_ADDRESS_LENGTH 998

// Error codes of the last error.
#define SMTP_ERROR_NONE 0u
#define SMTP_ERROR_INVALID_HANDLE 39001u
#define SMTP_ERROR_INVALID_PARAMETER 39002u
#define SMTP_ERROR_INVALID_ADDRESS 39003u
#define SMTP_ERROR_INVALID_SERVER 39004u
#define SMTP_ERROR_RESOLVE 39005u
#define SMTP_ERROR_CONNECT 39006u
#define SMTP_ERROR_TIMEOUT 39007u
#define SMTP_ERROR_NO_MESSAGE 39008u
#define SMTP_ERROR_NO_RECIPIENTS 39009u
#define SMTP_ERROR_REJECTED 39010u
#define SMTP_ERROR_TRANSFER 39011u
#define SMTP_ERROR_BUFFER_TOO_SMALL 39012u
#define SMTP_ERROR_OUT_OF_MEMORY 39013u
#define SMTP_ERROR_CONVERSION 39030u

// Records
// One session; SMTP_INVALID_CLIENT means none.
typedef INT SMTP_HCLIENT;

// Operations of the library
// Opens a session with the server ("host", "host:port", "[v6 address]" or
// "[v6 address]:port"; a port in the text is used when dwPort is 0, else
// SMTP_DEFAULT_PORT) and greets it. dwTimeOut in seconds bounds each
// exchange. pszLocalDomain names this host in the greeting (null: libcurl's
// default). The session or SMTP_INVALID_CLIENT.
SMTP_HCLIENT SmtpConnect(const char* pszHost, UINT dwPort, UINT dwTimeOut, DWORD dwOptions, const char* pszLocalDomain);
// Starts a message from the sender (null or empty: the null sender "<>").
// The options are kept. 0, or -1.
INT SmtpCreateMessage(SMTP_HCLIENT hClient, const char* pszFrom, DWORD dwOption1, DWORD dwOption2);
// Adds one recipient (blanks around it are dropped). 0, or -1.
INT SmtpAddRecipient(SMTP_HCLIENT hClient, const char* pszRecipient);
// Appends to the message: dwLength bytes, or with SMTP_MESSAGE_TEXT the
// zero-terminated text (dwLength unused). 0, or -1.
INT SmtpAppendMessage(SMTP_HCLIENT hClient, const void* pData, INT iLength, DWORD dwOptions);
// Sends the message; 0, or -1. The session can then take another message.
INT SmtpCloseMessage(SMTP_HCLIENT hClient);
// Ends the session (a message not closed is dropped); 0, or -1.
INT SmtpDisconnect(SMTP_HCLIENT hClient);
// The current local date as a mail's "Date" header takes it
// ("Tue, 12 Mar 2024 10:05:03 +0100"); its length, or -1.
INT SmtpGetCurrentDate(char* pszBuffer, INT iSize);
// The calling thread's last error.
DWORD SmtpGetLastError(void);
void SmtpSetLastError(DWORD dwError);
// The text of an error code; its length, or 0 when there is none (code 0)
// or it does not fit.
INT SmtpGetErrorString(DWORD dwError, char* pszBuffer, INT iSize);
// Base64 of iLength bytes into pszTarget (iSize bytes; terminated when there
// is room), in lines of 76 characters. The encoded length, or -1. With a
// null target only the length is returned.
INT EncodeBuffer(const void* pSource, INT iLength, char* pszTarget, INT iSize, DWORD dwEncoding);

// The portable layer's wrappers (UTF-8 texts, each at most 2047 UTF-16 units)
SMTP_HCLIENT ml_SocketToolsSmtpConnect(const char* pszHost, UINT dwPort, UINT dwTimeOut, DWORD dwOptions,
                                       const char* pszLocalDomain);
INT ml_SocketToolsSmtpCreateMessage(SMTP_HCLIENT hClient, const char* pszFrom, DWORD dwOption1, DWORD dwOption2);
INT ml_SocketToolsSmtpAddRecipient(SMTP_HCLIENT hClient, const char* pszRecipient);
// Options 2: a zero-terminated text (at most 2047 UTF-16 units); any other
// options: iLength bytes unchanged.
INT ml_SocketToolsSmtpAppendMessage(SMTP_HCLIENT hClient, const void* pData, INT iLength, DWORD dwOptions);
INT ml_SocketToolsSmtpCloseMessage(SMTP_HCLIENT hClient);
INT ml_SocketToolsSmtpDisconnect(SMTP_HCLIENT hClient);
// The date text into a buffer of at most 2048 bytes; its length, or -1.
INT ml_SocketToolsSmtpGetCurrentDate(char* pszBuffer, INT iSize);
// The last error's text into the buffer; 1, or 0 when there is none or it
// does not fit.
BOOL ml_SocketToolsSmtpGetLastErrorAsString(char* pszBuffer, INT iSize);
