// launchctl's "print" and "bootstrap" of the per-user GUI domain, standing in for
// /bin/launchctl (its exit status only; nothing is printed), kept on systemd's user manager:
//
//   print gui/<uid>                the domain exists: the caller's own user manager answers
//   print gui/<uid>/<label>        the service is loaded: the label's socket unit is listening
//   bootstrap gui/<uid> <plist>    loads a LaunchAgent: its units are written to the runtime
//                                  unit folder, the manager reloads, and its socket is started
//
// The property list stays the installed record; the runtime units are the loaded state, gone
// at logout as a bootstrap is. The agent's service socket (runtime.h) is where the manager
// listens for it and where clients connect.
//
// Rules kept here:
//  1. Only the caller's own domain (gui/ and its effective user id) is served.
//  2. Units are written only into the runtime folder of the caller (runtime.h checks it is its
//     own, 0700), each atomically, from a property list that units.h accepted whole.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/launchd/user_manager.h"

namespace tavlen::launchd {

inline constexpr int kSucceeded = 0;
inline constexpr int kFailed = 1;  // a bootstrap that did not end with the socket listening
inline constexpr int kUsage = 64;  // not one of the command lines above
inline constexpr int kNoSuchDomain = 112;
inline constexpr int kNoSuchService = 113;

// The exit status of launchctl with these arguments, for the user uid whose runtime folder is
// runtime (empty when there is none: then only a usage error or kNoSuchDomain comes back).
int launchctl(UserManager& manager, const std::string& runtime, uid_t uid,
              const std::vector<std::string>& args);

}  // namespace tavlen::launchd
