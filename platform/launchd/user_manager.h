// The user's service manager, as the launchctl stand-in (launchctl.h) asks it: the few calls of
// systemd's org.freedesktop.systemd1.Manager that load, start and look at units.
#pragma once

#include <memory>
#include <string>

namespace tavlen::launchd {

class UserManager {
 public:
  virtual ~UserManager() = default;
  // Whether the manager answers at all.
  virtual bool answers() = 0;
  // Reads the unit folders again (Manager.Reload); true once it has.
  virtual bool reload() = 0;
  // Queues the start of a unit (Manager.StartUnit, mode "replace"); true when the job was queued.
  virtual bool startUnit(const std::string& name) = 0;
  // The unit's ActiveState ("active", "inactive", "activating", "failed", ...); empty when the
  // manager does not answer.
  virtual std::string activeState(const std::string& name) = 0;
};

// The user manager of the runtime folder given, over D-Bus with our own client: on the manager's
// private socket in the runtime folder (as systemctl --user asks it), else on the user's session
// bus when the manager answers there. Connects on first use and keeps the connection.
std::unique_ptr<UserManager> connectUserManager(const std::string& runtime);

}  // namespace tavlen::launchd
