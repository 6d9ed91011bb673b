// The server executable over damaged signed files of its data folder: a
// flipped byte, a cut, a folder or a missing ".sig" where a signed file
// belongs. Each case starts a server once on a fresh root to make its files,
// damages one, and starts it again: the damaged file is restored from a
// valid copy, or moved aside with its ".sig" and named in the event log and
// on the console, or its step fails with the file named; the general
// configuration, which may be edited by hand, is taken as found once its
// version found is kept aside and named. The server runs as a service whose service manager
// only records its calls, so that a restart after a restore ends the
// process instead of starting another.
#include "foundation/DirSearch.h"
#include "repository/FsiRedundant.h"
#include "service/ServerProcess.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kFast = {"--agent-port",  "0", "--clock-scale", "20", "--admin-port",        "0",
                                        "--cli-port",    "0", "--status-port", "0",  "--disk-channel-port", "0"};

enum Outcome { kMovedAside, kRestored, kStepFails, kKeptAsEdited };

struct SignedFileCase {
  const char* pszName;
  bool flLocation;        // the root has a folder location
  const char* pszFile;    // the damaged file, in the data folder
  const char* pszDamage;  // "flip", "flip both" (the file and its mirror copy), "cut", "folder", "sig folder" or
                          // "unsigned"
  Outcome eOutcome;
  const char* pszFound;   // what the message says was found (moved aside) or the path it names (step fails)
};

const SignedFileCase kCases[] = {
    // The general configuration may be edited by hand: a change is taken
    // (even where a location holds the older copy), its version found kept.
    {"FlippedGeneralConfigurationWithoutLocation", false, "quelm_conf.txt", "flip", kKeptAsEdited, "signature mismatch"},
    {"FlippedGeneralConfigurationWithLocation", true, "quelm_conf.txt", "flip", kKeptAsEdited, "signature mismatch"},
    {"FlippedLocationList", true, "Locations.ini", "flip", kRestored, "signature mismatch"},
    {"CutLocationList", true, "Locations.ini", "cut", kRestored, "signature mismatch"},
    // With its mirror copy damaged too, no valid copy is left: both go aside
    // and the list starts empty.
    {"FlippedLocationListAndMirror", true, "Locations.ini", "flip both", kMovedAside, "signature mismatch"},
    {"SignatureFileIsAFolder", false, "quelm_conf.txt", "sig folder", kStepFails, "quelm_conf.txt.sig"},
    {"LocationListIsAFolder", true, "Locations.ini", "folder", kStepFails, "Locations.ini"},
    {"PolicyFileSignatureIsAFolder", true, "conf.txt", "sig folder", kStepFails, "conf.txt.sig"},
    {"PolicyFileOnARootWithoutLocation", false, "conf.txt", "unsigned", kMovedAside, "missing .sig"},
};

void PrintTo(const SignedFileCase& c, std::ostream* os) { *os << c.pszName; }

class SignedFilesTest : public RootedTest, public ::testing::WithParamInterface<SignedFileCase> {
 protected:
  void SetUp() override {
    data = DataFolderOf(root.Path());
    DIR_SEARCH_CreateSubDirectories((data + "/").c_str());
    if (GetParam().flLocation) {
      ASSERT_TRUE(AddFolderLocationBeforeStart());
    }
    // A registered service whose service manager records its calls.
    ServerProcess reg;
    ASSERT_TRUE(reg.Start(root.Path(), {"-Service"}, Console()));
    ASSERT_EQ(0, reg.Wait(10000)) << ReadWholeFile(Console());
    fs::create_directories(root / "bin");
    WriteWholeFile(root / "bin/systemctl", "#!/bin/sh\necho \"$@\" >> '" + (root / "systemctl.calls") + "'\nexit 0\n");
    chmod((root / "bin/systemctl").c_str(), 0755);
  }
  std::string Console() const { return root / "console.txt"; }
  std::string File(const std::string& name) const { return data + "/" + name; }
  // Starts the server and waits until it has started, failed or ended; true
  // when it started. It is stopped (or killed) before the return.
  bool Run() {
    const size_t started = EventsWithId(root.Path(), 1531).size();
    const size_t failed = EventsWithId(root.Path(), 7541).size();
    ServerProcess server;
    const std::string path = (root / "bin") + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    EXPECT_TRUE(server.Start(root.Path(), kFast, Console(), {"PATH=" + path, "INVOCATION_ID=0123456789abcdef"}));
    WaitFor(
        [&] {
          return EventsWithId(root.Path(), 1531).size() > started || EventsWithId(root.Path(), 7541).size() > failed ||
                 server.Wait(0) != -1;
        },
        60000);
    const bool up = EventsWithId(root.Path(), 1531).size() > started;
    server.Signal(SIGTERM);
    if (server.Wait(60000) == -1) server.Signal(SIGKILL);
    server.Wait(10000);
    return up;
  }
  std::vector<std::string> OldConfFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(File("OldConfFiles"), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The lines of the event log with the id.
  std::string Events(int id) const {
    std::string all;
    for (const std::string& l : EventsWithId(root.Path(), id)) all += l + "\n";
    return all;
  }
  std::string data;
};

TEST_P(SignedFilesTest, DamagedFileIsRestoredMovedAsideOrStopsTheStart) {
  const SignedFileCase& c = GetParam();
  ASSERT_TRUE(Run()) << ReadWholeFile(Console());
  const std::string path = File(c.pszFile);
  const std::string damage = c.pszDamage;
  const std::string original = ReadWholeFile(path);
  // A valid copy at the location, as a spread after a change of settings
  // or the stop leaves it (the list's own copies are spread at every start).
  if (c.eOutcome == kKeptAsEdited && c.flLocation) {
    const auto over = fs::copy_options::overwrite_existing;
    fs::copy_file(path, root / ("D/repository/" + std::string(c.pszFile)), over);
    fs::copy_file(path + ".sig", root / ("D/repository/" + std::string(c.pszFile) + ".sig"), over);
  }
  const std::string mirror = File("Mirror/" + std::string(c.pszFile));
  std::string mirrorDamaged;
  if (damage == "flip" || damage == "cut" || damage == "flip both") {
    ASSERT_TRUE(fs::exists(path + ".sig")) << "the first start did not sign " << path;
    std::string bytes = original;
    ASSERT_GT(bytes.size(), 100u);
    if (damage == "cut")
      bytes.resize(bytes.size() / 2);
    else
      bytes[bytes.size() / 2] ^= 0x01;
    WriteWholeFile(path, bytes);
    if (damage == "flip both") {
      ASSERT_TRUE(fs::exists(mirror + ".sig")) << "the first start left no signed mirror copy " << mirror;
      mirrorDamaged = ReadWholeFile(mirror);
      ASSERT_GT(mirrorDamaged.size(), 100u);
      mirrorDamaged[mirrorDamaged.size() / 3] ^= 0x01;
      WriteWholeFile(mirror, mirrorDamaged);
    }
  } else if (damage == "folder") {
    fs::remove(path);
    fs::create_directories(path);
  } else if (damage == "sig folder") {
    if (!fs::exists(path)) WriteWholeFile(path, "[Jobs information]\r\nJobs counter\t=\t3\r\n");
    fs::remove(path + ".sig");
    fs::create_directories(path + ".sig");
  } else {
    WriteWholeFile(path, "[Jobs information]\r\nJobs counter\t=\t17\r\n");
  }
  const std::string damaged = fs::is_regular_file(path) ? ReadWholeFile(path) : "";
  const bool up = Run();
  const std::string console = ReadWholeFile(Console());

  if (c.eOutcome == kStepFails) {
    EXPECT_FALSE(up) << console;
    const std::string unusable = Events(FSI_REDUNDENT_MSG_UNUSABLE);
    EXPECT_NE(std::string::npos, unusable.find(File(c.pszFound) + " cannot be used: it is a folder")) << unusable;
    EXPECT_NE(std::string::npos, console.find("QVS7572E")) << console;
    EXPECT_FALSE(Events(7541).empty());
    // Nothing was moved or replaced.
    EXPECT_TRUE(fs::is_directory(File(c.pszFound)));
    EXPECT_TRUE(OldConfFiles().empty());
    return;
  }

  if (c.eOutcome == kKeptAsEdited) {
    EXPECT_TRUE(up) << console;
    const std::string kept = Events(FSI_REDUNDENT_MSG_KEPT_EDITED);
    const std::string said = std::string("The file ") + path + " did not match its signature (" + c.pszFound +
                             "): it was taken as edited and signed again; the version found is kept as ";
    EXPECT_NE(std::string::npos, kept.find(said)) << kept;
    EXPECT_NE(std::string::npos, console.find(said)) << console;
    std::string aside;
    for (const std::string& n : OldConfFiles())
      if (n.rfind(std::string(c.pszFile) + ".", 0) == 0 && n.find(".sig.") == std::string::npos) aside = n;
    ASSERT_FALSE(aside.empty());
    EXPECT_EQ(damaged, ReadWholeFile(File("OldConfFiles/" + aside)));
    // The edit stands: the line that holds the changed byte is still there,
    // and the file is signed again; nothing was moved or restored.
    const size_t at = damaged.size() / 2;
    const size_t from = damaged.rfind('\n', at) + 1;
    const std::string line = damaged.substr(from, damaged.find('\n', at) - from);
    EXPECT_NE(std::string::npos, ReadWholeFile(path).find(line)) << line;
    EXPECT_TRUE(fs::is_regular_file(path + ".sig"));
    EXPECT_TRUE(Events(FSI_REDUNDENT_MSG_MOVED_ASIDE).empty());
    EXPECT_TRUE(Events(FSI_REDUNDENT_MSG_RESTORED).empty());
    return;
  }

  EXPECT_TRUE(up || c.eOutcome == kRestored) << console;
  // The damaged version, with its ".sig" when it had one, is in OldConfFiles
  // and the event log and the console say where.
  const std::string moved = Events(FSI_REDUNDENT_MSG_MOVED_ASIDE);
  const auto expectMovedAside = [&](const std::string& file, const std::string& bytes) {
    const std::string said = "The file " + file + " was found damaged (" + c.pszFound + ") and was moved aside to ";
    const size_t at = moved.find(said);
    ASSERT_NE(std::string::npos, at) << moved;
    EXPECT_NE(std::string::npos, console.find(said)) << console;
    // The message names the file's new place; its ".sig" went beside it.
    const size_t from = at + said.size();
    const std::string to = moved.substr(from, moved.find(".OLD", from) + 4 - from);
    ASSERT_EQ(0u, to.rfind(File("OldConfFiles/") + c.pszFile + ".", 0)) << to;
    EXPECT_EQ(bytes, ReadWholeFile(to));
    if (damage != "unsigned") {
      EXPECT_TRUE(fs::exists(File("OldConfFiles/" + std::string(c.pszFile) + ".sig." +
                                  to.substr(File("OldConfFiles/").size() + strlen(c.pszFile) + 1))));
    }
  };
  expectMovedAside(path, damaged);
  if (damage == "flip both") {
    expectMovedAside(mirror, mirrorDamaged);
    // No valid copy was left: the list starts empty (the data folder's own
    // records only), is signed, and the mirror copy is written anew from it;
    // the repository check says no location is left.
    EXPECT_EQ(std::string::npos, ReadWholeFile(path).find("Notes=test location"));
    EXPECT_FALSE(Events(5510).empty()) << console;
    EXPECT_TRUE(fs::is_regular_file(path + ".sig"));
    EXPECT_NE(mirrorDamaged, ReadWholeFile(mirror));
  }
  // What the server holds now is not the damaged bytes, and it is signed.
  EXPECT_NE(damaged, ReadWholeFile(path));

  if (c.eOutcome == kRestored) {
    const std::string restored = Events(FSI_REDUNDENT_MSG_RESTORED);
    EXPECT_NE(std::string::npos, restored.find(std::string("The file ") + path + " was restored from its valid copy "))
        << restored << console;
    EXPECT_TRUE(fs::is_regular_file(path + ".sig"));
    if (std::string(c.pszFile) == "Locations.ini") {
      // The list came back whole (its data-folder records are rebuilt at
      // every start): the server still has its location.
      EXPECT_NE(std::string::npos, ReadWholeFile(path).find("Notes=test location"));
      EXPECT_TRUE(Events(5510).empty()) << Events(5510);
    } else {
      EXPECT_EQ(original, ReadWholeFile(path));
    }
  } else {
    EXPECT_TRUE(Events(FSI_REDUNDENT_MSG_RESTORED).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedFilesTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SignedFileCase>& i) { return std::string(i.param.pszName); });

}  // namespace
