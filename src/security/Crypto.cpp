/*
 * Keeps one Triple-DES key in memory and uses it to encipher and decipher files, open handles,
 * buffers and credential fields, with helpers that turn bytes into hexadecimal text and back.
 * CRYPTO_S_Init loads the key from the key file, making that file first where it may, and raises
 * the flag that the public ciphering calls test; CRYPTO_S_Destroy lowers the flag and wipes the
 * key. File and handle data travel in 64-byte blocks, each a CBC message of its own, while buffers
 * and credentials use ECB. Both routes end in CRYPTO_Run, which reads the shared key without a
 * lock, so Init and Destroy must not overlap ciphering in progress.
 */
#include "security/Crypto.h"

#include "foundation/HandleMgr.h"
#include "platform/Root.h"
#include "security/Users.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// The default key, shared by every installation that keeps it.
static const BYTE TorvilKey[CRYPTO_KEY_SIZE] = {0xb2, 0xd9, 0xdd, 0x56, 0xf5, 0xab, 0x8e, 0xf2,
                                                0x6c, 0x70, 0xc0, 0x5b, 0x09, 0x0f, 0xaa, 0x3a,
                                                0xee, 0x16, 0xb4, 0x89, 0xa0, 0x2f, 0x22, 0x49};

// Usable by callers while CRYPTO_flHaveKey is true. Init fills it before raising the flag, because
// its own trial run of the cipher needs the key in place.
static BYTE CRYPTO_abKey[CRYPTO_KEY_SIZE];
static std::atomic<bool> CRYPTO_flHaveKey{false};

// Indexed by a half byte, 0 to 15. Output is lower case, while CRYPTO_HexValue takes both cases
// back.
static const char CRYPTO_szDigits[] = "0123456789abcdef";

// Console print of the portable layer.
static void CRYPTO_Print(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The flush makes a message appear at once even when standard output is a buffered pipe or file.
static void CRYPTO_Print(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  vprintf(pszFormat, args);
  va_end(args);
  fflush(stdout);
}

// CryptoTrace.cpp: one line of the trace under the security module.
void CRYPTO_TraceLine(int iLevel, const char* pszText);


// Stays set for the life of the process, so repeated calls of CRYPTO_S_Init give the file mode
// warning once.
static std::atomic<bool> CRYPTO_flWarnedOpenKeyFile{false};

// A problem of the key file the operator must act on: traced, and printed
// (the console, or the journal of a service).
static void CRYPTO_TellOperator(int iLevel, const char* pszFormat, ...) __attribute__((format(printf, 2, 3)));
// The trace gets the whole text, cut at 1023 characters; the printed copy loses the 15-character
// function prefix when it is there.
static void CRYPTO_TellOperator(int iLevel, const char* pszFormat, ...) {
  char text[1024];
  va_list args;
  va_start(args, pszFormat);
  if (vsnprintf(text, sizeof text, pszFormat, args) < 0) text[0] = 0;
  va_end(args);
  CRYPTO_TraceLine(iLevel, text);
  const char* said = strncmp(text, "CRYPTO_S_Init: ", 15) == 0 ? text + 15 : text;
  printf("Warning: %s", said);
  fflush(stdout);
}

static bool CRYPTO_CheckKey(void) {
  if (CRYPTO_flHaveKey.load()) return true;
  CRYPTO_Print("Could not get encryption key!\n");
  return false;
}

// Runs the cipher over iLength bytes (a multiple of 8) from an all-zero
// vector, without padding. 1/0.
static int CRYPTO_Run(const EVP_CIPHER* pCipher, int flEncrypt, const BYTE* pIn, int iLength, BYTE* pOut) {
  static const BYTE zeroIv[8] = {0};
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return 0;
  int out = 0, fin = 0;
  // With padding off, the output is as long as the input, and EVP_CipherFinal_ex fails if a
  // partial block is left over. ECB makes no use of the vector passed here.
  if (EVP_CipherInit_ex(ctx.get(), pCipher, nullptr, CRYPTO_abKey, zeroIv, flEncrypt) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 || EVP_CipherUpdate(ctx.get(), pOut, &out, pIn, iLength) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), pOut + out, &fin) != 1)
    return 0;
  return out + fin == iLength ? 1 : 0;
}

// Each 8-byte block on its own: Triple-DES in ECB mode.
static int CRYPTO_Blocks(int flEncrypt, const BYTE* pIn, int iLength, BYTE* pOut) {
  return CRYPTO_Run(EVP_des_ede3_ecb(), flEncrypt, pIn, iLength, pOut);
}

// One chunk of at most 64 bytes enciphered as a complete CBC message into a
// 64-byte file block: a full chunk keeps its first 64 enciphered bytes (the
// padding block is dropped), a short one its padded encipherment and zero
// bytes after it. 1/0.
static int CRYPTO_EncryptChunk(const BYTE* pChunk, size_t dwLength, BYTE* pBlock) {
  BYTE work[CRYPTO_FILE_BLOCK_SIZE + 8];
  memset(work, 0, sizeof work);
  memcpy(work, pChunk, dwLength);
  int len = CRYPTO_FILE_BLOCK_SIZE;
  // A short chunk is filled up to the next multiple of 8 with bytes that hold the fill count, and
  // gets a whole extra block when it already is a multiple. 20 bytes give len 24 and four bytes of
  // 4; 16 bytes give len 24 and eight bytes of 8; 63 bytes give 64, so the result still fits the
  // file block.
  if (dwLength < CRYPTO_FILE_BLOCK_SIZE) {
    len = static_cast<int>(8 * (dwLength / 8 + 1));
    memset(work + dwLength, len - static_cast<int>(dwLength), static_cast<size_t>(len) - dwLength);
  }
  // Supplies the zero bytes after a short chunk's encipherment, since the cipher writes just len
  // bytes.
  memset(pBlock, 0, CRYPTO_FILE_BLOCK_SIZE);
  const int ok = CRYPTO_Run(EVP_des_ede3_cbc(), 1, work, len, pBlock);
  OPENSSL_cleanse(work, sizeof work);
  if (!ok) {
    CRYPTO_Print("Error %lx during CryptEncrypt!\n", ERR_get_error());
    // The cipher may have written part of the block before failing; callers get a defined zero
    // block instead.
    memset(pBlock, 0, CRYPTO_FILE_BLOCK_SIZE);
  }
  return ok;
}

// Deciphers the whole 8-byte blocks of what was read (CBC from a zero
// vector) in place; the bytes of a torn last block stay as read.
static void CRYPTO_DecryptChunk(BYTE* pBlock, size_t dwRead) {
  // Rounds down to whole cipher blocks: 20 bytes read give 16 to decipher, and bytes 16 to 19 stay
  // as they are. Fewer than 8 bytes leave nothing to do.
  const int len = static_cast<int>(dwRead / 8 * 8);
  if (len == 0) return;
  BYTE plain[CRYPTO_FILE_BLOCK_SIZE];
  if (CRYPTO_Run(EVP_des_ede3_cbc(), 0, pBlock, len, plain)) memcpy(pBlock, plain, static_cast<size_t>(len));
  OPENSSL_cleanse(plain, sizeof plain);
}

// Key file.

static std::string CRYPTO_KeyFolder(void) {
  // The key file and the users file share this folder, and CRYPTO_S_Init relies on that when it
  // decides whether a new key may be made.
  return std::string(PLAT_S_GetCommonAppDataFolder()) + "/Corvat/QRM/Quorvane/server";
}

// Makes the folder level by level: "/a/b" gives "/a", then "/a/b". Starting at 1 skips the leading
// slash. Results of mkdir are ignored because existing levels fail too; a level that is really
// missing shows when the key file cannot be created.
static void CRYPTO_MakeDirs(const std::string& path) {
  for (size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

// Gives -1 for a character that is no hexadecimal digit, so callers must test the sign before they
// combine two halves into a byte.
static int CRYPTO_HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes the default key into a new key file (mode 0600), never over an
// existing one. 1/0.
static int CRYPTO_CreateKeyFile(const std::string& folder, const std::string& path) {
  // Room for the digits, the newline and one spare byte. The text is not terminated; write gets
  // its length explicitly.
  char text[2 * CRYPTO_KEY_SIZE + 2];
  for (int i = 0; i < CRYPTO_KEY_SIZE; ++i) {
    text[2 * i] = CRYPTO_szDigits[TorvilKey[i] >> 4];
    text[2 * i + 1] = CRYPTO_szDigits[TorvilKey[i] & 0xF];
  }
  text[2 * CRYPTO_KEY_SIZE] = '\n';
  // The content is completed under a temporary name and then linked to the real one, so a reader
  // does not find a half-written key file. The temporary file must be in the same folder because a
  // hard link cannot cross file systems, and the process id keeps two starting processes apart.
  const std::string temp = folder + "/." CRYPTO_KEY_FILE_NAME "." + std::to_string(getpid());
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  const ssize_t want = 2 * CRYPTO_KEY_SIZE + 1;
  const bool written = write(fd, text, want) == want && fsync(fd) == 0;
  close(fd);
  // A second process may have made the file meanwhile: keep the one there.
  const bool linked = written && (link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  // Removes just the temporary name; after a successful link the content lives on under the real
  // one.
  unlink(temp.c_str());
  return linked ? 1 : 0;
}

// Reads 48 hexadecimal digits (white space around them allowed). 1/0.
static int CRYPTO_ReadKeyFile(const std::string& path, BYTE* pKey) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  char text[256];
  const size_t n = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  text[n] = 0;
  size_t b = 0, e = n;
  while (b < e && (text[b] == ' ' || text[b] == '\t' || text[b] == '\r' || text[b] == '\n')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\r' || text[e - 1] == '\n')) --e;
  // The length must match exactly after trimming, which also keeps the loop inside the trimmed
  // text. A bad digit stops the loop with pKey partly filled, so the caller passes a scratch
  // buffer and not the live key.
  int ok = e - b == 2 * CRYPTO_KEY_SIZE;
  for (int i = 0; ok && i < CRYPTO_KEY_SIZE; ++i) {
    const int hi = CRYPTO_HexValue(text[b + 2 * i]), lo = CRYPTO_HexValue(text[b + 2 * i + 1]);
    if (hi < 0 || lo < 0)
      ok = 0;
    else
      pKey[i] = static_cast<BYTE>(hi << 4 | lo);
  }
  OPENSSL_cleanse(text, sizeof text);
  return ok;
}

// Lowering the flag first means that every failing return leaves the public ciphering calls
// refusing to work until a later Init succeeds.
int CRYPTO_S_Init(void) {
  CRYPTO_flHaveKey.store(false);
  const std::string folder = CRYPTO_KeyFolder();
  const std::string path = folder + "/" CRYPTO_KEY_FILE_NAME;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // A users file enciphered with a key that is gone would be read with the
    // default key as garbage: no key is made while one exists.
    const std::string users = folder + "/" USER_ENC_FILE_NAME;
    struct stat us;
    // An empty users file does not count as enciphered data and does not block the making of a key
    // file.
    if (stat(users.c_str(), &us) == 0 && us.st_size > 0) {
      CRYPTO_TellOperator(18,
                    "CRYPTO_S_Init: the key file %s is missing, but the users file %s was enciphered with a key; "
                    "restore the key file to start the server (no new key is made)\n",
                    path.c_str(), users.c_str());
      return 0;
    }
    CRYPTO_MakeDirs(folder);
    if (!CRYPTO_CreateKeyFile(folder, path)) {
      CRYPTO_Print("CRYPTO_S_Init: can't create key file %s (%s)\n", path.c_str(), strerror(errno));
      return 0;
    }
  }
  // Mode 0640, for example, leaves 040 after the mask and warns; 0600 leaves 0. Start-up goes on
  // in both cases. The exchange stands last so that the warning is marked as given only when it is
  // really due.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) && !CRYPTO_flWarnedOpenKeyFile.exchange(true))
    CRYPTO_TellOperator(10, "CRYPTO_S_Init: the key file %s can be read by other accounts (mode %04o); it should be 0600\n",
                  path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
  BYTE key[CRYPTO_KEY_SIZE];
  if (!CRYPTO_ReadKeyFile(path, key)) {
    CRYPTO_Print("CRYPTO_S_Init: key file %s must hold %d hexadecimal digits\n", path.c_str(), 2 * CRYPTO_KEY_SIZE);
    OPENSSL_cleanse(key, sizeof key);
    return 0;
  }
  memcpy(CRYPTO_abKey, key, sizeof key);
  OPENSSL_cleanse(key, sizeof key);
  // The cipher must be there and take the key.
  BYTE probe[8] = {0}, out[8];
  if (!CRYPTO_Run(EVP_des_ede3_cbc(), 1, probe, 8, out)) {
    CRYPTO_Print("CRYPTO_S_Init: Triple-DES is not available (%lx)\n", ERR_get_error());
    OPENSSL_cleanse(CRYPTO_abKey, sizeof CRYPTO_abKey);
    return 0;
  }
  // Raised last, once the key is in place and the trial run has passed.
  CRYPTO_flHaveKey.store(true);
  return 1;
}

// The flag goes down before the key is wiped, so calls that start afterwards are refused and do
// not cipher with zeros. Calling it again does no harm.
int CRYPTO_S_Destroy(void) {
  CRYPTO_flHaveKey.store(false);
  OPENSSL_cleanse(CRYPTO_abKey, sizeof CRYPTO_abKey);
  return 1;
}

// Files.

int CRYPTO_S_EncryptFile(const char* pszPlainPath, const char* pszCipherPath) {
  if (!CRYPTO_CheckKey()) return 0;
  if (!pszPlainPath || !pszCipherPath) return 0;
  std::unique_ptr<FILE, decltype(&fclose)> in(fopen(pszPlainPath, "rb"), fclose);
  if (!in) {
    CRYPTO_Print("Error opening file %s!\n", pszPlainPath);
    return 0;
  }
  std::unique_ptr<FILE, decltype(&fclose)> out(fopen(pszCipherPath, "wb"), fclose);
  if (!out) {
    CRYPTO_Print("Error opening Ciphertext file %s!\n", pszCipherPath);
    return 0;
  }
  BYTE chunk[CRYPTO_FILE_BLOCK_SIZE], block[CRYPTO_FILE_BLOCK_SIZE];
  int ok = 1;
  for (;;) {
    const size_t n = fread(chunk, 1, sizeof chunk, in.get());
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart. An
    // empty input therefore succeeds and leaves an empty output file.
    if (n == 0) {
      if (ferror(in.get())) {
        CRYPTO_Print("Error reading Plaintext!\n");
        ok = 0;
      }
      break;
    }
    if (!CRYPTO_EncryptChunk(chunk, n, block)) {
      ok = 0;
      break;
    }
    // Whole blocks are written even for a short last chunk, so 100 plain bytes become 128
    // enciphered ones.
    if (fwrite(block, 1, sizeof block, out.get()) != sizeof block) {
      CRYPTO_Print("Error writing Ciphertext!\n");
      ok = 0;
      break;
    }
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  // Buffered data may reach the disk only at the close, so its result counts as a write result.
  // release() hands the file over so that the smart pointer does not close it twice, and testing
  // ok avoids a second message after an earlier failure.
  if (fclose(out.release()) != 0 && ok) {
    CRYPTO_Print("Error writing Ciphertext!\n");
    ok = 0;
  }
  return ok;
}

int CRYPTO_S_DecryptFile(const char* pszCipherPath, const char* pszPlainPath) {
  if (!CRYPTO_CheckKey()) return 0;
  if (!pszCipherPath || !pszPlainPath) return 0;
  std::unique_ptr<FILE, decltype(&fclose)> in(fopen(pszCipherPath, "rb"), fclose);
  if (!in) {
    CRYPTO_Print("Error opening Ciphertext file!\n");
    return 0;
  }
  std::unique_ptr<FILE, decltype(&fclose)> out(fopen(pszPlainPath, "wb"), fclose);
  if (!out) {
    CRYPTO_Print("Error opening Plaintext file!\n");
    return 0;
  }
  BYTE block[CRYPTO_FILE_BLOCK_SIZE];
  int ok = 1;
  for (;;) {
    // After a short last read the rest of the block must be zero, because the full 64 bytes are
    // written out. The plain file's length is thus a multiple of 64.
    memset(block, 0, sizeof block);
    const size_t n = fread(block, 1, sizeof block, in.get());
    if (n == 0) {
      if (ferror(in.get())) {
        CRYPTO_Print("Error reading Ciphertext!\n");
        ok = 0;
      }
      break;
    }
    CRYPTO_DecryptChunk(block, n);
    if (fwrite(block, 1, sizeof block, out.get()) != sizeof block) {
      CRYPTO_Print("Error writing Ciphertext!\n");
      ok = 0;
      break;
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  if (fclose(out.release()) != 0 && ok) {
    CRYPTO_Print("Error writing Ciphertext!\n");
    ok = 0;
  }
  return ok;
}

// Open handles.

int CRYPTO_S_EncryptBufferToFile(const char* pszText, DWORD dwLength, int iHandle) {
  if (!pszText || iHandle == -1) return 0;
  if (!CRYPTO_CheckKey()) return 0;
  BYTE block[CRYPTO_FILE_BLOCK_SIZE];
  int ok = 1;
  // 100 bytes go out as chunks of 64 and 36, each filling a 64-byte block. A length of 0 writes
  // nothing and returns 1.
  for (DWORD off = 0; ok && off < dwLength; off += CRYPTO_FILE_BLOCK_SIZE) {
    const size_t n = std::min<size_t>(CRYPTO_FILE_BLOCK_SIZE, dwLength - off);
    // A chunk the cipher refuses is written as the zero block it left.
    CRYPTO_EncryptChunk(reinterpret_cast<const BYTE*>(pszText) + off, n, block);
    size_t done = 0;
    while (ok && done < sizeof block) {
      // The handle may take fewer bytes than offered, so the rest is offered again. A result of 0
      // counts as failure, which keeps the loop from spinning.
      const int w = HANDLE_MGR_write(iHandle, block + done, static_cast<unsigned>(sizeof block - done));
      if (w <= 0) {
        CRYPTO_Print("Error writing Ciphertext!\n");
        ok = 0;
      } else {
        done += static_cast<size_t>(w);
      }
    }
  }
  OPENSSL_cleanse(block, sizeof block);
  return ok;
}

// Returns the number of bytes placed in pBuffer, less the zero bytes at the end, and adds no
// terminator. 0 stands for an error as well as for empty content, so the caller cannot tell them
// apart by the result.
DWORD CRYPTO_S_DecryptFileToBuffer(int iHandle, char* pBuffer, DWORD dwSize) {
  if (!pBuffer || iHandle == -1) return 0;
  if (!CRYPTO_CheckKey()) return 0;
  BYTE block[CRYPTO_FILE_BLOCK_SIZE + 1];
  DWORD produced = 0;
  while (produced < dwSize) {
    memset(block, 0, sizeof block);
    // A block may arrive in pieces from a pipe or a slow file: read it whole.
    size_t got = 0;
    while (got < CRYPTO_FILE_BLOCK_SIZE) {
      const int r = HANDLE_MGR_read(iHandle, block + got, static_cast<unsigned>(CRYPTO_FILE_BLOCK_SIZE - got));
      if (r < 0) {
        CRYPTO_Print("Error reading Ciphertext!\n");
        OPENSSL_cleanse(block, sizeof block);
        return 0;
      }
      if (r == 0) break;
      got += static_cast<size_t>(r);
    }
    if (got == 0) break;
    CRYPTO_DecryptChunk(block, got);
    // The last block is cut to the room left: with dwSize 100, 64 bytes are copied and then 36.
    const DWORD n = std::min<DWORD>(CRYPTO_FILE_BLOCK_SIZE, dwSize - produced);
    memcpy(pBuffer + produced, block, n);
    produced += n;
    // A short block means that the input has ended, so no further read is tried.
    if (got < CRYPTO_FILE_BLOCK_SIZE) break;
  }
  OPENSSL_cleanse(block, sizeof block);
  while (produced && pBuffer[produced - 1] == 0) --produced;
  return produced;
}

// Buffers.

int CRYPTO_S_EncryptBufferToBuffer(const char* pszText, int iTextLength, BYTE* pOut, int iOutLength) {
  if (!CRYPTO_CheckKey()) return 0;
  if (!pszText || !pOut || iTextLength < 0 || iTextLength > CRYPTO_MAX_TEXT_LENGTH) return 0;
  BYTE work[CRYPTO_MAX_TEXT_LENGTH + 16];
  memset(work, 0, sizeof work);
  int len;
  // The output size picks the layout, so callers with a credential field must pass the field size
  // here and not a larger buffer's size.
  if (iOutLength <= CRYPTO_CREDENTIAL_SIZE) {
    // Credential layout; bytes past the enciphered length change nothing.
    if (iOutLength <= 0) return 1;
    // The enciphered length is rounded up to whole blocks: 20 gives 24, and pOut must have room
    // for that.
    len = (iOutLength + 7) / 8 * 8;
    // The end bytes go in before the text, so a text longer than 32 bytes overwrites the first of
    // them. The text is taken up to its zero byte; iTextLength plays no part in the copy.
    memset(work + 32, 0x08, 8);
    memcpy(work, pszText, strnlen(pszText, static_cast<size_t>(len)));
  } else {
    // 13 bytes of text are filled with zeros to 16 and followed by eight 0x08 bytes, 24 in all.
    // That last block is added even when the text is already a multiple of 8.
    const int padded = (iTextLength + 7) / 8 * 8;
    len = padded + 8;
    if (len > iOutLength) return 0;
    memcpy(work, pszText, static_cast<size_t>(iTextLength));
    memset(work + padded, 0x08, 8);
  }
  const int ok = CRYPTO_Blocks(1, work, len, pOut);
  OPENSSL_cleanse(work, sizeof work);
  return ok;
}

int CRYPTO_S_DecryptBufferToBuffer(const BYTE* pIn, int iInLength, BYTE* pOut, int iLength) {
  if (!CRYPTO_CheckKey()) return 0;
  if (!pIn || !pOut) return 0;
  if (iLength <= 0) return 1;
  const int len = (iLength + 7) / 8 * 8;
  // Deciphers no more than the whole blocks supplied. With iLength 30 and 20 input bytes, len is
  // 32 and whole is 16, and bytes 16 to 31 are set to zero. pOut must hold the rounded length, not
  // just iLength.
  const int whole = iInLength <= 0 ? 0 : std::min(len, iInLength / 8 * 8);
  if (whole > 0 && !CRYPTO_Blocks(0, pIn, whole, pOut)) return 0;
  memset(pOut + whole, 0, static_cast<size_t>(len - whole));
  return 1;
}

// Credentials.

// The text of a deciphered credential field: up to its first zero byte, or,
// in a field that holds none, without the 0x08 bytes of the layout's end.
static void CRYPTO_FieldText(const BYTE* pField, int iSize, char* pszOut) {
  // A 20-character text stops at its zero byte. A 35-character text fills the field without one,
  // so the 0x08 bytes at 35 to 39 are cut off. The cut stops at 32, where the layout's end bytes
  // begin. pszOut needs iSize + 1 bytes.
  int n = 0;
  while (n < iSize && pField[n] != 0) ++n;
  if (n == iSize && iSize == CRYPTO_CREDENTIAL_SIZE)
    while (n > 32 && pField[n - 1] == 0x08) --n;
  memcpy(pszOut, pField, static_cast<size_t>(n));
  pszOut[n] = 0;
}

int CRYPTO_S_EncryptUserCredentials(const char* pszFirst, const char* pszSecond, const char* pszThird,
                                    char* pszOut, int iOutSize) {
  if (!CRYPTO_CheckKey()) return 0;
  // The size must exceed the digit count because the terminator needs a byte too.
  if (!pszFirst || !pszSecond || !pszThird || !pszOut || iOutSize <= CRYPTO_USER_CREDENTIALS_HEX_LENGTH) return 0;
  const char* texts[3] = {pszFirst, pszSecond, pszThird};
  BYTE cipher[3 * CRYPTO_CREDENTIAL_SIZE];
  for (int i = 0; i < 3; ++i) {
    // Looking one byte past the limit tells a text that just fits from one that is too long,
    // without running through a very long string.
    const size_t n = strnlen(texts[i], CRYPTO_CREDENTIAL_SIZE + 1);
    if (n > CRYPTO_CREDENTIAL_SIZE) return 0;  // would not come back whole
    if (!CRYPTO_S_EncryptBufferToBuffer(texts[i], static_cast<int>(n), cipher + i * CRYPTO_CREDENTIAL_SIZE,
                                        CRYPTO_CREDENTIAL_SIZE))
      return 0;
  }
  return CRYPTO_S_ConvertByteToAscii(cipher, sizeof cipher, pszOut, iOutSize);
}

int CRYPTO_S_DecryptUserCredentials(const char* pszHex, char* pszFirst, char* pszSecond, char* pszThird) {
  if (!CRYPTO_CheckKey()) return 0;
  if (!pszHex || !pszFirst || !pszSecond || !pszThird) return 0;
  // The digit count alone decides between the current field size and the older 32-byte one. Each
  // output buffer must hold a whole field and a terminator.
  const size_t digits = strnlen(pszHex, CRYPTO_USER_CREDENTIALS_HEX_LENGTH + 1);
  int field;
  if (digits == CRYPTO_USER_CREDENTIALS_HEX_LENGTH)
    field = CRYPTO_CREDENTIAL_SIZE;
  else if (digits == CRYPTO_USER_CREDENTIALS_OLD_HEX_LENGTH)
    field = 32;
  else
    return 0;
  BYTE cipher[3 * CRYPTO_CREDENTIAL_SIZE], plain[3 * CRYPTO_CREDENTIAL_SIZE];
  int count = sizeof cipher;
  if (!CRYPTO_S_ConvertAsciiToByte(pszHex, cipher, &count) || count != 3 * field) return 0;
  // The three fields can be deciphered in one run because ECB blocks do not depend on each other.
  if (!CRYPTO_Blocks(0, cipher, count, plain)) return 0;
  char* outs[3] = {pszFirst, pszSecond, pszThird};
  for (int i = 0; i < 3; ++i) CRYPTO_FieldText(plain + i * field, field, outs[i]);
  OPENSSL_cleanse(plain, sizeof plain);
  return 1;
}

// Enciphers one credential field into raw bytes, not hexadecimal text, with the same end bytes as
// the credential layout. The copy takes iLength bytes whatever the text's own length, so pszText
// must have that many to read.
int CRYPTO_S_EncryptUsernamePasswordForJava(const char* pszText, int iLength, BYTE* pOut) {
  if (!CRYPTO_CheckKey()) return 0;
  if (!pszText || !pOut || iLength < 0 || iLength > CRYPTO_CREDENTIAL_SIZE) return 0;
  if (strnlen(pszText, CRYPTO_CREDENTIAL_SIZE + 1) > CRYPTO_CREDENTIAL_SIZE) return 0;
  BYTE work[CRYPTO_CREDENTIAL_SIZE];
  memset(work, 0, 32);
  memset(work + 32, 0x08, 8);
  memcpy(work, pszText, static_cast<size_t>(iLength));
  const int ok = CRYPTO_Blocks(1, work, CRYPTO_CREDENTIAL_SIZE, pOut);
  OPENSSL_cleanse(work, sizeof work);
  return ok;
}

// Hexadecimal text.

int CRYPTO_S_ConvertByteToAscii(const BYTE* pBytes, int iCount, char* pszText, int iTextSize) {
  if (!pszText || iCount < 0 || (iCount > 0 && !pBytes)) return 0;
  // Two digits a byte and the terminator: 24 bytes need 49 characters. The wide arithmetic keeps a
  // large count from overflowing int.
  if (static_cast<long long>(iTextSize) < 2LL * iCount + 1) return 0;
  for (int i = 0; i < iCount; ++i) {
    pszText[2 * i] = CRYPTO_szDigits[pBytes[i] >> 4];
    pszText[2 * i + 1] = CRYPTO_szDigits[pBytes[i] & 0xF];
  }
  pszText[2 * iCount] = 0;
  return 1;
}

// On entry the count is the room in pBytes, with a negative value taken as 0; on success it
// becomes the number of bytes written. Empty text succeeds with 0.
int CRYPTO_S_ConvertAsciiToByte(const char* pszText, BYTE* pBytes, int* piCountInOut) {
  if (!pszText || !pBytes || !piCountInOut) return 0;
  const size_t len = strlen(pszText);
  if (len % 2 != 0 || len / 2 > static_cast<size_t>(*piCountInOut < 0 ? 0 : *piCountInOut)) return 0;
  for (size_t i = 0; i < len / 2; ++i) {
    const int hi = CRYPTO_HexValue(pszText[2 * i]), lo = CRYPTO_HexValue(pszText[2 * i + 1]);
    // Bytes converted before the bad digit stay in pBytes, and the count keeps its entry value, so
    // callers must go by the result.
    if (hi < 0 || lo < 0) return 0;
    pBytes[i] = static_cast<BYTE>(hi << 4 | lo);
  }
  *piCountInOut = static_cast<int>(len / 2);
  return 1;
}
