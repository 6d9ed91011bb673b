/*
 * Reports on the running process, either as text built in the process itself or as a core file
 * made by a child tool. For text, the fault and registers go straight to the descriptor; the stack
 * walk then gathers raw frames, formats them into a static buffer and sends that out whole. For a
 * core, the tool is forked, allowed to attach, polled until it ends, and its file is renamed over
 * the dump path. The priming should run first, because the tool's environment and the program
 * search both read the PATH copy it keeps.
 */
#include "platform/DumpWriter.h"

#include "platform/LastError.h"
#include "platform/Root.h"
#include "platform/SafeFormat.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace {

// The system's "module not found", the answer of a symbol look-up in a module
// without symbols.
constexpr DWORD kErrorModNotFound = 126;

// "PATH=..." for the core tool's environment, kept by the priming.
char g_szPathEnv[4096] = "";

struct WalkFrame {
  uintptr_t ip;
  // Canonical frame address: the caller's stack pointer just before its call, so it doubles as the
  // next outer frame's stack pointer in the report.
  uintptr_t cfa;
  // Nonzero when ip is the interrupted instruction itself, as in a frame hit by a signal, rather
  // than a return address.
  int beforeInsn;
};

struct WalkState {
  WalkFrame frames[PLAT_STACK_WALK_MAX_FRAMES];
  int n;
  // Set when the frame array ran full, so that a cut walk is not reported as an unwinder error.
  bool truncated;
};

// The unwinder calls this once per frame, innermost first, until it returns something other than
// _URC_NO_REASON.
_Unwind_Reason_Code CollectFrame(struct _Unwind_Context* c, void* arg) {
  WalkState* s = static_cast<WalkState*>(arg);
  if (s->n >= PLAT_STACK_WALK_MAX_FRAMES) {
    s->truncated = true;
    return _URC_END_OF_STACK;
  }
  int before = 0;
  WalkFrame& f = s->frames[s->n++];
  f.ip = static_cast<uintptr_t>(_Unwind_GetIPInfo(c, &before));
  f.cfa = static_cast<uintptr_t>(_Unwind_GetCFA(c));
  f.beforeInsn = before;
  return _URC_NO_REASON;
}

_Unwind_Reason_Code CountFrame(struct _Unwind_Context*, void* arg) {
  ++*static_cast<int*>(arg);
  return _URC_NO_REASON;
}

// Appends text to a caller's buffer. len leaves out the terminator, so the next piece overwrites
// it; once only the terminator's byte is left, further text is dropped.
struct TextOut {
  char* p;
  size_t size;
  size_t len;
  void Add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (len + 1 >= size) return;
    va_list ap;
    va_start(ap, fmt);
    len += PLAT_SafeVFormat(p + len, size - len, fmt, ap);
    va_end(ap);
  }
};

const char* BaseName(const char* path) {
  const char* b = path;
  for (const char* q = path; *q; ++q)
    if (*q == '/') b = q + 1;
  return b;
}

#if defined(__x86_64__)
uintptr_t ContextIp(void* ctx) { return static_cast<uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RIP]); }
uintptr_t ContextSp(void* ctx) { return static_cast<uintptr_t>(static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs[REG_RSP]); }
#else
// Address 0 matches no ordinary frame, so the report then starts at the innermost collected frame.
uintptr_t ContextIp(void*) { return 0; }
uintptr_t ContextSp(void*) { return 0; }
#endif

// One frame's symbol, module and symbol-type lines.
void DescribeFrame(TextOut& t, uintptr_t ip, int beforeInsn) {
  if (ip == 0) {
    t.Add("(-nosymbols- PC == 0)\n");
    return;
  }
  // A return address may point just past its function: look up the call.
  uintptr_t lookup = beforeInsn ? ip : ip - 1;
  Dl_info info;
  memset(&info, 0, sizeof info);
  if (!dladdr(reinterpret_cast<void*>(lookup), &info) || !info.dli_fname) {
    // Not inside any loaded module: the address itself is invalid (487),
    // which the report leaves out.
    t.Add("\n");
    return;
  }
  if (info.dli_sname && info.dli_saddr) {
    // Measured from ip, not from the look-up address: return address 0x1010 in a function at
    // 0x1000 prints " +16 bytes".
    long disp = static_cast<long>(ip - reinterpret_cast<uintptr_t>(info.dli_saddr));
    t.Add("%s", info.dli_sname);
    if (disp) t.Add(" %+ld bytes", disp);
    t.Add("\n");
    t.Add("    Sig:  %s\n", info.dli_sname);
    t.Add("    Decl: %s\n", info.dli_sname);
  } else {
    t.Add("\nSymGetSymFromAddr(): gle = %lu\n", static_cast<unsigned long>(kErrorModNotFound));
  }
  const char* path = info.dli_fname[0] ? info.dli_fname : "?";
  t.Add("    Mod:  %s[%s], base: %08lxh\n", BaseName(path), path,
        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info.dli_fbase)));
  t.Add("    Sym:  type: %s, file: %s\n", info.dli_sname ? "-exported-" : "-nosymbols-", path);
}

// Open descriptors of the process with what they refer to.
void WriteHandleData(int fd) {
  PLAT_SafeWriteFormat(fd, "\nHandle data:\n");
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    PLAT_SafeWriteFormat(fd, "  (descriptor list not readable, errno %d)\n", errno);
    return;
  }
  // The directory is read with the raw system call because opendir would allocate.
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const char* rec = buf + off;
      unsigned short reclen;
      // In a linux_dirent64 record the length sits at byte 16, after the 8-byte inode and 8-byte
      // offset; the name starts at 19, after the length and a type byte.
      memcpy(&reclen, rec + 16, sizeof reclen);
      const char* name = rec + 19;
      // Advance before the filter below, or a skipped entry would be read again forever.
      off += reclen;
      if (name[0] < '0' || name[0] > '9') continue;
      char link[64];
      PLAT_SafeFormat(link, sizeof link, "/proc/self/fd/%s", name);
      char target[1024];
      ssize_t len = readlink(link, target, sizeof target - 1);
      if (len < 0) len = 0;
      // readlink adds no terminator, so one byte was kept free; a failed call leaves an empty
      // target.
      target[len] = 0;
      PLAT_SafeWriteFormat(fd, "  %5s %s\n", name, target);
    }
  }
  close(dir);
}

void WriteRegisters(int fd, void* ctx) {
#if defined(__x86_64__)
  const greg_t* g = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
  auto r = [&](int i) { return static_cast<unsigned long>(g[i]); };
  PLAT_SafeWriteFormat(fd, "rip %016lx rsp %016lx rbp %016lx efl %08lx\n", r(REG_RIP), r(REG_RSP), r(REG_RBP),
                       r(REG_EFL));
  PLAT_SafeWriteFormat(fd, "rax %016lx rbx %016lx rcx %016lx rdx %016lx\n", r(REG_RAX), r(REG_RBX), r(REG_RCX),
                       r(REG_RDX));
  PLAT_SafeWriteFormat(fd, "rsi %016lx rdi %016lx r8  %016lx r9  %016lx\n", r(REG_RSI), r(REG_RDI), r(REG_R8),
                       r(REG_R9));
  PLAT_SafeWriteFormat(fd, "r10 %016lx r11 %016lx r12 %016lx r13 %016lx\n", r(REG_R10), r(REG_R11), r(REG_R12),
                       r(REG_R13));
  PLAT_SafeWriteFormat(fd, "r14 %016lx r15 %016lx\n", r(REG_R14), r(REG_R15));
#else
  (void)fd;
  (void)ctx;
#endif
}

// Only the header line and the stack walk decide the result; registers and descriptors are best
// effort. Parts written before a failure stay in fd.
int WriteTextMiniDump(int fd, DWORD dwType, const PLAT_EXCEPTION_INFO_def* pEp) {
  // Static to keep 64 KiB off a signal handler's stack, which may be small; only one call may use
  // it at a time.
  static char s_walk[65536];
  int ok = PLAT_SafeWriteFormat(fd, "Mini dump of process %d (0x%x), thread %d (0x%x)\n", getpid(),
                                static_cast<unsigned>(getpid()), static_cast<int>(syscall(SYS_gettid)),
                                static_cast<unsigned>(syscall(SYS_gettid)));
  if (!ok) return 0;
  if (pEp) {
    const siginfo_t* si = pEp->pSigInfo;
    PLAT_SafeWriteFormat(fd, "Signal %d, code %d, address %p\n", pEp->iSignal, si ? si->si_code : 0,
                         si ? si->si_addr : nullptr);
    if (pEp->pContext) WriteRegisters(fd, pEp->pContext);
  }
  size_t n = PLAT_StackWalkText(pEp, s_walk, sizeof s_walk);
  if (!PLAT_SafeWrite(fd, s_walk, n)) return 0;
  if (dwType & PLAT_DUMP_WITH_HANDLE_DATA) WriteHandleData(fd);
  return 1;
}

// Lets the tool write beside the final path and renames only a finished core. For dump "a.dmp" and
// process 42 the tool gets prefix "a.dmp.core" and is expected to produce "a.dmp.core.42". A
// failure after the fork leaves dumpPath untouched.
int RunCoreTool(const char* tool, const char* dumpPath) {
  char prefix[1200], produced[1300], pidText[24];
  PLAT_SafeFormat(prefix, sizeof prefix, "%s.core", dumpPath);
  // Taken before the fork: the tool must attach to this process, not to the child.
  PLAT_SafeFormat(pidText, sizeof pidText, "%d", getpid());
  PLAT_SafeFormat(produced, sizeof produced, "%s.%s", prefix, pidText);
  const char* argv[] = {tool, "-o", prefix, pidText, nullptr};
  const char* envp[] = {g_szPathEnv[0] ? g_szPathEnv : "PATH=/usr/bin:/bin", nullptr};
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  // _Fork skips the pthread_atfork handlers, which makes it usable in a signal handler where fork
  // is not.
  pid_t child = _Fork();
  if (child < 0) {
    PLAT_SetLastErrorFromErrno();
    close(gate[0]);
    close(gate[1]);
    return 0;
  }
  if (child == 0) {
    // Wait until the parent allowed this child to attach to it.
    setpgid(0, 0);
    umask(077);  // the core holds the process's memory: the server's account only
    char c;
    while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
    }
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
      dup2(nul, 0);
      dup2(nul, 1);
      dup2(nul, 2);
    }
    execve(tool, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    // Reached only when execve failed. The parent looks for 127, and _exit skips the exit handlers
    // inherited from it.
    _exit(127);
  }
  close(gate[0]);
  // Yama may limit attaching to ancestors, while the tool is a descendant. The permission must be
  // in place before the gate byte is sent.
  prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);  // only matters under Yama
  while (write(gate[1], "g", 1) < 0 && errno == EINTR) {
  }
  close(gate[1]);

  int status = 0;
  bool ended = false;
  // Each round counts as 50 ms without reading a clock, so 300 seconds allow 6000 polls.
  for (long waitedMs = 0; waitedMs < PLAT_CORE_TOOL_TIMEOUT_SECONDS * 1000L; waitedMs += 50) {
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno != EINTR)) {
      ended = r == child;
      break;
    }
    struct timespec ts = {0, 50 * 1000000L};
    nanosleep(&ts, nullptr);
  }
  if (!ended) {
    // The child made itself a group leader, so the negative pid also reaches helpers the tool
    // started; the second kill covers a child that had not got that far.
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    kill(getpid(), SIGCONT);  // in case the killed debugger left the process stopped
    unlink(produced);
    SetLastError(ERROR_TIMEOUT);
    return 0;
  }
  struct stat st;
  // Exit code 0 alone is not enough: the core must also exist and not be empty.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stat(produced, &st) != 0 || st.st_size == 0) {
    unlink(produced);
    SetLastError(WIFEXITED(status) && WEXITSTATUS(status) == 127 ? ERROR_BAD_EXE_FORMAT : ERROR_WRITE_FAULT);
    return 0;
  }
  // Both names share a directory, so the rename replaces the dump in one step.
  if (rename(produced, dumpPath) != 0) {
    PLAT_SetLastErrorFromErrno();
    unlink(produced);
    return 0;
  }
  return 1;
}

}  // namespace

void PLAT_S_PrimeDumpWriter(void) {
  const char* path = getenv("PATH");
  PLAT_SafeFormat(g_szPathEnv, sizeof g_szPathEnv, "PATH=%s", path && *path ? path : "/usr/bin:/bin");
  // The first unwind loads and registers what the unwinder needs; the first
  // look-up does the same for dladdr.
  int frames = 0;
  _Unwind_Backtrace(CountFrame, &frames);
  Dl_info info;
  dladdr(reinterpret_cast<void*>(&PLAT_S_PrimeDumpWriter), &info);
}

int PLAT_S_GetCommonProgramFilesFolder(char* pszOut, size_t dwSize) {
  if (!pszOut || dwSize == 0) return 0;
  size_t n = PLAT_SafeFormat(pszOut, dwSize, "%s/Program Files/Common Files", PLAT_S_GetRoot());
  // A text of dwSize - 1 characters may have been cut and counts as failure: root "/srv" gives 31
  // characters and needs a buffer of 33.
  return n + 1 < dwSize ? 1 : 0;
}

// Tries the entries in order and builds each candidate in pszOut itself, so a failed search
// overwrites it too and finally empties it.
int PLAT_FindProgram(const char* pszName, char* pszOut, size_t dwSize) {
  if (!pszName || !*pszName || !pszOut || dwSize == 0) return 0;
  const char* list = g_szPathEnv[0] ? g_szPathEnv + 5 : "/usr/bin:/bin";
  while (*list) {
    const char* end = list;
    while (*end && *end != ':') ++end;
    size_t len = static_cast<size_t>(end - list);
    // The 2 covers the slash and the terminator: "/usr/bin" and "gcore" need 15 bytes. Empty
    // entries and those that do not fit are passed over.
    if (len > 0 && len + strlen(pszName) + 2 <= dwSize) {
      memcpy(pszOut, list, len);
      pszOut[len] = '/';
      strcpy(pszOut + len + 1, pszName);
      struct stat st;
      if (stat(pszOut, &st) == 0 && S_ISREG(st.st_mode) && access(pszOut, X_OK) == 0) return 1;
    }
    list = *end ? end + 1 : end;
  }
  pszOut[0] = 0;
  return 0;
}

// Collects all frames before formatting, since a row needs its neighbours: the frame before gives
// its stack pointer, the one after its return address.
size_t PLAT_StackWalkText(const PLAT_EXCEPTION_INFO_def* pEp, char* pszOut, size_t dwSize) {
  if (!pszOut || dwSize == 0) return 0;
  pszOut[0] = 0;
  TextOut t{pszOut, dwSize, 0};
  WalkState s;
  s.n = 0;
  s.truncated = false;

  void* ctx = pEp ? pEp->pContext : nullptr;
  uintptr_t faultIp = ctx ? ContextIp(ctx) : 0;
  uintptr_t faultSp = ctx ? ContextSp(ctx) : 0;
  bool badPc = false;
#if defined(__x86_64__)
  // A call through a bad pointer leaves the faulting instruction outside any
  // module, where the unwinder cannot start. Walk from the caller instead:
  // take the return address the call pushed, as if the call had returned,
  // and put the context back afterwards.
  greg_t savedIp = 0, savedSp = 0;
  if (ctx) {
    Dl_info info;
    if (faultIp == 0 || !dladdr(reinterpret_cast<void*>(faultIp), &info)) {
      greg_t* g = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
      savedIp = g[REG_RIP];
      savedSp = g[REG_RSP];
      // On entry to a called function the stack pointer points at the pushed return address;
      // stepping over those 8 bytes gives the caller's stack pointer.
      g[REG_RIP] = static_cast<greg_t>(*reinterpret_cast<uintptr_t*>(faultSp));
      g[REG_RSP] = static_cast<greg_t>(faultSp + sizeof(uintptr_t));
      badPc = true;
    }
  }
#endif
  // Must run while the changed context is in place, because the unwinder takes the interrupted
  // frame's registers from it.
  _Unwind_Reason_Code rc = _Unwind_Backtrace(CollectFrame, &s);
#if defined(__x86_64__)
  if (badPc) {
    greg_t* g = static_cast<ucontext_t*>(ctx)->uc_mcontext.gregs;
    uintptr_t callerIp = static_cast<uintptr_t>(g[REG_RIP]);
    g[REG_RIP] = savedIp;
    g[REG_RSP] = savedSp;
    faultIp = callerIp;  // the walk starts at the caller's frame
  }
#endif

  // With a context, the report starts at the interrupted frame; the frames
  // of the signal handler above it are left out.
  int first = 0;
  // If no frame matches, first stays 0 and the whole walk is shown.
  if (ctx) {
    for (int i = 0; i < s.n; ++i) {
      if (s.frames[i].ip == faultIp) {
        first = i;
        break;
      }
    }
  }

  t.Add("\n--# FV EIP----- RetAddr- FramePtr StackPtr Symbol\n");
  int number = 0;
  if (badPc) {
    // The bad address gets a row of its own, since the walk began at its caller.
    t.Add("\n%3d %c%c %08lx %08lx %08lx %08lx ", number++, '.', '.', static_cast<unsigned long>(ContextIp(ctx)),
          static_cast<unsigned long>(faultIp), static_cast<unsigned long>(faultSp + sizeof(uintptr_t)),
          static_cast<unsigned long>(faultSp));
    DescribeFrame(t, ContextIp(ctx), 1);
  }
  for (int i = first; i < s.n; ++i) {
    const WalkFrame& f = s.frames[i];
    uintptr_t ret = i + 1 < s.n ? s.frames[i + 1].ip : 0;
    // The first row has no inner neighbour and takes its stack pointer from the context when the
    // walk began at the fault.
    uintptr_t sp = i > first ? s.frames[i - 1].cfa : (ctx && !badPc ? faultSp : f.cfa);
    t.Add("\n%3d %c%c %08lx %08lx %08lx %08lx ", number++, '.', '.', static_cast<unsigned long>(f.ip),
          static_cast<unsigned long>(ret), static_cast<unsigned long>(f.cfa), static_cast<unsigned long>(sp));
    DescribeFrame(t, f.ip, f.beforeInsn);
    if (ret == 0) break;
  }
  // A complete walk ends with _URC_END_OF_STACK. One stopped by the callback returns another code,
  // which truncated accounts for.
  if (rc != _URC_END_OF_STACK && !s.truncated) t.Add("\nStackWalk(): gle = %lu\n", static_cast<unsigned long>(rc));
  return t.len;
}

// fd must be valid even for a core, which goes to pszDumpPath instead. RunCoreTool sets the last
// error itself; the text branch takes it from errno here.
int PLAT_MiniDumpWriteDump(int fd, const char* pszDumpPath, DWORD dwType, const PLAT_EXCEPTION_INFO_def* pEp,
                           const char* pszCoreTool) {
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (dwType & PLAT_DUMP_WITH_FULL_MEMORY) {
    if (!pszCoreTool || !*pszCoreTool || !pszDumpPath) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return 0;
    }
    return RunCoreTool(pszCoreTool, pszDumpPath);
  }
  if (!WriteTextMiniDump(fd, dwType, pEp)) {
    PLAT_SetLastErrorFromErrno();
    return 0;
  }
  return 1;
}
