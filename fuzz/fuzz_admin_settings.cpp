// Fuzz target of the texts the configuration-session and settings commands
// parse: the chunk, pack and set-time texts, the "Long Term", DDLM,
// time-out and account-policy texts, the multi-parameter text, the keep list
// of the collection removal and the names a client gives for files of the
// data folder; and of the archives the unpacking reads.
//
// Input: byte 0 picks the parser (0-10 the texts, 11 an archive), the rest
// is the text or the archive.
#include "FuzzRoot.h"
#include "admin/KzCliConf.h"
#include "admin/KzCliText.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

static int Count(int, const char*, void* pv) {
  ++*static_cast<int*>(pv);
  return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = FUZZ_StartConfModules("qvfuzz-adminset-");
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string raw = text;
  text = text.substr(0, strnlen(text.c_str(), text.size()));
  switch (data[0] % 12) {
    case 0: {
      KZCLI_CHUNK_RANGE_def range;
      KZCLI_ParseChunkRange(text.c_str(), &range);
      break;
    }
    case 1: {
      std::string a, b;
      KZCLI_ParseArchiveNames(text.c_str(), &a, &b);
      break;
    }
    case 2: {
      LONGLONG seconds = 0;
      KZCLI_ParseSetTime(text.c_str(), &seconds);
      break;
    }
    case 3: {
      std::string values[17];
      KZCLI_SplitLongTerm(text.c_str(), values);
      break;
    }
    case 4: {
      INT v[5];
      KZCLI_ParseDDLM(text.c_str(), v);
      break;
    }
    case 5: {
      INT q = 0, a = 0;
      KZCLI_ParseTimeouts(text.c_str(), &q, &a);
      break;
    }
    case 6: {
      INT v[3];
      KZCLI_ParseAccountsPolicy(text.c_str(), v);
      break;
    }
    case 7: {
      int items = 0;
      KZCLI_WalkMultiParameters(text.c_str(), Count, &items);
      char name[256];
      DWORD n = sizeof name;
      KZCLI_ExtractNameByLength(text.c_str(), name, &n);
      break;
    }
    case 8: {
      const size_t cut = text.find('\n');
      KZCLI_KeepListHolds(text.c_str(), cut == std::string::npos ? "" : text.c_str() + cut + 1);
      break;
    }
    case 9: {
      std::string path;
      KZCLI_ConfinedPath(root.c_str(), text.c_str(), &path);
      break;
    }
    case 10: {
      char names[15][520];
      DWORD count = 0;
      KZCLI_SplitConfigurationFileNames(text.c_str(), names, &count);
      break;
    }
    default: {
      const std::string archive = root + "/in.tar", folder = root + "/out";
      FILE* f = fopen(archive.c_str(), "wb");
      if (!f) __builtin_trap();
      fwrite(raw.data(), 1, raw.size(), f);
      fclose(f);
      KZCLI_UnpackArchive(archive.c_str(), folder.c_str());
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      std::filesystem::create_directories(folder, ec);
      break;
    }
  }
  return 0;
}
