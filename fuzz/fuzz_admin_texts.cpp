// Fuzz target of the administrative commands' text parsers: the location
// records of the add-or-change command, the disaster-recovery settings text
// (parsed, then built back into a buffer of any size), the share
// credentials' hexadecimal text (deciphered with the server's key) and a
// client's destination of the history copy.
//
// Input: byte 0 picks the parser (mod 4); byte 1 is a buffer size where one
// is used; the rest is the text.
#include "FuzzRoot.h"
#include "admin/KzCliFamilies.h"
#include "manager/DrConf.h"
#include "security/Crypto.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FUZZ_StartConfModules("qvfuzz-admin-texts-");
  if (!CRYPTO_S_Init()) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
  text = text.substr(0, text.find('\0'));
  switch (data[0] % 4) {
    case 0: {
      DWORD type = 0;
      KZCLI_LOCATION_RECORD_def records[2];
      const int n = KZCLI_ParseLocationRecords(text.c_str(), &type, records, 2);
      if (n < 0 || n > 2) __builtin_trap();
      for (int i = 0; i < n; ++i)
        if (records[i].sPath.size() >= 520 || records[i].sName.size() >= 520) __builtin_trap();
      break;
    }
    case 1: {
      DR_CONFIG_DATA_def r;
      KZCLI_ParseDrSettings(text.c_str(), &r);
      for (const char* f : {r.szServer, r.szBranchName, r.szUser, r.szPasswordOrAsNode})
        if (!memchr(f, 0, DR_TEXT_SIZE)) __builtin_trap();
      std::vector<char> out(data[1] + 1u);
      const int n = r.eLocationType == DR_LOCATION_QRM_TYPE
                        ? BuildQRMDRLocationData(&r, out.data(), static_cast<int>(out.size()), 1)
                        : BuildFTPDRLocationData(&r, out.data(), static_cast<int>(out.size()), 0);
      if (n < 0 || static_cast<size_t>(n) >= out.size() + (n == 0)) __builtin_trap();
      break;
    }
    case 2: {
      char plain[KZCLI_CREDENTIALS_MAX_BYTES + 8];
      if (KZCLI_DecodeShareCredentials(text.c_str(), plain, sizeof plain) && !memchr(plain, 0, sizeof plain))
        __builtin_trap();
      break;
    }
    default:
      // An accepted destination is never absolute nor names a drive.
      if (KZCLI_IsClientHistoryDestination(text.c_str()) &&
          (text[0] == '/' || text[0] == '\\' || text.find(':') != std::string::npos))
        __builtin_trap();
      break;
  }
  return 0;
}
