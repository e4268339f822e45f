/*
 * Runs the secure-start check over hand-built stacks, so that each thing the kernel may say can be
 * posed without a privileged process, and compares the path helper, run on the real /proc entry,
 * with what realpath gives.
 */
#include "platform/process/early_start.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A made-up initial stack: argc, two arguments and their null, one variable and its null, then
// the auxiliary vector given, ended by AT_NULL.
std::vector<long> stackWith(std::vector<long> auxiliary) {
  // Static because the stack keeps their addresses as plain numbers, which must stay good after
  // this function returns.
  static char a0[] = "launcher", a1[] = "x", e0[] = "HOME=/h";
  std::vector<long> s = {2, reinterpret_cast<long>(a0), reinterpret_cast<long>(a1),
                         0, reinterpret_cast<long>(e0), 0};
  s.insert(s.end(), auxiliary.begin(), auxiliary.end());
  s.insert(s.end(), {AT_NULL, 0});
  return s;
}

TEST(EarlyStart, OnlyAStartTheKernelCallsPlainGoesEarly) {
  struct Case {
    const char* name;
    std::vector<long> auxiliary;
    bool plain;
  } cases[] = {
      {"not secure", {AT_PAGESZ, 4096, AT_SECURE, 0, AT_RANDOM, 1}, true},
      {"secure", {AT_PAGESZ, 4096, AT_SECURE, 1}, false},
      {"nothing said", {AT_PAGESZ, 4096}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With argc 2 the check starts at index 4 (1 + 2 + 1), the one variable; its null is at 5 and
    // the auxiliary vector begins at 6.
    std::vector<long> stack = stackWith(c.auxiliary);
    EXPECT_EQ(platform_early_plain_start(stack.data()) != 0, c.plain);
  }
}

TEST(EarlyStart, ExecutablePathIsTheCanonicalOne) {
  char path[4096];
  long n = platform_early_executable_path(path, sizeof path);
  ASSERT_GT(n, 0);
  char* resolved = realpath("/proc/self/exe", nullptr);
  ASSERT_NE(resolved, nullptr);
  EXPECT_STREQ(path, resolved);
  free(resolved);
  char tiny[4];
  EXPECT_EQ(platform_early_executable_path(tiny, sizeof tiny), -1);  // never cut short
}

}  // namespace
