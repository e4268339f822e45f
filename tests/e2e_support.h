// Test-only support for driving the built programs: temporary folders, files and child runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/test_binary.h"

namespace tavlen::e2e {

// The folder holding the built programs (TAVLEN_BIN_DIR).
std::string binDir();

// A fresh folder under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void makeDirs(const std::string& path, int mode = 0755);
void writeFile(const std::string& path, const std::string& bytes, int mode = 0644);
std::string readFile(const std::string& path);
void copyFile(const std::string& from, const std::string& to, int mode);
bool exists(const std::string& path);
// A Unix socket's entry at path, left behind by a socket bound there and closed.
void makeSocket(const std::string& path);

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  long peakKiB = 0;  // the most memory the program held at once (its resident set)
};

struct Run {
  std::string program;
  std::vector<std::string> argv;                          // including argv[0]
  std::map<std::string, std::optional<std::string>> env;  // changes; nullopt unsets
  std::string input;
  // The descriptor the program gets as 3: -1 leaves 3 as it is, kCloseFd3 closes it.
  int fd3 = -1;
  std::string cwd = "";       // the folder it starts in; empty: ours
  double timeoutSeconds = 0;  // when more than 0, the program is killed (SIGKILL) after this long
};

inline constexpr int kCloseFd3 = -2;

// Starts the program with the current environment plus the changes and waits for it (or,
// with a time limit, kills it once that has passed: status 128 + SIGKILL).
Result run(const Run& r);

// A 124 KB binary property list whose one 4 KiB string is used 60,000 times: 245 MB if a reader
// copied it for every use.
inline std::string fanOutPlist() {
  std::vector<uint8_t> b = plist::testing::stringFanOut(60000, 4096);
  return std::string(b.begin(), b.end());
}

// How much more than on its smallest refusal a program may hold while refusing such a file: its
// 4 KiB string made once per use, 245 MB, would be far more. A margin over the program's own
// peak, since a sanitizer build's start alone takes hundreds of MB.
inline constexpr long kFanOutMarginKiB = 64 * 1024;

}  // namespace tavlen::e2e
