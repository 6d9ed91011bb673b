// NTLMv1 for the SMB server component: the NT hash (MD4 of the UTF-16LE
// password), the LM hash (DES of "KGS!@#$%" under the upper-cased, padded
// password) and the 24-byte DES response to an 8-byte challenge. The
// low-level DES and MD4 routines of libcrypto are used directly: they work
// without loading the legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/SmbServer.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>

#include <cctype>
#include <cstring>

// Spreads 7 key bytes over the 8 bytes of a DES key (parity bits unused).
static void SMB_DesKey(const uint8_t* p7, DES_cblock* pKey) {
  uint8_t k[8];
  k[0] = p7[0] >> 1;
  k[1] = static_cast<uint8_t>(((p7[0] & 0x01) << 6) | (p7[1] >> 2));
  k[2] = static_cast<uint8_t>(((p7[1] & 0x03) << 5) | (p7[2] >> 3));
  k[3] = static_cast<uint8_t>(((p7[2] & 0x07) << 4) | (p7[3] >> 4));
  k[4] = static_cast<uint8_t>(((p7[3] & 0x0F) << 3) | (p7[4] >> 5));
  k[5] = static_cast<uint8_t>(((p7[4] & 0x1F) << 2) | (p7[5] >> 6));
  k[6] = static_cast<uint8_t>(((p7[5] & 0x3F) << 1) | (p7[6] >> 7));
  k[7] = p7[6] & 0x7F;
  for (int i = 0; i < 8; ++i) (*pKey)[i] = static_cast<uint8_t>(k[i] << 1);
}

static void SMB_Des(const uint8_t* p7, const uint8_t* pIn, uint8_t* pOut) {
  DES_cblock key;
  SMB_DesKey(p7, &key);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&key, &schedule);
  DES_cblock in, out;
  memcpy(in, pIn, 8);
  DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
  memcpy(pOut, out, 8);
  OPENSSL_cleanse(&schedule, sizeof schedule);
}

void SMB_S_NtHash(const std::u16string& sPassword, uint8_t abHash[16]) {
  std::string le;
  le.reserve(sPassword.size() * 2);
  for (char16_t c : sPassword) {
    le.push_back(static_cast<char>(c & 0xFF));
    le.push_back(static_cast<char>(c >> 8));
  }
  MD4(reinterpret_cast<const unsigned char*>(le.data()), le.size(), abHash);
  OPENSSL_cleanse(le.data(), le.size());
}

void SMB_S_LmHash(const std::string& sPassword, uint8_t abHash[16]) {
  uint8_t key[14] = {};
  for (size_t i = 0; i < sPassword.size() && i < 14; ++i)
    key[i] = static_cast<uint8_t>(toupper(static_cast<unsigned char>(sPassword[i])));
  static const uint8_t magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  SMB_Des(key, magic, abHash);
  SMB_Des(key + 7, magic, abHash + 8);
  OPENSSL_cleanse(key, sizeof key);
}

void SMB_S_DesResponse(const uint8_t abHash[16], const uint8_t abChallenge[8], uint8_t abResponse[24]) {
  uint8_t k[21] = {};
  memcpy(k, abHash, 16);
  SMB_Des(k, abChallenge, abResponse);
  SMB_Des(k + 7, abChallenge, abResponse + 8);
  SMB_Des(k + 14, abChallenge, abResponse + 16);
  OPENSSL_cleanse(k, sizeof k);
}
