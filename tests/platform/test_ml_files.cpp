/*
 * Runs the ml_ file functions on real files. The calls take server paths such as C:\data\f.bin,
 * while the tests prepare and inspect the same file as ROOT/C/data/f.bin, so a case usually
 * creates its drive folder before using it. The fixture gives each case a private root and a
 * freshly opened log, which is why log counts can be compared with exact numbers. Outcomes are
 * judged by the return value, the last error, the log and what is left on disk. Last-error checks
 * follow directly on the call they belong to, since a later call may replace the code.
 */
#include "MlLogFixture.h"
#include "platform/LastError.h"
#include "platform/mlFileFunctions.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

using MlFiles = MlLogTest;

// A server path "C:\d...\name" of exactly nUnits characters whose folders
// exist under ROOT/C.
static std::string LongPath(const TestRoot& root, size_t nUnits) {
  std::string path = "C:";
  // For 2047 units the path grows from 2 by 201 a round and stops at 2012 after ten folders; the
  // backslash makes 2013 and 34 letters fill the rest. Folder names of 200 stay below the 255
  // bytes Linux allows for one name.
  while (path.size() + 201 < nUnits) {
    path += "\\" + std::string(200, 'd');
  }
  // Drops the colon and turns the backslashes round to get the Linux form of the folders. They
  // must exist beforehand, because creating a file does not create its parents.
  fs::create_directories(root / ("C" + [&] {
                                   std::string p = path.substr(2);
                                   std::replace(p.begin(), p.end(), '\\', '/');
                                   return p;
                                 }()));
  path += "\\";
  path += std::string(nUnits - path.size(), 'f');
  return path;
}

TEST_F(MlFiles, PathArgumentOf2048UnitsCreatesNothingAndLogsOnce) {
  std::string ok = LongPath(root, 2047);
  ASSERT_EQ(ok.size(), 2047u);
  HANDLE h = ml_CreateFile(ok.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(ml_access(ok.c_str(), 0), 0);
  // Successful calls leave no entry.
  EXPECT_EQ(LineCount(), 0u);

  // Same existing folders and one character more, so length is the only reason left for a failure.
  std::string tooLong = ok + "g";
  size_t before = LineCount();
  SetLastError(99);
  h = ml_CreateFile(tooLong.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 99u);  // the system was not called
  std::string linuxPath = root / ("C" + tooLong.substr(2));
  std::replace(linuxPath.begin(), linuxPath.end(), '\\', '/');
  EXPECT_FALSE(FileExists(linuxPath));
  EXPECT_EQ(LineCount(), before + 2);  // one entry: its time line and its message
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("ml_CreateFile has failed to convert at ", 0), 0u);
  EXPECT_NE(m[0].find(" line, file: "), std::string::npos);
  // The log begins with the UTF-8 byte order mark.
  EXPECT_EQ(LogText().substr(0, 3), "\xEF\xBB\xBF");

  // The same road for other kinds of wrappers, each with its failure value.
  EXPECT_EQ(ml_mkdir(tooLong.c_str()), -1);
  EXPECT_EQ(ml_fopen(tooLong.c_str(), "w"), nullptr);
  EXPECT_EQ(ml_CreateDirectory(tooLong.c_str(), nullptr), FALSE);
  EXPECT_EQ(ml_GetDriveType(tooLong.c_str()), (UINT)DRIVE_UNKNOWN);
  _finddata_t fd;
  EXPECT_EQ(ml_findfirst(tooLong.c_str(), &fd), -1);
  // The entry from ml_CreateFile plus one for each of the five calls above.
  EXPECT_EQ(Messages().size(), 6u);
  EXPECT_FALSE(FileExists(linuxPath));
}

TEST_F(MlFiles, HandlesReadWriteSeekAndSize) {
  fs::create_directories(root / "C/data");
  HANDLE h = ml_CreateFile("C:\\data\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Creating a file that was not there resets the last error; the table below shows that opening
  // an existing one can succeed and still set a code.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
  DWORD n = 0;
  ASSERT_TRUE(ml_WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  // From offset 4 only 6 of the 10 bytes remain, so the 16-byte read returns a short count.
  EXPECT_EQ(ml_SetFilePointer(h, 4, nullptr, FILE_BEGIN), 4u);
  char buf[16] = {};
  ASSERT_TRUE(ml_ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "456789");
  ASSERT_TRUE(ml_ReadFile(h, buf, sizeof buf, &n, nullptr));  // end of file: success, nothing read
  EXPECT_EQ(n, 0u);
  LONG high = 0;
  EXPECT_EQ(ml_SetFilePointer(h, 3, &high, FILE_BEGIN), 3u);
  // Cuts the file at the current position, so the seek to 3 must come first; "012" is left.
  EXPECT_TRUE(ml_SetEndOfFile(h));
  // Planted non-zero to prove that the high half is written even when it is 0.
  DWORD sizeHigh = 7;
  EXPECT_EQ(ml_GetFileSize(h, &sizeHigh), 3u);
  EXPECT_EQ(sizeHigh, 0u);
  OVERLAPPED ov{};
  // The offset in the record decides where the read starts: the file pointer stands at 3, the end,
  // yet bytes 1 and 2 come back.
  ov.Offset = 1;
  ASSERT_TRUE(ml_ReadFile(h, buf, 2, &n, &ov));
  EXPECT_EQ(std::string(buf, n), "12");
  BY_HANDLE_FILE_INFORMATION info;
  ASSERT_TRUE(ml_GetFileInformationByHandle(h, &info));
  EXPECT_EQ(info.nFileSizeLow, 3u);
  EXPECT_EQ(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  EXPECT_TRUE(ml_FlushFileBuffers(h));
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_FALSE(ml_ReadFile(INVALID_HANDLE_VALUE, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

  // The rows run in order on one folder. f.bin exists from the steps above, and the OPEN_ALWAYS
  // row creates g.bin. A missing file and a missing folder give different codes.
  struct {
    DWORD disposition;
    const char* path;
    bool ok;
    DWORD error;
  } cases[] = {
      {CREATE_ALWAYS, "C:\\data\\f.bin", true, ERROR_ALREADY_EXISTS},
      {OPEN_ALWAYS, "C:\\data\\f.bin", true, ERROR_ALREADY_EXISTS},
      {OPEN_ALWAYS, "C:\\data\\g.bin", true, ERROR_SUCCESS},
      {CREATE_NEW, "C:\\data\\f.bin", false, ERROR_FILE_EXISTS},
      {OPEN_EXISTING, "C:\\data\\missing", false, ERROR_FILE_NOT_FOUND},
      {OPEN_EXISTING, "C:\\nofolder\\x", false, ERROR_PATH_NOT_FOUND},
      {OPEN_EXISTING, "C:\\data", false, ERROR_ACCESS_DENIED},  // a folder without backup semantics
  };
  for (auto& c : cases) {
    h = ml_CreateFile(c.path, GENERIC_READ, FILE_SHARE_READ, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.ok) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path << " " << c.disposition;
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
}

TEST_F(MlFiles, PhysicalDriveOpensTheMappedImage) {
  fs::create_directories(root / "disks");
  std::string image(4096, '\0');
  // Two non-zero bytes at the end of the first sector, so the read below can be recognised as
  // coming from this image.
  image[510] = 0x55;
  image[511] = static_cast<char>(0xAA);
  WriteWholeFile(root / "disks/PHYSICALDRIVE0", image);
  char name[64];
  // The escapes yield \\.\PHYSICALDRIVE0, which is expected to open ROOT/disks/PHYSICALDRIVE0.
  snprintf(name, sizeof name, "\\\\.\\PHYSICALDRIVE%u", 0u);
  HANDLE h = ml_CreateFile(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  unsigned char sector[512];
  DWORD n;
  ASSERT_TRUE(ml_ReadFile(h, sector, 512, &n, nullptr));
  EXPECT_EQ(n, 512u);
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  CloseHandle(h);
}

TEST_F(MlFiles, DeleteFileOfMissingFileSucceedsSilently) {
  fs::create_directories(root / "C");
  // A missing file counts as deleted, so callers cannot learn from the result whether it was
  // there.
  EXPECT_TRUE(ml_DeleteFile("C:\\nothing.txt"));
  EXPECT_EQ(LineCount(), 0u);
  WriteWholeFile(root / "C/x.txt", "x");
  EXPECT_TRUE(ml_DeleteFile("C:\\x.txt"));
  EXPECT_FALSE(FileExists(root / "C/x.txt"));
  // A folder cannot be deleted as a file: logged, 0.
  fs::create_directories(root / "C/dir");
  EXPECT_FALSE(ml_DeleteFile("C:\\dir"));
  auto m = Messages();
  // Only the refused folder is logged. The 5 in the message is the access-denied code.
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("ml_DeleteFile :(C:\\dir) has failed (LastError =5) at ", 0), 0u);
}

TEST_F(MlFiles, SafeCopyReplacesTargetAndLeavesNoTemporary) {
  fs::create_directories(root / "C");
  WriteWholeFile(root / "C/src.txt", "new contents");
  WriteWholeFile(root / "C/dst.txt", "old");
  ASSERT_TRUE(ml_SafeCopyFile("C:\\src.txt", "C:\\dst.txt", FALSE));
  EXPECT_EQ(ReadWholeFile(root / "C/dst.txt"), "new contents");
  // The temporary lies beside the target under a fixed suffix, not a random one, so a leftover can
  // collide with the next copy.
  EXPECT_FALSE(FileExists(root / "C/dst.txt.XXXXX"));
  EXPECT_EQ(ReadWholeFile(root / "C/src.txt"), "new contents");
  // A stale temporary from an earlier crash is replaced.
  WriteWholeFile(root / "C/dst.txt.XXXXX", "stale");
  ASSERT_TRUE(ml_SafeCopyFile("C:\\src.txt", "C:\\dst.txt", FALSE));
  EXPECT_FALSE(FileExists(root / "C/dst.txt.XXXXX"));
  // With fail-if-exists it is a plain copy that refuses an existing target.
  EXPECT_FALSE(ml_SafeCopyFile("C:\\src.txt", "C:\\dst.txt", TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
}

TEST_F(MlFiles, SafeCopyFailingMidwayLeavesOldTargetIntact) {
  fs::create_directories(root / "C");
  WriteWholeFile(root / "C/big.bin", std::string(1 << 20, 'n'));
  WriteWholeFile(root / "C/dst.bin", "old target");
  // Empties the stdio buffers before the fork; otherwise parent and child could both write out the
  // same pending text.
  fflush(nullptr);
  // The file size limit set below cannot be raised again by an ordinary process, so it is confined
  // to a child.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Writes beyond 64 KiB fail: the copy breaks off after its first part.
    signal(SIGXFSZ, SIG_IGN);
    // The source is 1048576 bytes, so the limit of 65536 is reached partway. With the signal
    // ignored, the write returns an error instead of ending the child.
    struct rlimit rl = {65536, 65536};
    setrlimit(RLIMIT_FSIZE, &rl);
    BOOL ok = ml_SafeCopyFile("C:\\big.bin", "C:\\dst.bin", FALSE);
    // _exit does not flush stdio, so without this the parent might find no messages in the log.
    fflush(g_pFileLogger);
    _exit(ok ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Tells a normal exit from death by a signal, where the exit status would mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // the copy failed
  EXPECT_EQ(ReadWholeFile(root / "C/dst.bin"), "old target");
  EXPECT_FALSE(FileExists(root / "C/dst.bin.XXXXX"));
  auto m = Messages();
  // One entry for the step that failed and one from the cleanup, which names both paths.
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].rfind("ml_SafeCopyFile:CopyFileW(wszExistingFileName, wszTemplate, TRUE) has failed (LastError =", 0),
            0u);
  EXPECT_EQ(m[1], "ml_SafeCopyFile:At cleanup fail parameters= \"C:\\big.bin\" and \"C:\\dst.bin\"");
}

TEST_F(MlFiles, RuntimeOpenFlagsAndAccess) {
  fs::create_directories(root / "C");
  // Create flag with a permission of 0: as if none were given (writable).
  int fd = ml_open("C:\\a.txt", _O_CREAT | _O_RDWR | _O_BINARY, 0);
  ASSERT_GE(fd, 0);
  // The descriptor is an ordinary Linux one, so the plain write and close work on it.
  EXPECT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  EXPECT_EQ(ml_access("C:\\a.txt", 6), 0);
  // Read permission only: a read-only file, refused for writing even to root.
  fd = ml_open("C:\\ro.txt", _O_CREAT | _O_WRONLY | _O_EXCL, _S_IREAD);
  ASSERT_GE(fd, 0);
  close(fd);
  // Mode 6 asks for reading and writing, 4 for reading alone.
  EXPECT_EQ(ml_access("C:\\ro.txt", 6), -1);
  EXPECT_EQ(ml_access("C:\\ro.txt", 4), 0);
  // The exclusive flag refuses the file because it exists, whatever permission is asked for.
  EXPECT_EQ(ml_open("C:\\ro.txt", _O_CREAT | _O_EXCL | _O_WRONLY, _S_IREAD | _S_IWRITE), -1);
  EXPECT_EQ(ml_chmod("C:\\ro.txt", _S_IREAD | _S_IWRITE), 0);
  EXPECT_EQ(ml_access("C:\\ro.txt", 6), 0);
  EXPECT_TRUE(ml_SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(ml_GetFileAttributes("C:\\ro.txt") & FILE_ATTRIBUTE_READONLY, (DWORD)FILE_ATTRIBUTE_READONLY);
  // Truncate and append flags keep the run-time numbers.
  fd = ml_open("C:\\a.txt", _O_WRONLY | _O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, "d", 1), 1);
  close(fd);
  // The append flag put "d" after the "abc" written through the first descriptor.
  EXPECT_EQ(ReadWholeFile(root / "C/a.txt"), "abcd");
  fd = ml_open("C:\\a.txt", _O_WRONLY | _O_TRUNC);
  close(fd);
  EXPECT_EQ(ReadWholeFile(root / "C/a.txt"), "");
  struct stat st;
  EXPECT_EQ(ml_stat("C:\\a.txt", &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, (unsigned)_S_IFREG);
  EXPECT_EQ(ml_stat("C:\\", &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, (unsigned)_S_IFDIR);
  // rename never replaces an existing target.
  WriteWholeFile(root / "C/b.txt", "b");
  EXPECT_EQ(ml_rename("C:\\a.txt", "C:\\b.txt"), -1);
  EXPECT_EQ(ReadWholeFile(root / "C/b.txt"), "b");
  // Also proves that the refused rename left the source in place.
  EXPECT_EQ(ml_rename("C:\\a.txt", "C:\\c.txt"), 0);
  EXPECT_TRUE(FileExists(root / "C/c.txt"));
}

TEST_F(MlFiles, StreamsAndFolders) {
  // Creates the drive folder itself, which has to exist before sub can be made in it.
  EXPECT_EQ(ml_mkdir("C:"), 0);
  EXPECT_EQ(ml_mkdir("C:\\sub"), 0);
  EXPECT_EQ(ml_mkdir("C:\\sub"), -1);
  EXPECT_FALSE(ml_CreateDirectory("C:\\sub", nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  // The mode carries the Microsoft run-time's encoding suffix, which must be accepted here too.
  FILE* f = ml_fopen("C:\\sub\\t.txt", "wt, ccs=UTF-8");
  ASSERT_NE(f, nullptr);
  fputs("line\n", f);
  fclose(f);
  // On Linux a plain fopen can open a folder for reading, so the refusal has to come from the
  // wrapper.
  EXPECT_EQ(ml_fopen("C:\\sub", "r"), nullptr);
  // The folder still holds t.txt; it can be removed only after the file is gone.
  EXPECT_FALSE(ml_RemoveDirectory("C:\\sub"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIR_NOT_EMPTY);
  EXPECT_EQ(ml_remove("C:\\sub\\t.txt"), 0);
  EXPECT_TRUE(ml_RemoveDirectory("C:\\sub"));
  char small[4096];
  // Refused although small really has 4096 bytes, while 2048 is accepted: the stated size itself
  // has an upper limit.
  EXPECT_EQ(ml_getcwd(small, 4096), nullptr);
  EXPECT_NE(ml_getcwd(small, 2048), nullptr);
  EXPECT_EQ(ml_GetCurrentDirectory(sizeof small, small), strlen(small));
  // When the buffer is too small the result counts the terminator, on success it does not. The
  // expected length comes from the text left by the call above.
  EXPECT_EQ(ml_GetCurrentDirectory(2, small), strlen(small) + 1);
}

TEST_F(MlFiles, FindRecordsOverAFolder) {
  fs::create_directories(root / "D/dir/sub");
  WriteWholeFile(root / "D/dir/a.txt", "12345");
  WriteWholeFile(root / "D/dir/b.dat", "1");
  WriteWholeFile(root / "D/dir/noext", "");
  // Collects into a set because a folder's entries come in no fixed order. A search that cannot
  // start gives an empty set.
  auto names = [](const char* pattern) {
    std::set<std::string> out;
    WIN32_FIND_DATAA fd;
    HANDLE h = ml_FindFirstFile(pattern, &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do out.insert(fd.cFileName);
    while (ml_FindNextFile(h, &fd));
    // The loop must end because the entries ran out and not through another error; this is checked
    // before the close can change the code.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    ml_FindClose(h);
    return out;
  };
  // As on Windows, *.* also matches names without a dot, such as noext and sub, and the two dot
  // entries.
  EXPECT_EQ(names("D:\\dir\\*.*"), (std::set<std::string>{".", "..", "a.txt", "b.dat", "noext", "sub"}));
  EXPECT_EQ(names("D:\\dir\\*.txt"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(names("D:\\dir\\?.dat"), (std::set<std::string>{"b.dat"}));
  EXPECT_EQ(names("D:\\dir\\A.TXT"), (std::set<std::string>{}));  // paths are case-sensitive
  // The pattern matches nothing in a folder that exists, which gives another code than the missing
  // folder below.
  EXPECT_EQ(ml_FindFirstFile("D:\\dir\\*.zip", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(ml_FindFirstFile("D:\\none\\*", nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);

  WIN32_FIND_DATAA one;
  // Without a wildcard the folder itself is found, not its contents.
  HANDLE h = ml_FindFirstFile("D:\\dir\\sub", &one);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(one.cFileName, "sub");
  EXPECT_EQ(one.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, (DWORD)FILE_ATTRIBUTE_DIRECTORY);
  ml_FindClose(h);

  _finddata_t fd;
  intptr_t s = ml_findfirst("D:\\dir\\a.*", &fd);
  ASSERT_NE(s, -1);
  EXPECT_STREQ(fd.name, "a.txt");
  EXPECT_EQ(fd.size, 5u);
  EXPECT_EQ(fd.attrib & _A_SUBDIR, 0u);
  // a.* has a single match, so the search is exhausted at once; its handle still needs closing.
  EXPECT_EQ(ml_findnext(s, &fd), -1);
  EXPECT_EQ(ml_findclose(s), 0);
  EXPECT_EQ(ml_findfirst("D:\\dir\\*.zip", &fd), -1);
}

TEST_F(MlFiles, DrivesAndVolumes) {
  for (const char* d : {"A", "C", "D"}) fs::create_directories(root / d);
  // One bit for each letter counted from A: 1 + 4 + 8 = 13. A drive exists when its folder does.
  EXPECT_EQ(ml_GetLogicalDrives(), (1u << 0) | (1u << 2) | (1u << 3));
  char list[64];
  memset(list, 0, sizeof list);
  DWORD n = ml_GetLogicalDriveStrings(sizeof list, list);
  // Three entries of four characters, each with its zero; the zero that ends the list is not
  // counted. The comparison of 13 characters covers it.
  EXPECT_EQ(n, 12u);
  EXPECT_EQ(std::string(list, 13), std::string("A:\\\0C:\\\0D:\\\0\0", 13));
  // Here the final zero is counted, hence 13 instead of 12.
  EXPECT_EQ(ml_GetLogicalDriveStrings(4, list), 13u);  // too small: the size needed
  EXPECT_EQ(ml_GetDriveType("C:\\"), (UINT)DRIVE_FIXED);
  EXPECT_EQ(ml_GetDriveType("Q:\\"), (UINT)DRIVE_NO_ROOT_DIR);
  ULONGLONG freeToCaller = 0, total = 0, totalFree = 0;
  ASSERT_TRUE(ml_GetDiskFreeSpaceEx("C:\\", &freeToCaller, &total, &totalFree));
  EXPECT_GT(total, 0u);
  EXPECT_LE(freeToCaller, total);
  char label[32] = "x", fsName[32];
  DWORD serial = 0, maxName = 0, flags = 0;
  ASSERT_TRUE(ml_GetVolumeInformation("C:\\", label, sizeof label, &serial, &maxName, &flags, fsName, sizeof fsName));
  // The label was preset to "x", so it must have been emptied by the call.
  EXPECT_STREQ(label, "");
  EXPECT_GT(maxName, 0u);
  char vol[520];
  EXPECT_FALSE(ml_GetVolumePathName("C:\\x", nullptr, 10));
  ASSERT_TRUE(ml_GetVolumePathName("C:\\some\\file.txt", vol, sizeof vol));
  EXPECT_STREQ(vol, "C:\\");
  ASSERT_TRUE(ml_GetVolumePathName("\\\\host\\share\\dir\\f", vol, sizeof vol));
  EXPECT_STREQ(vol, "\\\\host\\share\\");
  // A Linux path is accepted too. Its mount point depends on the machine, so only the leading
  // slash is checked.
  ASSERT_TRUE(ml_GetVolumePathName(root.Path().c_str(), vol, sizeof vol));
  EXPECT_EQ(vol[0], '/');
  // "C:\" needs 4 bytes with its terminator.
  EXPECT_FALSE(ml_GetVolumePathName("C:\\x", vol, 3));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_MORE_DATA);

  char appData[4096];
  EXPECT_EQ(ml_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, appData), S_OK);
  // The result is a Linux path under the root, not a server path.
  EXPECT_EQ(std::string(appData), root / "ProgramData");
}

TEST_F(MlFiles, SplitAndMakePath) {
  char drive[MAX_PATH], dir[MAX_PATH], name[MAX_PATH], ext[MAX_PATH];
  ml_splitpath("C:\\a.b\\c\\file.tar.gz", drive, dir, name, ext);
  EXPECT_STREQ(drive, "C:");
  // The dot in a.b belongs to the folder part and does not start an extension. In the file name
  // only the last dot counts, so "file.tar" keeps its first one.
  EXPECT_STREQ(dir, "\\a.b\\c\\");
  EXPECT_STREQ(name, "file.tar");
  EXPECT_STREQ(ext, ".gz");
  ml_splitpath("noext", drive, dir, name, ext);
  EXPECT_STREQ(drive, "");
  EXPECT_STREQ(name, "noext");
  EXPECT_STREQ(ext, "");
  char out[MAX_PATH];
  // The colon, the backslash after the folder and the dot before the extension are supplied by the
  // call.
  ml_makepath(out, "D", "\\x\\y", "f", "txt");
  EXPECT_STREQ(out, "D:\\x\\y\\f.txt");
}

TEST_F(MlFiles, CopyAndMove) {
  fs::create_directories(root / "C");
  WriteWholeFile(root / "C/a", "aaa");
  EXPECT_TRUE(ml_CopyFile("C:\\a", "C:\\b", TRUE));
  EXPECT_FALSE(ml_CopyFile("C:\\a", "C:\\b", TRUE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
  // Changes the source so that a real overwrite can be told from a copy that did nothing.
  WriteWholeFile(root / "C/a", "changed");
  EXPECT_TRUE(ml_CopyFile("C:\\a", "C:\\b", FALSE));
  EXPECT_EQ(ReadWholeFile(root / "C/b"), "changed");
  EXPECT_FALSE(ml_CopyFile("C:\\missing", "C:\\c", FALSE));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(ml_MoveFileEx("C:\\a", "C:\\b", 0));
  // A refused move reports another code than the refused copy above, so callers must not test for
  // one of them in both cases.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(ml_MoveFileEx("C:\\a", "C:\\b", MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(FileExists(root / "C/a"));
  EXPECT_EQ(ReadWholeFile(root / "C/b"), "changed");
}
