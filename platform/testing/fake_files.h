// Test-only: an in-memory file system that records what was read and written.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/fs/files.h"

namespace tavlen::fakes {

class FakeFiles : public fs::Files {
 public:
  std::map<std::string, std::vector<uint8_t>> files;
  std::set<std::string> otherEntries;  // folders and the like: exist, cannot be read
  std::vector<std::string> reads;
  std::vector<std::string> writes;
  bool failWrites = false;

  bool exists(const std::string& path) override {
    return files.count(path) > 0 || otherEntries.count(path) > 0;
  }

  std::vector<uint8_t> read(const std::string& path) override {
    reads.push_back(path);
    auto it = files.find(path);
    if (it != files.end())
      return it->second;
    // As LocalFiles: a folder or the like exists but is no regular file to read.
    bool other = otherEntries.count(path) > 0;
    throw platform::Error(platform::kCocoaErrorDomain,
                          other ? platform::kFileReadUnknownError : platform::kFileNoSuchFileError,
                          "The file \"" + path + "\" couldn't be opened: " +
                              (other ? "not a regular file" : "no such file"));
  }

  void writeAtomically(const std::string& path, std::span<const uint8_t> bytes) override {
    if (failWrites)
      throw platform::Error(platform::kCocoaErrorDomain, platform::kFileWriteNoPermissionError,
                            "The file \"" + path + "\" couldn't be saved: permission denied");
    writes.push_back(path);
    files[path].assign(bytes.begin(), bytes.end());
  }
};

}  // namespace tavlen::fakes
