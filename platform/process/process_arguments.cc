/*
 * Takes the first argument from the kernel's record of the command line, and resolves paths in two
 * steps, as text and then through the file system.
 */
#include "platform/process/process_arguments.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "platform/foundation/io.h"
#include "platform/process/executable_path.h"
#include "platform/url/url.h"

namespace tavlen::process {

std::string firstArgument() {
  platform::UniqueFd fd(open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
  if (!fd)
    return "";
  std::string all;
  platform::readAll(fd.get(), all);  // on an error, what was read up to it
  return all.substr(0, all.find('\0'));
}

std::string resolveSymlinks(const std::string& path) {
  std::string absolute = url::standardizedPath(path);
  char resolved[PATH_MAX];
  // Because the text is cleaned first, "missing/../file" resolves even without a folder "missing",
  // where realpath alone would fail.
  if (realpath(absolute.c_str(), resolved))
    return resolved;
  return absolute;
}

}  // namespace tavlen::process
