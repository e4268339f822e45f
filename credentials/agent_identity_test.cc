/*
 * Checks how the agent's label and program path are chosen, and what an unsigned program gets when
 * it asks for its code requirement. The functions that take arguments are fed fixed paths, or
 * files made in a temporary folder, so their results do not depend on where the test program lies.
 * Those without arguments are then checked against the test process itself.
 */
#include "credentials/agent_identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "credentials/account_credential_store.h"
#include "platform/foundation/error.h"
#include "platform/process/executable_path.h"
#include "platform/process/process_arguments.h"

namespace tavlen::credentials {
namespace {

// The file name must match exactly: a capital letter or a "-2" suffix already gives the fixed
// label. The two full labels pin the derivation from the path, so a change that would give
// existing copies another label fails here.
TEST(AgentLabel, FromTheResolvedPath) {
  struct Case {
    std::string path;
    std::string label;
  } cases[] = {
      {"/opt/tavlen/bin/tavlen-account-credentials",
       "com.quorvel.account-credentials.component.79f36aaf760cb4b2"},
      {"/Applications/Tavlen.app/Contents/Resources/tavlen-account-credentials",
       "com.quorvel.account-credentials.component.1650c5afa0e54cfa"},
      {"/opt/tavlen/bin/Tavlen-Account-Credentials", "com.quorvel.account-credentials"},
      {"/opt/tavlen/bin/tavlen-account-credentials-2", "com.quorvel.account-credentials"},
      {"/elsewhere/credentials", "com.quorvel.account-credentials"},
  };
  for (const Case& c : cases) {
    std::string label = labelForResolvedPath(c.path);
    EXPECT_EQ(label, c.label) << c.path;
    if (label != kFixedAgentLabel) {
      // The search for a character that is not lowercase hex starts after the prefix, because the
      // prefix itself holds such characters; what follows must be exactly 16 digits.
      const size_t prefix = std::string(kPerCopyLabelPrefix).size();
      EXPECT_EQ(label.size(), prefix + 16);
      EXPECT_EQ(label.find_first_not_of("0123456789abcdef", prefix), std::string::npos);
    }
  }
}

TEST(AgentLabel, LinksAreResolvedFirst) {
  char tmpl[] = "/tmp/agent-label-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string tool = dir + "/tavlen-account-credentials";
  std::ofstream(tool) << "x";
  std::string link = dir + "/whatever-name";
  ASSERT_EQ(symlink(tool.c_str(), link.c_str()), 0);
  // On macOS /tmp is itself a link, so the expected path comes from realpath and not from the name
  // the file was created under.
  char real[PATH_MAX];
  ASSERT_NE(realpath(tool.c_str(), real), nullptr);
  EXPECT_EQ(process::resolveSymlinks(link), real);
  EXPECT_EQ(labelForResolvedPath(process::resolveSymlinks(link)), labelForResolvedPath(real));
  // Without this the equality above could hold just because both paths got the fixed label.
  EXPECT_NE(labelForResolvedPath(real), kFixedAgentLabel);
  // A path that does not exist stays as it is, made absolute.
  EXPECT_EQ(process::resolveSymlinks(dir + "/./missing/../gone"), dir + "/gone");
  std::system(("rm -rf " + dir).c_str());
}

TEST(ProgramPath, OnlyAPathToTheRunningFileIsTaken) {
  char tmpl[] = "/tmp/program-path-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string running = dir + "/bin/tavlen-account-credentials";
  std::string planted = dir + "/tavlen-account-credentials";
  std::string hardLink = dir + "/hard-link";
  std::system(("mkdir " + dir + "/bin").c_str());
  std::ofstream(running) << "the program";
  // Has the tool's file name but its own inode, so a choice made by name alone would fail the
  // planted case.
  std::ofstream(planted) << "someone else's program";
  // A hard link shares device and inode with the running file, so it passes as the same program
  // and keeps the name it was started under.
  ASSERT_EQ(link(running.c_str(), hardLink.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(running.c_str(), &st), 0);
  struct Case {
    std::string startedAs;
    std::string chosen;
  } cases[] = {
      {running, running},          {hardLink, hardLink},  // the very same file under another name
      {planted, running},  // a bare name resolved against a folder others can write
      {dir + "/missing", running}, {"", running},
  };
  for (const Case& c : cases)
    EXPECT_EQ(programPathFor(c.startedAs, running, st.st_dev, st.st_ino), c.chosen) << c.startedAs;
  std::system(("rm -rf " + dir).c_str());
}

TEST(ProgramPath, OfThisProcessIsItsExecutable) {
  char exe[4096];
  ASSERT_EQ(platform_executable_path(exe, sizeof exe), 0);
  EXPECT_EQ(programPath(), exe);
  // Equal addresses show that both calls return the one stored string.
  EXPECT_EQ(&programPath(), &programPath());
}

TEST(AgentLabel, OfThisProcess) {
  // The test program is not under the tool's name: the fixed label, the same every time.
  EXPECT_EQ(agentLabel(), kFixedAgentLabel);
  EXPECT_EQ(&agentLabel(), &agentLabel());
}

TEST(CodeRequirement, UnsignedCodeHasNone) {
  // Test programs are not signed; the tool itself is, after it is linked.
  try {
    currentCodeRequirement();
    // Reached only when nothing was thrown; it records a failure that the catch below does not
    // intercept.
    ADD_FAILURE() << "an unsigned program has a requirement";
  } catch (const platform::Error& e) {
    EXPECT_EQ(e.domain(), accountErrorDomain);
    EXPECT_EQ(e.code(), 7);
    EXPECT_EQ(e.message(),
              "Sign in to this Mac's desktop to use the Tavlen account credential service");
  }
}

}  // namespace
}  // namespace tavlen::credentials
