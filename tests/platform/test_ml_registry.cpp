/*
 * Exercises the registry and profile file calls against the files they keep under the test root.
 * Keys are made through Create, texts go in and out through SetSz and QuerySz, and several tests
 * then read or alter registry.txt directly to check what reached the disk. Forked children stand
 * in for other processes that share the same store, so those tests depend on the parent waiting
 * for the child's exit code. Sizes are a recurring theme: some answers count the UTF-16 form of a
 * text and others the UTF-8 form.
 */
#include "MlLogFixture.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "platform/Root.h"
#include "platform/mlWin.h"

#include <atomic>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using MlRegistry = MlLogTest;

namespace {

const char* kServerKey = "SOFTWARE\\Hadrel\\Quorvane";
const char* kStartKey = "SOFTWARE\\Hadrel\\Quorvane\\server";

// Opens the key if it already exists, so a child and its parent may both call it. The caller owns
// the handle and closes it.
HKEY Create(const char* sub) {
  HKEY h = nullptr;
  DWORD disp = 0;
  EXPECT_EQ(ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, sub, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &h,
                              &disp),
            0);
  return h;
}

// The size includes the terminator, and the terminator is stored too: it shows up as %00 at the
// end of the line in registry.txt.
LONG SetSz(HKEY h, const char* name, const char* text) {
  return ml_RegSetValueEx(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(strlen(text) + 1));
}

// A failed query gives the text "<error>", so the caller's comparison fails with a readable value.
// Texts must fit 1024 bytes.
std::string QuerySz(HKEY h, const char* name) {
  char buf[1024];
  DWORD size = sizeof buf, type = 0;
  if (ml_RegQueryValueEx(h, name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != 0) return "<error>";
  EXPECT_EQ(type, (DWORD)REG_SZ);
  return std::string(buf);
}

}  // namespace

TEST_F(MlRegistry, StartUpValuesSurviveAnotherProcessWriting) {
  // Another process (a server that ran before) writes the values ...
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    HKEY k = Create(kServerKey);
    HKEY s = Create(kStartKey);
    bool ok = SetSz(k, "InstallPath", "C:\\Program Files\\Hadrel\\Quorvane\\") == 0 &&
              SetSz(s, "Start Time", "[000001300000]\n[000001300100]\n") == 0;
    // _exit ends the child without running the exit handlers and buffered output it inherited,
    // which would otherwise repeat the parent's test output. The result travels only in the exit
    // code.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  // The child must be finished before the keys are opened below, as nothing else orders its writes
  // before these reads.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // ... and this one reads them from the store on disk.
  HKEY k = nullptr;
  ASSERT_EQ(ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_ALL_ACCESS, &k), 0);
  EXPECT_EQ(QuerySz(k, "InstallPath"), "C:\\Program Files\\Hadrel\\Quorvane\\");
  HKEY s = nullptr;
  ASSERT_EQ(ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kStartKey, 0, KEY_ALL_ACCESS, &s), 0);
  std::string times = QuerySz(s, "Start Time");
  EXPECT_EQ(times, "[000001300000]\n[000001300100]\n");
  // Append an entry here and see it in a fresh child.
  times += "[000001300200]\n";
  ASSERT_EQ(SetSz(s, "Start Time", times.c_str()), 0);
  pid = fork();
  // The child uses the handle s it inherited through the fork, and the inherited copy of times as
  // the expected text.
  if (pid == 0) _exit(QuerySz(s, "Start Time") == times ? 0 : 1);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ml_RegCloseKey(k);
  ml_RegCloseKey(s);

  std::string text = ReadWholeFile(root / "registry.txt");
  EXPECT_NE(text.find("HKLM\\SOFTWARE\\Hadrel\\Quorvane\tInstallPath\tREG_SZ\tC:\\Program Files\\Hadrel\\Quorvane\\%00\n"),
            std::string::npos)
      << text;
  // The end marker has to be the last 6 bytes, so a file that was cut short can be told from a
  // whole one.
  EXPECT_EQ(text.substr(text.size() - 6), "# end\n");
}

TEST_F(MlRegistry, ReaderNeverSeesAHalfWrittenStore) {
  HKEY k = Create(kServerKey);
  // Many values make each rewrite large enough to be caught half-way.
  for (int i = 0; i < 200; ++i) {
    std::string name = "Filler" + std::to_string(i);
    ASSERT_EQ(SetSz(k, name.c_str(), std::string(100, 'f').c_str()), 0);
  }
  // A generation is one letter 500 times: 0 gives all 'a', 1 all 'b', and 26 is 'a' again. A value
  // mixed from two generations therefore contains two letters and is easy to spot.
  auto generation = [](int g) { return std::string(500, static_cast<char>('a' + g % 26)); };
  // The first marker is stored before the fork, so the reader finds a value however late the
  // writer starts.
  ASSERT_EQ(SetSz(k, "Marker", generation(0).c_str()), 0);
  fflush(nullptr);
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // A second process reads the value and the whole file over and over.
    int bad = 0;
    HKEY r = nullptr;
    // Exit code 2 separates a key that did not open from bad reads, which give 1.
    if (ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServerKey, 0, KEY_READ, &r) != 0) _exit(2);
    for (int i = 0; i < 200; ++i) {
      char buf[2048];
      DWORD size = sizeof buf;
      if (ml_RegQueryValueEx(r, "Marker", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size) != 0) ++bad;
      std::string v(buf);
      // Any character that differs from the first one means that parts of two generations were
      // read together.
      if (v.size() != 500 || v.find_first_not_of(v[0]) != std::string::npos) ++bad;
      std::string text = ReadWholeFile(std::string(PLAT_S_GetRoot()) + "/registry.txt");
      // Looks at the raw file as well: it must start with the header line and finish with the end
      // marker at each of the 200 reads.
      if (text.rfind("# registry 1\n", 0) != 0 || text.size() < 6 || text.substr(text.size() - 6) != "# end\n") ++bad;
    }
    _exit(bad ? 1 : 0);
  }
  std::atomic<bool> stop{false};
  // The writer starts after the fork, so the child does not contain this thread, and keeps
  // rewriting until the reader is done. That way the reads overlap with writes for their whole
  // length.
  std::thread writer([&] {
    for (int g = 1; !stop; ++g) SetSz(k, "Marker", generation(g).c_str());
  });
  int status = 0;
  waitpid(reader, &status, 0);
  // The flag is set before the join because the writer's loop has no other way to end. It also
  // comes before the assertion, which could leave the test with the thread still running.
  stop = true;
  writer.join();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ml_RegCloseKey(k);
}

TEST_F(MlRegistry, TextSizeProtocol) {
  HKEY k = Create(kServerKey);
  ASSERT_EQ(SetSz(k, "Ten", "0123456789"), 0);
  char buf[32];
  DWORD size = 16, type = 0;
  // The UTF-16 form (22 bytes) does not fit 16 bytes: the store's answer.
  EXPECT_EQ(ml_RegQueryValueEx(k, "Ten", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), ERROR_MORE_DATA);
  // Ten characters and a terminator at 2 bytes each: (10 + 1) * 2 = 22.
  EXPECT_EQ(size, 22u);
  size = 32;
  memset(buf, 'x', sizeof buf);
  EXPECT_EQ(ml_RegQueryValueEx(k, "Ten", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
  // With 32 bytes the 22-byte form fits, and the size that comes back counts the UTF-8 result: 10
  // + 1 = 11.
  EXPECT_EQ(size, 11u);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(type, (DWORD)REG_SZ);
  // Sizes count UTF-8 bytes: two characters of two bytes each.
  ASSERT_EQ(SetSz(k, "Accents", "\xC3\xA9\xC3\xA0"), 0);
  size = 6;  // holds the UTF-16 form (6 bytes) and the UTF-8 form (5 bytes)
  EXPECT_EQ(ml_RegQueryValueEx(k, "Accents", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buf, "\xC3\xA9\xC3\xA0");
  // No buffer: the stored (UTF-16) size.
  size = 0;
  // Asking without a buffer succeeds, where a buffer that is too small gives ERROR_MORE_DATA; both
  // report 22.
  EXPECT_EQ(ml_RegQueryValueEx(k, "Ten", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 22u);
  // A size of 0 on writing still stores the whole text.
  ASSERT_EQ(ml_RegSetValueEx(k, "Zero", 0, REG_SZ, reinterpret_cast<const BYTE*>("whole"), 0), 0);
  EXPECT_EQ(QuerySz(k, "Zero"), "whole");
  // No value name: -1, logged.
  size = sizeof buf;
  EXPECT_EQ(ml_RegQueryValueEx(k, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size), -1);
  EXPECT_EQ(Messages().back().rfind("ml_RegQueryValueEx has failed to convert at ", 0), 0u);
  size = sizeof buf;
  EXPECT_EQ(ml_RegQueryValueEx(k, "Missing", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_FILE_NOT_FOUND);
  ml_RegCloseKey(k);
}

TEST_F(MlRegistry, BinaryAndListValues) {
  HKEY k = Create("SYSTEM\\Test");
  DWORD v = 0xDEADBEEF;
  ASSERT_EQ(ml_RegSetValueEx(k, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  DWORD type = 0, out = 0, size = 4;
  // The value was written as "Number", so this also shows that value names match in any case.
  ASSERT_EQ(ml_RegQueryValueEx(k, "number", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size), 0);
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(out, 0xDEADBEEFu);
  EXPECT_EQ(size, 4u);
  // Passes the type and size from the query straight back, the way a caller copies a value, and
  // the type must still be REG_DWORD afterwards.
  ASSERT_EQ(ml_RegSetValueEx(k, "Number", 0, type, reinterpret_cast<const BYTE*>(&out), size), 0);
  ASSERT_EQ(ml_RegQueryValueEx(k, "Number", nullptr, &type, reinterpret_cast<BYTE*>(&out), &size), 0);
  EXPECT_EQ(type, (DWORD)REG_DWORD);

  // A list stores exactly the byte count given: here "a", "b\xC3\xA9", end.
  const char list[] = "a\0b\xC3\xA9\0\0";
  // The 7 bytes are 'a', 0, 'b', two bytes for the accented letter, 0 and the closing 0. The
  // terminator that the compiler adds to the literal is the eighth and is not passed.
  ASSERT_EQ(ml_RegSetValueEx(k, "List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list), 7), 0);
  char buf[64];
  size = sizeof buf;
  ASSERT_EQ(ml_RegQueryValueEx(k, "List", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size), 0);
  EXPECT_EQ(type, (DWORD)REG_MULTI_SZ);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(std::string(buf, 7), std::string(list, 7));
  EXPECT_EQ(ml_RegDeleteValue(k, "List"), 0);
  // Deleting a value that is already gone is an error, not a silent success.
  EXPECT_EQ(ml_RegDeleteValue(k, "List"), ERROR_FILE_NOT_FOUND);
  ml_RegCloseKey(k);
}

TEST_F(MlRegistry, KeysOpenEnumerateAndDelete) {
  HKEY missing = nullptr;
  EXPECT_EQ(ml_RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nothing", 0, KEY_READ, &missing), ERROR_FILE_NOT_FOUND);
  HKEY a = Create("SOFTWARE\\Vendor\\Beta");
  // Creating "deep" also creates "alpha" above it, which the enumeration below relies on.
  HKEY b = Create("SOFTWARE\\Vendor\\alpha\\deep");
  HKEY vendor = nullptr;
  DWORD disp = 0;
  // The path is spelt in another case and must still find the existing key, as the disposition
  // shows.
  ASSERT_EQ(ml_RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\VENDOR", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &vendor,
                              &disp),
            0);
  EXPECT_EQ(disp, (DWORD)REG_OPENED_EXISTING_KEY);
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[64];
    // The size is both input and output, so it has to be reset for each call.
    DWORD size = sizeof name;
    LONG rc = ml_RegEnumKeyEx(vendor, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(size, strlen(name) + 1);
    names.push_back(name);
  }
  // The order ignores case: by plain byte values "Beta" would come before "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Beta"}));
  char tiny[3];
  DWORD size = sizeof tiny;
  EXPECT_EQ(ml_RegEnumKeyEx(vendor, 0, tiny, &size, nullptr, nullptr, nullptr, nullptr), -1);
  // "alpha" needs 5 + 1 = 6 bytes; the call fails with 3 but still tells the size required.
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(ml_RegDeleteKey(vendor, "alpha"), ERROR_ACCESS_DENIED);  // has a sub-key
  // The lower key has to go first; after that "alpha" is empty and can be deleted.
  EXPECT_EQ(ml_RegDeleteKey(vendor, "alpha\\deep"), 0);
  EXPECT_EQ(ml_RegDeleteKey(vendor, "alpha"), 0);
  // Handle b still refers to the deleted "deep" key. Writing through it fails, yet closing it
  // below must succeed.
  EXPECT_EQ(SetSz(b, "x", "y"), ERROR_KEY_DELETED);
  for (HKEY h : {a, b, vendor}) EXPECT_EQ(ml_RegCloseKey(h), 0);
}

TEST_F(MlRegistry, ProfileFiles) {
  // The calls name this file as C:\Locations.ini: the drive letter becomes a folder under the
  // root.
  std::string ini = root / "C/Locations.ini";
  ASSERT_EQ(system(("mkdir -p " + root / "C").c_str()), 0);
  WriteWholeFile(ini, "[Locations]\r\nCount = 2 \r\nPath=\"C:\\rep one\"\r\n\r\n[Other]\nx=1\n");
  char buf[64];
  // Section and key match in any case and the surrounding quotes are dropped, which leaves the 10
  // characters of C:\rep one.
  EXPECT_EQ(ml_GetPrivateProfileString("locations", "PATH", "def", buf, sizeof buf, "C:\\Locations.ini"), 10u);
  EXPECT_STREQ(buf, "C:\\rep one");
  EXPECT_EQ(ml_GetPrivateProfileInt("LOCATIONS", "count", 7, "C:\\Locations.ini"), 2u);
  EXPECT_EQ(ml_GetPrivateProfileInt("Locations", "none", 7, "C:\\Locations.ini"), 7u);
  // Trailing blanks are taken off the default as well, so "dflt  " comes back with length 4.
  EXPECT_EQ(ml_GetPrivateProfileString("Locations", "none", "dflt  ", buf, sizeof buf, "C:\\Locations.ini"), 4u);
  EXPECT_STREQ(buf, "dflt");
  // A buffer of 5 holds 4 characters and the terminator, and the return value counts only the
  // characters.
  EXPECT_EQ(ml_GetPrivateProfileString("Locations", "Path", "", buf, 5, "C:\\Locations.ini"), 4u);  // cut
  EXPECT_STREQ(buf, "C:\\r");
  memset(buf, 'x', sizeof buf);
  DWORD n = ml_GetPrivateProfileSectionNames(buf, sizeof buf, "C:\\Locations.ini");
  // "Locations" takes 9 + 1 bytes and "Other" 5 + 1, together 16. The zero that ends the list is
  // the 17th byte and is not counted.
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(std::string(buf, 17), std::string("Locations\0Other\0\0", 17));
  // With 8 bytes, two are kept for the closing zeros, so the first name is cut to 6 characters.
  EXPECT_EQ(ml_GetPrivateProfileSectionNames(buf, 8, "C:\\Locations.ini"), 6u);
  EXPECT_EQ(std::string(buf, 8), std::string("Locati\0\0", 8));

  ASSERT_TRUE(ml_WritePrivateProfileString("Locations", "Count", "3", "C:\\Locations.ini"));
  ASSERT_TRUE(ml_WritePrivateProfileString("Locations", "Added", "yes", "C:\\Locations.ini"));
  ASSERT_TRUE(ml_WritePrivateProfileString("New", "k", "v", "C:\\Locations.ini"));
  // A null key removes the whole section, whereas a null value, further down, removes just one
  // key.
  ASSERT_TRUE(ml_WritePrivateProfileString("Other", nullptr, nullptr, "C:\\Locations.ini"));
  // A changed key keeps its place, a new one goes after the section's last entry and before the
  // blank line, and a new section goes at the end.
  EXPECT_EQ(ReadWholeFile(ini),
            "[Locations]\r\nCount=3\r\nPath=\"C:\\rep one\"\r\nAdded=yes\r\n\r\n[New]\r\nk=v\r\n");
  ASSERT_TRUE(ml_WritePrivateProfileString("Locations", "Path", nullptr, "C:\\Locations.ini"));
  EXPECT_EQ(ml_GetPrivateProfileString("Locations", "Path", "gone", buf, sizeof buf, "C:\\Locations.ini"), 4u);
  // A file in a folder with non-ASCII characters, created on first write.
  ASSERT_EQ(system(("mkdir -p '" + root / "C/d\xC3\xA9p\xC3\xB4t'").c_str()), 0);
  const char* other = "C:\\d\xC3\xA9p\xC3\xB4t\\dr.ini";
  ASSERT_TRUE(ml_WritePrivateProfileString("DR", "Server", "h\xC3\xB4te", other));
  EXPECT_EQ(ml_GetPrivateProfileString("dr", "server", "", buf, sizeof buf, other), 5u);
  EXPECT_STREQ(buf, "h\xC3\xB4te");
  // The missing file is created on a write, but a missing folder is not.
  EXPECT_FALSE(ml_WritePrivateProfileString("DR", "k", "v", "C:\\no such folder\\x.ini"));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
}

// Lines the store cannot parse stay in the file through later writes, and
// the warning written before the portable layer's log opened reaches it.
TEST_F(MlRegistry, UnparsableLinesAreKeptAndReported) {
  // With the log closed, warnings about the store have nowhere to go until the init further down.
  ml_LoggerClose();
  HKEY k = Create(kServerKey);
  ASSERT_EQ(SetSz(k, "A", "1"), 0);
  const std::string store = root / "registry.txt";
  std::string text = ReadWholeFile(store);
  const size_t afterHeader = text.find('\n') + 1;
  const std::string bad1 = "a line without any tab";
  const std::string bad2 = "HKLM\\SOFTWARE\\Odd\tName\tNOT_A_TYPE\t00";
  text.insert(afterHeader, bad1 + "\n" + bad2 + "\n");
  WriteWholeFile(store, text);
  ASSERT_EQ(SetSz(k, "B", "2"), 0);
  // A second write shows that the odd lines survive being read back and written out again, not
  // just one rewrite.
  ASSERT_EQ(SetSz(k, "C", "3"), 0);
  const std::string now = ReadWholeFile(store);
  EXPECT_NE(now.find("\n" + bad1 + "\n"), std::string::npos) << now;
  EXPECT_NE(now.find("\n" + bad2 + "\n"), std::string::npos) << now;
  EXPECT_EQ(QuerySz(k, "A"), "1");
  EXPECT_EQ(QuerySz(k, "B"), "2");
  ml_RegCloseKey(k);
  ASSERT_EQ(ml_LoggerInit(root.Path().c_str()), 1);
  int reported = 0;
  for (const std::string& m : Messages())
    reported += m.find("line 2 is not understood") != std::string::npos ||
                m.find("line 3 is not understood") != std::string::npos;
  // Each bad line is reported once, although the store was used several times while the log was
  // closed.
  EXPECT_EQ(reported, 2) << LogText();
}
