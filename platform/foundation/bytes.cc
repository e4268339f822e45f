/*
 * Moves exactly n bytes through a descriptor, carrying on after short transfers and interrupted
 * calls. A false result may follow a partial transfer, and when reading, end of file too early
 * counts as failure.
 */
#include "platform/foundation/bytes.h"

#include <errno.h>
#include <unistd.h>

namespace bytes {

bool readFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeFull(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace bytes
