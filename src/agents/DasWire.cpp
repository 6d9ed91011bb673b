// The bytes of the disk data channel: the request header the server writes,
// the reply frames it reads and the text at the head of an agent's
// continuous-data message. Nothing here takes a lock or touches a socket.
#include "agents/DAS.h"

#include <cstring>

// Converts between the packed structures of the disk data channel and plain values, holding no
// state between calls. A reply is read in two steps: the preamble check takes the first eight
// bytes and yields the data length, then the decoder takes the whole frame, sorts it by operation
// and offset marker, and leaves a pointer to the data inside the caller's buffer. The
// continuous-data text is parsed on its own by walking a table of literals and numbers, so the
// table's order is the wire order.
void DAS_S_EncodeRequest(BYTE* pbOut, DWORD dwOperation, DWORD dwRequestID, DWORD dwDiskSignature,
                         DWORD dwNumberOfSectors, QWORD qwStartSector) {
  DAS_REQUEST_HEADER_def h;
  h.dwStartSignature.set(DAS_START_SIGNATURE);
  h.bOperation.set(dwOperation);
  h.dwRequestID.set(dwRequestID);
  h.dwDiskSignature.set(dwDiskSignature);
  h.dwNumberOfSectors.set(dwNumberOfSectors);
  h.dwReserved.set(0);
  h.qwStartSector.set(qwStartSector);
  memcpy(pbOut, &h, sizeof h);
}

// The length is written out even when the signature is wrong, so the caller must look at the
// result before using it. pbPreamble must hold at least eight bytes.
int DAS_S_CheckReplyPreamble(const BYTE* pbPreamble, DWORD* pdwDataLength) {
  const DWORD signature = LoadBe32(pbPreamble);
  const DWORD length = LoadBe32(pbPreamble + 4);
  *pdwDataLength = length;
  if (signature != DAS_START_SIGNATURE) return DAS_PREAMBLE_BAD_SIGNATURE;
  // 8 + 16 + length must fit the largest frame; compared without overflow.
  if (length > DAS_MAX_DATA_LENGTH) return DAS_PREAMBLE_TOO_LARGE;
  return DAS_PREAMBLE_OK;
}

// pbData points into pbFrame and nothing is copied, so the frame must outlive psReply. The start
// signature is not looked at here; that is the work of DAS_S_CheckReplyPreamble.
int DAS_S_DecodeReply(const BYTE* pbFrame, DWORD dwFrameLength, DAS_REPLY_def* psReply) {
  memset(psReply, 0, sizeof *psReply);
  if (dwFrameLength < sizeof(DAS_REPLY_HEADER_def)) return DAS_FRAME_INVALID;
  DAS_REPLY_HEADER_def h;
  memcpy(&h, pbFrame, sizeof h);
  const DWORD length = h.dwDataLength.get();
  // The subtraction cannot wrap, because shorter frames were refused above. A frame of exactly the
  // header's size passes only with length 0, and bytes beyond the stated length are ignored.
  if (length > DAS_MAX_DATA_LENGTH || length > dwFrameLength - sizeof h) return DAS_FRAME_INVALID;
  psReply->dwDataLength = length;
  psReply->bOperation = h.bOperation.get();
  psReply->dwRequestID = h.dwRequestID.get();
  psReply->dwStatus = h.dwStatus.get();
  psReply->dwOffset = h.dwOffset.get();
  psReply->pbData = pbFrame + sizeof h;
  // The fields are already filled here, so a frame refused for its operation still leaves them set
  // in psReply.
  if (psReply->bOperation == DAS_OPERATION_WRITE) return DAS_FRAME_WRITE_ACK;
  if (psReply->bOperation != DAS_OPERATION_READ) return DAS_FRAME_INVALID;
  // In a read reply dwOffset does double duty: three marker values name special frames, and any
  // other value is a real offset of a piece of read data.
  switch (psReply->dwOffset) {
    case DAS_MARKER_CONTINUOUS:
      return DAS_FRAME_CONTINUOUS;
    case DAS_MARKER_COW_TRANSACTION:
      return DAS_FRAME_COW_TRANSACTION;
    case DAS_MARKER_QUICK_COW:
      return DAS_FRAME_QUICK_COW;
    default:
      return DAS_FRAME_READ_PIECE;
  }
}

// ------------------------------------------------------------ continuous-data text

namespace {

// ParseNumber only tells hexadecimal from decimal. The width takes effect in the casts of
// DAS_S_ParseContinuousText.
enum class Conversion { Hex32, Dec32, Dec64 };

struct TextField {
  const char* pszLiteral;  // what precedes the number
  Conversion eConversion;
};

// "Command[0x%x]JOB[%d]DataID[%d]DiskID[0x%x]StartSector[%I64d]LengthInSectors[%d]
// AllocMemSize[%d]DataSignature[0x%x]UniqeRelativeTimeStamp[%d]
// dwAbsoluteTimeStampInSecs[%d]MsgID[%d]"; each number is followed by "]".
const TextField kFields[] = {
    {"Command[0x", Conversion::Hex32},
    {"JOB[", Conversion::Dec32},
    {"DataID[", Conversion::Dec32},
    {"DiskID[0x", Conversion::Hex32},
    {"StartSector[", Conversion::Dec64},
    {"LengthInSectors[", Conversion::Dec32},
    {"AllocMemSize[", Conversion::Dec32},
    {"DataSignature[0x", Conversion::Hex32},
    {"UniqeRelativeTimeStamp[", Conversion::Dec32},
    {"dwAbsoluteTimeStampInSecs[", Conversion::Dec32},
    {"MsgID[", Conversion::Dec32},
};

// As the C conversions read them: leading white space, then "%x" an optional
// sign and hexadecimal digits (an optional "0x"), "%d" and "%I64d" an optional
// sign and decimal digits. A value too large wraps to the field's width, as
// the conversions store it. False when no digit follows.
bool ParseNumber(const char* text, size_t* pos, Conversion c, unsigned long long* value) {
  size_t i = *pos;
  while (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')) ++i;
  bool negative = false;
  // The sign is applied after the digits: "-5" gives 0 - 5 in 64 bits, whose low 32 bits are
  // 0xFFFFFFFB, which the caller casts back to -5.
  if (text[i] == '+' || text[i] == '-') negative = text[i++] == '-';
  const unsigned base = c == Conversion::Hex32 ? 16 : 10;
  // The prefix is skipped only when a hexadecimal digit follows it. Otherwise the "0" counts as
  // the number and the scan stops at the "x".
  if (base == 16 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    const char n = text[i + 2];
    if ((n >= '0' && n <= '9') || (n >= 'a' && n <= 'f') || (n >= 'A' && n <= 'F')) i += 2;
  }
  unsigned long long v = 0;
  size_t digits = 0;
  for (;; ++i, ++digits) {
    const char ch = text[i];
    unsigned d;
    if (ch >= '0' && ch <= '9') d = static_cast<unsigned>(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = static_cast<unsigned>(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = static_cast<unsigned>(ch - 'A' + 10);
    else break;
    v = v * base + d;  // unsigned: wraps, never undefined
  }
  // On failure neither *pos nor *value has been changed.
  if (!digits) return false;
  *value = negative ? 0 - v : v;
  *pos = i;
  return true;
}

}  // namespace

// Returns 1 for an acceptable message and 0 otherwise. psText is filled with whatever was
// converted before the first mismatch, and the remaining fields stay 0.
int DAS_S_ParseContinuousText(const BYTE* pbData, DWORD dwLength, DAS_CONTINUOUS_TEXT_def* psText) {
  memset(psText, 0, sizeof *psText);
  if (!pbData) return 0;
  char text[DAS_CONTINUOUS_TEXT_SIZE + 1];
  const DWORD n = dwLength < DAS_CONTINUOUS_TEXT_SIZE ? dwLength : DAS_CONTINUOUS_TEXT_SIZE;
  memcpy(text, pbData, n);
  // The data need not be terminated. This zero stops both strncmp and ParseNumber inside the copy.
  text[n] = 0;
  size_t pos = 0;
  unsigned long long values[sizeof kFields / sizeof kFields[0]] = {};
  DWORD converted = 0;
  for (const TextField& f : kFields) {
    const size_t literal = strlen(f.pszLiteral);
    if (strncmp(text + pos, f.pszLiteral, literal) != 0) break;
    pos += literal;
    if (!ParseNumber(text, &pos, f.eConversion, &values[converted])) break;
    ++converted;
    // The number is already counted, so a text cut off just before a "]" keeps its last field.
    if (text[pos] != ']') break;
    ++pos;
  }
  psText->dwFields = converted;
  // The indices follow the order of kFields; a change to that table must be matched here.
  psText->dwCommand = static_cast<DWORD>(values[0]);
  psText->iJob = static_cast<INT>(static_cast<DWORD>(values[1]));
  psText->iDataID = static_cast<INT>(static_cast<DWORD>(values[2]));
  psText->dwDiskID = static_cast<DWORD>(values[3]);
  psText->llStartSector = static_cast<LONGLONG>(values[4]);
  psText->iLengthInSectors = static_cast<INT>(static_cast<DWORD>(values[5]));
  psText->iAllocMemSize = static_cast<INT>(static_cast<DWORD>(values[6]));
  psText->dwDataSignature = static_cast<DWORD>(values[7]);
  psText->iUniqeRelativeTimeStamp = static_cast<INT>(static_cast<DWORD>(values[8]));
  psText->idwAbsoluteTimeStampInSecs = static_cast<INT>(static_cast<DWORD>(values[9]));
  psText->iMsgID = static_cast<INT>(static_cast<DWORD>(values[10]));
  if (converted < 1 || psText->dwCommand == 0) return 0;
  switch (psText->dwCommand) {
    case CONT_COMMAND_HEADER:
    case CONT_COMMAND_DATA:
      // Header and data messages need all eleven fields, while the two job-end messages below need
      // only the command and the job.
      return converted == sizeof kFields / sizeof kFields[0];
    case CONT_COMMAND_JOB_STOPPED:
    case CONT_COMMAND_JOB_COMPLETED_SUCCESSFULLY:
      return converted >= 2;
    default:
      return 0;
  }
}
