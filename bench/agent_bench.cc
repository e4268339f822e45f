// A "get" forwarded to the credential agent (already running) against a direct "get" inside the
// desktop session, and the cold start (agent not running). Runs under tests/with-keyring; it
// starts its own platform-launchd.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/agent_support.h"

namespace {

void killAgents(const e2e::AgentRoad& road) {
  for (pid_t pid : road.agents())
    kill(pid, SIGKILL);
  e2e::awaitCondition(5, [&] { return road.agents().empty(); });
  // launchd starts a job again no sooner than a second after its last start; a cold start is
  // measured without that wait.
  usleep(1100000);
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
  if (!e2e::inKeyringSession())
    return 1;
  e2e::TempDir dir;
  e2e::AgentRoad road(dir.path());
  if (!road.ready())
    return 1;
  const std::string& tool = road.tool();
  e2e::run({tool, {tool, "set", "bench"}, {}, "bench-value"});

  e2e::Run inside{tool, {tool, "get", "bench"}, {}, ""};
  e2e::Run outside = inside;
  outside.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  outside.env["XDG_RUNTIME_DIR"] = dir.path();
  meanMs(3, outside);  // provisions and starts the agent
  double direct = meanMs(30, inside);
  double forwarded = meanMs(30, outside);
  double cold = meanMs(5, outside, [&] { killAgents(road); });
  std::printf("direct get inside the session:   %7.2f ms\n", direct);
  std::printf("get forwarded to a running agent: %7.2f ms (ratio %.2f)\n", forwarded, forwarded / direct);
  std::printf("get with a cold start of the agent: %5.2f ms\n", cold);
  return 0;
}
