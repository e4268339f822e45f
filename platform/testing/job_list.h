// Test-only: a LaunchAgent property list as a job's tests write it: the label, the program's
// arguments and the one service of the label's name; with agentKeys also the session type and
// output paths that the credential agent's own list carries.
#pragma once

#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace tavlen::fakes {

inline plist::Dictionary jobList(const std::string& label,
                                 const std::vector<std::string>& arguments,
                                 bool agentKeys = false) {
  plist::Array args;
  for (const std::string& a : arguments)
    args.append(a);
  plist::Dictionary services;
  services.set(label, true);
  plist::Dictionary d;
  d.set("Label", label);
  d.set("ProgramArguments", args);
  if (agentKeys)
    d.set("LimitLoadToSessionType", "Aqua");
  d.set("MachServices", services);
  if (agentKeys) {
    d.set("StandardOutPath", "/dev/null");
    d.set("StandardErrorPath", "/dev/null");
  }
  return d;
}

}  // namespace tavlen::fakes
