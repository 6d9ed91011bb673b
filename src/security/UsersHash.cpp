// Stored passwords: salted PBKDF2-HMAC-SHA512 hashes, and the wiping and
// constant-time comparison of secrets. Kept apart from the rest of the module
// because the cryptographic library's headers and the trace's do not mix.
#include "security/Users.h"
#include "platform/SmbServer.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <string>

// OPENSSL_cleanse is used because a plain memset just before memory is released may be optimised
// away. Null or zero length does nothing, so an empty string's data can be passed.
void USER_Cleanse(void* p, size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

int USER_SecretsEqual(const char* pszA, const char* pszB) {
  if (!pszA || !pszB) return 0;
  // Equal lengths are required before CRYPTO_memcmp, which would otherwise read past the shorter
  // text. Only texts of equal length get the constant-time comparison. Null matches nothing, not
  // even another null.
  const size_t n = strlen(pszA);
  return strlen(pszB) == n && CRYPTO_memcmp(pszA, pszB, n) == 0 ? 1 : 0;
}

static int USER_Pbkdf2(const char* pszPassword, const BYTE* pSalt, int iSaltSize, unsigned uIterations, BYTE* pOut) {
  return PKCS5_PBKDF2_HMAC(pszPassword, static_cast<int>(strlen(pszPassword)), pSalt, iSaltSize,
                           static_cast<int>(uIterations), EVP_sha512(), USER_PASSWORD_HASH_SIZE, pOut) == 1;
}

static void USER_Hex(const BYTE* p, size_t n, std::string* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    // The high four bits come first, so byte 0x4F becomes "4f", the order and case that USER_Unhex
    // reads back.
    out->push_back(digits[p[i] >> 4]);
    out->push_back(digits[p[i] & 0xF]);
  }
}

// Parses lower-case hexadecimal digits up to the end or a '$'; the byte
// count, or -1.
static int USER_Unhex(const char* pszText, size_t dwDigits, BYTE* pOut, size_t dwOutSize) {
  if (dwDigits % 2 != 0 || dwDigits / 2 > dwOutSize) return -1;
  for (size_t i = 0; i < dwDigits; ++i) {
    const char c = pszText[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return -1;
    // An even position sets the byte, an odd one adds its low half: "a7" stores 0xA0, then 0xA7. A
    // bad digit later on leaves the bytes before it written.
    if (i % 2 == 0)
      pOut[i / 2] = static_cast<BYTE>(v << 4);
    else
      pOut[i / 2] |= static_cast<BYTE>(v);
  }
  return static_cast<int>(dwDigits / 2);
}

// Splits a stored hash into its iterations, salt and hash; 1/0.
static int USER_ParseHash(const char* pszStored, unsigned* puIterations, BYTE* pSalt, int* piSaltSize, BYTE* pHash) {
  if (!pszStored) return 0;
  const size_t prefix = strlen(USER_PASSWORD_HASH_PREFIX);
  if (strncmp(pszStored, USER_PASSWORD_HASH_PREFIX, prefix) != 0) return 0;
  const char* p = pszStored + prefix;
  unsigned long long iterations = 0;
  // Nine digits at most keep the number inside an unsigned. A tenth leaves p on a digit, so the
  // test for '$' below refuses the text.
  const char* digits = p;
  while (*p >= '0' && *p <= '9' && p - digits < 9) iterations = iterations * 10 + static_cast<unsigned>(*p++ - '0');
  if (p == digits || *p != '$' || iterations < USER_PASSWORD_HASH_MIN_ITERATIONS ||
      iterations > USER_PASSWORD_HASH_MAX_ITERATIONS)
    return 0;
  const char* salt = ++p;
  const char* dollar = strchr(salt, '$');
  if (!dollar) return 0;
  // Salts of 8 to 64 bytes (16 to 128 digits) are accepted, not just the size used for new hashes.
  // The callers' salt buffers must hold 64 bytes.
  const int saltSize = USER_Unhex(salt, static_cast<size_t>(dollar - salt), pSalt, 64);
  if (saltSize < 8) return 0;
  const char* hash = dollar + 1;
  // The exact length also refuses text trailing after the hash.
  if (strlen(hash) != 2 * USER_PASSWORD_HASH_SIZE ||
      USER_Unhex(hash, strlen(hash), pHash, USER_PASSWORD_HASH_SIZE) != USER_PASSWORD_HASH_SIZE)
    return 0;
  *puIterations = static_cast<unsigned>(iterations);
  *piSaltSize = saltSize;
  return 1;
}

int USER_HashPassword(const char* pszPassword, char* pszOut, DWORD dwOutSize) {
  if (!pszPassword || !pszOut || dwOutSize == 0) return 0;
  pszOut[0] = 0;
  BYTE salt[USER_PASSWORD_SALT_SIZE], hash[USER_PASSWORD_HASH_SIZE];
  if (RAND_bytes(salt, sizeof salt) != 1 ||
      !USER_Pbkdf2(pszPassword, salt, sizeof salt, USER_PASSWORD_HASH_ITERATIONS, hash)) {
    return 0;
  }
  std::string text = USER_PASSWORD_HASH_PREFIX + std::to_string(USER_PASSWORD_HASH_ITERATIONS) + "$";
  USER_Hex(salt, sizeof salt, &text);
  text += '$';
  USER_Hex(hash, sizeof hash, &text);
  OPENSSL_cleanse(hash, sizeof hash);
  // A text that does not fit is refused whole, since a shortened hash would no longer parse;
  // pszOut then stays empty.
  if (text.size() + 1 > dwOutSize) return 0;
  memcpy(pszOut, text.c_str(), text.size() + 1);
  return 1;
}

int USER_IsPasswordHash(const char* pszStored) {
  unsigned iterations;
  BYTE salt[64], hash[USER_PASSWORD_HASH_SIZE];
  int saltSize;
  return USER_ParseHash(pszStored, &iterations, salt, &saltSize, hash);
}

int USER_VerifyPasswordHash(const char* pszPassword, const char* pszStored) {
  unsigned iterations;
  BYTE salt[64], hash[USER_PASSWORD_HASH_SIZE], computed[USER_PASSWORD_HASH_SIZE];
  int saltSize;
  if (!pszPassword || !USER_ParseHash(pszStored, &iterations, salt, &saltSize, hash)) return 0;
  // Iterations and salt come from the stored text, so hashes made with another permitted iteration
  // count still verify.
  const int ok = USER_Pbkdf2(pszPassword, salt, saltSize, iterations, computed) &&
                 CRYPTO_memcmp(computed, hash, sizeof hash) == 0;
  OPENSSL_cleanse(computed, sizeof computed);
  return ok;
}

// Strict UTF-8 to UTF-16 (surrogate pairs above the basic plane); 1/0.
static int USER_Utf8ToUtf16(const char* pszText, std::u16string* pOut) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(pszText);
  while (*p) {
    uint32_t cp;
    int extra;
    if (*p < 0x80) cp = *p, extra = 0;
    else if ((*p & 0xE0) == 0xC0) cp = *p & 0x1F, extra = 1;
    else if ((*p & 0xF0) == 0xE0) cp = *p & 0x0F, extra = 2;
    else if ((*p & 0xF8) == 0xF0) cp = *p & 0x07, extra = 3;
    else return 0;
    ++p;
    for (int i = 0; i < extra; ++i, ++p) {
      // The closing zero byte fails this test too, so a sequence cut short ends here and is not
      // read beyond the text.
      if ((*p & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (*p & 0x3F);
    }
    // The smallest code point for each sequence length; overlong forms fall below it. C0 80
    // decodes to 0, less than 0x80, and is refused.
    static const uint32_t least[4] = {0, 0x80, 0x800, 0x10000};
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (cp >= 0x10000) {
      // For U+1F600 this leaves 0xF600, which gives the pair 0xD83D and 0xDE00.
      cp -= 0x10000;
      pOut->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      pOut->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      pOut->push_back(static_cast<char16_t>(cp));
    }
  }
  return 1;
}

int USER_NtHashText(const char* pszPassword, char* pszOut) {
  if (!pszPassword || !pszOut) return 0;
  pszOut[0] = 0;
  std::u16string wide;
  const int ok = USER_Utf8ToUtf16(pszPassword, &wide);
  if (ok) {
    uint8_t hash[USER_NT_HASH_SIZE];
    SMB_S_NtHash(wide, hash);
    std::string text;
    USER_Hex(hash, sizeof hash, &text);
    // No size is passed in, so pszOut must hold 2 * USER_NT_HASH_SIZE characters and the closing
    // zero.
    memcpy(pszOut, text.c_str(), text.size() + 1);
    OPENSSL_cleanse(hash, sizeof hash);
    OPENSSL_cleanse(text.data(), text.size());
  }
  // Done after a failed conversion as well, because wide may already hold the start of the
  // password.
  OPENSSL_cleanse(wide.data(), wide.size() * sizeof(char16_t));
  return ok;
}

int USER_ParseNtHashText(const char* pszText, BYTE abHash[USER_NT_HASH_SIZE]) {
  if (!pszText || strlen(pszText) != 2 * USER_NT_HASH_SIZE) return 0;
  return USER_Unhex(pszText, 2 * USER_NT_HASH_SIZE, abHash, USER_NT_HASH_SIZE) == USER_NT_HASH_SIZE;
}
