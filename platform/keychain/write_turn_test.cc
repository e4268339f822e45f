#include "platform/keychain/write_turn.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tavlen::keychain {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class WriteTurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/write-turn.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    const char* old = getenv("XDG_RUNTIME_DIR");
    if (old)
      saved_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_.empty())
      unsetenv("XDG_RUNTIME_DIR");
    else
      setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // A child process that takes the turn, says so on a pipe, and keeps it until killed.
  pid_t holder() {
    int ready[2];
    if (pipe(ready) != 0)
      return -1;
    pid_t pid = fork();
    if (pid == 0) {
      WriteTurn turn;
      if (turn.take(steady_clock::now() + milliseconds(5000)) && write(ready[1], "t", 1) == 1)
        pause();
      _exit(1);
    }
    char c = 0;
    bool took = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    return took ? pid : -1;
  }

  std::string lockPath() const { return dir_ + "/tavlen-keychain-writes.lock"; }

  std::string dir_, saved_;
};

TEST_F(WriteTurnTest, WritersWaitForTheHolderAndGoOnceItIsGone) {
  pid_t pid = holder();
  ASSERT_GT(pid, 0);
  WriteTurn waiting;
  EXPECT_FALSE(
      waiting.take(steady_clock::now() + milliseconds(100)));  // held: the deadline ends it
  kill(pid, SIGKILL);                                          // a killed holder gives its turn up
  int status;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  WriteTurn next;
  EXPECT_TRUE(next.take(steady_clock::now() + milliseconds(5000)));
  // And while this process holds it, another must wait.
  pid_t child = fork();
  if (child == 0) {
    WriteTurn other;
    _exit(other.take(steady_clock::now() + milliseconds(50)) ? 0 : 3);
  }
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A runtime folder others can enter, or a link in the lock's place, gives no turns: the write
// goes ahead, and nothing is created through the link.
TEST_F(WriteTurnTest, NoTurnsOutsideAPrivateFolder) {
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  WriteTurn open;
  EXPECT_TRUE(open.take(steady_clock::now()));
  struct stat st;
  EXPECT_NE(lstat(lockPath().c_str(), &st), 0);

  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), lockPath().c_str()), 0);
  WriteTurn linked;
  EXPECT_TRUE(linked.take(steady_clock::now()));
  EXPECT_NE(lstat(target.c_str(), &st), 0);
}

}  // namespace
}  // namespace tavlen::keychain
