// platform-launchd as an operator meets it: one daemon per domain, a line for every start and
// exit of a job, and clients that learn when a job cannot serve them instead of waiting.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "tests/agent_support.h"

using namespace tavlen;

namespace {

const std::string kLabel = "com.tavlen.test.job";

// Loads a job whose program is `program`, with one service named after its label.
int loadJob(const e2e::TempDir& dir, const std::string& folder, const std::string& program) {
  e2e::writeJob(dir / "job.plist", kLabel, {program});
  return e2e::launchctl(folder, {"bootstrap", "gui/" + e2e::uidText(), dir / "job.plist"});
}

std::string jobTarget() {
  return "gui/" + e2e::uidText() + "/" + kLabel;
}

TEST(Launchd, OneDaemonPerDomain) {
  e2e::TempDir dir;
  std::string folder = dir / "launchd";
  auto first = std::make_unique<e2e::LaunchdDaemon>(folder, dir / "first.log");
  ASSERT_TRUE(first->answering());
  ASSERT_EQ(loadJob(dir, folder, "/bin/true"), 0);

  e2e::Run second{e2e::binDir() + "/platform-launchd",
                  {"platform-launchd"},
                  {{"PLATFORM_LAUNCHD_DIR", folder}},
                  ""};
  second.timeoutSeconds = 10;
  e2e::Result refused = e2e::run(second);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("another platform-launchd serves " + folder + " already"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(e2e::launchctl(folder, {"print", jobTarget()}), 0) << "the first one no longer answers";

  // Once the first has died, the socket it left is taken over.
  first->kill(SIGKILL);
  e2e::LaunchdDaemon third(folder, dir / "third.log");
  ASSERT_TRUE(third.answering());
  EXPECT_EQ(e2e::launchctl(folder, {"print", jobTarget()}), 113) << "a new daemon knows no jobs";
  EXPECT_EQ(e2e::readFile(dir / "third.log"), "");
}

TEST(Launchd, JobThatLeavesItsClientWaitingIsGivenUpAndLogged) {
  e2e::TempDir dir;
  std::string folder = dir / "launchd";
  e2e::LaunchdDaemon daemon(folder, dir / "launchd.log");
  ASSERT_TRUE(daemon.answering());
  ASSERT_EQ(loadJob(dir, folder, "/bin/true"), 0);  // exits at once, serving no one

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = folder + "/" + kLabel + ".service";
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Three starts a throttle's second apart, then the connection is closed.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1) << "still waiting";
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 0);
  close(fd);

  // The daemon says so once it has closed the connection.
  std::string gaveUp = kLabel + " left connections waiting 3 times in a row; closed 1 of them";
  std::string log;
  EXPECT_TRUE(e2e::awaitCondition(5, [&] {
    log = e2e::readFile(dir / "launchd.log");
    return log.find(gaveUp) != std::string::npos;
  })) << log;
  size_t starts = 0, exits = 0;
  for (size_t at = 0; (at = log.find(kLabel + " started as pid ", at)) != std::string::npos; ++at)
    ++starts;
  for (size_t at = 0; (at = log.find(") exited with status 0", at)) != std::string::npos; ++at)
    ++exits;
  EXPECT_EQ(starts, 3u) << log;
  EXPECT_EQ(exits, 3u) << log;
}

}  // namespace
