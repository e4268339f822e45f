// Which managed copy's spec claims a Dock tile (RebuildManagedDockBookmarks::pathFromFileURL,
// samePath, belongs and matchingSpec, defined in matching.cc), and what a tile says about
// itself, which rewriting reads too.
#pragma once

#include <optional>
#include <string>

#include "dock/rebuild_managed_dock_bookmarks.h"
#include "dock/spec.h"
#include "platform/bookmark/bookmarks.h"
#include "platform/plist/value.h"

namespace tavlen::dock {

// What a tile says about itself; missing or mistyped values read as empty.
struct TileIdentity {
  std::string bundle;
  std::string label;
  std::string urlText;
  std::optional<plist::Bytes> book;
};

TileIdentity readTileIdentity(const plist::Dictionary& tileData);

// Where bookmark data leads: the standardized path and the stale flag; nullopt when it does
// not resolve.
struct BookmarkTarget {
  std::string path;
  bool stale = false;
};
std::optional<BookmarkTarget> resolveBookmark(const plist::Bytes& data,
                                              bookmark::Bookmarks& bookmarks);

}  // namespace tavlen::dock
