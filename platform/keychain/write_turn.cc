#include "platform/keychain/write_turn.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

namespace tavlen::keychain {
namespace {

constexpr char kLockName[] = "/tavlen-keychain-writes.lock";

// The runtime folder when it is private to this user, else nothing.
const char* privateRuntimeFolder() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  struct stat st;
  if (!dir || dir[0] != '/' || lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid() || (st.st_mode & 077) != 0)
    return nullptr;
  return dir;
}

}  // namespace

bool WriteTurn::take(std::chrono::steady_clock::time_point deadline) {
  const char* dir = privateRuntimeFolder();
  if (!dir)
    return true;
  std::string path = std::string(dir) + kLockName;
  platform::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
    return true;  // not a lock we can trust to take turns on; the write goes ahead
  auto pause = std::chrono::microseconds(500);
  while (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return true;
    if (std::chrono::steady_clock::now() + pause > deadline)
      return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
  lock_ = std::move(fd);
  return true;
}

}  // namespace tavlen::keychain
