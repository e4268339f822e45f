/*
 * Runs the io functions against real pipes and a temporary folder. Pipe holds both ends as owners
 * that a test can close early, which is how it brings about end of file or a broken pipe; Folder
 * makes a fresh folder for each test and removes it afterwards.
 */
#include "platform/foundation/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace tavlen::platform {
namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    in.reset(fds[0]);
    out.reset(fds[1]);
  }
  UniqueFd in, out;
};

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/io-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

// The one retry: EINTR is tried again, any other failure and any result are returned as they are.
TEST(RetryOnInterrupt, RetriesOnlyInterruptedCalls) {
  struct Case {
    std::vector<std::pair<int, int>> results;  // what each call returns, and its errno
    int expected;
    size_t calls;
  };
  // The third row stops at EAGAIN, so its 7 is never reached. The last returns 0 with errno at
  // EINTR, which is no failure and must not be retried.
  for (const Case& c : std::vector<Case>{{{{5, 0}}, 5, 1},
                                         {{{-1, EINTR}, {-1, EINTR}, {7, 0}}, 7, 3},
                                         {{{-1, EINTR}, {-1, EAGAIN}, {7, 0}}, -1, 2},
                                         {{{0, EINTR}}, 0, 1}}) {
    size_t calls = 0;
    int got = retryOnInterrupt([&] {
      auto [result, err] = c.results[calls++];
      errno = err;
      return result;
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

// More than a pipe holds at once, so that both ends move in pieces.
TEST(Transfers, WholeBuffersCrossAPipeInPieces) {
  // 3 MiB is far more than a pipe's usual 64 KiB, so the writer needs its own thread: on this one
  // it would block before any reading began.
  std::vector<uint8_t> sent(3 << 20);
  // i * 7 alone repeats every 256 bytes and could hide a block lost or moved by a multiple of
  // that; i / 251 shifts the pattern.
  for (size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Pipe p;
  std::thread writer([&] {
    EXPECT_TRUE(writeAll(p.out.get(), sent));
    p.out.reset();
  });
  uint8_t head[5];
  ASSERT_TRUE(readExactly(p.in.get(), head, sizeof head));
  std::vector<uint8_t> rest(head, head + sizeof head);
  EXPECT_TRUE(readAll(p.in.get(), rest));
  writer.join();
  EXPECT_EQ(rest, sent);
}

TEST(Transfers, EndsAndLimits) {
  {
    Pipe p;
    ASSERT_TRUE(writeAll(p.out.get(), std::string_view("abc")));
    p.out.reset();
    uint8_t buf[4];
    EXPECT_FALSE(readExactly(p.in.get(), buf, sizeof buf));  // end of file before 4 bytes
  }
  // Six bytes against a limit one short and a limit just met. They arrive in a single read, so the
  // refused case leaves text empty.
  for (size_t limit : {size_t{5}, size_t{6}}) {
    Pipe p;
    ASSERT_TRUE(writeAll(p.out.get(), std::string_view("abcdef")));
    p.out.reset();
    std::string text;
    bool ok = readAll(p.in.get(), text, limit);
    EXPECT_EQ(ok, limit == 6) << limit;
    int err = ok ? 0 : errno;
    EXPECT_EQ(err, ok ? 0 : EFBIG);
    EXPECT_EQ(text, ok ? "abcdef" : "");
  }
  {
    Pipe p;
    p.in.reset();
    // With its default action SIGPIPE would end the test process before writeAll could report
    // EPIPE.
    sighandler_t old = signal(SIGPIPE, SIG_IGN);
    EXPECT_FALSE(writeAll(p.out.get(), std::string_view("x")));
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, old);
  }
}

TEST_F(Folder, OpenRegularKeepsOnlyARegularFile) {
  std::string file = dir_ + "/file";
  ASSERT_TRUE(UniqueFd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  ASSERT_EQ(symlink(file.c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
  UniqueFd dir(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  // Without O_NONBLOCK, opening the fifo for reading would wait for a writer that never comes.
  constexpr int kRead = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  struct Case {
    const char* name;
    int flags;
    int err;          // 0: opened
    mode_t seenKind;  // what fstat saw, 0 when it saw nothing
  };
  for (const Case& c : std::vector<Case>{{"file", kRead, 0, S_IFREG},
                                         {"link", kRead, 0, S_IFREG},
                                         {"link", kRead | O_NOFOLLOW, ELOOP, 0},
                                         {"fifo", kRead, EINVAL, S_IFIFO},
                                         {"folder", kRead, EINVAL, S_IFDIR},
                                         {"missing", kRead, ENOENT, 0}}) {
    // Zeroed so that a seenKind of 0 shows that the open failed and fstat never ran, as with ELOOP
    // and ENOENT.
    struct stat st {};
    UniqueFd fd = openRegular(dir.get(), c.name, c.flags, &st);
    EXPECT_EQ(bool(fd), c.err == 0) << c.name;
    int err = fd ? 0 : errno;
    EXPECT_EQ(err, c.err) << c.name;
    EXPECT_EQ(st.st_mode & S_IFMT, c.seenKind) << c.name;
  }
  EXPECT_TRUE(openRegular(AT_FDCWD, file.c_str(), kRead));
}

TEST_F(Folder, MakeDirectoriesMakesWhatIsMissingWithTheMode) {
  // A umask may clear bits of the mode: 077 would turn 0710 into 0700.
  mode_t mask = umask(0);
  std::string deep = dir_ + "/a/b/c";
  EXPECT_TRUE(makeDirectories(deep, 0710));
  for (const std::string& made : {dir_ + "/a", dir_ + "/a/b", deep}) {
    struct stat st;
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 07777, 0710u) << made;
  }
  umask(mask);
  EXPECT_TRUE(makeDirectories(deep, 0700));  // there already
  // The trailing slash makes the loop reach the full path first; the last mkdir then finds it
  // there.
  EXPECT_TRUE(makeDirectories(deep + "/", 0700));

  ASSERT_TRUE(UniqueFd(open((dir_ + "/file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
  EXPECT_TRUE(makeDirectories(dir_ + "/file", 0700));  // an entry of any kind counts
  // mkdir of file itself gives EEXIST and passes; only the step below it fails.
  EXPECT_FALSE(makeDirectories(dir_ + "/file/sub", 0700));
  EXPECT_EQ(errno, ENOTDIR);
}

}  // namespace
}  // namespace tavlen::platform
