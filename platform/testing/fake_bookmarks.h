// Test-only: bookmarks whose data names its target, and whose resolution each test steers.
// Data already in a tile ("bookmark:" + path) and data this fake creates ("created:" + path)
// are steered apart, so a test can make an old bookmark stale and still prove a new one.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/bookmark/bookmarks.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"

namespace tavlen::fakes {

class FakeBookmarks : public bookmark::Bookmarks {
 public:
  std::set<std::string> cannotCreate;         // creation fails for these paths
  std::set<std::string> unresolvable;         // old data naming these does not resolve
  std::set<std::string> stale;                // old data naming these resolves stale
  std::set<std::string> createdUnresolvable;  // the same, for data made by create()
  std::set<std::string> createdStale;
  std::map<std::string, std::string> createdRedirect;  // made for one path, leads to another
  int creations = 0;
  int resolutions = 0;

  static std::vector<uint8_t> dataFor(const std::string& path) { return bytes("bookmark:" + path); }
  static std::vector<uint8_t> createdDataFor(const std::string& path) {
    return bytes("created:" + path);
  }

  std::vector<uint8_t> create(const url::Url& target) override {
    ++creations;
    if (!target.isFile())  // as BookBookmarks: only a file URL names something to bookmark
      throw platform::Error(platform::kCocoaErrorDomain, platform::kFileReadUnknownError,
                            "The bookmark for \"" + target.absoluteString() +
                                "\" couldn't be created: not a file URL");
    std::string path = url::removeDotSegments(target.path().value_or(""));
    if (cannotCreate.count(path))
      throw platform::Error(platform::kCocoaErrorDomain, platform::kFileNoSuchFileError,
                            "The file couldn't be opened because it doesn't exist.");
    return createdDataFor(path);
  }

  std::optional<bookmark::Resolution> resolve(std::span<const uint8_t> data) override {
    ++resolutions;
    std::string s(data.begin(), data.end());
    bool created = s.starts_with("created:");
    if (!created && !s.starts_with("bookmark:"))
      return std::nullopt;
    std::string path = s.substr(s.find(':') + 1);
    if ((created ? createdUnresolvable : unresolvable).count(path))
      return std::nullopt;
    bool isStale = (created ? createdStale : stale).count(path) > 0;
    if (created)
      if (auto it = createdRedirect.find(path); it != createdRedirect.end())
        path = it->second;
    return bookmark::Resolution{url::Url::fromPath(path, true), isStale};
  }

 private:
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
};

}  // namespace tavlen::fakes
