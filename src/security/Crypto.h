// Triple-DES routines: everything the server stores or sends enciphered (the
// users file, names and passwords in the users lists, stored passwords, the
// administrative login text) goes through one key, kept for the life of the
// process, and travels as lower-case hexadecimal text.
//
// The key is three DES keys used encrypt-decrypt-encrypt. It is read at
// start-up from the key file "crypto.key" in the data folder (48 hexadecimal
// digits); a missing file is created (mode 0600) with the default key, which
// every installation shares so that files and clients stay interchangeable,
// unless an enciphered users file is already there (its key is lost: the
// start stops rather than read it with another key). A key file other
// accounts can read is used with one warning.
//
// Every unit is enciphered on its own in CBC mode from an all-zero vector: a
// 64-byte chunk for files, an 8-byte block for buffers (that is ECB). A unit
// enciphered as a complete message gets PKCS #5 padding; deciphering never
// checks or removes padding.
//
// Enciphered file: 64-byte blocks, one per 64-byte chunk of text. A full
// chunk keeps the first 64 of its 72 enciphered bytes; a last chunk of n < 64
// bytes is 8 * (n / 8 + 1) enciphered bytes, then zero bytes up to 64.
//
// Credential layout (names and passwords): 40 bytes = the text, zero bytes up
// to offset 32, then eight bytes 0x08; a text of 33 to 40 bytes runs over the
// 0x08 bytes.
#pragma once

#include "platform/WinTypes.h"

// Constants
#define CRYPTO_KEY_SIZE 24
#define CRYPTO_KEY_FILE_NAME "crypto.key"
#define CRYPTO_FILE_BLOCK_SIZE 64
#define CRYPTO_CREDENTIAL_SIZE 40
#define CRYPTO_MAX_TEXT_LENGTH 193
// User credentials: three 40-byte enciphered fields as hexadecimal digits;
// the older form of three 32-byte fields (192 digits) is still read.
#define CRYPTO_USER_CREDENTIALS_HEX_LENGTH 240
#define CRYPTO_USER_CREDENTIALS_OLD_HEX_LENGTH 192
// Size of each text that CRYPTO_S_DecryptUserCredentials writes.
#define CRYPTO_USER_CREDENTIAL_TEXT_SIZE (CRYPTO_CREDENTIAL_SIZE + 1)

// Operations
// Reads (or creates) the key file and checks the cipher. 1/0; start-up
// treats 0 as fatal.
int CRYPTO_S_Init(void);
// Forgets the key; routines then fail with "Could not get encryption key!". 1.
int CRYPTO_S_Destroy(void);

// The enciphered file format from one named file to another. 1/0.
int CRYPTO_S_EncryptFile(const char* pszPlainPath, const char* pszCipherPath);
// Writes 64 deciphered bytes per 64-byte block (padding and the decipherment
// of filler zeros included). 1/0.
int CRYPTO_S_DecryptFile(const char* pszCipherPath, const char* pszPlainPath);

// The enciphered file format on an open handle of the handle manager.
// Writes dwLength bytes of text from the handle's position; 1, or 0 for a
// null text, handle -1, no key or a failed write.
int CRYPTO_S_EncryptBufferToFile(const char* pszText, DWORD dwLength, int iHandle);
// Deciphers from the handle's position to its end, at most dwSize bytes into
// pBuffer (padding and the decipherment of filler zeros stay, as
// CRYPTO_S_DecryptFile writes them). The length up to the last non-zero
// byte: 0 for an empty file and on failure (null buffer, handle -1, no key,
// a read error).
DWORD CRYPTO_S_DecryptFileToBuffer(int iHandle, char* pBuffer, DWORD dwSize);

// Enciphers a short text block by block. textLength above 193 fails.
// outLength <= 40, credential mode: the credential layout filled with the
// text up to its terminator, enciphered over outLength bytes rounded up to a
// multiple of 8 (40 bytes for 33 to 40). outLength > 40, long mode: the
// textLength bytes, zero bytes up to a multiple of 8, then eight bytes 0x08
// (at most outLength bytes, else 0). pOut receives the rounded length. 1/0.
int CRYPTO_S_EncryptBufferToBuffer(const char* pszText, int iTextLength, BYTE* pOut, int iOutLength);
// Deciphers iLength bytes rounded up to a multiple of 8, block by block, into
// pOut; never reads past iInLength bytes of pIn: a block the input does not
// hold whole comes out as zero bytes. 1/0.
int CRYPTO_S_DecryptBufferToBuffer(const BYTE* pIn, int iInLength, BYTE* pOut, int iLength);

// Three texts of at most 40 bytes as CRYPTO_USER_CREDENTIALS_HEX_LENGTH
// digits and a terminator; iOutSize must exceed that length. 1/0.
int CRYPTO_S_EncryptUserCredentials(const char* pszFirst, const char* pszSecond, const char* pszThird,
                                    char* pszOut, int iOutSize);
// The reverse (also of the older 192-digit form); each output holds
// CRYPTO_USER_CREDENTIAL_TEXT_SIZE bytes and is terminated. 1/0.
int CRYPTO_S_DecryptUserCredentials(const char* pszHex, char* pszFirst, char* pszSecond, char* pszThird);
// The credential layout with iLength (at most 40) bytes of the text copied
// over its start, enciphered as 40 bytes (ECB) into pOut; the text's string
// length must be at most 40. 1/0.
int CRYPTO_S_EncryptUsernamePasswordForJava(const char* pszText, int iLength, BYTE* pOut);

// Bytes as "%.2x" digits and a terminator; iTextSize >= 2 * count + 1. 1/0.
int CRYPTO_S_ConvertByteToAscii(const BYTE* pBytes, int iCount, char* pszText, int iTextSize);
// Parses an even number of hexadecimal digits (either case) into at most
// *piCountInOut bytes; *piCountInOut becomes the number of bytes. 1/0.
int CRYPTO_S_ConvertAsciiToByte(const char* pszText, BYTE* pBytes, int* piCountInOut);
