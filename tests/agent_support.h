// Test-only support for the credential agent's road on systemd's user manager (started for the
// test user by tests/with-user-manager): tool copies placed (and signed) where a test wants them,
// requests from inside and outside the desktop session, launchctl's command lines asked of the
// manager, and the agent processes that the manager started.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace tavlen::e2e {

// Whether this runs beside a user manager (tests/with-user-manager) that answers; says so on
// standard error if not.
bool inUserManagerSession();

// The agent's road for the stress tool and the benchmark: a copy of the credential tool in
// folder/bin, which the user manager starts as the agent. The agents of that copy are killed
// with it.
class AgentRoad {
 public:
  explicit AgentRoad(const std::string& folder);
  ~AgentRoad();
  AgentRoad(const AgentRoad&) = delete;
  AgentRoad& operator=(const AgentRoad&) = delete;

  const std::string& tool() const { return tool_; }
  // The agents of the tool's copy now running.
  std::vector<pid_t> agents() const;

 private:
  std::string tool_;
};

// Writes a job's property list: the label, the program's arguments, one service of the label's
// name; nothing else.
void writeJob(const std::string& path, const std::string& label,
              const std::vector<std::string>& arguments);

// launchctl with these arguments, kept on this user's manager as the tool keeps it; its exit
// status.
int launchctl(const std::vector<std::string>& args);

// A property of a unit of the label (its ".socket" or ".service", as suffix says) as the user
// manager shows it (systemctl --user show), run through runAs when given; empty when there is
// no answer.
std::string unitProperty(const std::string& label, const std::string& suffix,
                         const std::string& property, const std::vector<std::string>& runAs = {});

// Runs condition until it holds or `seconds` have passed (looking every 50 ms); whether it held.
template <typename F>
bool awaitCondition(double seconds, F condition);

// Processes whose command line starts with `prefix` and holds the argument `word`. A process
// that ends while it is looked at is simply not counted.
std::vector<pid_t> processesWith(const std::string& prefix, const std::string& word);

// The effective user id of this process, as text.
std::string uidText();

// A request to the tool from inside the desktop session, or from outside it (no variables of the
// desktop, as from cron or ssh; XDG_RUNTIME_DIR set to `outsideRuntime` when that is not empty),
// started by its full path, in time limit `limit`.
Result toolRequest(const std::string& tool, const std::vector<std::string>& args, bool inside,
                   const std::string& outsideRuntime, const std::string& input = "",
                   double limit = 60);

}  // namespace tavlen::e2e

#include <chrono>
#include <thread>

template <typename F>
bool tavlen::e2e::awaitCondition(double seconds, F condition) {
  auto end = std::chrono::steady_clock::now() +
             std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}
