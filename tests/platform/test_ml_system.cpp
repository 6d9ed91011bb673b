/*
 * Tests the system calls of the platform layer: child processes, environment, event log, accounts,
 * host names, time zones and small object calls. The process tests go through RunChild, which
 * sends a child's output to a file, waits for its end and returns the exit code with the text.
 * Server paths such as C:\x are expected to land in the folder C under the test root. Texts too
 * long to convert must make a call fail and, in several tests, leave a message in the log that the
 * fixture reads.
 */
#include "MlLogFixture.h"
#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/mlFileFunctions.h"
#include "platform/mlWin.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

using MlSystem = MlLogTest;

namespace {

// A newline at the end of the text does not produce an extra empty line, so the result counts
// events directly.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Keeps empty fields, unlike a tokenizer: "a", two tabs and "b" give three fields. Empty event
// strings depend on this. A line without a tab gives one field.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return out;
}

// Runs a command line with its output into a file; returns exit code and output.
std::pair<DWORD, std::string> RunChild(const TestRoot& root, const char* cmd, void* env = nullptr,
                                  const char* cwd = nullptr) {
  std::string outPath = root / "out.txt";
  HANDLE out = ml_CreateFile(outPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  // Output and error share one handle, so both land in the same file.
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi{};
  // The call takes a writable command line, so the constant text is copied first.
  std::string line = cmd;
  BOOL ok = ml_CreateProcess(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP, env, cwd, &si, &pi);
  // The parent's handle is no longer needed once the call returns, whether or not the child
  // started.
  CloseHandle(out);
  // A child that did not start gives 0xFFFFFFFF and no text, which the callers' comparisons then
  // reject.
  if (!ok) return {0xFFFFFFFFu, ""};
  // The output file is read only after the child has ended, otherwise the text could be
  // incomplete. The limit is 20 seconds.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {code, ReadWholeFile(outPath)};
}

}  // namespace

TEST(MlProcessPlain, CommandLineSplitsLikeTheSystem) {
  struct {
    const char* line;
    std::vector<std::string> argv;
  } cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" \"two words\" c", {"C:\\Program Files\\x.exe", "two words", "c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},          // 3 backslashes + quote: one backslash, literal quote
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},       // 2 backslashes + quote: one backslash, closing quote
      {"p a\\b\\c", {"p", "a\\b\\c"}},            // backslashes not before a quote stay
      {"p \"say \"\"hi\"\"\"", {"p", "say \"hi\""}},
      {"  p\t\t\"\"  ", {"p", ""}},
      {"C:\\dir\\prog.exe \\\\server\\share", {"C:\\dir\\prog.exe", "\\\\server\\share"}},
  };
  // Quotes group words but are not part of them, and an empty pair still yields an argument, as
  // the case ending in "" shows.
  for (auto& c : cases) EXPECT_EQ(PROC_S_ParseCommandLine(c.line), c.argv) << c.line;
}

TEST_F(MlSystem, ProcessesGetTheirOwnEnvironmentFolderAndHandles) {
  auto [code, out] = RunChild(root, "/bin/sh -c \"exit 3\"");
  EXPECT_EQ(code, 3u);
  // The block is a run of zero-terminated strings closed by an empty one. It replaces the
  // inherited environment, so HOME expands to nothing in the child below.
  const char env[] = "A=1\0B=two words\0\0";
  std::tie(code, out) = RunChild(root, "/bin/sh -c \"echo $A-$B-$HOME\"", const_cast<char*>(env));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(out, "1-two words-\n");
  fs::create_directories(root / "C/work dir");
  std::tie(code, out) = RunChild(root, "/bin/pwd", nullptr, "C:\\work dir");
  // The server path given as working folder is translated, and the child sees the real path under
  // the root.
  EXPECT_EQ(out, root / "C/work dir\n");

  // Variables the server sets reach children but not its own environment.
  ASSERT_TRUE(ml_SetEnvironmentVariable("QV_TEST_ONLY", "overlay value"));
  EXPECT_EQ(getenv("QV_TEST_ONLY"), nullptr);
  char buf[64];
  // "overlay value" has 13 characters, and on success the terminator is not counted.
  EXPECT_EQ(ml_GetEnvironmentVariable("QV_TEST_ONLY", buf, sizeof buf), 13u);
  EXPECT_STREQ(buf, "overlay value");
  // With too little room the result is 13 + 1 = 14. A caller tells the cases apart by comparing
  // the result with its buffer size.
  EXPECT_EQ(ml_GetEnvironmentVariable("QV_TEST_ONLY", buf, 5), 14u);  // too small: size needed
  EXPECT_STREQ(ml_getenv("QV_TEST_ONLY"), "overlay value");
  std::tie(code, out) = RunChild(root, "/bin/sh -c \"echo $QV_TEST_ONLY\"");
  EXPECT_EQ(out, "overlay value\n");
  // Commands run through the shell call see the overlay too; 5 comes back only if the test in the
  // command holds.
  EXPECT_EQ(ml_system("test \"$QV_TEST_ONLY\" = \"overlay value\" && exit 5"), 5);
  // A null value deletes the variable, after which a lookup returns 0 and sets the last error.
  ASSERT_TRUE(ml_SetEnvironmentVariable("QV_TEST_ONLY", nullptr));
  EXPECT_EQ(ml_GetEnvironmentVariable("QV_TEST_ONLY", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_ENVVAR_NOT_FOUND);

  // A script given by its server path runs under the shell.
  WriteWholeFile(root / "C/work dir/hello.bat", "echo hello from $0 $1\n");
  std::tie(code, out) = RunChild(root, "\"C:\\work dir\\hello.bat\" arg");
  // The shell's $0 is the translated path, while the argument arrives unchanged.
  EXPECT_EQ(out, "hello from " + root / "C/work dir/hello.bat arg\n");

  STARTUPINFOA si{};
  PROCESS_INFORMATION pi{};
  char missing[] = "/nonexistent/program";
  EXPECT_FALSE(ml_CreateProcess(nullptr, missing, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  // 10 characters plus 2040 make 2050, too long for the conversion. The call fails and logs this,
  // although the program itself would be valid.
  std::string tooLong = "/bin/true " + std::string(2040, 'x');
  EXPECT_FALSE(ml_CreateProcess(nullptr, tooLong.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_EQ(Messages().back().rfind("ml_CreateProcess has failed to convert at ", 0), 0u);
}

TEST_F(MlSystem, TerminateProcessSetsItsExitCode) {
  STARTUPINFOA si{};
  PROCESS_INFORMATION pi{};
  char cmd[] = "sleep 30";
  ASSERT_TRUE(ml_CreateProcess(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  EXPECT_GT(pi.dwProcessId, 0u);
  // A short wait that must time out proves the child is still running before it is terminated.
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(pi.hProcess, 77));
  // Waits on the thread handle instead of the process handle: both must signal when the child
  // ends.
  EXPECT_EQ(WaitForSingleObject(pi.hThread, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 77u);
  // A process that has already ended cannot be terminated again, and the exit code 77 was read
  // before this attempt.
  EXPECT_FALSE(TerminateProcess(pi.hProcess, 1));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // A null command only asks whether a shell is available, as with the standard system function.
  EXPECT_EQ(ml_system(nullptr), 1);
  EXPECT_EQ(ml_system("exit 9"), 9);
}

TEST_F(MlSystem, EventsGoToTheSinkFile) {
  HANDLE src = ml_RegisterEventSource(nullptr, "Quorvane Server");
  ASSERT_NE(src, nullptr);
  // Covers the three special cases of an event string: a tab inside it, a null pointer and a
  // backslash.
  const char* strings[] = {"Start-up step \"crypto\" failed\tsee trace", nullptr, "x\\y"};
  // The upper bits of the event number are dropped in the file, where only 7541 appears.
  EXPECT_TRUE(ml_ReportEvent(src, EVENTLOG_ERROR_TYPE, 0, 0xC0000000u | 7541u, nullptr, 3, 0, strings, nullptr));
  EXPECT_TRUE(ml_ReportEvent(src, EVENTLOG_INFORMATION_TYPE, 0, 1531, nullptr, 0, 0, nullptr, nullptr));
  // 1023 characters are the most that is accepted; the event with 1024 below is refused.
  std::string ok(1023, 'u');
  const char* fits[] = {ok.c_str()};
  EXPECT_TRUE(ml_ReportEvent(src, EVENTLOG_WARNING_TYPE, 0, 7063, nullptr, 1, 0, fits, nullptr));
  std::string big(1024, 'u');
  const char* tooBig[] = {"first", big.c_str()};
  EXPECT_FALSE(ml_ReportEvent(src, EVENTLOG_WARNING_TYPE, 0, 7059, nullptr, 2, 0, tooBig, nullptr));
  EXPECT_TRUE(DeregisterEventSource(src));

  auto lines = Lines(ReadWholeFile(root / "eventlog.txt"));
  // Four events were reported but three lines exist: one string that is too long rejects the whole
  // event, including its valid first string.
  ASSERT_EQ(lines.size(), 3u);
  auto f = Fields(lines[0]);
  // Time, source, type and number come first, followed by one field for each of the three strings.
  ASSERT_EQ(f.size(), 7u);
  EXPECT_EQ(f[0].size(), 19u);  // YYYY-MM-DD hh:mm:ss
  EXPECT_EQ(f[1], "Quorvane Server");
  EXPECT_EQ(f[2], "ERROR");
  EXPECT_EQ(f[3], "7541");
  // The tab is written as a backslash and a t, so that it cannot be taken for a field separator.
  // Backslashes are doubled for the same reason, and a null string becomes an empty field.
  EXPECT_EQ(f[4], "Start-up step \"crypto\" failed\\tsee trace");
  EXPECT_EQ(f[5], "");
  EXPECT_EQ(f[6], "x\\\\y");
  // Without strings a line has four fields. The time cannot be known in advance, so the line's own
  // first field is used on both sides.
  EXPECT_EQ(Fields(lines[1]), (std::vector<std::string>{Fields(lines[1])[0], "Quorvane Server", "INFORMATION", "1531"}));
  EXPECT_EQ(Fields(lines[2])[4], ok);
  auto m = Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].rfind("ml_ReportEvent has failed to convert 3 at ", 0), 0u);

  HANDLE log = ml_OpenEventLog("remotehost", "Application");
  ASSERT_NE(log, nullptr);
  DWORD read = 1, needed = 1;
  char buf[64];
  EXPECT_FALSE(ml_ReadEventLog(log, 0, 0, buf, sizeof buf, &read, &needed));
  // Opening a log on another host succeeds, but reading it reports the end at once.
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_HANDLE_EOF);
  EXPECT_TRUE(CloseEventLog(log));
}

TEST_F(MlSystem, AccountLookUps) {
  // "EveryOne" after a domain, in any case: the world identifier S-1-1-0.
  for (const char* name : {"EveryOne", "everyone", "NT AUTHORITY\\EVERYONE", "Domaine\\eVeRyOnE"}) {
    // Sizes of 0 with null buffers make the first call fail on purpose; the size it returns is
    // then used for the second call.
    DWORD sidSize = 0, domainSize = 0;
    SetLastError(0);
    EXPECT_FALSE(ml_LookupAccountName(nullptr, name, nullptr, &sidSize, nullptr, &domainSize, nullptr)) << name;
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // An identifier takes 8 bytes plus 4 for each sub-authority. S-1-1-0 has one, so 8 + 4 = 12.
    EXPECT_EQ(sidSize, 12u);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    char domain[64];
    domainSize = sizeof domain;
    SID_NAME_USE use = SidTypeUnknown;
    ASSERT_TRUE(ml_LookupAccountName(nullptr, name, sid, &sidSize, domain, &domainSize, &use)) << name;
    EXPECT_EQ(ACC_S_SidToString(sid), "S-1-1-0");
    EXPECT_EQ(use, SidTypeWellKnownGroup);
  }
  // Local accounts: a first call without buffers gives both sizes.
  DWORD sidSize = 0, domainSize = 0;
  EXPECT_FALSE(ml_LookupAccountName(nullptr, "root", nullptr, &sidSize, nullptr, &domainSize, nullptr));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
  // S-1-22-1-0 has two sub-authorities: 8 + 2 * 4 = 16.
  EXPECT_EQ(sidSize, 16u);
  // The size asked for allows 4 bytes for each character and the terminator, so it can exceed what
  // is used. After success the size is the real length without the terminator.
  EXPECT_EQ(domainSize, (ACC_S_ComputerName().size() + 1) * 4);
  std::vector<BYTE> sid(sidSize);
  std::vector<char> domain(domainSize);
  SID_NAME_USE use;
  ASSERT_TRUE(ml_LookupAccountName(nullptr, "root", sid.data(), &sidSize, domain.data(), &domainSize, &use));
  EXPECT_EQ(ACC_S_SidToString(sid.data()), "S-1-22-1-0");
  EXPECT_EQ(use, SidTypeUser);
  EXPECT_EQ(std::string(domain.data()), ACC_S_ComputerName());
  EXPECT_EQ(domainSize, ACC_S_ComputerName().size());
  char name[64];
  DWORD nameSize = sizeof name;
  char dom[64];
  DWORD domSize = sizeof dom;
  // The reverse lookup must turn the identifier just obtained back into the same name.
  ASSERT_TRUE(ml_LookupAccountSid(nullptr, sid.data(), name, &nameSize, dom, &domSize, &use));
  EXPECT_STREQ(name, "root");
  EXPECT_EQ(nameSize, 5u);
  BYTE group[SECURITY_MAX_SID_SIZE];
  sidSize = sizeof group;
  domainSize = sizeof dom;
  ASSERT_TRUE(ml_LookupAccountName(nullptr, "HOST\\root", group, &sidSize, dom, &domainSize, &use));
  // The prefix "HOST" does not change the result: the same account gives an equal identifier.
  EXPECT_TRUE(EqualSid(group, sid.data()));
  sidSize = sizeof group;
  domainSize = sizeof dom;
  EXPECT_FALSE(ml_LookupAccountName(nullptr, "no-such-account-qv", group, &sidSize, dom, &domainSize, &use));
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_NONE_MAPPED);
  LUID luid{1, 1};
  EXPECT_TRUE(ml_LookupPrivilegeValue(nullptr, "SeBackupPrivilege", &luid));
}

TEST_F(MlSystem, HostRecordsBelongToTheirThread) {
  // Both threads count their failures here, so the counter has to be atomic; the check itself runs
  // in the main thread.
  std::atomic<int> bad{0};
  auto resolve = [&](const char* name) {
    struct hostent* first = nullptr;
    for (int i = 0; i < 300; ++i) {
      struct hostent* h = ml_gethostbyname(name);
      if (!h || !h->h_name || strcmp(h->h_name, name) != 0 || h->h_addrtype != AF_INET || !h->h_addr_list[0]) {
        ++bad;
        continue;
      }
      char text[32];
      inet_ntop(AF_INET, h->h_addr_list[0], text, sizeof text);
      if (strcmp(text, name) != 0) ++bad;
      // Remembers the first record returned in this thread, which every later call in the loop has
      // to reuse.
      if (!first) first = h;
      if (h != first) ++bad;  // one record per thread, reused
    }
    return first;
  };
  struct hostent* a = nullptr;
  struct hostent* b = nullptr;
  std::thread ta([&] { a = resolve("127.0.0.1"); });
  std::thread tb([&] { b = resolve("127.0.0.2"); });
  ta.join();
  tb.join();
  EXPECT_EQ(bad.load(), 0);
  // Only the addresses are compared. The records belong to threads that have ended and must not be
  // read here.
  EXPECT_NE(a, b);
  char host[256];
  EXPECT_EQ(ml_gethostname(host, sizeof host), 0);
  // One byte has no room for a name and its terminator, so the call fails.
  EXPECT_EQ(ml_gethostname(host, 1), -1);
  std::string tooLong(2048, 'h');
  EXPECT_EQ(ml_gethostbyname(tooLong.c_str()), nullptr);
  EXPECT_EQ(Messages().back(), "ml_gethostbyname: had failed at ml_ConvertUTF8toCurrCodePage");
}

TEST_F(MlSystem, ComputerNameSizes) {
  std::string name = ACC_S_ComputerName();
  char buf[256];
  DWORD size = sizeof buf;
  ASSERT_TRUE(ml_GetComputerName(buf, &size));
  EXPECT_EQ(std::string(buf), name);
  EXPECT_EQ(size, name.size());
  // A buffer of 4 is too small only when the name has at least 4 characters, so shorter machine
  // names skip this check.
  if (name.size() >= 4) {
    size = 4;
    EXPECT_FALSE(ml_GetComputerName(buf, &size));
    // On failure the size includes the terminator; on success, above, it does not.
    EXPECT_EQ(size, name.size() + 1);
  }
  size = sizeof buf;
  EXPECT_TRUE(ml_GetComputerNameEx(ComputerNameDnsHostname, buf, &size));
  OSVERSIONINFOEXA v{};
  EXPECT_TRUE(ml_GetVersionEx(&v));
  // The structure starts zeroed, so the call itself has to fill in the size.
  EXPECT_EQ(v.dwOSVersionInfoSize, sizeof v);
  // The Windows directory is the root folder itself, and the returned length leaves out the
  // terminator.
  EXPECT_EQ(ml_GetWindowsDirectory(buf, sizeof buf), root.Path().size());
  EXPECT_EQ(std::string(buf), root.Path());
}

TEST_F(MlSystem, ObjectsAndModules) {
  HANDLE s = ml_CreateSemaphore(nullptr, 0, 1, nullptr);
  ASSERT_NE(s, nullptr);
  CloseHandle(s);
  // 3 + 2046 = 2049 characters, which is too long to convert, so no semaphore is created and the
  // failure is logged.
  std::string badName = "sem" + std::string(2046, 'n');
  EXPECT_EQ(ml_CreateSemaphore(nullptr, 0, 1, badName.c_str()), nullptr);
  EXPECT_EQ(Messages().back().rfind("ml_CreateSemaphore has failed to convert at ", 0), 0u);
  HANDLE m = ml_CreateMutex(nullptr, TRUE, nullptr);
  ASSERT_NE(m, nullptr);
  CloseHandle(m);
  EXPECT_NE(ml_GetModuleHandle(nullptr), nullptr);
  char path[1024];
  DWORD n = ml_GetModuleFileName(nullptr, path, sizeof path);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/self/exe").string(), path);
  // A path that does not fit gives 0, not a shortened path.
  EXPECT_EQ(ml_GetModuleFileName(nullptr, path, 4), 0u);
  EXPECT_EQ(ml_LoadLibrary("C:\\Windows\\ActiveDS.dll"), nullptr);
}

TEST_F(MlSystem, TimeZones) {
  // A zone with daylight time from the last Sunday of March 02:00 to the last
  // Sunday of October 03:00, one hour east of UTC.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  ML_TIME_ZONE_INFORMATION_def tz;
  DWORD state = ml_GetTimeZoneInformation(&tz);
  // Which of the two states holds depends on the day the test runs, so both are accepted.
  EXPECT_TRUE(state == TIME_ZONE_ID_STANDARD || state == TIME_ZONE_ID_DAYLIGHT);
  // The bias is the number of minutes to add to local time to get UTC, hence negative east of it.
  EXPECT_EQ(tz.Bias, -60);
  EXPECT_EQ(tz.DaylightBias, -60);
  EXPECT_STREQ(tz.StandardName, "CET");
  EXPECT_STREQ(tz.DaylightName, "CEST");
  EXPECT_EQ(tz.DaylightDate.wMonth, 3);
  // Here 5 is not a day of the month but means the last such weekday in it; weekday 0 is Sunday.
  EXPECT_EQ(tz.DaylightDate.wDay, 5);
  EXPECT_EQ(tz.DaylightDate.wDayOfWeek, 0);
  EXPECT_EQ(tz.DaylightDate.wHour, 2);
  EXPECT_EQ(tz.StandardDate.wMonth, 10);
  EXPECT_EQ(tz.StandardDate.wHour, 3);

  // The fields are year, month, weekday, day, hour, minute, second and milliseconds. The weekday
  // is left at 0 although neither date is a Sunday.
  SYSTEMTIME summer = {2021, 7, 0, 1, 12, 0, 0, 5};
  SYSTEMTIME winter = {2021, 1, 0, 1, 12, 0, 0, 0};
  SYSTEMTIME local;
  ASSERT_TRUE(ml_SystemTimeToTzSpecificLocalTime(&tz, &summer, &local));
  // Bias and daylight bias add up to -120 minutes, so 12:00 UTC becomes 14:00. In winter only the
  // -60 applies, which gives 13:00.
  EXPECT_EQ(local.wHour, 14);
  EXPECT_EQ(local.wMilliseconds, 5);
  ASSERT_TRUE(ml_SystemTimeToTzSpecificLocalTime(&tz, &winter, &local));
  EXPECT_EQ(local.wHour, 13);
  // Without a zone argument the process's current zone is used, here the one set through TZ.
  ASSERT_TRUE(ml_SystemTimeToTzSpecificLocalTime(nullptr, &summer, &local));
  EXPECT_EQ(local.wHour, 14);
  strcpy(tz.DaylightName, std::string(32, 'D').c_str());  // more than 31 units
  EXPECT_FALSE(ml_SystemTimeToTzSpecificLocalTime(&tz, &summer, &local));
  // Later tests in the same process must not inherit this zone.
  unsetenv("TZ");
  tzset();
}
