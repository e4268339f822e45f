// File bookmarks, standing in for NSURL bookmarkDataWithOptions:(MinimalBookmark)... and
// URLByResolvingBookmarkData:options:(WithoutUI | WithoutMounting)...bookmarkDataIsStale:error:.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/url/url.h"

namespace tavlen::bookmark {

struct Resolution {
  url::Url url;
  bool stale = false;  // the entry now at the path is not the one the bookmark recorded
};

class Bookmarks {
 public:
  virtual ~Bookmarks() = default;
  // Bookmark data for a file URL whose target exists. Throws platform::Error.
  virtual std::vector<uint8_t> create(const url::Url& target) = 0;
  // Where the data leads; nullopt when it cannot be resolved. Never prompts, mounts or throws.
  virtual std::optional<Resolution> resolve(std::span<const uint8_t> data) = 0;
};

// Bookmarks in the "book" layout, resolved through the path they record; the file identifiers
// they record tell whether the entry at that path is still the same one. An instance serves one
// run: it remembers the identifiers of the folders above the targets it has bookmarked (never
// those of the targets), as a run bookmarks many files in few folders.
class BookBookmarks : public Bookmarks {
 public:
  std::vector<uint8_t> create(const url::Url& target) override;
  std::optional<Resolution> resolve(std::span<const uint8_t> data) override;

 private:
  std::unordered_map<std::string, int64_t> foldersAbove_;
};

}  // namespace tavlen::bookmark
