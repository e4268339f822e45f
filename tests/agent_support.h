// Test-only support for the credential agent's road: a platform-launchd of a test's own, tool
// copies placed (and signed) where a test wants them, requests from inside and outside the
// desktop session, and the agent processes that launchd started.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e_support.h"

namespace tavlen::e2e {

// A platform-launchd serving the domain folder `folder` (made 0700 when missing), its standard
// error going to log, started through runAs when given (setpriv and its arguments, say). It ends
// (SIGTERM) with this object unless killed before.
class LaunchdDaemon {
 public:
  LaunchdDaemon(const std::string& folder, const std::string& log,
                const std::vector<std::string>& runAs = {});
  ~LaunchdDaemon();
  LaunchdDaemon(const LaunchdDaemon&) = delete;
  LaunchdDaemon& operator=(const LaunchdDaemon&) = delete;

  // True once it answers on its control socket, waiting at most a few seconds for that.
  bool answering() const;
  void kill(int signal);
  pid_t pid() const { return pid_; }

 private:
  std::string folder_;
  std::vector<std::string> runAs_;
  pid_t pid_ = -1;
};

// Whether this runs in a keyring session (tests/with-keyring); says so on standard error if not.
bool inKeyringSession();

// The agent's road for the stress tool and the benchmark: a platform-launchd of its own serving
// folder/launchd (which PLATFORM_LAUNCHD_DIR names from now on, for the tools run), its log in
// folder/launchd.log, and a copy of the credential tool in folder/bin for it to start as the
// agent. The agents it started are killed with it.
class AgentRoad {
 public:
  explicit AgentRoad(const std::string& folder);
  ~AgentRoad();
  AgentRoad(const AgentRoad&) = delete;
  AgentRoad& operator=(const AgentRoad&) = delete;

  // True once launchd answers; says so on standard error if it does not.
  bool ready() const;
  const std::string& tool() const { return tool_; }
  const std::string& log() const { return log_; }
  // The agents of the tool's copy now running.
  std::vector<pid_t> agents() const;

 private:
  std::string folder_, log_, tool_;
  LaunchdDaemon daemon_;
};

// Writes a job's property list: the label, the program's arguments, one service of the label's
// name; nothing else.
void writeJob(const std::string& path, const std::string& label,
              const std::vector<std::string>& arguments);

// platform-launchctl with these arguments against the domain folder (started through runAs
// when given); its exit status.
int launchctl(const std::string& folder, const std::vector<std::string>& args,
              const std::vector<std::string>& runAs = {});

// Runs condition until it holds or `seconds` have passed (looking every 50 ms); whether it held.
template <typename F>
bool awaitCondition(double seconds, F condition);

// Processes whose command line starts with `prefix` and holds the argument `word`. A process
// that ends while it is looked at is simply not counted.
std::vector<pid_t> processesWith(const std::string& prefix, const std::string& word);

// The effective user id of this process, as text.
std::string uidText();

// A request to the tool from inside the desktop session, or from outside it (no session bus;
// XDG_RUNTIME_DIR pointing at `outsideRuntime`), started by its full path, in time limit `limit`.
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
