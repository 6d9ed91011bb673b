// The repository commands: the path check's codes (real folders, disks and
// mounts modelled under a system root), adding and changing a folder
// location through the administrative test client, and the candidate list
// over a loop-mounted volume.
#include "AdminFixture.h"
#include "admin/KzCliFamilies.h"
#include "foundation/Crc32.h"
#include "manager/MGR.h"
#include "platform/Accounts.h"
#include "platform/RawDisk.h"
#include "platform/Root.h"
#include "repository/RepositoryFixture.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace admin_test;
using qvpeer::AdminRecord;

// Two routes lead into the repository code here: Check calls the path check directly and compares
// its bare codes, while the other tests log a client on and send command 0x1292, whose last number
// is the operation (15 adds, 16 edits). Both work on real folders below top, where "/D/x" is what
// the server sees as "D:\x". The repository status, the location store and the modelled system
// root are process-wide, so SetUp and TearDown put them in a known state around each test. A
// location added through one route is then looked up in the store by its path or id.
class AdminRepository : public AdminTest {
 protected:
  // The store needs the data folder, so the base fixture runs first. The status is set because
  // some tests leave another one behind. top is canonical, free of symbolic links, since one test
  // writes it into a mount table as a mount point, and a path reached through a link would not
  // match there.
  void SetUp() override {
    AdminTest::SetUp();
    ASSERT_TRUE(repository_test::StartLocationStore(DataFolder()));
    REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_OK;
    top = fs::canonical(root.Path()).string();
  }
  // Undoes SetUp in reverse. The system root is reset first, so that nothing after it looks at a
  // test's modelled disks.
  void TearDown() override {
    PLAT_S_SetSystemRoot(nullptr);
    repository_test::StopLocationStore();
    AdminTest::TearDown();
  }
  // An empty result means the path could not be mapped.
  static std::string LinuxOf(const std::string& path) {
    char out[1024];
    return PLAT_MapPath(path.c_str(), out, sizeof out) ? std::string(out) : std::string();
  }
  // The defaults describe a new location: operation 15, id -1 for no existing location, no size
  // and no deduplication. The path goes through a local buffer because the check takes a writable
  // one with its size. unc, when given, receives the path in the form the check made of it.
  int Check(const std::string& path, int operation = 15, int id = -1, int sizeMiB = 0, int dedupe = 0,
            std::string* unc = nullptr) {
    char p[520], u[520];
    snprintf(p, sizeof p, "%s", path.c_str());
    const int r = KZ_CLI_CheckPathForRepositoy(nullptr, p, sizeof p, u, sizeof u, operation, id, sizeMiB, dedupe);
    if (unc) *unc = u;
    return r;
  }
  // The right 8 given to the user is what makes the logon answer "Config". The user is created
  // here, so a test calls this once.
  void LogOn(qvpeer::GuiClient& c) {
    ASSERT_TRUE(Connect(c));
    User("root", "root-pw", 8);
    AdminRecord r;
    ASSERT_TRUE(Logon(c, "root", "root-pw", "", &r));
    ASSERT_EQ("Config", r.s[2]);
  }
  std::string top;
};

TEST_F(AdminRepository, PathCheckCodes) {
  fs::create_directories(top + "/D/full");
  WriteWholeFile(top + "/D/full/data.bin", "x");
  WriteWholeFile(top + "/D/file.txt", "x");
  fs::create_directories(top + "/D/sysvol/System Volume Information");
  fs::create_directories(top + "/D/sysvol/recycler");
  EXPECT_EQ(5, Check(""));
  EXPECT_EQ(5, Check("relative\\"));
  EXPECT_EQ(4, Check("D:\\missing\\"));
  EXPECT_EQ(4, Check("D:\\file.txt\\"));
  EXPECT_EQ(9, Check("D:\\full\\"));
  std::string unc;
  // The folder is not empty, but holds only "System Volume Information" and "recycler", which do
  // not count, unlike data.bin above that gave 9. The path is passed without its last backslash
  // and comes back with one.
  EXPECT_EQ(1, Check("D:\\sysvol", 15, -1, 0, 0, &unc));
  EXPECT_EQ("\\\\" + ACC_S_ComputerName() + "\\D$\\sysvol\\", unc);
  // No test file is left behind, and the status is back.
  EXPECT_FALSE(fs::exists(top + "/D/sysvol/KZTemp.tst"));
  EXPECT_EQ(static_cast<DWORD>(REPLIB_MGR_STATUS_OK), REPLIB_MGR_eRepositoryStatus.load());
  // A deduplicating location on a share with no local path here.
  EXPECT_EQ(15, Check("\\\\elsewhere\\share\\rep\\", 15, -1, 0, 1));
  // A folder inside a location, and a location's own folder again.
  fs::create_directories(top + "/D/loc1/sub");
  // The size is in sectors of 512 bytes: 2,048,000 / 2048 = 1000 MiB.
  ASSERT_EQ(1, REPLIB_LISTMGR_S_AddRepositoryPath("D:\\loc1\\", nullptr, 2048000, 0, "loc", 0, 0, 0));
  EXPECT_EQ(3, Check("D:\\loc1\\sub\\"));
  EXPECT_EQ(3, Check("D:\\loc1\\"));
  // The same location, edited: its size against the space it uses.
  const DWORD id = REPLIB_LISTMGR_S_LocationIDOfPath("D:\\loc1\\");
  // The used space is set by hand to 600 MiB. An edit down to 500 MiB then answers 10 and one to
  // 700 MiB passes. Passing the location's own id with operation 16 is also what avoids the 3 that
  // the same path gave above.
  ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id),
                                                         600ull << 20));
  EXPECT_EQ(10, Check("D:\\loc1\\", 16, static_cast<int>(id), 500));
  EXPECT_EQ(1, Check("D:\\loc1\\", 16, static_cast<int>(id), 700));
}

TEST_F(AdminRepository, AStatusSetDuringTheWriteTestStays) {
  fs::create_directories(top + "/D/empty");
  std::atomic<bool> stop{false}, hit{false};
  // Waits for the status the check sets while it writes its test file and replaces it, as another
  // part of the server might at that moment. The check may put the old status back only if its own
  // is still there.
  std::thread t([&] {
    while (!stop && !hit) {
      if (REPLIB_MGR_eRepositoryStatus.load() == REPLIB_MGR_STATUS_ADDING_LOCATION) {
        REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_MISMATCH;
        hit = true;
      }
    }
  });
  // The write test is short, so the check is repeated until the thread has caught it once.
  for (int i = 0; i < 20000 && !hit; ++i) Check("D:\\empty\\");
  // Without this a thread that never saw the status would spin for ever and the join would not
  // return.
  stop = true;
  t.join();
  if (!hit) GTEST_SKIP() << "the write test was never caught running";
  EXPECT_EQ(static_cast<DWORD>(REPLIB_MGR_STATUS_MISMATCH), REPLIB_MGR_eRepositoryStatus.load());
}

// Server disks 2 (sdb) and 3 (sdc) modelled under ROOT/system; "/" and E lie
// on sdb2, F on sdc1, G on a tmpfs, H on a device the system does not know.
TEST_F(AdminRepository, SystemDiskAndUnresolvedDisks) {
  const std::string sys = top + "/system";
  // Lays a disk out as sysfs does: its folder holds dev and size, and sys/dev/block has a link
  // named by the device number. The link is relative, so it resolves inside the modelled root and
  // not in the machine's real /sys.
  auto disk = [&](const std::string& name, const std::string& dev) {
    const std::string d = sys + "/sys/devices/pci/block/" + name;
    fs::create_directories(d);
    fs::create_directories(sys + "/sys/dev/block");
    WriteWholeFile(d + "/dev", dev + "\n");
    WriteWholeFile(d + "/size", "100000\n");
    fs::create_symlink("../../devices/pci/block/" + name, sys + "/sys/dev/block/" + dev);
  };
  // The partition's folder lies inside its disk's, which is how a partition is traced to its disk:
  // 8:18 links to sdb/sdb2, whose parent is sdb.
  auto partition = [&](const std::string& of, const std::string& name, const std::string& dev, int number) {
    const std::string d = sys + "/sys/devices/pci/block/" + of + "/" + name;
    fs::create_directories(d);
    WriteWholeFile(d + "/dev", dev + "\n");
    WriteWholeFile(d + "/partition", std::to_string(number) + "\n");
    WriteWholeFile(d + "/start", "2048\n");
    WriteWholeFile(d + "/size", "1000\n");
    fs::create_symlink("../../devices/pci/block/" + of + "/" + name, sys + "/sys/dev/block/" + dev);
  };
  disk("sdb", "8:16");
  partition("sdb", "sdb2", "8:18", 2);
  disk("sdc", "8:32");
  partition("sdc", "sdc1", "8:33", 1);
  fs::create_directories(top + "/kernel");
  for (const char* d : {"sdb", "sdc"}) WriteWholeFile(top + "/kernel/" + d, "");
  fs::create_directories(top + "/disks");
  // These links tie the server's disk numbers to the kernel names: 2 to sdb, 3 to sdc.
  fs::create_symlink(top + "/kernel/sdb", top + "/disks/PHYSICALDRIVE2");
  fs::create_symlink(top + "/kernel/sdc", top + "/disks/PHYSICALDRIVE3");
  for (const char* d : {"E/rep", "F/rep", "G/rep", "H/rep"}) fs::create_directories(top + "/" + d);
  fs::create_directories(sys + "/proc/self");
  // The third field is the device number and the fifth the mount point. 8:99 has no entry under
  // sys/dev/block, so H cannot be traced to a disk, while 0:61 belongs to a tmpfs, which has none.
  WriteWholeFile(sys + "/proc/self/mountinfo",
                 "21 1 8:18 / / rw,relatime - ext4 /dev/sdb2 rw\n"
                 "40 21 8:18 / " + top + "/E rw,relatime - ext4 /dev/sdb2 rw\n"
                 "41 21 8:33 / " + top + "/F rw,relatime - ext4 /dev/sdc1 rw\n"
                 "42 21 0:61 / " + top + "/G rw,relatime - tmpfs tmpfs rw\n"
                 "43 21 8:99 / " + top + "/H rw,relatime - ext4 /dev/sdx9 rw\n");
  PLAT_S_SetSystemRoot(sys.c_str());
  // E shares disk sdb with "/", hence 2. G passes although no disk lies under it; only H, whose
  // device number leads nowhere, gives 7.
  EXPECT_EQ(2, Check("E:\\rep\\"));
  EXPECT_EQ(1, Check("E:\\rep\\", 16));  // an edit does not ask again
  EXPECT_EQ(1, Check("F:\\rep\\"));
  EXPECT_EQ(1, Check("G:\\rep\\"));
  EXPECT_EQ(7, Check("H:\\rep\\"));

  // The add command refuses the system disk unless it is forced.
  qvpeer::GuiClient c;
  LogOn(c);
  AdminRecord r;
  // The fields are type, id, path, size in MiB, name, second size, detect and dedupe. A single
  // space stands for a field left empty, here the id of a location that does not exist yet.
  ASSERT_TRUE(c.Command(0x1292, &r, "5\t \tE:\\rep\\\t100\tboot\t \t1\t0", "", "", 15));
  EXPECT_EQ(2, r.integer);
  // The refusal must come before anything is written to the folder.
  EXPECT_FALSE(fs::exists(top + "/E/rep/KZSignature.txt"));
  ASSERT_TRUE(c.Command(0x1292, &r, "5\t \tE:\\rep\\\t100\tboot\t \t1\t0", "ForceAddRepBootDisk", "", 15));
  EXPECT_EQ(1, r.integer);
  EXPECT_TRUE(fs::exists(top + "/E/rep/KZSignature.txt"));
}

TEST_F(AdminRepository, AFolderLocationIsAddedAndChanged) {
  qvpeer::GuiClient c;
  LogOn(c);
  fs::create_directories(top + "/D/rep1");
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x514, &r));
  ASSERT_TRUE(c.Command(0x1292, &r, "5\t \tD:\\rep1\\\t1000\tfirst\t \t1\t0", "", "", 15));
  EXPECT_EQ(1, r.integer);
  EXPECT_TRUE(fs::exists(top + "/D/rep1/KZSignature.txt"));
  ASSERT_TRUE(c.Command(0x514, &r));
  // Bit 3 has the value 8, so an answer of 8 or 12 passes and 7 does not.
  EXPECT_TRUE(std::stoi(r.s[2]) & (1 << 3)) << r.s[2];
  const DWORD id = REPLIB_LISTMGR_S_LocationIDOfPath("D:\\rep1\\");
  CLocation* l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(1000ull * 2048, REP_DB_GetLocationParams(l)->Size);
  EXPECT_STREQ("first", REP_DB_GetLocationParams(l)->Notes);

  // Editing below the space used answers 10; a larger size is taken.
  ASSERT_EQ(1, REP_DB_SetFolderSizeCalculatedFromHistory(l, 600ull << 20));
  char hex[16];
  // The id field is read as hexadecimal, without a 0x prefix.
  snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(id));
  ASSERT_TRUE(c.Command(0x1292, &r, std::string("5\t") + hex + "\tD:\\rep1\\\t500\tfirst\t \t1\t0", "", "", 16));
  EXPECT_EQ(10, r.integer);
  ASSERT_TRUE(c.Command(0x1292, &r, std::string("5\t") + hex + "\tD:\\rep1\\\t2000\trenamed\t \t1\t0", "", "", 16));
  EXPECT_EQ(1, r.integer);
  // Looked up again, so that the test does not rest on the pointer it held before the change.
  l = REP_DB_FindLocationByID(REPLIB_LISTMGR_szRepositoryName, id);
  ASSERT_NE(nullptr, l);
  EXPECT_EQ(2000ull * 2048, REP_DB_GetLocationParams(l)->Size);
  EXPECT_STREQ("renamed", REP_DB_GetLocationParams(l)->Notes);

  // Bad input; the rebuilds end with 4, which the client reads as the last error.
  ASSERT_TRUE(c.Command(0x1292, &r, "", "", "", 15));
  EXPECT_EQ(0, r.integer);
  // "zz" is no hexadecimal number, so the edit is refused instead of being taken as one without an
  // id.
  ASSERT_TRUE(c.Command(0x1292, &r, "5\tzz\tD:\\rep1\\\t2000\tx\t \t1\t0", "", "", 16));
  EXPECT_EQ(0, r.integer);
  for (int op : {17, 18}) {
    ASSERT_TRUE(c.Command(0x1292, &r, "5\t \t \t0\t \t \t1\t0", "", "", op));
    EXPECT_EQ(1, r.integer);
    ASSERT_TRUE(c.Command(0x519, &r));
    EXPECT_EQ("4", r.s[2]) << op;
  }
}

TEST_F(AdminRepository, TheFirstLocationRestartsTheServer) {
  qvpeer::GuiClient c;
  LogOn(c);
  fs::create_directories(top + "/D/first");
  // With this status the added folder counts as the first location. The restart flag is cleared
  // beside it, so a 1 afterwards can only come from this add.
  REPLIB_MGR_eRepositoryStatus = REPLIB_MGR_STATUS_NO_REPOSITORY;
  MGR_flResetAppliance = 0;
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1292, &r, "5\t \tD:\\first\\\t1000\tfirst\t \t1\t0", "", "", 15));
  EXPECT_EQ(1, r.integer);
  EXPECT_TRUE(fs::exists(top + "/D/first/KZSignature.txt"));
  EXPECT_EQ(1u, MGR_flResetAppliance.load());
  MGR_flResetAppliance = 0;
}

TEST_F(AdminRepository, AShareIsReachedWithTheStoredPasswordAfterTheMaskWasSentBack) {
  // A stand-in mount.cifs first on PATH records the password it is handed.
  const std::string bin = top + "/bin", record = top + "/mount.cifs.txt";
  fs::create_directories(bin);
  // The first echo overwrites the record and the second appends, so it holds the last call only.
  // Exit code 0 makes the mount look successful although nothing is mounted.
  WriteWholeFile(bin + "/mount.cifs", "#!/bin/sh\necho \"args: $*\" > " + record + "\necho \"PASSWD=$PASSWD\" >> " +
                                          record + "\nexit 0\n");
  fs::permissions(bin + "/mount.cifs", fs::perms::owner_all);
  const std::string path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + path).c_str(), 1);
  qvpeer::GuiClient c;
  LogOn(c);
  AdminRecord r;
  ASSERT_TRUE(c.Command(0x1300, &r, qvpeer::LogonBlock(key, "svc\tTopSecret!")));
  ASSERT_EQ(1, r.integer);
  // The mask in place of a password means "unchanged": the user becomes svc2 while TopSecret!
  // stays stored. The record must later show both together.
  ASSERT_TRUE(c.Command(0x1300, &r, qvpeer::LogonBlock(key, "svc2\t" KZCLI_SECRET_MASK)));
  ASSERT_EQ(1, r.integer);
  // Not reachable at first: connected with the stored credentials, then usable.
  ASSERT_FALSE(fs::exists(LinuxOf("\\\\filer\\backups\\")));
  EXPECT_EQ(1, Check("\\\\filer\\backups\\"));
  setenv("PATH", path.c_str(), 1);
  const std::string seen = ReadWholeFile(record);
  EXPECT_NE(std::string::npos, seen.find("args: //filer/backups ")) << seen;
  EXPECT_NE(std::string::npos, seen.find("user=svc2")) << seen;
  EXPECT_NE(std::string::npos, seen.find("PASSWD=TopSecret!")) << seen;
}

TEST_F(AdminRepository, LocationRecordsFillBothSets) {
  DWORD type = 0;
  KZCLI_LOCATION_RECORD_def rec[2];
  // The type is given once, then seven fields for each record: ab12 to 1 fill the first, cd34 and
  // the rest the second. Blank fields become empty texts or the defaults.
  ASSERT_EQ(2, KZCLI_ParseLocationRecords("1\tab12\tE:\\\t100\tmain\t5\t0\t1\tcd34\t \t \tsecond\t7\t \t ", &type, rec, 2));
  EXPECT_EQ(1u, type);
  EXPECT_EQ("ab12", rec[0].sId);
  EXPECT_EQ("E:\\", rec[0].sPath);
  EXPECT_EQ(100u, rec[0].dwSizeMiB);
  EXPECT_EQ("main", rec[0].sName);
  EXPECT_EQ(5u, rec[0].dwSecondSizeMiB);
  EXPECT_EQ(0u, rec[0].dwDetect);
  EXPECT_EQ(1u, rec[0].dwDedupe);
  EXPECT_EQ("cd34", rec[1].sId);
  EXPECT_EQ("", rec[1].sPath);
  EXPECT_EQ("second", rec[1].sName);
  EXPECT_EQ(7u, rec[1].dwSecondSizeMiB);
  EXPECT_EQ(1u, rec[1].dwDetect);  // defaults for fields not given
  EXPECT_EQ(0u, rec[1].dwDedupe);
  // A record may stop early: a blank type is read as 8, and the path alone is enough for one
  // record.
  ASSERT_EQ(1, KZCLI_ParseLocationRecords(" \t \tD:\\x\\", &type, rec, 2));
  EXPECT_EQ(8u, type);
  EXPECT_EQ(0, KZCLI_ParseLocationRecords("", &type, rec, 2));
}

TEST_F(AdminRepository, IndexDatabaseFolderIsCheckedForOtherClients) {
  qvpeer::GuiClient c;
  LogOn(c);
  AdminRecord r;
  // The third text is sent filled to show that the answer's reason replaces it.
  ASSERT_TRUE(c.Command(0x1250, &r, "", "", "old reason"));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("empty or invalid location.", r.s[2]);
  ASSERT_TRUE(c.Command(0x1250, &r, "D:\\" + std::string(600, 'a')));
  EXPECT_EQ(0, r.integer);
  EXPECT_EQ("length of location is too big.", r.s[2]);
  EXPECT_STRNE("D:\\idx", GEN_CONF_S_GetSearchDatabaseLocation());
}

// A loop-mounted ext2 volume at drive X on server disk 5, an empty image as
// disk 2 and a drive folder that is no mount (Y).
TEST_F(AdminRepository, CandidatesListDisksAndVolumesLikeTheirFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
  const std::string image = top + "/x.img";
  if (system(("truncate -s 16M " + image + " && mke2fs -q -F -L QVLABEL " + image + " >/dev/null 2>&1").c_str()))
    GTEST_SKIP() << "mke2fs failed";
  std::string device;
  if (FILE* p = popen(("losetup -f --show " + image + " 2>/dev/null").c_str(), "r")) {
    char line[256] = "";
    if (fgets(line, sizeof line, p)) device = line;
    pclose(p);
  }
  while (!device.empty() && device.back() == '\n') device.pop_back();
  if (device.empty()) GTEST_SKIP() << "loop devices are not allowed here";
  const std::string drive = top + "/X";
  fs::create_directories(drive);
  if (mount(device.c_str(), drive.c_str(), "ext2", 0, nullptr) != 0) {
    // A loop device outlives the process, so it is detached on this way out too.
    system(("losetup -d " + device).c_str());
    GTEST_SKIP() << "the loop device cannot be mounted";
  }
  // mke2fs creates this folder; without it the volume holds nothing and is expected as "empty".
  fs::remove(drive + "/lost+found");
  fs::create_directories(top + "/disks");
  fs::create_symlink(device, top + "/disks/PHYSICALDRIVE5");
  WriteWholeFile(top + "/disks/PHYSICALDRIVE2", std::string(1 << 20, '\0'));
  fs::create_directories(top + "/Y");

  qvpeer::GuiClient c;
  LogOn(c);
  AdminRecord r;
  // The answer is only kept here and asserted after the unmount and detach, so a failed command
  // leaves no mount or loop device behind.
  const bool answered = c.Command(0x1390, &r);
  umount2(drive.c_str(), MNT_DETACH);
  system(("losetup -d " + device).c_str());
  ASSERT_TRUE(answered);
  EXPECT_EQ(1, r.integer);
  const std::string text = r.s[2];
  EXPECT_EQ(text, ReadWholeFile(DataFolder() + "/AddRepWizard.txt"));
  char x[8];
  snprintf(x, sizeof x, "x:\\");
  char id[16];
  // A volume's id is the hash of its drive path in lower case, started from -1. The list shows the
  // drive as "X:\" all the same.
  snprintf(id, sizeof id, "0x%x", static_cast<unsigned>(CalcHashValue(x, static_cast<DWORD>(-1))));
  // Disk 2 is 1 MiB of zeros, about 0.001 GB, shown as 0.00. Disk 5 is 16 MiB, 0.0156 GB, shown as
  // 0.02, and is disabled because it carries a file system; the volume on it is offered on its own
  // line.
  EXPECT_NE(std::string::npos, text.find("enabled\tDisk 2\t0.00 GB\tempty\t0x0\n\r")) << text;
  EXPECT_NE(std::string::npos, text.find("disabled\tDisk 5\t0.02 GB\tNon-empty disk\t0x0\n\r")) << text;
  EXPECT_NE(std::string::npos, text.find("enabled\t    X:\\(QVLABEL)\t0.01 GB\tempty\t" + std::string(id) + "\n\r"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("Y:\\")) << text;
}

}  // namespace
