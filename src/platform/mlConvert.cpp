// The layer's UTF-8/UTF-16 codec and the conversion routines built on it.
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/ml.h"
#include "platform/mlInternal.h"
#include "platform/mlLogger.h"

#include <cerrno>
#include <cstring>

// Codec

long ML_Utf8To16(const char* src, size_t srcLen, WCHAR* dst, size_t dstUnits, DWORD* pdwErr) {
  // The lead byte fixes how many continuation bytes follow and the smallest code point that length
  // may carry. With dst null the loop counts units and ignores dstUnits, so callers can measure
  // first and convert later. A zero byte is converted like other text, and *pdwErr is written on
  // failure alone.
  const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0, n = 0;
  while (i < srcLen) {
    uint32_t c = s[i];
    size_t need;
    uint32_t min;
    if (c < 0x80) {
      need = 0;
      min = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      c &= 0x1F;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      c &= 0x0F;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      c &= 0x07;
      min = 0x10000;
    } else {
      *pdwErr = ERROR_NO_UNICODE_TRANSLATION;
      return -1;
    }
    // i is below srcLen here, so the subtraction cannot wrap. The check must come before the loop
    // below reads s[i + k].
    if (srcLen - i - 1 < need) {  // truncated sequence
      *pdwErr = ERROR_NO_UNICODE_TRANSLATION;
      return -1;
    }
    for (size_t k = 1; k <= need; ++k) {
      unsigned char b = s[i + k];
      if ((b & 0xC0) != 0x80) {
        *pdwErr = ERROR_NO_UNICODE_TRANSLATION;
        return -1;
      }
      c = (c << 6) | (b & 0x3F);
    }
    // min rejects overlong forms: E0 80 80 decodes to 0, which is below 0x800. The other tests
    // drop values past the Unicode limit, such as F4 90 80 80, which gives 0x110000, and
    // surrogates written as UTF-8.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      *pdwErr = ERROR_NO_UNICODE_TRANSLATION;
      return -1;
    }
    size_t units = c >= 0x10000 ? 2 : 1;
    if (dst) {
      if (n + units > dstUnits) {
        *pdwErr = ERROR_INSUFFICIENT_BUFFER;
        return -1;
      }
      if (units == 2) {
        // U+1F600 becomes 0xF600 after the subtraction; its upper ten bits, 0x3D, give D83D and
        // its lower ten, 0x200, give DE00.
        c -= 0x10000;
        dst[n] = static_cast<WCHAR>(0xD800 + (c >> 10));
        dst[n + 1] = static_cast<WCHAR>(0xDC00 + (c & 0x3FF));
      } else {
        dst[n] = static_cast<WCHAR>(c);
      }
    }
    n += units;
    i += need + 1;
  }
  return static_cast<long>(n);
}

// Reverse of ML_Utf8To16 with the same contract: the count is returned, -1 means failure with
// *pdwErr set, and a null dst just measures. srcUnits decides where the input ends, so a caller
// that wants a terminator in the output must count it in.
long ML_Utf16To8(const WCHAR* src, size_t srcUnits, char* dst, size_t dstBytes, DWORD* pdwErr) {
  size_t i = 0, n = 0;
  while (i < srcUnits) {
    uint32_t c = src[i];
    size_t used = 1;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The bounds test comes first so that src[i + 1] is not read past the end. A pair such as
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, and i then moves by two units.
      if (i + 1 >= srcUnits || src[i + 1] < 0xDC00 || src[i + 1] > 0xDFFF) {
        *pdwErr = ERROR_NO_UNICODE_TRANSLATION;
        return -1;
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
      used = 2;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      *pdwErr = ERROR_NO_UNICODE_TRANSLATION;
      return -1;
    }
    unsigned char b[4];
    size_t len;
    if (c < 0x80) {
      b[0] = static_cast<unsigned char>(c);
      len = 1;
    } else if (c < 0x800) {
      b[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
      b[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      len = 2;
    } else if (c < 0x10000) {
      b[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
      b[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      len = 3;
    } else {
      b[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
      b[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
      b[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
      b[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
      len = 4;
    }
    // The bytes are built in b first, so a character that does not fit is left out whole instead
    // of being cut.
    if (dst) {
      if (n + len > dstBytes) {
        *pdwErr = ERROR_INSUFFICIENT_BUFFER;
        return -1;
      }
      memcpy(dst + n, b, len);
    }
    n += len;
    i += used;
  }
  return static_cast<long>(n);
}

size_t ml_wcslen(const WCHAR* pwsz) {
  if (!pwsz) return 0;
  size_t n = 0;
  while (pwsz[n]) ++n;
  return n;
}

// Wrapper helpers

bool ML_ArgFits(const char* psz, size_t dwUnits) {
  if (!psz) return false;
  DWORD err;
  // The measuring pass also validates, so malformed UTF-8 is refused through the negative count.
  // The limit is in UTF-16 units with the terminator: five ASCII letters need dwUnits of at least
  // 6.
  long n = ML_Utf8To16(psz, strlen(psz), nullptr, 0, &err);
  return n >= 0 && static_cast<size_t>(n) + 1 <= dwUnits;
}

// Gives three results that callers must tell apart: 1 when pOut holds the mapped path, 0 when the
// text is null, malformed or too long, and -1 when the mapping fails. At -1 errno and the last
// error are already set; at 0 neither is set here and pOut is untouched.
int ML_Path(const char* pszPath, ML_PATH_def* pOut) {
  if (!ML_ArgFits(pszPath)) return 0;
  if (!PLAT_MapPath(pszPath, pOut->sz, sizeof pOut->sz)) {
    pOut->sz[0] = 0;
    errno = ENAMETOOLONG;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return -1;
  }
  return 1;
}

int ML_CopyOut(const char* pszText, size_t dwLen, char* pszOut, size_t dwSize) {
  if (!pszOut || dwLen + 1 > dwSize) return 0;
  memcpy(pszOut, pszText, dwLen);
  pszOut[dwLen] = 0;
  return 1;
}

// Conversion routines

int ml_ConvertUTF8toUTF16(const char* pszUtf8, WCHAR* pwszUtf16, int iSize) {
  return ml_ConvertMultiSzUTF8toUTF16(pszUtf8, -1, pwszUtf16, iSize);
}

// iSize is in bytes; iLength counts source bytes or is -1 for zero-terminated text. With -1 the
// terminator is converted too; with an explicit length, zeros inside the text pass through and no
// terminator is added. Success keeps the caller's last error, a failed conversion replaces it.
int ml_ConvertMultiSzUTF8toUTF16(const char* pszUtf8, int iLength, WCHAR* pwszUtf16, int iSize) {
  DWORD saved = GetLastError();
  if (pszUtf8 && static_cast<const void*>(pszUtf8) == static_cast<const void*>(pwszUtf16)) {
    ml_Logger("ml_ConvertMultiSzUTF8toUTF16 2 input are equal %d line, file: %s", __LINE__, __FILE__);
    SetLastError(saved);
    return 0;
  }
  if (!pszUtf8 || !pwszUtf16) {
    ml_Logger("ml_ConvertMultiSzUTF8toUTF16 input is NULL %d line, file: %s", __LINE__, __FILE__);
    SetLastError(saved);
    return 0;
  }
  // This preset is what gets reported when iSize is below 2 and the codec is not reached.
  DWORD err = ERROR_INSUFFICIENT_BUFFER;
  long n = -1;
  // Empty text is settled before iLength is looked at, so it succeeds even with a length of 0.
  if (iSize >= 2 && pszUtf8[0] == 0) {
    pwszUtf16[0] = 0;
    return 1;
  }
  if (iSize >= 2 && (iLength == -1 || iLength > 0)) {
    size_t len = iLength == -1 ? strlen(pszUtf8) + 1 : static_cast<size_t>(iLength);
    n = ML_Utf8To16(pszUtf8, len, pwszUtf16, static_cast<size_t>(iSize) / 2, &err);
  } else if (iSize >= 2) {
    err = ERROR_INVALID_PARAMETER;
  }
  if (n < 0) {
    SetLastError(err);
    ml_Logger("ml_ConvertMultiSzUTF8toUTF16 has failed to convert at %d line, file: %s. Error: %d", __LINE__, __FILE__,
              static_cast<int>(err));
    return 0;
  }
  SetLastError(saved);
  return 1;
}

int ml_ConvertUTF16toUTF8(const WCHAR* pwszUtf16, char* pszUtf8, int iSize) {
  return ml_ConvertMultiSzUTF16toUTF8(pwszUtf16, -1, pszUtf8, iSize);
}

// Same length rules as the opposite direction, with iLength counting UTF-16 units. The last error
// is restored on success and failure alike, so the return value is the sign of failure and the
// codec's err is dropped.
int ml_ConvertMultiSzUTF16toUTF8(const WCHAR* pwszUtf16, int iLength, char* pszUtf8, int iSize) {
  DWORD saved = GetLastError();
  int rc = 0;
  if (pwszUtf16 && static_cast<const void*>(pwszUtf16) == static_cast<const void*>(pszUtf8)) {
    ml_Logger("ml_ConvertMultiSzUTF16toUTF8 has failed to convert (both input are equal)at %d line, file: %s", __LINE__,
              __FILE__);
  } else if (!pwszUtf16 || !pszUtf8) {
    ml_Logger("ml_ConvertMultiSzUTF16toUTF8 has failed to convert (input is NULL)at %d line, file: %s", __LINE__,
              __FILE__);
  } else if (iSize >= 1 && pwszUtf16[0] == 0) {
    pszUtf8[0] = 0;
    rc = 1;
  } else {
    DWORD err;
    long n = -1;
    if (iSize >= 1 && (iLength == -1 || iLength > 0)) {
      size_t len = iLength == -1 ? ml_wcslen(pwszUtf16) + 1 : static_cast<size_t>(iLength);
      n = ML_Utf16To8(pwszUtf16, len, pszUtf8, static_cast<size_t>(iSize), &err);
    }
    if (n < 0)
      ml_Logger("ml_ConvertMultiSzUTF16toUTF8 has failed to convert at %d line, file: %s", __LINE__, __FILE__);
    else
      rc = 1;
  }
  SetLastError(saved);
  return rc;
}

// Needs a zero unit within iSize / 2 units. The work goes through scratch because UTF-8 can be
// longer than its source: three CJK characters of one unit each plus the terminator fill 8 bytes
// but need 10, so an 8-byte buffer fails and stays unchanged.
int ml_ConvertInBufUTF16toUTF8(void* pBuffer, int iSize) {
  DWORD saved = GetLastError();
  if (iSize > ML_MAX_CHAR) {
    ml_Logger("ml_ConvertInBufUTF16toUTF8 has failed to convert (buffer larger than ML_MAX_CHAR)at %d line, file: %s",
              __LINE__, __FILE__);
    SetLastError(saved);
    return 0;
  }
  char scratch[ML_MAX_CHAR];
  memset(scratch, 0, sizeof scratch);
  int rc = 0;
  if (pBuffer && iSize > 0) {
    const WCHAR* w = static_cast<const WCHAR*>(pBuffer);
    size_t maxUnits = static_cast<size_t>(iSize) / 2;
    size_t units = 0;
    while (units < maxUnits && w[units]) ++units;
    if (units < maxUnits) {
      DWORD err;
      if (ML_Utf16To8(w, units + 1, scratch, static_cast<size_t>(iSize), &err) >= 0) rc = 1;
    }
  }
  if (rc) {
    // The full iSize bytes are copied, so the zeroed tail of scratch wipes what is left of the
    // UTF-16 text.
    memcpy(pBuffer, scratch, static_cast<size_t>(iSize));
  } else {
    ml_Logger("ml_ConvertInBufUTF16toUTF8 has failed to convert at %d line, file: %s", __LINE__, __FILE__);
  }
  SetLastError(saved);
  return rc;
}

int ml_ConvertInBufUTF8toUTF16(void* pBuffer, int iSize) {
  DWORD saved = GetLastError();
  if (iSize > ML_MAX_CHAR) {
    ml_Logger("ml_ConvertInBufUTF8toUTF16 has failed to convert (buffer larger than ML_MAX_CHAR)at %d line, file: %s",
              __LINE__, __FILE__);
    SetLastError(saved);
    return 0;
  }
  WCHAR scratch[ML_MAX_CHAR / 2];
  memset(scratch, 0, sizeof scratch);
  int rc = 0;
  if (pBuffer && iSize > 0) {
    const char* s = static_cast<const char*>(pBuffer);
    size_t len = strnlen(s, static_cast<size_t>(iSize));
    DWORD err;
    // len equal to iSize means that no terminator was found. The result must fit the same buffer:
    // "hello" occupies 6 bytes and needs 12 as UTF-16.
    if (len < static_cast<size_t>(iSize) && ML_Utf8To16(s, len + 1, scratch, static_cast<size_t>(iSize) / 2, &err) >= 0)
      rc = 1;
  }
  // With an odd iSize the last byte is left as it was: 7 gives room for 3 units, so 6 bytes are
  // copied.
  if (rc)
    memcpy(pBuffer, scratch, static_cast<size_t>(iSize) & ~static_cast<size_t>(1));
  else
    ml_Logger("ml_ConvertInBufUTF8toUTF16 has failed to convert at %d line, file: %s", __LINE__, __FILE__);
  SetLastError(saved);
  return rc;
}

int ml_GetReqSizetoConvertUTF8toUTF16(const char* pszUtf8) {
  return ml_GetReqSizetoConvertMultiSzUTF8toUTF16(pszUtf8, -1);
}

// The result is in bytes and can be passed as iSize to the matching converter. 0 stands for
// failure, but an iLength of 0 gives it as well. The bytes 61 C3 A9 with a terminator are 4 in,
// make 3 units and so need 6.
int ml_GetReqSizetoConvertMultiSzUTF8toUTF16(const char* pszUtf8, int iLength) {
  if (!pszUtf8 || iLength < -1) return 0;
  size_t len = iLength == -1 ? strlen(pszUtf8) + 1 : static_cast<size_t>(iLength);
  DWORD err;
  long n = ML_Utf8To16(pszUtf8, len, nullptr, 0, &err);
  return n < 0 ? 0 : static_cast<int>(n * 2);
}

int ml_GetReqSizetoConvertUTF16toUTF8(const WCHAR* pwszUtf16) {
  return ml_GetReqSizetoConvertMultiSzUTF16toUTF8(pwszUtf16, -1);
}

int ml_GetReqSizetoConvertMultiSzUTF16toUTF8(const WCHAR* pwszUtf16, int iLength) {
  if (!pwszUtf16 || iLength < -1) return 0;
  size_t len = iLength == -1 ? ml_wcslen(pwszUtf16) + 1 : static_cast<size_t>(iLength);
  DWORD err;
  long n = ML_Utf16To8(pwszUtf16, len, nullptr, 0, &err);
  return n < 0 ? 0 : static_cast<int>(n);
}

// *pdwSize is read as the capacity of pBuffer and then set to the 3 bytes written; on failure it
// keeps its value.
int ml_GetUTF8BomBytes(void* pBuffer, DWORD* pdwSize) {
  if (!pBuffer || !pdwSize || *pdwSize < 3) return 0;
  static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
  memcpy(pBuffer, bom, 3);
  *pdwSize = 3;
  return 3;
}

// The bytes go out unchanged, so the code page is in effect UTF-8. The work is in the checks:
// malformed UTF-8 and text beyond ML_RETURN_BUFFER_UNITS are refused before the copy.
int ml_ConvertCurrCodePagetoUTF8(const char* pszCodePage, char* pszUtf8, int iSize) {
  DWORD saved = GetLastError();
  int rc = 0;
  if (!pszCodePage || !pszUtf8) {
    ml_Logger("ml_ConvertCurrCodePagetoUTF8: NULL input parm at %d line, file: %s", __LINE__, __FILE__);
  } else if (!ML_ArgFits(pszCodePage, ML_RETURN_BUFFER_UNITS)) {
    ml_Logger("ml_ConvertCurrCodePagetoUTF8 has failed to convert at %d line, file: %s", __LINE__, __FILE__);
  } else if (iSize <= 0 || !ML_CopyOut(pszCodePage, strlen(pszCodePage), pszUtf8, static_cast<size_t>(iSize))) {
    ml_Logger("ml_ConvertCurrCodePagetoUTF8: Failed to convert from utf16->8 at %d line, file: %s", __LINE__, __FILE__);
  } else {
    rc = 1;
  }
  SetLastError(saved);
  return rc;
}

int ml_ConvertUTF8toCurrCodePage(const char* pszUtf8, char* pszCodePage, int iSize) {
  DWORD saved = GetLastError();
  int rc = 0;
  if (!pszUtf8 || !pszCodePage) {
    ml_Logger("ml_ConvertUTF8toCurrCodePage: NULL input parm at %d line, file: %s", __LINE__, __FILE__);
  } else if (!ML_ArgFits(pszUtf8)) {
    ml_Logger("ml_ConvertUTF8toCurrCodePage: Failed to convert from utf8->16 at %d line, file: %s", __LINE__, __FILE__);
  } else if (iSize <= 0 || !ML_CopyOut(pszUtf8, strlen(pszUtf8), pszCodePage, static_cast<size_t>(iSize))) {
    ml_Logger("ml_ConvertUTF8toCurrCodePage has failed (WideCharToMultiByte) to convert at %d line, file: %s", __LINE__,
              __FILE__);
  } else {
    rc = 1;
  }
  SetLastError(saved);
  return rc;
}

// Judges by the lead byte alone. A stray continuation byte, 0x80 to 0xBF, counts as one byte, so
// ml_CharNext still moves on.
int ml_SizeOfCurrentChar(const char* psz) {
  unsigned char c = static_cast<unsigned char>(*psz);
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

char* ml_CharNext(const char* psz) {
  if (!*psz) return const_cast<char*>(psz);
  int n = ml_SizeOfCurrentChar(psz);
  int i = 1;
  while (i < n && psz[i]) ++i;  // never step over the terminator
  return const_cast<char*>(psz + i);
}

// Converts a zero-terminated UTF-16 field of at most dwUnits units into a
// UTF-8 field of dwBytes bytes. Silent.
static int ML_ConvertField(const WCHAR* src, size_t dwUnits, char* dst, size_t dwBytes) {
  // A field filled to its last unit has no terminator, so dwUnits bounds the scan. n leaves the
  // terminator out and one byte of dst is held back for it, which means dwBytes must be at least
  // 1.
  size_t n = 0;
  while (n < dwUnits && src[n]) ++n;
  DWORD err;
  long len = ML_Utf16To8(src, n, dst, dwBytes - 1, &err);
  if (len < 0) return 0;
  dst[len] = 0;
  return 1;
}

// The attributes, times and size are copied before the name is tried, so a result of 0 can leave
// pNarrow partly filled.
int ml_ConvertFindData16to8(const _wfinddata_t* pWide, _finddata_t* pNarrow) {
  if (!pWide || !pNarrow) return 0;
  pNarrow->attrib = pWide->attrib;
  pNarrow->time_create = pWide->time_create;
  pNarrow->time_access = pWide->time_access;
  pNarrow->time_write = pWide->time_write;
  pNarrow->size = pWide->size;
  return ML_ConvertField(pWide->name, ML_FIND_NAME_SIZE, pNarrow->name, sizeof pNarrow->name);
}

int ml_ConvertWIN32FindData16to8(const WIN32_FIND_DATAW* pWide, WIN32_FIND_DATAA* pNarrow) {
  if (!pWide || !pNarrow) return 0;
  pNarrow->dwFileAttributes = pWide->dwFileAttributes;
  pNarrow->ftCreationTime = pWide->ftCreationTime;
  pNarrow->ftLastAccessTime = pWide->ftLastAccessTime;
  pNarrow->ftLastWriteTime = pWide->ftLastWriteTime;
  pNarrow->nFileSizeHigh = pWide->nFileSizeHigh;
  pNarrow->nFileSizeLow = pWide->nFileSizeLow;
  pNarrow->dwReserved0 = pWide->dwReserved0;
  pNarrow->dwReserved1 = pWide->dwReserved1;
  // The short name goes first; if it fails, cFileName is not written.
  if (!ML_ConvertField(pWide->cAlternateFileName, ML_FIND_ALT_NAME_SIZE, pNarrow->cAlternateFileName,
                       sizeof pNarrow->cAlternateFileName))
    return 0;
  return ML_ConvertField(pWide->cFileName, ML_FIND_NAME_SIZE, pNarrow->cFileName, sizeof pNarrow->cFileName);
}
