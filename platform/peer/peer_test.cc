/*
 * Checks that a socket's peer is answered with a token, and that the token leads to an executable
 * only while the same process still runs the same program. The tests take a token with peerToken,
 * pass it to guestForToken, then change one thing: the program, the process or the pid in the
 * token. The peer is this process itself or a forked child that waits for a byte before its exec.
 * Sockets without a peer and a pipe must get no answer.
 */
#include "platform/peer/peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstring>

using namespace tavlen;

namespace {

// Closed on every way out of a test, so that a failed run leaves no name bound for the next.
using platform::UniqueFd;

// Killed and reaped on every way out of a test.
struct Child {
  pid_t pid;
  // The guard matters: kill with -1 would signal every process this user may signal, and with 0
  // the whole process group.
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Both ends are made by this process, so the peer the kernel reports for either one is the test
// itself.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(Peer, TokenOfOurOwnProcess) {
  Pair p;
  uid_t euid;
  gid_t egid;
  ASSERT_TRUE(peer::peerEuid(p.fds[0], &euid, &egid));
  EXPECT_EQ(euid, geteuid());
  EXPECT_EQ(egid, getegid());
  std::optional<peer::AuditToken> t = peer::peerToken(p.fds[0]);
  // Without SO_PEERPIDFD in the kernel peerToken answers nullopt, and the test stops here.
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(peer::tokenEuid(*t), geteuid());
  EXPECT_EQ(peer::tokenPid(*t), getpid());
  EXPECT_EQ((*t)[3], getuid());

  std::optional<peer::Guest> g = peer::guestForToken(*t);
  ASSERT_TRUE(g.has_value());
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  EXPECT_EQ(g->path(), std::string(self, static_cast<size_t>(n)));
  struct stat a, b;
  ASSERT_EQ(fstat(g->executable(), &a), 0);
  ASSERT_EQ(stat(g->path().c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

// A child that connects to us and, when told, runs another program.
TEST(Peer, TokensOfGoneOrChangedProcessesAreRefused) {
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(listener.get(), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "tavlen-peer-test-" + std::to_string(getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: nothing on disk
  // An abstract name is delimited by length, not by a NUL: the leading zero byte and the name
  // count, the unused rest of sun_path must not.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  Child child{fork()};
  if (child.pid == 0) {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0)
      _exit(1);
    char c;
    if (read(s, &c, 1) == 1 && c == 'x')
      execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    // _exit keeps the forked copy from running the test's destructors and the rest of the suite.
    _exit(0);
  }
  UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(conn.get(), 0);
  std::optional<peer::AuditToken> t = peer::peerToken(conn.get());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(peer::tokenPid(*t), child.pid);
  EXPECT_TRUE(peer::guestForToken(*t).has_value());

  ASSERT_EQ(write(conn.get(), "x", 1), 1);  // the child runs another program
  // The write returns before the child has run exec, so the old token may still match for a while;
  // 200 steps of 10 ms bound the wait to about two seconds.
  for (int i = 0; i < 200 && peer::guestForToken(*t).has_value(); ++i)
    usleep(10000);
  EXPECT_FALSE(peer::guestForToken(*t).has_value()) << "exec'd since the token was taken";
  // The exec may not have finished loading yet: the token taken now is that of the finished
  // image all the same.
  std::optional<peer::AuditToken> now = peer::peerToken(conn.get());
  ASSERT_TRUE(now.has_value());
  std::optional<peer::Guest> sleeper = peer::guestForToken(*now);
  ASSERT_TRUE(sleeper.has_value());
  EXPECT_TRUE(sleeper->path().ends_with("/sleep")) << sleeper->path();

  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  // Already reaped, so the destructor must not signal a pid that may since belong to another
  // process.
  child.pid = -1;
  EXPECT_FALSE(peer::guestForToken(*now).has_value()) << "gone";

  peer::AuditToken forged = *now;
  // The pid is alive, but element 7 still holds the child's version, which differs from the one
  // recomputed for this process.
  forged[5] = static_cast<uint32_t>(getpid());
  EXPECT_FALSE(peer::guestForToken(forged).has_value()) << "another process, old version";
}

TEST(Peer, NotAConnectedSocket) {
  UniqueFd owner(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int listener = owner.get();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string name = "tavlen-peer-listen-" + std::to_string(getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  uid_t e;
  gid_t g;
  // getpeername fails on a listening socket, which stops peerEuid before it reads the credentials.
  EXPECT_FALSE(peer::peerEuid(listener, &e, &g));
  EXPECT_FALSE(peer::peerToken(listener).has_value());
}

TEST(Peer, NotASocket) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  uid_t euid;
  gid_t egid;
  EXPECT_FALSE(peer::peerEuid(pipefd[0], &euid, &egid));
  EXPECT_FALSE(peer::peerToken(pipefd[0]).has_value());
  close(pipefd[0]);
  close(pipefd[1]);
}

}  // namespace
