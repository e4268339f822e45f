// Test-only: an in-memory file system that records what was read and written.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"

namespace fakes {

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
    if (it == files.end())
      throw platform::Error("NSCocoaErrorDomain", 260, "The file \"" + path + "\" does not exist.");
    return it->second;
  }

  void writeAtomically(const std::string& path, std::span<const uint8_t> bytes) override {
    if (failWrites)
      throw platform::Error("NSCocoaErrorDomain", 513, "You don't have permission to save \"" + path + "\".");
    writes.push_back(path);
    files[path].assign(bytes.begin(), bytes.end());
  }
};

}  // namespace fakes
