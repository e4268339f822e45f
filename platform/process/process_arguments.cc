#include "platform/process/process_arguments.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/url/url.h"

namespace process {

std::string firstArgument() {
  int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    all.append(buf, static_cast<size_t>(n));
    if (all.find('\0') != std::string::npos)
      break;
  }
  close(fd);
  return all.substr(0, all.find('\0'));
}

std::string resolveSymlinks(const std::string& path) {
  std::string absolute = url::standardizedPath(path);
  char resolved[PATH_MAX];
  if (realpath(absolute.c_str(), resolved))
    return resolved;
  return absolute;
}

}  // namespace process
