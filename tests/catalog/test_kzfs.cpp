// The CIFS file system over the logical views, through its callbacks, over
// the synthetic catalog below SRV1\Daily\C_: devices matched byte for byte,
// opens with and without a user, reads and seeks at the bounds, stats of
// directories, files and view folders, file information from a listing's
// stat record, directory searches and the directory data's resume point,
// constant volume figures and a write side that fails; and one smbclient
// reading a catalogued file through the share.
#include "catalog/CifsFixture.h"
#include "catalog/FlrFixture.h"

#include "catalog/cifs/Kzfs.h"
#include "catalog/cifs/UsrCifs.h"
#include "security/Security.h"
#include "volumes/FSTree.h"

#include <cstring>
#include <functional>
#include <regex>

namespace {

using namespace catalog_test;

BYTE Pattern(QWORD at) { return static_cast<BYTE>(at * 13 + (at >> 8)); }

std::vector<std::pair<QWORD, DWORD>> g_asked;  // written on the scan thread while the caller waits

DWORD PatternReader(DWORD, FS_FILE_INFO_ENTRY_def*, BYTE* to, QWORD at, DWORD length) {
  g_asked.push_back({at, length});
  for (DWORD i = 0; i < length; ++i) to[i] = Pattern(at + i);
  return length;
}

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

TEST(KzfsPaths, DevicesMatchByteForByteAndClassifyWithoutRegardToCase) {
  ASSERT_EQ(1, KZFS_Init());
  const struct {
    std::u16string path;
    int device;
    DWORD type;
    std::u16string rest;
  } cases[] = {
      {u"\\simple", 0, FLR_PATH_SHARE_SIMPLE, u""},
      {u"\\advanced", 1, FLR_PATH_SHARE_ADVANCED, u""},
      {u"\\advanced\\all_snapshots\\x", 1, FLR_PATH_SHARE_ADVANCED, u"\\all_snapshots\\x"},
      {u"\\simple\\", 0, FLR_PATH_SHARE_SIMPLE, u"\\"},
      {u"\\SIMPLE", -1, FLR_PATH_SHARE_SIMPLE, u""},
      {u"\\Advanced\\SRV1", -1, FLR_PATH_SHARE_ADVANCED, u"\\SRV1"},
      {u"\\simplex", -1, 0, u""},
      {u"\\simp", -1, 0, u""},
      {u"\\simple\x0100", -1, 0, u""},
      {u"\\\x0173imple", 0, 0, u""},  // same low bytes, another character: the open fails
      {u"simple", -1, 0, u""},
      {u"\\", -1, 0, u""},
      {u"", -1, 0, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
    EXPECT_EQ(c.device, checkDevices(c.path));
    std::u16string rest = u"unchanged";
    EXPECT_EQ(c.type, sysGetBasicType(c.path, &rest));
    EXPECT_EQ(c.type ? c.rest : u"unchanged", rest);
  }
  EXPECT_EQ(u"\\advanced", std::u16string(pszDevicesU[1]));
}

// Every callback that would change something fails, in the component's
// table too; the volume figures are the same constants for any path.
TEST(KzfsPaths, TheWriteSideFailsAndTheVolumeFiguresAreConstant) {
  const SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
  const std::u16string p = u"\\advanced\\SRV1";
  const std::function<int()> writes[] = {
      [&] { return sysCreateFile(p); },       [&] { return sysWriteFileData(1, "x", 1); },
      [&] { return sysUnlink(p); },           [&] { return sysRename(p, p + u"2"); },
      [&] { return sysFlushFileByHandle(1); }, [&] { return sysMkdir(p); },
      [&] { return sysRmdir(p); },            [&] { return sysSetFileInfo(p); },
      [&] { return sysSetFileTime(1, 1, 2, 3); }, [&] { return fs.sysCreateFile(p); },
      [&] { return fs.sysWriteFileData(1, "x", 1); }, [&] { return fs.sysUnlink(p); },
      [&] { return fs.sysRename(p, p); },     [&] { return fs.sysMkdir(p); },
      [&] { return fs.sysRmdir(p); },         [&] { return fs.sysSetFileInfo(p); },
  };
  for (size_t i = 0; i < std::size(writes); ++i) EXPECT_EQ(-1, writes[i]()) << i;

  for (const std::u16string& path : {std::u16string(u"\\simple"), std::u16string(u"\\advanced\\SRV1\\x"),
                                     std::u16string(u"\\elsewhere")}) {
    SMB_VOL_INFO_def v{};
    EXPECT_EQ(0, fs.sysGetVolInfo(path, &v));
    EXPECT_EQ(0x1FFFFFFFu, v.dwBytesPerBlock);
    EXPECT_EQ(1u, v.dwBlocksPerUnit);
    EXPECT_EQ(0x1FFFFFFFu, v.dwTotalUnits);
    EXPECT_EQ(0x10000000u, v.dwFreeUnits);
  }
  KZFS_STATFS_def s{};
  EXPECT_EQ(0, sysGetStatFS(u"\\simple", &s));
  const DWORD want[] = {0x12345678, 0x1FFFFFFF, 0x1FFFFFFF, 0x10000000, 0x10000000, 0x10000000, 0x10000000, 1, 2};
  static_assert(sizeof want == sizeof s);
  EXPECT_EQ(0, memcmp(want, &s, sizeof s));
}

class Kzfs : public FlrTest {
 protected:
  void SetUp() override {
    FlrTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, KZFS_Init());
    ASSERT_NE(nullptr, Catalog());
    Catalog()->pfnReadFile = PatternReader;
    g_asked.clear();
  }
  void TearDown() override {
    for (intptr_t h : handles) sysCloseFile(h);
    FlrTest::TearDown();
  }
  static std::u16string A(const std::string& rest) { return W("\\advanced" + C(rest)); }
  intptr_t OpenKept(const std::u16string& path, void* login = KZFS_NO_USER_CHECK) {
    intptr_t h = sysOpenFile(path, login);
    if (h != KZFS_NO_HANDLE) handles.push_back(h);
    return h;
  }
  static FS_FILE_INFO_ENTRY_def* Fd(intptr_t h) { return reinterpret_cast<FS_FILE_INFO_ENTRY_def*>(h); }

  std::vector<intptr_t> handles;
};

TEST_F(Kzfs, OpensTheViewsRootsAndRefusesNoUserForeignDevicesAndLongPaths) {
  const intptr_t advanced = OpenKept(u"\\advanced");
  ASSERT_NE(KZFS_NO_HANDLE, advanced);
  EXPECT_EQ(static_cast<DWORD>(FLR_PATH_SHARE_ADVANCED), Fd(advanced)->dwPathType);
  SMB_SEARCH_def s{-1, 0, u""};
  sysOpenDir(u"\\advanced", &s, KZFS_NO_USER_CHECK);
  ASSERT_NE(KZFS_NO_HANDLE, s.hDir);
  ASSERT_NE(nullptr, sysFindNext(&s));
  EXPECT_EQ(u"SRV1", s.sName);
  EXPECT_EQ(0, sysFindClose(&s));
  const intptr_t simple = OpenKept(u"\\simple");
  ASSERT_NE(KZFS_NO_HANDLE, simple);
  EXPECT_EQ(static_cast<DWORD>(FLR_PATH_SHARE_SIMPLE), Fd(simple)->dwPathType);

  const std::u16string report = A("\\current_image\\docs\\report.txt");
  EXPECT_NE(KZFS_NO_HANDLE, OpenKept(report));
  // Within the rest's 1024 bytes the path opens as far as the catalog has it;
  // beyond them nothing is asked.
  std::u16string longest = u"\\advanced\\" + std::u16string(511, u'a');
  std::u16string tooLong = longest + u"a";
  FLR_STATUS_def st;
  const struct {
    std::u16string path;
    void* login;
  } refused[] = {{report, nullptr},
                 {W("\\SIMPLE"), KZFS_NO_USER_CHECK},
                 {W("\\Advanced") + report.substr(9), KZFS_NO_USER_CHECK},
                 {u"\\\x0173imple", KZFS_NO_USER_CHECK},
                 {longest, KZFS_NO_USER_CHECK},
                 {tooLong, KZFS_NO_USER_CHECK},
                 {A("\\current_image\\nothere"), KZFS_NO_USER_CHECK}};
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.path.begin(), r.path.begin() + std::min<size_t>(r.path.size(), 40)));
    EXPECT_EQ(KZFS_NO_HANDLE, OpenKept(r.path, r.login));
    SMB_SEARCH_def search{7, 3, u"x"};
    sysOpenDir(r.path, &search, r.login);
    EXPECT_EQ(KZFS_NO_HANDLE, search.hDir);
    EXPECT_EQ(nullptr, sysFindNext(&search));
    EXPECT_EQ(0, sysFindClose(&search));
    if (r.login) {
      EXPECT_EQ(0, sysStat(r.path, &st));
    }
  }
  EXPECT_EQ(1, sysStat(report, &st));  // a stat needs no user
  // The session's login context reaches the rights checks: an account of no
  // known kind sees nothing of the agent.
  SECURITY_SID_def stranger{};
  stranger.iAccountType = 5;
  EXPECT_EQ(KZFS_NO_HANDLE, OpenKept(report, &stranger));
  EXPECT_EQ(-1, sysCloseFile(KZFS_NO_HANDLE));
  EXPECT_EQ(-1, sysCloseFile(0));
}

// A sequence of seeks and reads on the 40,000-byte report.txt: the position
// moves by what was read, a read at the end asks the reader nothing, one
// straddling the end gives the bytes up to it, seeks stay within the size.
TEST_F(Kzfs, ReadsAndSeeksStayWithinTheFile) {
  const intptr_t h = OpenKept(A("\\current_image\\docs\\report.txt"));
  ASSERT_NE(KZFS_NO_HANDLE, h);
  ASSERT_EQ(40000u, Fd(h)->qwFileRealSize);
  EXPECT_EQ(0u, Fd(h)->qwReadPosition);
  enum Op { kRead, kSeek };
  const struct Step {
    Op op;
    int64_t value;  // read: length; seek: offset
    int origin;
    int64_t result;
    QWORD position;  // afterwards
    bool asked;      // the reader was called
  } steps[] = {
      {kRead, 1000, 0, 1000, 1000, true},
      {kRead, 24, 0, 24, 1024, true},
      {kSeek, 39990, 0, 39990, 39990, false},
      {kRead, 100, 0, 10, 40000, true},  // straddles the end
      {kRead, 100, 0, 0, 40000, false},  // at the end
      {kSeek, 40000, 0, 40000, 40000, false},
      {kSeek, 40001, 0, -1, 40000, false},
      {kSeek, 0, 1, 40000, 40000, false},
      {kSeek, 1, 1, -1, 40000, false},
      {kSeek, -40000, 1, 0, 0, false},
      {kSeek, 123456, 2, 40000, 40000, false},
      {kSeek, -5, 2, 40000, 40000, false},
      {kSeek, 10, 3, -1, 40000, false},
      {kSeek, 16384, 0, 16384, 16384, false},
      {kRead, 512, 0, 512, 16896, true},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(i);
    g_asked.clear();
    const QWORD before = Fd(h)->qwReadPosition;
    std::vector<BYTE> buffer(s.op == kRead ? s.value + 1 : 1, 0xEE);
    if (s.op == kRead) {
      ASSERT_EQ(s.result, sysReadFileData(h, buffer.data(), static_cast<uint32_t>(s.value)));
      for (int64_t k = 0; k < s.result; ++k) ASSERT_EQ(Pattern(before + k), buffer[k]) << k;
      EXPECT_EQ(0xEE, buffer[s.result]);
    } else {
      EXPECT_EQ(s.result, sysLseek(h, s.value, s.origin));
    }
    EXPECT_EQ(s.position, Fd(h)->qwReadPosition);
    EXPECT_EQ(s.asked, !g_asked.empty());
  }
  BYTE b[4];
  EXPECT_EQ(-1, sysReadFileData(KZFS_NO_HANDLE, b, 4));
  EXPECT_EQ(-1, sysReadFileData(h, nullptr, 4));
  EXPECT_EQ(-1, sysLseek(0, 0, 0));
}

// A read refused while an erasure holds the catalogs gives -1 (never 0,
// which the component takes for the end of the file) and keeps the position.
TEST_F(Kzfs, ARefusedReadFailsAndKeepsThePosition) {
  const intptr_t h = OpenKept(A("\\current_image\\docs\\report.txt"));
  ASSERT_NE(KZFS_NO_HANDLE, h);
  ASSERT_EQ(100, sysLseek(h, 100, 0));
  BYTE buffer[600];
  ASSERT_EQ(0, FLR_S_TakeCatalogReference(1));
  EXPECT_EQ(-1, sysReadFileData(h, buffer, sizeof buffer));
  FLR_S_GiveCatalogReference(1);
  EXPECT_EQ(100u, Fd(h)->qwReadPosition);
  EXPECT_EQ(600, sysReadFileData(h, buffer, sizeof buffer));
  EXPECT_EQ(700u, Fd(h)->qwReadPosition);
}

TEST_F(Kzfs, StatsOfDirectoriesFilesAndViewFolders) {
  FLR_STATUS_def st;
  ASSERT_EQ(1, sysStat(A("\\current_image\\docs"), &st));
  EXPECT_EQ(0x41FF, st.wMode);
  EXPECT_EQ(32768u, st.qwSize);
  EXPECT_EQ(32768u, st.dwBlockSize);
  EXPECT_EQ(1u, st.dwBlocks);
  EXPECT_EQ(0x10, st.bAttributes);
  EXPECT_EQ(33u, st.dwInode);
  EXPECT_EQ(1, st.wLinks);

  const intptr_t h = OpenKept(A("\\current_image\\docs\\report.txt"));
  ASSERT_NE(KZFS_NO_HANDLE, h);
  FS_FILE_INFO_ENTRY_def* fd = Fd(h);
  ASSERT_EQ(1, sysStatL(h, &st));
  EXPECT_EQ(0x81FF, st.wMode);
  EXPECT_EQ(fd, st.psDescriptor);
  EXPECT_EQ(static_cast<DWORD>(fd->sdwCreated), st.dwCreated);
  EXPECT_EQ(static_cast<DWORD>(fd->sdwLastAccessed), st.dwAccessed);
  EXPECT_EQ(static_cast<DWORD>(fd->sdwLastModified), st.dwModified);
  EXPECT_EQ(0x20, st.bAttributes);
  const struct {
    QWORD size;
    DWORD blocks;
  } files[] = {{0, 1}, {1, 1}, {16383, 1}, {16384, 2}, {40000, 3}, {0x100004000ULL, 2}};  // 32-bit sums
  for (const auto& f : files) {
    SCOPED_TRACE(f.size);
    fd->qwFileRealSize = f.size;
    ASSERT_EQ(1, sysStatL(h, &st));
    EXPECT_EQ(f.size, st.qwSize);
    EXPECT_EQ(16384u, st.dwBlockSize);
    EXPECT_EQ(f.blocks, st.dwBlocks);
  }
  fd->wAttributes = 0xFF;
  ASSERT_EQ(1, sysStatL(h, &st));
  EXPECT_EQ(0x27, st.bAttributes);
  // A view folder with no time of its own: now as access and write time, 1
  // as creation time.
  fd->sdwLastModified = FLR_VIEW_FOLDER_TIME;
  const DWORD before = static_cast<DWORD>(time(nullptr));
  ASSERT_EQ(1, sysStatL(h, &st));
  EXPECT_GE(st.dwModified, before);
  EXPECT_LE(st.dwModified, before + 5);
  EXPECT_EQ(st.dwModified, st.dwAccessed);
  EXPECT_EQ(1u, st.dwCreated);
  EXPECT_EQ(-1, sysStatL(KZFS_NO_HANDLE, &st));
  EXPECT_EQ(-1, sysStatL(h, nullptr));

  // The component's stat records carry the same figures.
  const SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
  SMB_STAT_def smb{};
  ASSERT_EQ(1, fs.sysStat(A("\\current_image"), &smb));
  EXPECT_EQ(32768u, smb.qwSize);
  EXPECT_EQ(SMB_ATTR_DIRECTORY, smb.wAttributes & SMB_ATTR_DIRECTORY);
  EXPECT_EQ(0, fs.sysStat(A("\\nothere"), &smb));
  ASSERT_EQ(1, fs.sysStatHandle(h, &smb));
  EXPECT_EQ(1u, smb.dwCreationTime);
}

// File information from a listing's stat record is made without opening the
// path (which here does not exist); times in either form of the record.
TEST_F(Kzfs, FileInformationComesFromTheListingsStatRecordInEitherTimeForm) {
  FLR_STATUS_def st{};
  st.qwSize = 123456789012ULL;
  st.dwCreated = 1700000000;
  st.dwAccessed = 1700000100;
  st.dwModified = 1700000200;
  st.bAttributes = 0x21;
  const std::u16string absent = A("\\current_image\\no such file");
  for (DWORD form : {1u, 0u}) {
    SCOPED_TRACE(form);
    KZFS_FILE_INFO_def info{};
    info.flFileTimes = form;
    ASSERT_EQ(0, sysGetFileInfoByName(absent, &info, &st));
    const std::pair<const KZFS_TIME_def*, DWORD> times[] = {
        {&info.sCreation, st.dwCreated}, {&info.sLastAccess, st.dwAccessed}, {&info.sLastWrite, st.dwModified}};
    for (const auto& [t, seconds] : times) {
      KZFS_TIME_def want{};
      if (form)
        want.qwFileTime = SMB_S_FileTime(seconds);
      else
        SMB_S_DosTime(seconds, &want.wDate, &want.wTime);
      EXPECT_EQ(want.qwFileTime, t->qwFileTime);
      EXPECT_EQ(want.wDate, t->wDate);
      EXPECT_EQ(want.wTime, t->wTime);
    }
    EXPECT_EQ(st.qwSize, info.qwEndOfFile);
    EXPECT_EQ(st.qwSize, info.qwAllocation);
    EXPECT_EQ(0x21, info.wAttributes);
  }
  EXPECT_EQ(116444736000000000ULL + 1700000000ULL * 10000000ULL, SMB_S_FileTime(1700000000));
  KZFS_FILE_INFO_def info{1, {}, {}, {}, 0, 0, 0};
  EXPECT_EQ(-1, sysGetFileInfoByName(absent, &info, nullptr));
  EXPECT_EQ(-1, sysGetFileInfoByName(u"\\SIMPLE", &info, &st));
  ASSERT_EQ(0, sysGetFileInfoByName(A("\\current_image\\docs\\report.txt"), &info, nullptr));
  EXPECT_EQ(40000u, info.qwEndOfFile);
  info = {};
  EXPECT_EQ(0, sysGetFileInfoByHandle(0, A("\\current_image\\docs"), &info));
  EXPECT_EQ(0x10, info.wAttributes);
  const intptr_t h = OpenKept(A("\\current_image\\docs\\report.txt"));
  ASSERT_NE(KZFS_NO_HANDLE, h);
  EXPECT_EQ(0, sysGetFileInfoByHandle(h, u"", &info));
  EXPECT_EQ(40000u, info.qwAllocation);
  EXPECT_EQ(-1, sysGetFileInfoByHandle(KZFS_NO_HANDLE, absent, &info));
}

TEST_F(Kzfs, ADirectorySearchListsTheChildrenAndRewinds) {
  SMB_SEARCH_def s{-1, 0, u""};
  sysOpenDir(A("\\"), &s, KZFS_NO_USER_CHECK);
  ASSERT_NE(KZFS_NO_HANDLE, s.hDir);
  auto names = [&] {
    std::vector<std::string> out;
    for (SMB_SEARCH_def* e = sysFindNext(&s); e && out.size() < 20; e = sysFindNext(&s)) {
      EXPECT_EQ(&s, e);
      out.push_back(std::string(e->sName.begin(), e->sName.end()));
    }
    return out;
  };
  const std::vector<std::string> views = {"current_image", "file_history", "differences", "all_snapshots"};
  EXPECT_EQ(views, names());
  EXPECT_EQ(nullptr, sysFindNext(&s));  // stays at the end
  EXPECT_EQ(0, sysRewindDir(&s));
  EXPECT_EQ(views, names());
  EXPECT_EQ(0, sysFindClose(&s));
  EXPECT_EQ(KZFS_NO_HANDLE, s.hDir);
  EXPECT_EQ(-1, sysRewindDir(&s));

  // Below the views, inside the catalog, in UTF-16; a file gives no child.
  sysOpenDir(A("\\current_image"), &s, KZFS_NO_USER_CHECK);
  ASSERT_NE(KZFS_NO_HANDLE, s.hDir);
  std::vector<std::string> inside = names();
  EXPECT_NE(std::find(inside.begin(), inside.end(), "docs"), inside.end());
  EXPECT_EQ(0, sysFindClose(&s));
  sysOpenDir(A("\\current_image\\docs\\report.txt"), &s, KZFS_NO_USER_CHECK);
  ASSERT_NE(KZFS_NO_HANDLE, s.hDir);
  EXPECT_EQ(nullptr, sysFindNext(&s));
  EXPECT_EQ(0, sysFindClose(&s));
}

// The directory data of file-level access, read through its own records, and
// its resume point moved by entry number.
TEST_F(Kzfs, TheDirectoryDataAndItsResumePointPassThroughToFileLevelAccess) {
  const intptr_t h = OpenKept(A("\\current_image"));
  ASSERT_NE(KZFS_NO_HANDLE, h);
  EXPECT_EQ(-1, sysSetDirDataLocation(h, 1));  // no directory data yet
  FLR_DIR_DATA_def d{};
  ASSERT_EQ(0, sysGetDirData(h, &d));
  std::vector<std::string> names;
  std::vector<DWORD> numbers;
  for (FLR_DIR_ENTRY_def* e = d.psFirst; e && names.size() < 50; e = e->psNext) {
    std::string n;
    for (size_t i = 0; i + 1 < sizeof e->abName && (e->abName[i] || e->abName[i + 1]); i += 2)
      n += static_cast<char>(e->abName[i]);
    names.push_back(n);
    numbers.push_back(e->dwNumber);
  }
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(".", names[0]);
  EXPECT_EQ("..", names[1]);
  EXPECT_NE(std::find(names.begin(), names.end(), "docs"), names.end());
  for (size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(i, numbers[i]);
  const auto* kept = static_cast<FLR_DIR_DATA_def*>(Fd(h)->pvDirectoryData);
  ASSERT_NE(nullptr, kept);
  const struct {
    int location;
    int result;
    int at;  // the resume point's entry number afterwards; -1 the end
  } steps[] = {{2, 0, 2}, {1, -1, 2}, {static_cast<int>(numbers.size()), -1, 2}, {-1, 0, -1}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.location);
    EXPECT_EQ(s.result, sysSetDirDataLocation(h, s.location));
    if (s.at < 0)
      EXPECT_EQ(FLR_DIR_RESUME_END, kept->psResume);
    else
      EXPECT_EQ(static_cast<DWORD>(s.at), kept->psResume->dwNumber);
  }
  EXPECT_EQ(-1, sysGetDirData(KZFS_NO_HANDLE, &d));
  EXPECT_EQ(-1, sysGetDirData(h, nullptr));
  EXPECT_EQ(-1, sysSetDirDataLocation(0, 1));
  const intptr_t file = OpenKept(A("\\current_image\\docs\\report.txt"));
  EXPECT_EQ(-1, sysGetDirData(file, &d));  // a file has no listing
}

// The security descriptor is asked of file-level access; a node of the views
// has none, and a missing handle or request asks nothing.
TEST_F(Kzfs, TheSecurityDescriptorRequestPassesToFileLevelAccess) {
  const intptr_t root = OpenKept(u"\\advanced");
  ASSERT_NE(KZFS_NO_HANDLE, root);
  std::vector<uint8_t> buffer(KZFS_SECURITY_LENGTH);
  uint32_t copied = 7, whole = 7;
  SMB_SECURITY_REQUEST_def rq{0, KZFS_SECURITY_LENGTH, buffer.data(), &copied, &whole};
  EXPECT_EQ(-1, sysGetSecurityData(root, &rq));
  EXPECT_EQ(-1, sysGetSecurityData(root, nullptr));
  EXPECT_EQ(-1, sysGetSecurityData(KZFS_NO_HANDLE, &rq));
  EXPECT_EQ(7u, whole);
}

// ---------------------------------------------------------------------------
// smbclient through the share: the server's SMB thread over these callbacks.

int AnyLogon(const SMB_LOGON_CONTEXT_def* c, const SMB_LOGON_def* l, void** login) {
  const int rc = memfs::TestLogon(c, l, login);
  if (rc == 1) *login = KZFS_NO_USER_CHECK;  // the logons come later: no user to check
  return rc;
}

class KzfsShare : public Kzfs {
 protected:
  void SetUp() override {
    Kzfs::SetUp();
    if (HasFatalFailure()) return;
    if (Program("smbclient").empty()) GTEST_SKIP() << "smbclient is not installed";
    UseLoopbackAsCifsAdapter();
    SMB_sPorts = {0, 0, 0};
    GEN_flInitializationStageCompleted = 1;
    const SMB_FS_CALLBACKS_def fs = KZFS_S_Callbacks();
    CIFS_S_SetServiceHooks(&fs, nullptr, AnyLogon);
    WriteWholeFile(root / "smb.conf", "[global]\n  client min protocol = NT1\n");
  }
  void TearDown() override {
    CIFS_S_Stop();
    Kzfs::TearDown();
  }
};

TEST_F(KzfsShare, SmbclientGetsACataloguedFileByteForByteThroughBothSharesAndIsRefusedChanges) {
  ASSERT_EQ(1, usrCifsInit());
  ASSERT_TRUE(WaitFor([] { return CIFS_S_SmbThreadState() == 2; }));
  const int port = nb_GetSockPortFromDB(MTM_sock_fd);
  auto client = [&](const std::string& share, const std::string& commands) {
    std::vector<std::string> argv = {Program("smbclient"), "//127.0.0.1/" + share, "-p", std::to_string(port), "-m",
                                     "NT1", "--option=client min protocol=NT1", "--option=client ntlmv2 auth=no",
                                     "--option=client ipc signing=no", "-U", "test%pw", "-s", root / "smb.conf", "-c",
                                     commands};
    const std::string out = root / (share + ".out");
    ::Run(argv, out);
    return ReadWholeFile(out);
  };
  auto same = [](const std::string& got) {
    if (got.size() != 40000) return false;
    for (size_t i = 0; i < got.size(); ++i)
      if (Pattern(i) != static_cast<BYTE>(got[i])) return false;
    return true;
  };
  const std::string dir = "SRV1\\Daily\\C_\\current_image\\docs";
  std::string text = client("advanced", "ls " + dir + "\\*; get " + dir + "\\report.txt " + (root / "a.txt") +
                                            "; mkdir " + dir + "\\new; rm " + dir + "\\report.txt; put " +
                                            (root / "a.txt") + " " + dir + "\\b.txt");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\s+report\.txt\s+A\s+40000\s)"))) << text;
  EXPECT_TRUE(same(ReadWholeFile(root / "a.txt"))) << text;
  EXPECT_EQ(3, CountOf(text, "NT_STATUS_")) << text;  // mkdir, rm and put refused
  text = client("simple", "get SRV1\\C_\\current_image\\docs\\report.txt " + (root / "s.txt"));
  EXPECT_TRUE(same(ReadWholeFile(root / "s.txt"))) << text;
}

}  // namespace
