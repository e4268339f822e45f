// A "get" forwarded to the credential agent (already running) against a direct "get" inside the
// desktop session, and the cold start (agent not running). Runs under tests/with-keyring; it
// starts its own platform-launchd.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/e2e_support.h"

extern char** environ;

namespace {

void killAgents(const std::string& tool) {
  DIR* proc = opendir("/proc");
  while (dirent* e = proc ? readdir(proc) : nullptr) {
    std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd == tool + std::string(1, '\0') + "account-credential-agent" + std::string(1, '\0'))
      kill(static_cast<pid_t>(std::atol(e->d_name)), SIGKILL);
  }
  if (proc)
    closedir(proc);
  usleep(1100000);  // launchd sees the exit, and its restart throttle (1 s) has passed
}

double meanMs(int rounds, const e2e::Run& run, const std::function<void()>& before = {}) {
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    if (before)
      before();
    auto start = std::chrono::steady_clock::now();
    e2e::Result r = e2e::run(run);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (r.status != 0 || r.out != "bench-value") {
      std::fprintf(stderr, "a get failed (%d): %s", r.status, r.err.c_str());
      std::exit(1);
    }
  }
  return total / rounds;
}

}  // namespace

int main() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run under tests/with-keyring\n");
    return 1;
  }
  e2e::TempDir dir;
  std::string launchd = dir / "launchd";
  mkdir(launchd.c_str(), 0700);
  setenv("PLATFORM_LAUNCHD_DIR", launchd.c_str(), 1);
  std::string daemon = e2e::binDir() + "/platform-launchd";
  char* argv[] = {daemon.data(), nullptr};
  pid_t daemonPid;
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn(&daemonPid, daemon.c_str(), &quiet, nullptr, argv, environ);
  for (int i = 0; i < 200 && !e2e::exists(launchd + "/launchd.sock"); ++i)
    usleep(10000);
  std::string tool = dir / "bin/tavlen-account-credentials";
  e2e::makeDirs(dir / "bin");
  e2e::copyFile(e2e::binDir() + "/tavlen-account-credentials", tool, 0755);
  e2e::run({tool, {tool, "set", "bench"}, {}, "bench-value"});

  e2e::Run inside{tool, {tool, "get", "bench"}, {}, ""};
  e2e::Run outside = inside;
  outside.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  outside.env["XDG_RUNTIME_DIR"] = dir.path();
  meanMs(3, outside);  // provisions and starts the agent
  double direct = meanMs(30, inside);
  double forwarded = meanMs(30, outside);
  double cold = meanMs(5, outside, [&] { killAgents(tool); });
  std::printf("direct get inside the session:   %7.2f ms\n", direct);
  std::printf("get forwarded to a running agent: %7.2f ms (ratio %.2f)\n", forwarded, forwarded / direct);
  std::printf("get with a cold start of the agent: %5.2f ms\n", cold);

  killAgents(tool);
  kill(daemonPid, SIGTERM);
  waitpid(daemonPid, nullptr, 0);
  return 0;
}
