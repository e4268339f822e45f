// Where a user's service manager and the sockets of its services live: the user's runtime
// folder. Stands for the per-user GUI domain ("gui/<uid>") of launchd and its Mach service
// namespace.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavlen::launchd {

// The runtime folder of uid: XDG_RUNTIME_DIR when it is set, else /run/user/<uid> (a request
// from cron or ssh has no variables of the desktop). nullopt unless it is a real folder (not a
// link) owned by uid with mode 0700, so that no other user can plant sockets or units there.
std::optional<std::string> runtimeFolder(uid_t uid);

// The listening socket of the service `name` (a LaunchAgent's label).
inline std::string serviceSocket(const std::string& runtime, const std::string& name) {
  return runtime + "/" + name + ".xpc";
}
// The folder whose units the user manager loads for this session only.
inline std::string runtimeUnitFolder(const std::string& runtime) {
  return runtime + "/systemd/user";
}
// The user manager's own D-Bus socket, which answers where there is no session bus.
inline std::string managerPrivateSocket(const std::string& runtime) {
  return runtime + "/systemd/private";
}

}  // namespace tavlen::launchd
