/*
 * Works through the /proc/self/exe link: readlink gives its path as text, while stat and open
 * follow the link itself and do not depend on that text.
 */
#include "platform/process/executable_path.h"

#include <fcntl.h>
#include <unistd.h>

int platform_executable_path(char* buf, uint32_t size) {
  if (!buf || size == 0)
    return -1;
  ssize_t n = readlink("/proc/self/exe", buf, size);
  // A result that fills the buffer may have been cut short.
  if (n <= 0 || static_cast<size_t>(n) >= size)
    return -1;
  // readlink writes no terminator; n is below size here, so there is room for one.
  buf[n] = '\0';
  return 0;
}

int platform_executable_stat(struct stat* st) {
  return stat("/proc/self/exe", st);
}

int platform_open_executable(char* buf, uint32_t size) {
  if (platform_executable_path(buf, size) != 0)
    return -1;
  return open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
}
