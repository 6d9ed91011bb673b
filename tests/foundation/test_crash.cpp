/*
 * Makes real faults in forked children and checks what the crash guard leaves behind: the dump,
 * the line-by-line record and the way the process ended. The fixture points the global folder path
 * at a directory under root and resets the global flags, which a child inherits through fork. What
 * the child changes in memory stays there, so results reach the parent only as files and a wait
 * status. Other tests call StackWalkFilter or CreateMiniDump directly in the test process. The
 * CrashNames tests need no fixture and check the parts of the dump's name and the formatter
 * against tables and the C library.
 */
#include "common/TestRoot.h"
#include "foundation/CrashDump.h"
#include "foundation/QuelmThread.h"
#include "foundation/ServerFlags.h"
#include "platform/SafeFormat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <filesystem>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- faults

// The faults are made on purpose: the sanitizers are kept out of them (two
// threads writing to address 0 are no data race, and UBSan would end the
// program before the fault), so the fault itself reaches the crash guard.
#define QV_FAULT __attribute__((no_sanitize("thread", "undefined")))

// Has the shape of a thread function so that QUELM_WIN_CreateThread can run it. The pointer itself
// is volatile as well as its target, so the compiler cannot see that it is null and drop or
// replace the write.
QV_FAULT void NullDereference(void*) {
  volatile int* volatile p = nullptr;
  *p = 1;
}

QV_FAULT void DivideByZero(void*) {
  // Volatile operands keep the division at run time, where x86 raises SIGFPE for an integer
  // divided by zero. With plain constants the compiler could fold it away.
  volatile int one = 1, zero = 0;
  volatile int r = one / zero;
  (void)r;
}

volatile bool g_stopRecursion = false;  // never set: the recursion overflows the stack

// Each call keeps at least the 512 bytes of pad on the stack, and the addition after the inner
// call stops the compiler from turning the recursion into a loop. A 256 KB stack is therefore used
// up within 262144 / 512 = 512 calls. Reading the volatile flag each time keeps the recursion from
// being provably endless.
int Recurse(int depth) {
  if (g_stopRecursion) return 0;
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

void OverflowStack(void*) { Recurse(0); }

// Written by the second faulting thread and polled by the child's main thread, hence atomic. The
// parent's copy stays 0.
std::atomic<int> g_secondStarted{0};

QV_FAULT void SecondNullDereference(void*) {
  // Set before the fault, because nothing after the bad write runs in this thread.
  g_secondStarted = 1;
  volatile int* volatile p = nullptr;
  *p = 2;
}

// ---------------------------------------------------------------- helpers

std::vector<std::string> Dumps(const std::string& folder) {
  // Returns bare file names, so callers put the folder in front. The directory order is
  // unspecified, which is why callers assert that there is exactly one entry before they use
  // dumps[0].
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    // rfind with position 0 tests only the start of the name. The suffix test leaves out the
    // record and files such as "x.dmp.core.123".
    if (n.rfind("memory_dump_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".dmp") out.push_back(n);
  }
  return out;
}

// Splits at newlines without adding an empty entry for a final one: "a\nb\n" gives a and b, while
// "a\n\nb" gives a, an empty line and b. Empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then becomes size + 1 and the loop
    // stops.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Tests the condition before looking at the clock, so one that already holds succeeds even with ms
// = 0. The steady clock keeps the limit right if the system time is changed meanwhile.
bool WaitFor(const std::function<bool()>& cond, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs body in a forked child and returns its wait status (-1 on time-out).
int RunInChild(const std::function<void()>& body, int timeoutSec = 60) {
  // Text still buffered in stdio would be copied into the child by fork and could be printed
  // twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    struct rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);  // a default-action crash leaves no core in the build folder
    body();
    // _exit skips the exit handlers and stdio buffers inherited from the parent. The status 100
    // differs from the guard's 255 and from the bodies' own codes 10 to 12, so a body that
    // returned can be recognised.
    _exit(100);  // the body ends the process itself
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSec);
  for (;;) {
    // Polling with WNOHANG instead of blocking lets the deadline end a child that hangs.
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is still waited for, so no zombie remains. The -1 returned next has 0x7f
      // in its low seven bits, so neither WIFEXITED nor WIFSIGNALED accepts it and the callers'
      // assertions fail.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class Crash : public RootedTest {
 protected:
  // The flags are process-wide and StackWalkFilter changes some of them, so each test starts by
  // resetting them. A stale MGR_flStackDumped would stop the next test's dump from being written.
  void SetUp() override {
    folder = root / "ProgramData/Corvat/QRM/Quorvane/server";
    fs::create_directories(folder);
    snprintf(szFilesPath, sizeof szFilesPath, "%s", folder.c_str());
    record = folder + "/" + CRASH_RECORD_FILE_NAME;
    MGR_flStackDumped = 0;
    MGR_flResetAppliance = 0;
    flUserInitiatedResetStack = 0;
    CRASH_dwMiniDumpType = 0;
    OS_iCatchExceptionEnabled = 1;
    // Created once and kept for later tests. While it is null the filter writes two record lines
    // and no dump.
    if (!GEN_DumpCreationSemaphore) GEN_DumpCreationSemaphore = WIN_DebugSemaphoreCreate(1);
    CRASH_S_Prime();
  }
  void TearDown() override { szFilesPath[0] = 0; }

  std::string folder;
  // Each run of StackWalkFilter starts this file afresh, so it describes the latest run only.
  std::string record;
};

// Accepts names such as
// "memory_dump_QuorvaneServer_host_WinUnknown_12-Jun-11_10-05-03.042_x_SYSTEM_ERROR.dmp". The date
// part has the form that GetDate produces. The two free parts must not contain an underscore,
// since that character separates the fields.
const std::regex kDumpName(
    "memory_dump_QuorvaneServer_[^_]+_WinUnknown_\\d\\d-[A-Z][a-z]{2}-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.\\d{3}_[^_/]+_"
    "(SYSTEM_ERROR|SYSTEM_RECOVERY|USER_RESET)\\.dmp");

}  // namespace

// ---------------------------------------------------------------- named-thread faults

TEST_F(Crash, FirstFaultDumpsAndRaisesResetSecondFaultParks) {
  // The second fault rewrites the record, so the child copies the first version here for the
  // parent to compare.
  const std::string firstRecord = folder + "/first_record.txt";
  int status = RunInChild([&] {
    // After the first fault the guard waits this long before it ends the process. Within these 5
    // seconds the main thread must copy the record, start the second thread and see it parked,
    // which is why the last wait is limited to 4 seconds.
    OS_dwCrashExitDelaySeconds = 5;
    if (!QUELM_WIN_CreateThread("tCrashA", NullDereference, 0, nullptr, 0)) _exit(10);
    // The flag is raised once the first fault has been dealt with, so the copy made next holds the
    // complete record.
    if (!WaitFor([] { return MGR_flResetAppliance == 1; }, 20000)) _exit(11);
    fs::copy_file(record, firstRecord);
    if (!QUELM_WIN_CreateThread("tCrashB", SecondNullDereference, 0, nullptr, 0)) _exit(12);
    // Parked: its filter run rewrote the record and stopped after the first line.
    WaitFor([&] { return g_secondStarted && Lines(ReadWholeFile(record)).size() == 1; }, 4000);
    for (;;) pause();  // the first thread's guard ends the process
  });
  // 255 is the guard's own exit status; 10, 11 or 12 would name the step of the child's body that
  // failed.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 255);

  const std::vector<std::string> dumps = Dumps(folder);
  // Two threads faulted but only the first may write a dump.
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::regex_match(dumps[0], kDumpName)) << dumps[0];
  EXPECT_NE(dumps[0].find("_SYSTEM_ERROR.dmp"), std::string::npos);

  const std::vector<std::string> first = Lines(ReadWholeFile(firstRecord));
  // Only the start of each line is fixed, since several go on with values that change from run to
  // run. The number of lines and their order must match exactly.
  const std::vector<std::string> prefixes = {
      "StackWalkFilter Started ",
      "Computer Name ",
      "Dump Cause is  SYSTEM_ERROR",
      "OS Name WinUnknown",
      "Create file Name " + folder + "/" + dumps[0],
      "ProcessID 0x",
      "ThreadId 0x",
      "Call to GetProcAddress of function MiniDumpWriteDump.",
      "calling to function MiniDumpWriteDump",
      "MiniDumpWriteDump return true and minidump created.",
      "StackWalkFilter: ended and return EXCEPTION_EXECUTE_HANDLER.",
  };
  ASSERT_EQ(first.size(), prefixes.size()) << ReadWholeFile(firstRecord);
  for (size_t i = 0; i < prefixes.size(); ++i) EXPECT_EQ(first[i].rfind(prefixes[i], 0), 0u) << first[i];

  const std::vector<std::string> last = Lines(ReadWholeFile(record));
  ASSERT_EQ(last.size(), 1u) << ReadWholeFile(record);
  EXPECT_EQ(last[0].rfind("StackWalkFilter Started ", 0), 0u);

  const std::string dump = ReadWholeFile(folder + "/" + dumps[0]);
  EXPECT_NE(dump.find("Signal 11, code 1, address 0x0\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\n--# FV EIP----- RetAddr- FramePtr StackPtr Symbol\n"), std::string::npos);
  // The child was forked without exec, so it runs the same executable as this process and its
  // module list must name it.
  const std::string program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(dump.find("    Mod:  " + program + "["), std::string::npos) << dump;
  EXPECT_NE(dump.find("\nHandle data:\n"), std::string::npos);
}

TEST_F(Crash, FaultKindsAndCatchSetting) {
  struct Case {
    const char* name;
    QUELM_THREAD_FUNCTION fault;
    // Chooses only how the process ends: 1 means exit status 255, 0 lets the signal take its
    // default action. The dump and the full record are expected either way.
    int catchEnabled;
    int signal;
  } cases[] = {
      {"null pointer, not caught", NullDereference, 0, SIGSEGV},
      {"divide by zero", DivideByZero, 1, SIGFPE},
      {"stack overflow", OverflowStack, 1, SIGSEGV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's dump, so that the count of one below belongs to this case.
    for (const std::string& d : Dumps(folder)) fs::remove(folder + "/" + d);
    int status = RunInChild([&] {
      OS_iCatchExceptionEnabled = c.catchEnabled;
      OS_dwCrashExitDelaySeconds = 0;
      if (!QUELM_WIN_CreateThread("tFault", c.fault, 256 * 1024, nullptr, 0)) _exit(10);
      // The faulting thread is expected to end the process during this sleep. The 30 seconds stay
      // below RunInChild's limit of 60, so a guard that does nothing shows up as status 11 and not
      // as a time-out.
      sleep(30);
      _exit(11);
    });
    if (c.catchEnabled) {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 255);
    } else {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
      // The sanitizer's own handler was there first: it reports and exits.
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_NE(WEXITSTATUS(status), 255);
#else
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.signal);
#endif
    }
    const std::vector<std::string> dumps = Dumps(folder);
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadWholeFile(folder + "/" + dumps[0]);
    EXPECT_NE(dump.find("Signal " + std::to_string(c.signal) + ","), std::string::npos) << dump;
    EXPECT_NE(ReadWholeFile(record).find("StackWalkFilter: ended and return EXCEPTION_EXECUTE_HANDLER.\n"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------- calls without a fault

TEST_F(Crash, BeforeTheLockExistsOnlyTheRecordIsWritten) {
  // The lock is put back straight after the call, because SetUp would otherwise create another one
  // for the next test.
  M_SEMAPHORE_HANDLE_def* lock = GEN_DumpCreationSemaphore;
  GEN_DumpCreationSemaphore = nullptr;
  EXPECT_EQ(StackWalkFilter(nullptr), 1);
  GEN_DumpCreationSemaphore = lock;
  const std::vector<std::string> lines = Lines(ReadWholeFile(record));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("StackWalkFilter Started ", 0), 0u);
  EXPECT_EQ(lines[1], "StackWalkFilter end and return EXCEPTION_EXECUTE_HANDLER (GEN_DumpCreationSemaphore is NULL)");
  EXPECT_TRUE(Dumps(folder).empty());
  // The early return does not use up the single dump, so a later call can still write one.
  EXPECT_EQ(MGR_flStackDumped, 0u);
}

TEST_F(Crash, RestartDumpsAreNamedByCauseAndOnlyTheFirstIsWritten) {
  struct Case {
    DWORD userReset;
    const char* cause;
  } cases[] = {{0, "SYSTEM_RECOVERY"}, {1, "USER_RESET"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    for (const std::string& d : Dumps(folder)) fs::remove(folder + "/" + d);
    // Without this reset the second case would find the flag left at 1 by the first and write only
    // the record.
    MGR_flStackDumped = 0;
    flUserInitiatedResetStack = c.userReset;
    // With no exception there is no faulting thread, and the cause comes from
    // flUserInitiatedResetStack: 0 gives SYSTEM_RECOVERY and 1 gives USER_RESET. The result 1 is
    // EXCEPTION_EXECUTE_HANDLER.
    EXPECT_EQ(StackWalkFilter(nullptr), 1);
    EXPECT_EQ(MGR_flStackDumped, 1u);
    std::vector<std::string> dumps = Dumps(folder);
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(std::regex_match(dumps[0], kDumpName)) << dumps[0];
    EXPECT_NE(dumps[0].find(std::string("_") + c.cause + ".dmp"), std::string::npos) << dumps[0];
    const std::string text = ReadWholeFile(record);
    EXPECT_NE(text.find(std::string("Dump Cause is  ") + c.cause + "\n"), std::string::npos);
    EXPECT_EQ(text.find("ThreadId"), std::string::npos);  // no faulting thread
    EXPECT_NE(ReadWholeFile(folder + "/" + dumps[0]).find("Mini dump of process"), std::string::npos);

    // A second call only rewrites the record.
    EXPECT_EQ(StackWalkFilter(nullptr), 1);
    EXPECT_EQ(Dumps(folder).size(), 1u);
    const std::vector<std::string> lines = Lines(ReadWholeFile(record));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "StackWalkFilter end and return EXCEPTION_EXECUTE_HANDLER (ep == NULL)");
  }
}

TEST_F(Crash, FullDumpWithoutAWorkingCoreToolLeavesOnlyErrorLines) {
  char common[CRASH_FOLDER_SIZE];
  ASSERT_EQ(GetCommonFolderPath(common), 1);
  fs::create_directories(common);
  const std::string tool = std::string(common) + "/gcore";
  WriteWholeFile(tool, "#!/bin/sh\nexit 1\n");
  fs::permissions(tool, fs::perms::owner_all);
  CRASH_dwMiniDumpType = CRASH_FULL_MEMORY_SETTING;

  EXPECT_EQ(StackWalkFilter(nullptr), 1);
  const std::vector<std::string> dumps = Dumps(folder);
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadWholeFile(folder + "/" + dumps[0]);
  // regex_match must cover the whole text, so the dump may hold these three lines and nothing
  // else.
  EXPECT_TRUE(std::regex_match(dump, std::regex("Failed to create minidump, last error was \\d+\n"
                                                "Trying to get call stack via imghelp.dll\n"
                                                "Exception pointer is NULL cannot extract mini dump\n")))
      << dump;
  const std::string text = ReadWholeFile(record);
  EXPECT_NE(text.find("DbgHelp.dll path " + tool + "\n"), std::string::npos) << text;
  EXPECT_EQ(Lines(text).back(),
            "StackWalkFilter: full dump was not created - give opportunity to external applications to catch it.");
  // gcore appends the process id to the output name it is given. The filter ran in this process,
  // so getpid() gives the right suffix for a leftover core.
  EXPECT_TRUE(Dumps(folder).size() == 1 && !fs::exists(folder + "/" + dumps[0] + ".core." + std::to_string(getpid())));
}

TEST_F(Crash, FullDumpIsACoreFile) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a core of a sanitized process holds its terabytes of shadow memory";
#endif
  char tool[1024];
  if (!PLAT_FindProgram("gcore", tool, sizeof tool)) GTEST_SKIP() << "gcore is not installed";
  // Yama's value 2 leaves attaching to privileged processes and 3 forbids it altogether, so gcore
  // could not be expected to work.
  if (ReadWholeFile("/proc/sys/kernel/yama/ptrace_scope").rfind("2", 0) == 0 ||
      ReadWholeFile("/proc/sys/kernel/yama/ptrace_scope").rfind("3", 0) == 0)
    GTEST_SKIP() << "this system lets no process attach to another";
  CRASH_dwMiniDumpType = CRASH_FULL_MEMORY_SETTING;
  EXPECT_EQ(StackWalkFilter(nullptr), 1);
  const std::vector<std::string> dumps = Dumps(folder);
  ASSERT_EQ(dumps.size(), 1u);
  const std::string dump = ReadWholeFile(folder + "/" + dumps[0]);
  ASSERT_GE(dump.size(), 4u);
  // The literal is split because a hex escape takes every hex digit that follows: "\x7fELF" would
  // read the E as part of the number.
  EXPECT_EQ(dump.substr(0, 4), "\x7f" "ELF") << ReadWholeFile(record);
  const std::string text = ReadWholeFile(record);
  EXPECT_NE(text.find("MiniDumpWriteDump return true and minidump created.\n"), std::string::npos) << text;
  // A core holds the process's whole memory, so users outside the owner and group get no access.
  EXPECT_EQ(fs::status(folder + "/" + dumps[0]).permissions() & fs::perms::others_all, fs::perms::none);
}

// Runs in the test process itself, without a fork: the fault must be caught inside CreateMiniDump
// and come back as the return value 0. If the recovery failed, the whole test program would end
// here.
TEST_F(Crash, FaultInsideTheDumpWriterEndsTheDumpWithTheCatchLine) {
  // The guard's handler is installed with the first named thread.
  HANDLE h = QUELM_WIN_CreateThread("tInstall", [](void*) {}, 0, nullptr, 0);
  ASSERT_NE(h, nullptr);
  // Waits for the thread to finish, so the handler is in place before the fault below.
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  // A context whose instruction and stack pointers are both bad: the stack
  // walk reads the return address at the stack pointer and faults.
  ucontext_t uc;
  memset(&uc, 0, sizeof uc);
  uc.uc_mcontext.gregs[REG_RIP] = 0;
  // Address 8 lies in the first page, which is not mapped, so reading a return address from it
  // raises SIGSEGV.
  uc.uc_mcontext.gregs[REG_RSP] = 8;
  siginfo_t si;
  memset(&si, 0, sizeof si);
  si.si_signo = SIGSEGV;
  PLAT_EXCEPTION_INFO_def ep = {SIGSEGV, &si, &uc};
  // CreateMiniDump writes its progress to a descriptor opened by the caller. The test calls it
  // directly, so it opens and empties the record itself.
  int fd = open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CreateMiniDump(fd, &ep), 0);
  close(fd);
  EXPECT_EQ(Lines(ReadWholeFile(record)).back(),
            "StackWalkFilter catch EXCEPTION_EXECUTE_HANDLER. End and return EXCEPTION_CONTINUE_SEARCH.");
  // The process goes on normally afterwards, faults included.
  EXPECT_EQ(StackWalkFilter(nullptr), 1);
}

// ---------------------------------------------------------------- name parts

TEST(CrashNames, OperatingSystemTable) {
  struct Case {
    // The type matters as well as the version: 6.0 with type 1 is "WinVista", with 2 or 3
    // "Win2k8". Versions not in the table, such as 6.2 and 10.0, still return 1 with the name
    // "WinUnknown".
    DWORD major, minor, type;
    const char* name;
  } cases[] = {
      {4, 0, 1, "WinNT"},     {5, 0, 3, "Win2k"},    {5, 1, 1, "WinXP"},       {5, 2, 3, "Win2k3"},
      {6, 0, 1, "WinVista"},  {6, 0, 2, "Win2k8"},   {6, 0, 3, "Win2k8"},      {6, 1, 1, "Win7"},
      {6, 1, 3, "Win2k8"},    {6, 2, 1, "WinUnknown"}, {10, 0, 1, "WinUnknown"}, {5, 3, 1, "WinUnknown"},
  };
  char name[CRASH_OS_NAME_SIZE];
  for (const Case& c : cases) {
    EXPECT_EQ(GetOSNameForVersion(c.major, c.minor, c.type, name, sizeof name), 1);
    EXPECT_STREQ(name, c.name) << c.major << "." << c.minor << " type " << c.type;
  }
  EXPECT_EQ(GetOSName(nullptr, 10), 0);
  EXPECT_EQ(GetOSName(name, sizeof name), 1);
  EXPECT_STREQ(name, "WinUnknown");
}

TEST(CrashNames, DateIsLocalTimeWithMilliseconds) {
  CRASH_S_Prime();
  char date[CRASH_DATE_SIZE];
  // The same precise real-time clock the date is read from: time() reads a
  // coarse clock that may lag it by a tick.
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t before = ts.tv_sec;
  // The call lies between two clock readings, so its second equals one of them even if a second
  // boundary passes in between.
  ASSERT_EQ(GetDate(date), 1);
  clock_gettime(CLOCK_REALTIME, &ts);
  time_t after = ts.tv_sec;
  ASSERT_TRUE(std::regex_match(date, std::regex("\\d\\d-[A-Z][a-z]{2}-\\d\\d_\\d\\d-\\d\\d-\\d\\d\\.\\d{3}"))) << date;
  char a[32], b[32];
  struct tm lt;
  strftime(a, sizeof a, "%d-%b-%y_%H-%M-%S", localtime_r(&before, &lt));
  strftime(b, sizeof b, "%d-%b-%y_%H-%M-%S", localtime_r(&after, &lt));
  // The first 18 characters are the part without milliseconds: 9 for "12-Jun-11", one underscore
  // and 8 for "10-05-03".
  std::string mine(date, 18);
  EXPECT_TRUE(mine == a || mine == b) << date << " vs " << a;
}

TEST(CrashNames, SafeFormatMatchesPrintf) {
  struct Case {
    const char* fmt;
    // Holds every value in its widest form; the loop narrows it to long when the format contains
    // an 'l' and to int otherwise, since a variadic argument must match its conversion. 4294967296
    // is 2 to the 32nd, so a formatter that kept only 32 bits would print 0.
    long long value;
  } ints[] = {{"%d", -42}, {"%5d|", 7}, {"%-5d|", 7}, {"%+ld", 12}, {"%+ld", -12}, {"%03u", 5}, {"%x", 0xbeef},
              {"%08lx", 0x1234}, {"%4x", 0x1a}, {"%3d", 1000}, {"%d", 0}, {"%lu", 4294967296LL}};
  char mine[64], theirs[64];
  for (const Case& c : ints) {
    if (strchr(c.fmt, 'l')) {
      PLAT_SafeFormat(mine, sizeof mine, c.fmt, static_cast<long>(c.value));
      snprintf(theirs, sizeof theirs, c.fmt, static_cast<long>(c.value));
    } else {
      PLAT_SafeFormat(mine, sizeof mine, c.fmt, static_cast<int>(c.value));
      snprintf(theirs, sizeof theirs, c.fmt, static_cast<int>(c.value));
    }
    EXPECT_STREQ(mine, theirs) << c.fmt;
  }
  // Precision and width act together: "abcdef" is cut to "abc" and then padded on the right to 32
  // characters.
  PLAT_SafeFormat(mine, sizeof mine, "%-32.3s|%s|%c|%%", "abcdef", "x", 'q');
  snprintf(theirs, sizeof theirs, "%-32.3s|%s|%c|%%", "abcdef", "x", 'q');
  EXPECT_STREQ(mine, theirs);
  PLAT_SafeFormat(mine, 6, "%s", "truncated");  // cut to fit, always terminated
  EXPECT_STREQ(mine, "trunc");
}
