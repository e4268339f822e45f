/*
 * Turns a launchctl command line into an exit status by asking the user manager, and keeps no
 * state between calls. A print only looks: at whether the manager answers for the domain, at the
 * socket unit's state for a label. A bootstrap checks the property list whole, writes both units,
 * reloads the manager, starts the socket and waits for it, in that order; a step that fails ends
 * it with kFailed.
 */
#include "platform/launchd/launchctl.h"

#include <chrono>
#include <thread>

#include "platform/foundation/error.h"
#include "platform/foundation/io.h"
#include "platform/fs/files.h"
#include "platform/launchd/runtime.h"
#include "platform/launchd/units.h"
#include "platform/plist/codec.h"

namespace tavlen::launchd {
namespace {

// How long a started socket may take to listen, and how often it is looked at meanwhile: the
// manager runs the start job after it has answered StartUnit.
constexpr auto kListenLimit = std::chrono::seconds(30);
constexpr auto kListenPoll = std::chrono::milliseconds(5);

// "active" covers a socket that waits for its first connection and one whose service already runs;
// the service unit is not asked.
bool listening(UserManager& manager, const std::string& label) {
  return manager.activeState(socketUnitName(label)) == "active";
}

void writeUnit(const std::string& folder, const std::string& name, const std::string& text) {
  fs::writeFileAtomically(folder + "/" + name,
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                          0644);
}

int bootstrap(UserManager& manager, const std::string& runtime, const std::string& plistPath) {
  std::optional<Job> job;
  try {
    job = jobFromPropertyList(plist::readFile(plistPath).root);
  } catch (const platform::Error&) {
    return kFailed;
  }
  std::optional<UnitFiles> units;
  // The test of job comes first, so *job is not read when the list was refused.
  if (!job || !(units = unitFilesFor(*job, serviceSocket(runtime, job->label))))
    return kFailed;
  std::string folder = runtimeUnitFolder(runtime);
  if (!platform::makeDirectories(folder, 0755))
    return kFailed;
  try {
    writeUnit(folder, units->serviceName, units->serviceText);
    writeUnit(folder, units->socketName, units->socketText);
  } catch (const platform::Error&) {
    return kFailed;
  }
  // The manager knows the new files only after the reload, so no start is asked for when that
  // fails.
  if (!manager.reload() || !manager.startUnit(units->socketName))
    return kFailed;
  auto end = std::chrono::steady_clock::now() + kListenLimit;
  for (;;) {
    std::string state = manager.activeState(units->socketName);
    if (state == "active")
      return kSucceeded;
    // "inactive" is still waited on, since the queued start may not have run yet; an empty state
    // fails at once.
    if (state != "activating" && state != "inactive")
      return kFailed;  // failed, or no answer
    if (std::chrono::steady_clock::now() >= end)
      return kFailed;
    std::this_thread::sleep_for(kListenPoll);
  }
}

}  // namespace

int launchctl(UserManager& manager, const std::string& runtime, uid_t uid,
              const std::vector<std::string>& args) {
  const std::string domain = "gui/" + std::to_string(uid);
  if (args.size() == 2 && args[0] == "print" && args[1] == domain)
    return !runtime.empty() && manager.answers() ? kSucceeded : kNoSuchDomain;
  // The slash keeps uid 501 from matching "gui/5010/x"; for "gui/501/x" the label starts at index
  // 8.
  if (args.size() == 2 && args[0] == "print" && args[1].starts_with(domain + "/")) {
    std::string label = args[1].substr(domain.size() + 1);
    if (runtime.empty() || !manager.answers())
      return kNoSuchDomain;
    return listening(manager, label) ? kSucceeded : kNoSuchService;
  }
  if (args.size() == 3 && args[0] == "bootstrap" && args[1] == domain) {
    if (runtime.empty() || !manager.answers())
      return kNoSuchDomain;
    return bootstrap(manager, runtime, args[2]);
  }
  if (args.size() >= 2 && args[1].starts_with("gui/"))
    return kNoSuchDomain;  // another user's domain
  return kUsage;
}

}  // namespace tavlen::launchd
