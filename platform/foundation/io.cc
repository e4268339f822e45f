/*
 * Carries transfers through to their end, opens files that must be regular, and makes chains of
 * folders. Reads, writes and opens go through retryOnInterrupt, and the loops around them take
 * care of short transfers. Failures leave their reason in errno, except an early end of file in
 * readExactly, which sets nothing.
 */
#include "platform/foundation/io.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavlen::platform {
namespace {

template <typename Container>
bool readAllInto(int fd, Container& out, size_t limit) {
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = retryOnInterrupt([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    // out may come in with data, so its size is compared with limit first; otherwise limit -
    // out.size() could wrap. A piece that would pass the limit is dropped whole: limit 5 and six
    // bytes read leave an empty out empty.
    if (out.size() > limit || static_cast<size_t>(n) > limit - out.size()) {
      errno = EFBIG;
      return false;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

bool readExactly(int fd, void* p, size_t n) {
  auto* at = static_cast<uint8_t*>(p);
  while (n > 0) {
    ssize_t got = retryOnInterrupt([&] { return ::read(fd, at, n); });
    if (got <= 0)
      return false;
    at += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool readAll(int fd, std::vector<uint8_t>& out, size_t limit) {
  return readAllInto(fd, out, limit);
}
bool readAll(int fd, std::string& out, size_t limit) {
  return readAllInto(fd, out, limit);
}

bool writeAll(int fd, const void* p, size_t n) {
  auto* at = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t put = retryOnInterrupt([&] { return ::write(fd, at, n); });
    // A write that returns 0 sets no errno, so one is supplied.
    if (put == 0)
      errno = EIO;
    if (put <= 0)
      return false;
    at += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

UniqueFd openRegular(int dir, const char* path, int flags, struct stat* st) {
  UniqueFd fd(retryOnInterrupt([&] { return ::openat(dir, path, flags); }));
  if (!fd)
    return fd;
  struct stat seen;
  int err = 0;
  if (::fstat(fd.get(), &seen) != 0)
    err = errno;
  else if (st)
    *st = seen;
  if (!err && !S_ISREG(seen.st_mode))
    err = EINVAL;
  if (err) {
    fd.reset();  // the close must not hide why
    errno = err;
  }
  return fd;
}

bool makeDirectories(const std::string& path, mode_t mode) {
  std::string prefix;
  // Starting at 1 skips a leading slash, whose prefix would be empty: "/a/b" makes "/a" here and
  // "/a/b" at the end.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    prefix.assign(path, 0, slash);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
      return false;
  }
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

}  // namespace tavlen::platform
