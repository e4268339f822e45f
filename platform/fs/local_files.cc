/*
 * Backs the Files interface with the real file system: existence is a stat, while reads and writes
 * go to the shared free functions.
 */
#include <sys/stat.h>

#include "platform/fs/files.h"

namespace tavlen::fs {

bool LocalFiles::exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> LocalFiles::read(const std::string& path) {
  return readFile(path);
}

void LocalFiles::writeAtomically(const std::string& path, std::span<const uint8_t> bytes) {
  writeFileAtomically(path, bytes, kModeOfReplacedFile);
}

}  // namespace tavlen::fs
