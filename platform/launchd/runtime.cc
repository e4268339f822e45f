// Rules kept here: a runtime folder is used only when it is a real folder (not a link) owned by
// its user with mode 0700.

#include "platform/launchd/runtime.h"

#include <stdlib.h>
#include <sys/stat.h>

namespace tavlen::launchd {

std::optional<std::string> runtimeFolder(uid_t uid) {
  std::string folder = "/run/user/" + std::to_string(uid);
  if (const char* dir = getenv("XDG_RUNTIME_DIR"); dir && *dir)
    folder = dir;
  struct stat st;
  if (folder[0] != '/' || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != uid || (st.st_mode & 07777) != 0700)
    return std::nullopt;
  return folder;
}

}  // namespace tavlen::launchd
