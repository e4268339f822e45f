// Replacing a file as a whole.
//
// Rules kept here:
//  1. The new content goes to a file in the same folder as the target, so the final rename
//     stays on one file system and is atomic. Where the file system allows, that file is made
//     nameless (O_TMPFILE) and only linked under a temporary name (".<name>.XXXXXX") once it is
//     complete, so a writer killed while writing leaves nothing behind; elsewhere it is made
//     under that name with mkstemp.
//  2. Every byte is written (short writes and EINTR retried) and fsync'd before the rename.
//  3. The new file takes the permission bits the caller asks for, or else those of the file it
//     replaces, set on the descriptor before a byte is written and before it is given a name:
//     it is never seen with other bits (made with mkstemp, it is 0600 until then).
//  4. One rename puts it in place; the folder is fsync'd after, so the rename survives a crash.
//     A file that must only be created is put in place by a rename that refuses to replace
//     (RENAME_NOREPLACE, or a hard link where the file system lacks it), so of writers racing
//     to create it exactly one succeeds and the others find its file.
//  5. On any failure the temporary file is removed and the target keeps its old content.
//  6. A writer holds an exclusive flock on its temporary file from before the file has a name
//     until after the rename. A temporary of the same target that nobody holds locked is left
//     over from a writer that was killed, and the next write removes it; only regular files of
//     this user with exactly that name pattern are touched.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/error.h"
#include "platform/foundation/io.h"
#include "platform/fs/files.h"

namespace tavlen::fs {
namespace {

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kSuffixLength = 6;

[[noreturn]] void fail(const std::string& path, int err) {
  long code = err == EACCES || err == EPERM || err == EROFS ? platform::kFileWriteNoPermissionError
              : err == ENOSPC || err == EDQUOT              ? platform::kFileWriteOutOfSpaceError
                                                            : platform::kFileWriteUnknownError;
  throw platform::Error(platform::kCocoaErrorDomain, code,
                        "The file \"" + path + "\" couldn't be saved: " + std::strerror(err));
}

struct Target {
  std::string dir;     // the folder, "." or "/" included
  std::string prefix;  // what every temporary's name starts with: ".<name>."
};

Target targetOf(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return {dir, "." + name + "."};
}

std::string joined(const Target& t, const std::string& entry) {
  return (t.dir == "/" ? "" : t.dir) + "/" + entry;
}

bool isTemporaryName(const Target& t, const char* entry) {
  std::string_view e(entry);
  if (e.size() != t.prefix.size() + kSuffixLength || !e.starts_with(t.prefix))
    return false;
  for (char c : e.substr(t.prefix.size()))
    if (!std::strchr(kNameChars, c) || c == '\0')
      return false;
  return true;
}

// Removes the temporaries of this target that their writers left behind (rule 6). Best effort:
// a temporary that cannot be judged is left alone.
void removeAbandonedTemporaries(const Target& t) {
  DIR* d = ::opendir(t.dir.c_str());
  if (!d)
    return;
  while (dirent* e = ::readdir(d)) {
    if (!isTemporaryName(t, e->d_name))
      continue;
    struct stat st;
    platform::UniqueFd fd = platform::openRegular(
        ::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, &st);
    if (fd && st.st_uid == ::geteuid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::string randomSuffix() {
  uint8_t random[kSuffixLength];
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    throw errno ? errno : EIO;
  std::string s;
  for (uint8_t r : random)
    s += kNameChars[r % (sizeof kNameChars - 1)];
  return s;
}

// A temporary file for the target, locked, and its name: nameless while written where the file
// system allows (name empty until named() gives it one), else made under its name at once.
struct Temporary {
  platform::UniqueFd fd;
  std::string name;  // empty while the file has none
};

// Fills in tmp as it goes, so that the caller can remove what was made when a step fails.
void createTemporary(const Target& t, Temporary& tmp) {
  tmp.fd.reset(::open(t.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!tmp.fd) {
    std::string path = joined(t, t.prefix + "XXXXXX");
    tmp.fd.reset(::mkostemp(path.data(), O_CLOEXEC));
    if (!tmp.fd)
      throw errno;
    tmp.name = path;
  }
  if (::flock(tmp.fd.get(), LOCK_EX) != 0)
    throw errno;
}

// Gives a nameless temporary its name; the lock taken before stays with it.
void nameTemporary(const Target& t, Temporary& tmp) {
  if (!tmp.name.empty())
    return;
  std::string self = "/proc/self/fd/" + std::to_string(tmp.fd.get());
  for (;;) {
    std::string path = joined(t, t.prefix + randomSuffix());
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      tmp.name = path;
      return;
    }
    if (errno != EEXIST)
      throw errno;
  }
}

// Puts tmp in place at path, replacing what is there, or only where nothing is (false then).
bool putInPlace(const Temporary& tmp, const std::string& path, bool replace) {
  if (replace) {
    if (::rename(tmp.name.c_str(), path.c_str()) != 0)
      throw errno;
    return true;
  }
  if (::renameat2(AT_FDCWD, tmp.name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno == EEXIST)
    return false;
  if (errno != EINVAL && errno != ENOSYS)
    throw errno;
  // No RENAME_NOREPLACE here: a hard link is made only where no name is, then the
  // temporary name goes.
  if (::link(tmp.name.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST)
      return false;
    throw errno;
  }
  ::unlink(tmp.name.c_str());
  return true;
}

bool writeAndPlace(const std::string& path, std::span<const uint8_t> bytes, mode_t mode,
                   bool replace) {
  Target t = targetOf(path);
  removeAbandonedTemporaries(t);
  Temporary tmp;
  bool placed;
  try {
    createTemporary(t, tmp);
    if (::fchmod(tmp.fd.get(), mode) != 0)
      throw errno;
    if (!platform::writeAll(tmp.fd.get(), bytes))
      throw errno;
    if (::fsync(tmp.fd.get()) != 0)
      throw errno;
    nameTemporary(t, tmp);
    placed = putInPlace(tmp, path, replace);
  } catch (int err) {
    if (!tmp.name.empty())
      ::unlink(tmp.name.c_str());
    fail(path, err);  // the descriptor, and with it the lock, goes with tmp
  }
  if (!placed) {
    ::unlink(tmp.name.c_str());
    return false;
  }
  // The content was fsync'd and is in place; closing only gives up the lock.
  tmp.fd.reset();
  platform::UniqueFd dir(::open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir)
    ::fsync(dir.get());  // the file is in place already; a failure here loses nothing
  return true;
}

}  // namespace

void writeFileAtomically(const std::string& path, std::span<const uint8_t> bytes,
                         std::optional<mode_t> wanted) {
  mode_t mode;
  if (wanted) {
    mode = *wanted & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;  // a new file gets what open() would give it
    struct stat old;
    if (::stat(path.c_str(), &old) == 0)
      mode = old.st_mode & 07777;
    else if (errno != ENOENT)
      fail(path, errno);
  }
  writeAndPlace(path, bytes, mode, true);
}

bool createFileAtomically(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
  return writeAndPlace(path, bytes, mode & 07777, false);
}

}  // namespace tavlen::fs
