// A "get" forwarded to the credential agent (already running) against a direct "get" inside the
// desktop session, and the cold start (agent not running). Runs under tests/with-keyring; it
// starts its own platform-launchd.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/pairing.h"
#include "tests/agent_support.h"

namespace {

void killAgents(const std::string& tool) {
  std::vector<pid_t> agents = e2e::processesWith(tool + std::string(1, '\0'), "account-credential-agent");
  for (pid_t pid : agents)
    kill(pid, SIGKILL);
  e2e::awaitCondition(5, [&] {
    return e2e::processesWith(tool + std::string(1, '\0'), "account-credential-agent").empty();
  });
  // launchd starts a job again no sooner than a second after its last start; a cold start is
  // measured without that wait.
  usleep(1100000);
}

void expectValue(const e2e::Run& run) {
  e2e::Result r = e2e::run(run);
  if (r.status != 0 || r.out != "bench-value") {
    std::fprintf(stderr, "a get failed (%d): %s", r.status, r.err.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run under tests/with-keyring\n");
    return 1;
  }
  e2e::TempDir dir;
  std::string launchd = dir / "launchd";
  setenv("PLATFORM_LAUNCHD_DIR", launchd.c_str(), 1);
  e2e::LaunchdDaemon daemon(launchd, dir / "launchd.log");
  if (!daemon.answering()) {
    std::fprintf(stderr, "platform-launchd does not answer\n");
    return 1;
  }
  std::string tool = dir / "bin/tavlen-account-credentials";
  e2e::makeDirs(dir / "bin");
  e2e::copyFile(e2e::binDir() + "/tavlen-account-credentials", tool, 0755);
  e2e::run({tool, {tool, "set", "bench"}, {}, "bench-value"});

  e2e::Run inside{tool, {tool, "get", "bench"}, {}, ""};
  e2e::Run outside = inside;
  outside.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  outside.env["XDG_RUNTIME_DIR"] = dir.path();
  for (int i = 0; i < 3; ++i)  // provisions and starts the agent
    expectValue(outside);
  bench::run({"forwarded get (agent running) vs direct get", [&] { expectValue(outside); },
              [&] { expectValue(inside); }, 1.2, 60});
  bench::Pairing cold{"forwarded get (agent not running) vs direct get", [&] { expectValue(outside); },
                      [&] { expectValue(inside); }, 2.5, 7};
  cold.beforeOurs = [&] { killAgents(tool); };
  bench::run(cold);

  killAgents(tool);
  return 0;
}
