// Where a user's launchd domain lives: the folder that holds its control socket and the
// sockets of its jobs' services. Stands for the per-user GUI domain ("gui/<uid>") of launchd.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavlen::launchd {

// The domain folder of uid: PLATFORM_LAUNCHD_DIR when set; else /run/user/<uid>/platform-launchd
// when /run/user/<uid> is uid's; else platform-launchd-<uid> in the temporary folder. With
// create, a missing folder is made 0700. nullopt unless it is a folder owned by uid, mode 0700.
std::optional<std::string> domainFolder(uid_t uid, bool create);

inline std::string controlSocket(const std::string& folder) {
  return folder + "/launchd.sock";
}
inline std::string serviceSocket(const std::string& folder, const std::string& name) {
  return folder + "/" + name + ".service";
}

}  // namespace tavlen::launchd
