// A "get" forwarded to the credential agent (already running) against a direct "get" inside the
// desktop session, and the cold start (agent not running: the user manager starts it on the
// connection). Runs under tests/with-user-manager, as its user.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/pairing.h"
#include "credentials/agent_identity.h"
#include "tests/agent_support.h"

using namespace tavlen;

namespace {

void killAgents(const e2e::AgentRoad& road) {
  for (pid_t pid : road.agents())
    kill(pid, SIGKILL);
  e2e::awaitCondition(5, [&] { return road.agents().empty(); });
  // The manager gives up on a service started more than five times in ten seconds (its start
  // limit); an agent lives at least 65 seconds, but the kills here are faster: the count starts
  // over for each cold start.
  e2e::run(
      {"/usr/bin/systemctl", {"systemctl", "--user", "reset-failed", "com.quorvel.*"}, {}, ""});
  // As long after its last agent as an idle exit leaves it: the manager done with the old one.
  e2e::awaitCondition(5, [&] {
    return e2e::unitProperty(credentials::labelForResolvedPath(road.tool()), ".service",
                             "ActiveState") == "inactive";
  });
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
  if (!e2e::inUserManagerSession())
    return 1;
  e2e::TempDir dir;
  e2e::AgentRoad road(dir.path());
  const std::string& tool = road.tool();
  e2e::run({tool, {tool, "set", "bench"}, {}, "bench-value"});

  e2e::Run inside{tool, {tool, "get", "bench"}, {}, ""};
  e2e::Run outside = inside;
  outside.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  outside.env["XDG_RUNTIME_DIR"] = std::nullopt;
  for (int i = 0; i < 3; ++i)  // provisions and starts the agent
    expectValue(outside);
  bench::run({"forwarded get (agent running) vs direct get", [&] { expectValue(outside); },
              [&] { expectValue(inside); }, 1.2, 60});
  bench::Pairing cold{"forwarded get (agent not running) vs direct get",
                      [&] { expectValue(outside); }, [&] { expectValue(inside); }, 2.5, 7};
  cold.beforeOurs = [&] { killAgents(road); };
  bench::run(cold);

  return 0;
}
