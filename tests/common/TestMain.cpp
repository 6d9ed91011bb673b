// The main() of every test program. A suite whose name ends in "Child" holds
// helper cases that only run inside another test (which starts the program
// again with --gtest_filter naming the helper and the environment it needs):
// without a filter they are left out, so that a listing, and so CTest, never
// shows them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  bool filtered = getenv("GTEST_FILTER") != nullptr;
  for (int i = 1; i < argc; ++i)
    if (strncmp(argv[i], "--gtest_filter", 14) == 0) filtered = true;
  std::vector<char*> args(argv, argv + argc);
  std::string helpers = "--gtest_filter=-*Child.*";
  if (!filtered) args.push_back(helpers.data());
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  ::testing::InitGoogleTest(&n, args.data());
  return RUN_ALL_TESTS();
}
