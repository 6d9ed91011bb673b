// Mail utilities over the mail library.
#include "service/SmtpUtils.h"

#include "foundation/HandleMgr.h"
#include "platform/mlFileFunctions.h"
#include "foundation/EventLog.h"

#include <cstdlib>
#include <cstring>
#include <string>

// Globals
Relaxed<DWORD> SMTPUTILS_dwTimeOutSecs = SMTPUTILS_DEFAULT_TIMEOUT_SECS;

// The library's text for its last error ("" when it has none).
static void SU_LastError(char* pszOut) {
  // The text goes into trace lines with %s, so the buffer is made an empty string when the library
  // has nothing to give. The caller's buffer must hold SMTPUTILS_ERROR_TEXT_SIZE bytes, because
  // the size is taken from the constant and not passed in.
  if (!ml_SocketToolsSmtpGetLastErrorAsString(pszOut, SMTPUTILS_ERROR_TEXT_SIZE)) pszOut[0] = 0;
}

// Base64 of the bytes into a new buffer (null, traced under the caller's
// name, when it cannot be made); its length in *piLength.
static char* SU_Encode(const char* pszCaller, const void* pData, size_t dwLength, INT* piLength) {
  // Two passes: the call with a null buffer only asks for the encoded size, the second call fills
  // the buffer. A negative size skips the allocation and takes the same road out as a failed
  // malloc.
  INT size = EncodeBuffer(pData, static_cast<INT>(dwLength), nullptr, 0, SMTP_ENCODE_BASE64);
  char* buffer = size >= 0 ? static_cast<char*>(malloc(static_cast<size_t>(size) + 1)) : nullptr;
  if (!buffer) {
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT, "%s: failed to allocate %u bytes\n", pszCaller,
                    static_cast<unsigned>(size + 1));
    return nullptr;
  }
  *piLength = EncodeBuffer(pData, static_cast<INT>(dwLength), buffer, size + 1, SMTP_ENCODE_BASE64);
  // The buffer belongs to this function until it is returned, so a failed second pass frees it
  // here. After a successful return the caller must free() it.
  if (*piLength < 0) {
    char error[SMTPUTILS_ERROR_TEXT_SIZE];
    SU_LastError(error);
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT, "%s: ml_EncodeBuffer failed with error %s\n", pszCaller, error);
    free(buffer);
    return nullptr;
  }
  return buffer;
}

// Byte length of the UTF-8 character that starts with this byte (1 for a
// byte that starts none).
static size_t SU_CharLength(unsigned char c) {
  // The ranges are tested from the top down, so a byte such as 0xF8 misses the first test and gets
  // 1 from the second. Continuation bytes 0x80 to 0xBF and the bytes 0xC0 and 0xC1 fall through to
  // the last line. The result is never 0, which keeps the subject loop moving on malformed text.
  if (c >= 0xF0 && c <= 0xF4) return 4;
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

// Walks the list from comma to comma and stops at the first address that fails. Addresses added
// before that stay with the message, so the caller has to give up the connection rather than go
// on. Spaces next to a comma are passed on as part of the address.
int SMTPUTILS_AddRecipientList(SMTP_HCLIENT hClient, const char* pszRecipients) {
  if (!pszRecipients) return 1;
  const char* p = pszRecipients;
  while (*p) {
    const char* comma = strchr(p, ',');
    size_t length = comma ? static_cast<size_t>(comma - p) : strlen(p);
    char address[SMTPUTILS_ADDRESS_SIZE];
    // The longest address that fits has 999 bytes, one less than the buffer, which leaves room for
    // the terminating zero. A longer one is still copied in part, but that copy is used for the
    // trace line alone.
    bool fits = length < sizeof address;
    memcpy(address, p, fits ? length : sizeof address - 1);
    address[fits ? length : sizeof address - 1] = 0;
    // An address too long for its buffer is refused rather than cut.
    if (!fits) SmtpSetLastError(SMTP_ERROR_INVALID_ADDRESS);
    // An address that does not fit never reaches the library. Its error code was set just before,
    // so SU_LastError below finds a text for this case as well.
    if (!fits || ml_SocketToolsSmtpAddRecipient(hClient, address) == SMTP_ERROR) {
      char error[SMTPUTILS_ERROR_TEXT_SIZE];
      SU_LastError(error);
      EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
                      "SMTPUTILS_AddRecipientList: ml_SocketToolsSmtpAddRecipient failed for recipient %s (error %s)\n",
                      address, error);
      return 0;
    }
    // The last address has no comma after it. With a comma at the end, as in "a@x,", p lands on
    // the terminating zero and the loop condition ends the walk without adding an empty address.
    if (!comma) break;
    p = comma + 1;
  }
  return 1;
}

int SMTPUTILS_AddStandardHeaderToMessage(SMTP_HCLIENT hClient, const char* pszRecipients, const char* pszSubject) {
  char date[SMTPUTILS_DATE_SIZE];
  if (ml_SocketToolsSmtpGetCurrentDate(date, sizeof date) == SMTP_ERROR) {
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
                    "SMTPUTILS_AddStandardHeaderToMessage: ml_SocketToolsSmtpGetCurrentDate failed\n");
    return 0;
  }
  std::string header;
  header.reserve(SMTPUTILS_HEADER_SIZE);
  header += "Date:  ";
  header += date;
  header += "\nTo:  ";
  header += pszRecipients ? pszRecipients : "";
  header += "\n";

  // The subject as encoded words of whole characters, one per folded line.
  const char* subject = pszSubject ? pszSubject : "";
  size_t length = strlen(subject);
  header += "Subject:  ";
  size_t start = 0;
  // A do loop, so that an empty subject still gets one encoded word with nothing in it. Every word
  // is encoded separately and therefore carries its own Base64 padding and can be decoded alone.
  do {
    size_t end = start;
    while (end < length) {
      size_t n = SU_CharLength(static_cast<unsigned char>(subject[end]));
      // A character cut off at the end of the subject claims more bytes than are left; the length
      // is clipped so that the encoder does not read past the terminating zero.
      if (end + n > length) n = length - end;
      // Breaks before the character that would pass the limit. With 44 bytes collected and a
      // 2-byte character next, 46 is over 45, so the word ends at 44 and the character opens the
      // next one. The test on end > start makes sure a word takes at least one character, or the
      // outer loop would never advance.
      if (end > start && end + n - start > SMTPUTILS_SUBJECT_WORD_BYTES) break;
      end += n;
    }
    INT encodedLength = 0;
    char* encoded =
        SU_Encode("SMTPUTILS_AddStandardHeaderToMessage", subject + start, end - start, &encodedLength);
    if (!encoded) return 0;
    // The space at the start of the new line marks it as a continuation of the Subject header;
    // without it the line would be read as a header of its own.
    if (start) header += "\n ";
    header += "=?UTF-8?B?";
    header.append(encoded, static_cast<size_t>(encodedLength));
    header += "?=";
    free(encoded);
    start = end;
  } while (start < length);
  header += "\nContent-type: text/plain; charset=UTF-8\n";
  header += "Content-transfer-encoding: base64\n";
  // The first of these line feeds makes the empty line that ends the header. The second already
  // belongs to the body, where Base64 decoders skip line breaks.
  header += "\n\n";

  if (ml_SocketToolsSmtpAppendMessage(hClient, header.data(), static_cast<INT>(header.size()), SMTP_MESSAGE_RAW) ==
      SMTP_ERROR) {
    char error[SMTPUTILS_ERROR_TEXT_SIZE];
    SU_LastError(error);
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
                    "SMTPUTILS_AddStandardHeaderToMessage: ml_SocketToolsSmtpAppendMessage failed (error %s)\n", error);
    return 0;
  }
  return 1;
}

int SMTPUTILS_S_SendBufferAsMailWithHeader(const char* pszServer, const char* pszSender, const char* pszRecipients,
                                           const char* pszSubject, const char* pszBody, DWORD) {
  char error[SMTPUTILS_ERROR_TEXT_SIZE];
  const char* server = pszServer ? pszServer : "";
  // The connect call gets the server pointer as given; the variable server exists so that the
  // trace lines have a string to print when it is null.
  SMTP_HCLIENT client =
      ml_SocketToolsSmtpConnect(pszServer, 0, SMTPUTILS_dwTimeOutSecs, SMTPUTILS_CONNECT_OPTIONS, nullptr);
  if (client == SMTP_INVALID_CLIENT) {
    SU_LastError(error);
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
                    "SMTPUTILS_S_SendBufferAsMailWithHeader: ml_SocketToolsSmtpConnect failed to server %s (error %s)\n",
                    server, error);
    return 0;
  }
  // From here on the connection is open, so each early return has to disconnect first.
  if (ml_SocketToolsSmtpCreateMessage(client, pszSender, 0, 1) == SMTP_ERROR) {
    SU_LastError(error);
    EVENT_LOG_TRACE(
        SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
        "SMTPUTILS_S_SendBufferAsMailWithHeader: ml_SocketToolsSmtpCreateMessage failed to server %s (error %s)\n",
        server, error);
    ml_SocketToolsSmtpDisconnect(client);
    return 0;
  }
  // These calls tell the mail server whom to deliver to. The To line written by the header step is
  // display text made from the same list, so adding an address to one does not add it to the
  // other.
  if (!SMTPUTILS_AddRecipientList(client, pszRecipients)) {
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
                    "SMTPUTILS_S_SendBufferAsMailWithHeader: SMTPUTILS_AddRecipientList failed to server %s\n", server);
    ml_SocketToolsSmtpDisconnect(client);
    return 0;
  }
  if (!SMTPUTILS_AddStandardHeaderToMessage(client, pszRecipients, pszSubject)) {
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
                    "SMTPUTILS_S_SendBufferAsMailWithHeader: SMTPUTILS_AddStandardHeaderToMessage failed to server %s\n",
                    server);
    ml_SocketToolsSmtpDisconnect(client);
    return 0;
  }

  const char* body = pszBody ? pszBody : "";
  INT encodedLength = 0;
  char* encoded = SU_Encode("SMTPUTILS_S_SendBufferAsMailWithHeader", body, strlen(body), &encodedLength);
  // Becomes 1 only after both the append and the close of the message have succeeded; the failure
  // branches just trace and fall through to the shared clean-up.
  int sent = 0;
  // A message without its body is never sent: the connection is dropped.
  if (encoded) {
    if (ml_SocketToolsSmtpAppendMessage(client, encoded, encodedLength, SMTP_MESSAGE_RAW) == SMTP_ERROR) {
      SU_LastError(error);
      EVENT_LOG_TRACE(
          SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
          "SMTPUTILS_S_SendBufferAsMailWithHeader: ml_SocketToolsSmtpAppendMessage failed to server %s (error %s)\n",
          server, error);
    } else if (ml_SocketToolsSmtpCloseMessage(client) == SMTP_ERROR) {
      SU_LastError(error);
      EVENT_LOG_TRACE(
          SMTPUTILS_TRACE_LEVEL, HEARTBEAT,
          "SMTPUTILS_S_SendBufferAsMailWithHeader: ml_SocketToolsSmtpCloseMessage failed to server %s (error %s)\n",
          server, error);
    } else {
      sent = 1;
    }
  }
  ml_SocketToolsSmtpDisconnect(client);
  // Reached with a null pointer when the encoding failed, which free() accepts.
  free(encoded);
  return sent;
}

int SMTPUTILS_S_SendFileAsMailWithHeader(const char* pszServer, const char* pszSender, const char* pszRecipients,
                                         const char* pszSubject, const char* pszPath) {
  char* body = CreateBufferFromFile(pszPath);
  if (!body) return 0;
  // The body is handled as text: a zero byte inside the file ends the mail there. An empty file is
  // no failure and gives a mail with an empty body.
  int sent = SMTPUTILS_S_SendBufferAsMailWithHeader(pszServer, pszSender, pszRecipients, pszSubject, body,
                                                    static_cast<DWORD>(strlen(body)));
  free(body);
  return sent;
}

char* CreateBufferFromFile(const char* pszPath) {
  struct stat st;
  // The upper limit keeps the size plus the terminating zero within 31 bits. Anything larger is
  // refused before memory is asked for.
  if (!pszPath || HANDLE_MGR_stat(pszPath, &st) != 0 || st.st_size < 0 || st.st_size >= 0x7FFFFFFF) return nullptr;
  DWORD size = static_cast<DWORD>(st.st_size);
  char* buffer = static_cast<char*>(malloc(size + 1u));
  if (!buffer) return nullptr;
  DWORD read = 0;
  if (!ReadBufferFromFile(pszPath, buffer, size, &read)) {
    free(buffer);
    return nullptr;
  }
  // The terminator goes after the bytes really read, not at the size from stat, because the file
  // may have become shorter between the two calls.
  buffer[read] = 0;
  return buffer;
}

int ReadBufferFromFile(const char* pszPath, char* pBuffer, DWORD dwSize, DWORD* pdwBytesRead) {
  if (pdwBytesRead) *pdwBytesRead = 0;
  // A null path takes the same road as a file that cannot be opened.
  int handle = pszPath ? HANDLE_MGR_Open(pszPath, _O_RDONLY | _O_BINARY, 0) : -1;
  if (handle == -1) {
    EVENT_LOG_TRACE(SMTPUTILS_TRACE_LEVEL, HEARTBEAT, "ReadBufferFromFile: Failed to open %s for reading\n",
                    pszPath ? pszPath : "");
    return 0;
  }
  DWORD total = 0;
  // One read may deliver less than was asked for, so the loop goes on until the buffer is full or
  // a read gives nothing. The result is 1 once the file was opened; callers learn from the count
  // how much arrived.
  while (total < dwSize) {
    int n = HANDLE_MGR_read(handle, pBuffer + total, dwSize - total);
    if (n <= 0) break;
    total += static_cast<DWORD>(n);
  }
  HANDLE_MGR_Close(handle);
  if (pdwBytesRead) *pdwBytesRead = total;
  return 1;
}
