// A private root folder per test: made under the system's temporary folder,
// set as the platform root, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <string>

class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;
  const std::string& Path() const { return m_path; }
  // Path of a file or folder under the root.
  std::string operator/(const std::string& rel) const { return m_path + "/" + rel; }

 private:
  std::string m_path;
};

// Fixture base for tests that need a private root.
class RootedTest : public ::testing::Test {
 protected:
  TestRoot root;
};

// Whole contents of a file ("" when missing).
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

// Whether the process is back to the threads it had when the test program
// started (a sanitizer's own helper thread among them), waiting up to ms for
// threads that were told to stop to be gone. A child forked without exec
// while another thread runs inherits every lock that thread held at the fork,
// for good: a test forks only when this holds.
bool OnlyStartingThreadsRemain(int ms = 10000);
