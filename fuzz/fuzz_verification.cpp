// Fuzz target of what verification reads back from repository disks and of
// the operation commands' texts: a job signature file's text, a megablock
// signature table's bytes, and the texts of the repository-manager request,
// the reset request and the bin-dimensions request.
//
// Input: byte 0 picks the reader (0: job signature text, 1: table bytes, 2:
// the command texts), the rest is the text or the bytes.
#include "FuzzRoot.h"
#include "admin/KzCliFamilies.h"
#include "service/Conf.h"
#include "verify/Aver.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

void SignatureText(std::string text) {
  CONF_BUFFER_def b = {text.data(), static_cast<DWORD>(text.size()), 0, static_cast<DWORD>(text.size())};
  AVER_SIGNATURE_FILE_DATA_def d;
  const int ok = AVER_ReadJobSignatureText(&b, 9, &d);
  DWORD n = 0;
  for (LIST_ENTRY* e = d.sList.Flink; e != &d.sList; e = e->Flink) {
    auto* node = CONTAINING_RECORD(e, AVER_SIGNATURE_FILE_NODE_def, sLink);
    if (strnlen(node->szPath, sizeof node->szPath) >= sizeof node->szPath) __builtin_trap();
    ++n;
  }
  // An accepted file holds every counted entry.
  if (ok && n != d.dwNumberOfFilesInJob) __builtin_trap();
  AVER_FreeSignatureFileNodesList(&d.sList);
}

void TableBytes(const std::string& bytes) {
  AVER_CheckMegaBlockSignatureBytes(bytes.data(), static_cast<DWORD>(bytes.size()), 7, 3);
  if (bytes.size() >= 8) {
    DWORD job = 0, mb = 0;
    memcpy(&job, bytes.data(), 4);
    memcpy(&mb, bytes.data() + 4, 4);
    AVER_CheckMegaBlockSignatureBytes(bytes.data(), static_cast<DWORD>(bytes.size()), job, mb);
  }
}

void CommandTexts(const std::string& text) {
  DWORD a = 0, b = 0;
  KZCLI_ParseManageRepository(text.c_str(), &a, &b);
  KZCLI_RESET_REQUEST_def r;
  KZCLI_ParseResetRequest(text.c_str(), &r);
  KZCLI_ParseBinsRequest(text.c_str(), &a, &b);
  char label[16];
  if (KZCLI_ParseRecoveryBin(text.c_str(), label, sizeof label, &a) && strnlen(label, sizeof label) >= sizeof label)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    FUZZ_StartConfModules("qvfuzz_verify");
    return AVER_S_InitSignaturePools() == 1;
  }();
  if (!started || size < 1) return 0;
  std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      SignatureText(bytes);
      break;
    case 1:
      TableBytes(bytes);
      break;
    default:
      CommandTexts(std::string(bytes.c_str()));
      break;
  }
  return 0;
}
