#include "common/TestRoot.h"

#include "platform/Root.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int ProcessThreadCount() {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// Counted before main, ahead of any thread a test starts.
const int g_startingThreads = ProcessThreadCount();

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_TESTS_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QV_TESTS_TSAN)
// ThreadSanitizer starts a helper thread of its own with the process's
// first thread; it takes no lock of the program.
constexpr int kSanitizerThreads = 1;
#else
constexpr int kSanitizerThreads = 0;
#endif

// The child of a death test run in a process of its own runs the test's
// set-up again, so it makes roots of its own, and the statement that ends it
// runs no destructor to remove them: its roots are named after the test
// process that started it, which removes them when its own roots go.
std::string ChildRootPrefix(pid_t parent) { return "qvtest-child" + std::to_string(parent) + "-"; }

void RemoveRootsOfChildren() {
  const std::string prefix = ChildRootPrefix(getpid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(std::filesystem::temp_directory_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    std::error_code removed;
    std::filesystem::remove_all(it->path(), removed);
  }
}

// A thread a test left running may still ask for a folder of the root after
// the root was removed (a data folder is made on demand), and so make it
// again: the roots removed are removed once more when the test program ends.
// Only a folder made again so is removed then: it has a plain folder's mode,
// where a root (that another test may have made since under the same name)
// is private to its owner.
class RemovedRoots {
 public:
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> g(m_lock);
    m_paths.push_back(path);
  }
  ~RemovedRoots() {
    std::lock_guard<std::mutex> g(m_lock);
    for (const std::string& p : m_paths) {
      std::error_code ec;
      const std::filesystem::file_status st = std::filesystem::symlink_status(p, ec);
      if (ec || !std::filesystem::is_directory(st) || st.permissions() == std::filesystem::perms::owner_all) continue;
      std::filesystem::remove_all(p, ec);
    }
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_paths;  // under m_lock
};

RemovedRoots& Removed() {
  static RemovedRoots removed;
  return removed;
}

}  // namespace

TestRoot::TestRoot() {
  // The flag that runs one death test's statement marks such a child (the
  // test's own choice of style is not made yet when its fixture is built).
  const bool deathTestChild = !GTEST_FLAG_GET(internal_run_death_test).empty();
  const std::string name = deathTestChild ? ChildRootPrefix(getppid()) + "XXXXXX" : "qvtest-XXXXXX";
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string();
  char* p = mkdtemp(tmpl.data());
  if (!p) abort();
  m_path = p;
  if (!PLAT_S_SetRoot(m_path.c_str())) abort();
}

TestRoot::~TestRoot() {
  std::error_code ec;
  if (getenv("QV_KEEP_TEST_ROOT")) return;
  std::filesystem::remove_all(m_path, ec);
  Removed().Add(m_path);
  RemoveRootsOfChildren();
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool OnlyStartingThreadsRemain(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // A stopped thread has been waited for, but may still be leaving: give it
  // the time to end.
  while (ProcessThreadCount() > g_startingThreads + kSanitizerThreads) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
