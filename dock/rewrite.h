// Verifying or rebuilding one claimed Dock tile in place (RebuildManagedDockBookmarks::apply,
// defined in rewrite.cc), and the TileDecision record it answers with.
#pragma once

#include <cstdint>
#include <string>

#include "dock/rebuild_managed_dock_bookmarks.h"
#include "dock/spec.h"

namespace tavlen::dock {

// What a tile that cannot be rebuilt fails with.
inline constexpr const char* kDockErrorDomain = "tavlen.dock";
inline constexpr long kRewriteErrorCode = 2;

// The outcome for one claimed tile.
struct RebuildManagedDockBookmarks::TileDecision {
  int64_t index = 0;
  std::string providerId;
  bool changed = false;
  std::string label;
  std::string bundle;
  std::string url;
  std::string resolved;
  bool stale = false;
  std::string reason;

  bool operator==(const TileDecision&) const = default;
};

}  // namespace tavlen::dock
