// Provisioning the credential agent as a per-user LaunchAgent: a desktop session must exist,
// the agent's property list must be exactly ours (written when absent), and launchd must have
// it loaded.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/launchd/user_manager.h"
#include "platform/plist/value.h"

namespace tavlen::credentials {

// launchctl, standing in for NSTask running /bin/launchctl with its output to the null device.
class Launchctl {
 public:
  virtual ~Launchctl() = default;
  // The exit status (non-zero also when ended by a signal). Throws platform::Error when it
  // cannot be started.
  virtual int run(const std::vector<std::string>& args) = 0;
};

// launchctl kept on the user's systemd manager (platform/launchd/launchctl.h), asked in this
// process; one connection to the manager serves every run.
class SystemLaunchctl : public Launchctl {
 public:
  SystemLaunchctl();
  ~SystemLaunchctl() override;
  int run(const std::vector<std::string>& args) override;

 private:
  std::string runtime_;
  std::unique_ptr<launchd::UserManager> manager_;
};

// What the agent's property list is made of.
struct LaunchAgentContext {
  uid_t euid;
  std::string home;         // the user's home folder
  std::string label;        // agentLabel
  std::string programPath;  // the tool's resolved path
};

LaunchAgentContext currentLaunchAgentContext();

plist::Dictionary expectedLaunchAgent(const LaunchAgentContext& c);
std::string launchAgentPath(const LaunchAgentContext& c);

// Throws desktopSessionError, foreignLaunchAgentError, or the platform's errors unchanged.
void ensureLaunchAgent(Launchctl& launchctl, const LaunchAgentContext& c);

}  // namespace tavlen::credentials
