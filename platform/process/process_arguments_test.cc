/*
 * Compares the first argument with the C library's own record, and resolves paths in a fresh
 * temporary folder that holds a file, a link to it and a dangling link.
 */
#include "platform/process/process_arguments.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavlen::process {
namespace {

TEST(ProcessArguments, FirstArgumentIsTheOneStartedWith) {
  // The C library keeps argv[0] as program_invocation_name.
  EXPECT_EQ(firstArgument(), program_invocation_name);
}

TEST(ProcessArguments, ResolveSymlinks) {
  char tmpl[] = "/tmp/process-arguments-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  // Kept beside dir because /tmp may itself be a link: a path that resolves comes back under
  // realDir, one that does not keeps dir as it was written.
  std::string realDir = real;
  std::ofstream(dir + "/file") << "x";
  ASSERT_EQ(symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative cases need this. The kernel reports the current folder with its links resolved,
  // so even "gone", which does not exist, is expected under realDir.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  struct Case {
    std::string path;
    std::string resolved;
  } cases[] = {
      {dir + "/link", realDir + "/file"},
      {"link", realDir + "/file"},  // relative: against the current folder
      {dir + "/./missing/../file", realDir + "/file"},
      // What does not exist stays as it is, made absolute and cleaned.
      {dir + "/./missing/../gone", dir + "/gone"},
      {"gone", realDir + "/gone"},
      {dir + "/dangling", dir + "/dangling"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveSymlinks(c.path), c.resolved) << c.path;
  ASSERT_EQ(chdir(cwd), 0);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
}  // namespace tavlen::process
