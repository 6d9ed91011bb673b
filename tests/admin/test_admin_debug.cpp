// The debug command from a logged-on graphical client: its sub-commands by
// prefix in any letter case, their reports, the disk filter's requests on an
// image disk, symbol names that are never resolved, a logon without the
// configuration right refused, and a loop disk made a repository disk.
#include "AdminFixture.h"
#include "admin/KzCliDebug.h"
#include "platform/DiskVolumes.h"
#include "platform/FilterDriver.h"
#include "repository/RepositoryFixture.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

using namespace admin_test;
using qvpeer::AdminRecord;
namespace fs = std::filesystem;

// Sends the text of debug commands as command 0x2000 over the graphical link and compares the
// replies as whole strings. The fixture writes two users, one with right 8 and one with 0, before
// a test connects. A test then logs on through LogOn, sends each text through Debug and builds the
// expected heading with Header. Disks are found by number under "disks" in the test's root, where
// a test puts an image file or a link to a loop device. Effects beyond the reply are checked
// through the trace, the filter's flags and the location store. The last test calls the dispatcher
// directly, without a server or a logon.
class AdminDebug : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    User("root", "root-pw", 8);
    User("plain", "plain-pw", 0);
    qvpeer::SetDataReply(0x2000, true);
  }
  // A failed ASSERT here ends only this helper; the calling test goes on.
  void LogOn(qvpeer::GuiClient& c, const char* name, const char* password) {
    ASSERT_TRUE(Connect(c));
    AdminRecord r;
    ASSERT_TRUE(Logon(c, name, password, "", &r));
  }
  // The reply is taken byte for byte with its length, so a comparison also catches a missing
  // newline or extra bytes at the end. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  static std::string Debug(qvpeer::GuiClient& c, const std::string& text) {
    qvpeer::Bytes data;
    EXPECT_TRUE(c.DataCommand(0x2000, &data, text));
    return std::string(data.begin(), data.end());
  }
  // The dashes match the first line without its closing blank: "BriskoServer: DiskFilter" has 24
  // characters and so gets 24 dashes. Both lines end in a blank before the newline.
  static std::string Header(const std::string& name) {
    const std::string first = "BriskoServer: " + name;
    return first + " \n" + std::string(first.size(), '-') + " \n";
  }
  // A sparse image disk n with a disk signature in sector 0.
  void ImageDisk(int n, uint32_t signature) {
    fs::create_directories(root / "disks");
    const fs::path p = root / ("disks/PHYSICALDRIVE" + std::to_string(n));
    std::ofstream f(p, std::ios::binary);
    std::string s(512, '\0');
    // The signature is stored low byte first in bytes 440 to 443: 0x5eed0001 becomes 01 00 ed 5e.
    for (int i = 0; i < 4; ++i) s[440 + i] = static_cast<char>(signature >> (8 * i));
    s[510] = '\x55';
    s[511] = '\xAA';
    f.write(s.data(), s.size());
    f.close();
    // Only the first 512 bytes were written; growing the closed file to 64 MiB leaves the rest as
    // a hole that reads as zeros.
    fs::resize_file(p, 64 << 20);
  }
};

TEST_F(AdminDebug, HelpAndSubCommandsByPrefixInAnyCase) {
  qvpeer::GuiClient c;
  LogOn(c, "root", "root-pw");
  const std::string help = Debug(c, "help");
  // A find result of 0 means that the reply starts with this text; the commands listed between
  // this start and the closing note are not compared.
  EXPECT_EQ(0u, help.find("BriskoServer: List of commands \n------------------------------ \n\n"
                          "DumpMemoryPools                              - Dumping to Event log memory pools information\n"))
      << help;
  EXPECT_NE(std::string::npos,
            help.find("DebugStopExecutionContinueStatus [status]    - if status is 0 stop,else (1) continue to run.\n"
                      "\n\nNote:    Put in brackets commands with parameters \n"
                      "Example: kzcli -c exec debug \"DumpMemoryPools\"\n\n"));
  EXPECT_EQ('\n', help.back());

  // Counted beforehand, so that only the line added by this command matters.
  const int before = Lines("Mem Pool Show Table");
  EXPECT_EQ(Header("DumpMemoryPools") + "Memory pools information was dumped to event log\n",
            Debug(c, "dumpmemorypools"));
  EXPECT_EQ(before + 1, Lines("Mem Pool Show Table"));

  // A command is chosen when its full name starts the text sent, so "REMOVEREPOSITORYxyz" still
  // selects RemoveRepository, while the shorter "Remove" matches nothing and is echoed as unknown.
  struct {
    const char* text;
    std::string reply;
  } cases[] = {
      // Only the two header lines without a disk number.
      {"RemoveRepository", Header("RemoveRepository")},
      {"REMOVEREPOSITORYxyz", Header("RemoveRepository")},
      {"ReadRepositorySectors", Header("ReadRepositorySectors")},
      {"DumpMegaBlockLUT", Header("DumpMegaBlockLUT")},
      {"DebugStopExecutionContinueStatus 1", "BriskoServer: DebugStopExecutionContinueStatus Not supported in release\n"},
      {"RemoveRepository 77", Header("RemoveRepository") + "Disk 77 Remove From Repository FAILED\n"},
      {"MigrateRepository 77", Header("MigrateRepository") + "Disk 77 Migrated to be our Repository FAILED\n"},
      {"CreateRepository 77 1", Header("CreateRepository") + "FAILED to create Disk 77 as Repository FAILED\n"},
      {"DiskFilter 77 2", Header("DiskFilter") + "Cant ml_CreateFile for Disk 77\n"},
      {"DiskFilter 77", Header("DiskFilter")},
      {"DiskFilter -1 2", Header("DiskFilter") + "Cant ml_CreateFile for Disk -1\n"},
      // Jobs that do not exist are dumped as far as there is something to dump.
      {"ReadRepositorySectors 5 0 8", Header("ReadRepositorySectors") + "Sectors information for JOB 5 was dumped to event log\n"},

      {"Remove", "BriskoServer: Unknown Command: [Remove]\n"},
      {"", "BriskoServer: Unknown Command: []\n"},
  };
  for (const auto& t : cases) EXPECT_EQ(t.reply, Debug(c, t.text)) << t.text;
}

TEST_F(AdminDebug, DiskFilterRequestsOnAnImageDisk) {
  ImageDisk(1, 0x5eed0001);
  qvpeer::GuiClient c;
  LogOn(c, "root", "root-pw");
  // Request 7 is not one of 0 (clear), 1 (set) and 2 (report), so it is answered with an error and
  // must leave the flags at 0.
  EXPECT_EQ(Header("DiskFilter") + "Error Request for Disk 1\n", Debug(c, "DiskFilter 1 7"));
  EXPECT_EQ(0u, PLAT_FILTER_GetFlagsOfSignature(0x5eed0001));
  EXPECT_EQ(Header("DiskFilter") + "Disk 1 Set to FAKE_MBR_ALL and ENABLE_WRITE_ALL\n", Debug(c, "diskfilter 1 1"));
  // The flags are looked up by the signature in sector 0, not by disk number. The value 3 is both
  // flags together.
  EXPECT_EQ(3u, PLAT_FILTER_GetFlagsOfSignature(0x5eed0001));
  EXPECT_EQ(Header("DiskFilter") + "Disk 1 Status is :\n\tFAKE_MBR_ALL\n\tENABLE_WRITE_ALL\n",
            Debug(c, "DiskFilter 1 2"));
  EXPECT_EQ(Header("DiskFilter") + "Disk 1 Set to Not FAKE_MBR_ALL and Not ENABLE_WRITE_ALL\n",
            Debug(c, "DiskFilter 1 0"));
  EXPECT_EQ(0u, PLAT_FILTER_GetFlagsOfSignature(0x5eed0001));
  EXPECT_EQ(Header("DiskFilter") + "Disk 1 Status is :\n", Debug(c, "DiskFilter 1 2"));
}

TEST_F(AdminDebug, SymbolsAreNeverResolvedAndAPlainLogonIsRefused) {
  qvpeer::GuiClient c;
  LogOn(c, "root", "root-pw");
  for (const char* text : {"SymbolOperation DM_MSGQ SET 5", "symboloperation DM_MSGQ EXE 0", "SymbolOperation DM_MSGQ"})
    EXPECT_EQ(Header("SymbolOperation") + "Unknown symbol [DM_MSGQ] !\n", Debug(c, text)) << text;
  // A name longer than the look-up's buffer is cut, never overrun.
  const std::string reply = Debug(c, "SymbolOperation " + std::string(5000, 'x') + " MEM 100");
  // Of the 5,000 characters 1,023 come back, which with a terminator makes 1,024.
  EXPECT_EQ(Header("SymbolOperation") + "Unknown symbol [" + std::string(1023, 'x') + "] !\n", reply);

  qvpeer::GuiClient plain;
  LogOn(plain, "plain", "plain-pw");
  // A refusal is still a reply, only without data: Debug expects the command itself to succeed.
  EXPECT_EQ("", Debug(plain, "DiskFilter 1 1"));
  EXPECT_EQ(1, Lines("KZCLI: command 0x2000 refused"));
}

// "CreateRepository" on a whole disk: a loop device over a sparse 2 GiB
// image, linked as disk 1, becomes a repository disk of one volume with a
// drive letter, and the clients are told the repository changed.
TEST_F(AdminDebug, CreateRepositoryMakesALoopDiskARepositoryDisk) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  // The exit status is not looked at and error output is dropped, so an empty string is the one
  // sign of failure for the caller.
  const auto output = [](const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
      char line[512];
      while (fgets(line, sizeof line, p)) out += line;
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string image = root / "image1.img";
  const std::string device = output("truncate -s 2G '" + image + "' && losetup -f --show -P '" + image + "'");
  if (device.empty()) GTEST_SKIP() << "no loop device could be attached";
  // Declared once the device is attached, so that its destructor runs on every later return,
  // including a skip or a failed ASSERT. It unmounts before detaching, since a mounted file system
  // keeps the loop device in use. Letters with nothing mounted just make umount2 fail, which is
  // ignored.
  struct Cleanup {
    std::string top, device;
    ~Cleanup() {
      for (char c = 'A'; c <= 'Z'; ++c) umount2((top + "/" + std::string(1, c)).c_str(), MNT_DETACH);
      if (FILE* p = popen(("losetup -d " + device + " 2>/dev/null").c_str(), "r")) pclose(p);
      repository_test::StopLocationStore();
    }
  } cleanup{root.Path(), device};
  ASSERT_TRUE(repository_test::StartLocationStore(DataFolder()));
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
  fs::create_directories(root / "disks");
  fs::create_symlink(device, root / "disks/PHYSICALDRIVE1");

  qvpeer::GuiClient c;
  LogOn(c, "root", "root-pw");
  GetUpdateStatusMaskByIP(Loopback(), WirePort(c));  // taken, so cleared
  const std::string reply = Debug(c, "CreateRepository 1 0");
  // Only a failure that the trace puts down to the drive letter skips the test; any other "FAILED"
  // reply goes on to the ASSERT below and fails there.
  if (reply.find("FAILED") != std::string::npos && Lines("Can't create drive letter") > 0)
    GTEST_SKIP() << "the new volume cannot be mounted here";
  ASSERT_EQ(Header("CreateRepository") + "Disk 1 created to be Our Repository\n", reply);
  EXPECT_NE(0u, GetUpdateStatusMaskByIP(Loopback(), WirePort(c)) & (1u << UPDATE_STATUS_CATEGORY_REPOSITORY));
  // The disk's volume is a disk location of the repository.
  int locations = 0;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    // Preset to a number that is not 1, so a disk number left unfilled is not taken for the new
    // disk.
    DWORD disk = ~0u;
    if (!PLAT_GetLetterVolume(letter, nullptr, 0, &disk, nullptr) || disk != 1) continue;
    const std::string path = std::string(1, letter) + ":\\";
    CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, REPLIB_LISTMGR_S_LocationIDOfPath(path.c_str()));
    ASSERT_NE(nullptr, l) << path;
    EXPECT_EQ(static_cast<DWORD>(REPOSITORY_LOCATION_TYPE_DISK), REP_DB_GetLocationParams(l)->Type);
    ++locations;
  }
  EXPECT_EQ(1, locations);
}

// The report is cut at the buffer's end and always terminated.
TEST(AdminDebugDispatch, AShortBufferCutsTheReport) {
  char out[16];
  // The length goes in as the buffer's size and comes back as the length of the text, so it is set
  // again before each call. Here 16 bytes hold 15 characters and the terminator.
  DWORD length = sizeof out;
  EXPECT_EQ(1, KZCLI_DebugDispatch(out, "help", &length));
  EXPECT_EQ(15u, length);
  EXPECT_STREQ("BriskoServer: L", out);
  // With no room at all the length stays 0 and the call still returns 1.
  length = 0;
  EXPECT_EQ(1, KZCLI_DebugDispatch(out, "help", &length));
  EXPECT_EQ(0u, length);
  length = sizeof out;
  // A null command also gets a report, whose first 15 characters agree with the unknown-command
  // reply.
  EXPECT_EQ(1, KZCLI_DebugDispatch(out, nullptr, &length));
  EXPECT_STREQ("BriskoServer: U", out);
}

}  // namespace
