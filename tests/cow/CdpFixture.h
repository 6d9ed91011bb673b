// Continuous-data tests on a job manager in a private root: the pairs of a
// job written straight into the repository, the continuous-job list started,
// and helpers to read a job's section of the in-progress file.
#pragma once

#include "cow/ContJob.h"
#include "cow/Scs.h"
#include "cow/ScsReadBack.h"
#include "foundation/HandleMgr.h"
#include "jobs/JobFixture.h"

#include "platform/mlFileFunctions.h"

#include <fcntl.h>

#include <string>
#include <utility>
#include <vector>

namespace cdp_test {

using Entries = std::vector<std::pair<DWORD, QWORD>>;  // (time value, logical sector)

class CdpJobTest : public jobs_test::JobTest {
 public:
  void SetUp() override {
    JobTest::SetUp();
    ASSERT_EQ(1, JOB_S_Init());
    ASSERT_EQ(1, SCS_S_Init());
    SCS_S_Stop();  // the receiver's queue without its thread
  }
  // Writes a repository file of the job's pair n (".dat" or ".ctl") with
  // these bytes.
  static void WriteFile(DWORD job, INT n, bool control, const std::string& bytes) {
    char name[MAX_PATH];
    SCS_S_DataFileName(name, sizeof name, job, n, control);
    int f = HANDLE_MGR_OpenFileInRepository(name, _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, 0, 0);
    ASSERT_GE(f, 0) << name;
    if (!bytes.empty()) { ASSERT_EQ(static_cast<int>(bytes.size()), HANDLE_MGR_write(f, bytes.data(), bytes.size())); }
    HANDLE_MGR_CloseAndFlush(f);
  }
  static std::string Control(const Entries& e) {
    std::string s;
    for (const auto& x : e) {
      CONT_SNAP_CTL_ENTRY_def c{x.first, x.second};
      s.append(reinterpret_cast<const char*>(&c), sizeof c);
    }
    return s;
  }
  // Sector i of a pair's data: 512 bytes of (seed + i).
  static std::string Data(size_t sectors, char seed) {
    std::string s;
    for (size_t i = 0; i < sectors; ++i) s.append(512, static_cast<char>(seed + i));
    return s;
  }
  // A consistent pair: one sector per entry.
  static void WritePair(DWORD job, INT n, const Entries& e, char seed = 'a') {
    WriteFile(job, n, true, Control(e));
    WriteFile(job, n, false, Data(e.size(), seed));
  }
  static bool Exists(DWORD job, INT n, bool control, const char* suffix = "") {
    char name[MAX_PATH];
    SCS_S_DataFileName(name, sizeof name, job, n, control);
    return REP_FSI_S_DoesFileExistInRepository((std::string(name) + suffix).c_str()) != 0;
  }
  std::string Value(DWORD job, const std::string& key) {
    const std::string section = Section(InProgress(), "JOB" + std::to_string(job));
    const size_t at = section.find("\n" + key);
    if (at == std::string::npos) return "";
    const size_t eq = section.find('=', at);
    const size_t end = section.find('\n', eq);
    std::string v = section.substr(eq + 1, end - eq - 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.pop_back();
    return v;
  }
};

}  // namespace cdp_test
