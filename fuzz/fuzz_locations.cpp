// Fuzz target of the repository's file readers: arbitrary bytes as a
// "Locations.ini" (the sectioned loader, then every record read through the
// location database) and as a file of the deduplicated store (its manifest
// reader).
//
// Input: byte 0 picks the reader (even: the location file, odd: a manifest),
// the rest is the file.
#include "platform/DedupeStore.h"
#include "repository/ConfLoader.h"
#include "repository/LocationDB.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

static std::string s_folder;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string folder = (std::filesystem::temp_directory_path() / "fuzz_locations_XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  s_folder = folder + "/";
  atexit([] { rmdir(s_folder.c_str()); });
  return 0;
}

static void ReadLocations(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  CONF_LOADER_Parse(bytes, 1);
  std::string file = s_folder + LOCATION_DB_FILE_NAME;
  FILE* f = fopen(file.c_str(), "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
  {
    CLocationDB db(s_folder.c_str(), LOCATION_DB_FILE_NAME, 0);
    _REPOSITORY_LOCATION_PARAMATERS_def r;
    DWORD last = 0;
    for (int i = 0; i < 1000; ++i) {
      memset(&r, 0, sizeof r);
      if (!db.GetNextLocation(last, &r)) break;
      last = r.Signature;
      _DDLM_PARAMATERS_def ddlm;
      _LOGIN_PARAMATERS_def login;
      _PERFORMANCE_PARAMATERS_def performance;
      _SB_PARAMATERS_def sb;
      db.GetDDLMParameters(last, &ddlm);
      db.GetLoginParameters(last, &login);
      db.GetPerformanceParameters(last, &performance);
      db.GetSBParameters(last, &sb);
    }
  }
  unlink(file.c_str());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] % 2 == 0) {
    ReadLocations(data + 1, size - 1);
  } else {
    DEDUPE_MANIFEST_def manifest;
    DEDUPE_S_ParseManifest(data + 1, size - 1, &manifest);
  }
  return 0;
}
