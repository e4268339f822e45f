/*
 * Links an executable's path to the application bundle it stands for, in both directions.
 * bundleOfExecutable cuts the bundle out of the path, has bundleMainExecutable read the name from
 * Info.plist, and accepts only if that file has the device and inode the caller passed in.
 */
#include "platform/codesign/bundle.h"

#include <sys/stat.h>

#include "platform/foundation/error.h"
#include "platform/plist/codec.h"

namespace tavlen::codesign {

std::optional<FileId> fileIdOf(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<FileId> fileIdAt(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::string> bundleMainExecutable(const std::string& bundle) {
  plist::Document info;
  try {
    info = plist::readFile(bundle + "/Contents/Info.plist");
  } catch (const platform::Error&) {
    return std::nullopt;
  }
  const plist::Dictionary* dict = info.root.dictionary();
  const plist::Value* name = dict ? dict->find("CFBundleExecutable") : nullptr;
  const std::string* text = name ? name->string() : nullptr;
  // The name is appended to a path, so it must be a single component; a NUL would cut the path
  // short in stat.
  if (!text || text->empty() || *text == "." || *text == ".." ||
      text->find('/') != std::string::npos || text->find('\0') != std::string::npos)
    return std::nullopt;
  return bundle + "/Contents/MacOS/" + *text;
}

std::optional<std::string> bundleOfExecutable(const std::string& executablePath,
                                              const FileId& file) {
  static const std::string kMacOS = "/Contents/MacOS/";
  size_t macos = executablePath.rfind(kMacOS);
  // For "/A/X.app/Contents/MacOS/X", macos is 8 and the four characters before it are ".app". The
  // test for less than 4 keeps macos - 4 from wrapping.
  if (macos == std::string::npos || macos < 4 ||
      executablePath.find('/', macos + kMacOS.size()) != std::string::npos ||
      executablePath.compare(macos - 4, 4, ".app") != 0)
    return std::nullopt;
  std::string bundle = executablePath.substr(0, macos);
  std::optional<std::string> main = bundleMainExecutable(bundle);
  // A failed stat gives nullopt, which never equals a FileId, so it refuses too.
  if (!main || fileIdAt(*main) != file)
    return std::nullopt;
  return bundle;
}

}  // namespace tavlen::codesign
