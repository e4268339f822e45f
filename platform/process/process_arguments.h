// The facts of this process that Foundation gives a tool (NSProcessInfo arguments, a file URL's
// resolved path), read from /proc. C++ only: the launcher keeps to executable_path.h.
#pragma once

#include <string>

namespace tavlen::process {

// The first command-line argument of this process, as it was started (NSProcessInfo
// arguments[0]); empty when there is none.
std::string firstArgument();

// A path made absolute against the current directory with its symbolic links resolved, as a
// file URL's URLByResolvingSymlinksInPath gives it: a path that does not exist stays as it is
// (made absolute and cleaned of "." and "..").
std::string resolveSymlinks(const std::string& path);

}  // namespace tavlen::process
