// Rules kept here: a domain folder is used only when it is a real folder (not a link) owned by
// its user with mode 0700, so no other user can plant sockets or read the domain.

#include "platform/launchd/domain.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace tavlen::launchd {

std::optional<std::string> domainFolder(uid_t uid, bool create) {
  std::string folder;
  if (const char* dir = getenv("PLATFORM_LAUNCHD_DIR"); dir && *dir == '/') {
    folder = dir;
  } else {
    std::string run = "/run/user/" + std::to_string(uid);
    struct stat st;
    if (lstat(run.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
      folder = run + "/platform-launchd";
    } else {
      const char* tmp = getenv("TMPDIR");
      folder = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/platform-launchd-" +
               std::to_string(uid);
    }
  }
  if (create)
    mkdir(folder.c_str(), 0700);
  struct stat st;
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid ||
      (st.st_mode & 07777) != 0700)
    return std::nullopt;
  return folder;
}

}  // namespace tavlen::launchd
