// Which executable stands for an application bundle, as SecCodeCopyPath and
// kSecCodeInfoMainExecutable tell it on the platform: only the bundle's main executable, the
// file its Contents/Info.plist names as CFBundleExecutable. Any other executable inside the
// bundle is code of its own, known by its own path.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tavlen::codesign {

// A file as the kernel knows it, so that a path can be tied to the very file that was judged.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

std::optional<FileId> fileIdOf(int fd);
// The file that path names now (symbolic links followed).
std::optional<FileId> fileIdAt(const std::string& path);

// "<bundle>/Contents/MacOS/<CFBundleExecutable>"; nullopt when the Info.plist is missing,
// unreadable, not a dictionary, or names no plain file name.
std::optional<std::string> bundleMainExecutable(const std::string& bundle);

// The bundle X.app an executable at X.app/Contents/MacOS/<name> stands for: only when X.app's
// main executable, looked up now, is the very file the executable was read from.
std::optional<std::string> bundleOfExecutable(const std::string& executablePath,
                                              const FileId& file);

}  // namespace tavlen::codesign
