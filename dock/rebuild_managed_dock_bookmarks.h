// The Dock bookmark rebuilder: finds the Dock tiles that belong to managed application copies
// and verifies or rebuilds them so that they point at those copies.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bookmark/bookmarks.h"
#include "platform/fs/files.h"
#include "platform/plist/value.h"
#include "platform/url/url.h"

namespace dock {

inline constexpr const char* kDockErrorDomain = "tavlen.dock";
inline constexpr long kRewriteErrorCode = 2;

struct RebuildManagedDockBookmarks {
  // One managed application copy, and the publisher's application it stands in for.
  struct Spec {
    std::string providerId;
    std::string managedBundle;
    std::string managedPath;
    std::string managedLabel;
    std::string publisherBasename;
    std::string publisherBundle;
    std::string home;

    // The managed copy as a directory URL: its text ends in "/".
    url::Url managedURL() const;
    // "/Applications/<basename>", then "<home>/Applications/<basename>" when home is set.
    std::vector<std::string> publisherPaths() const;
    // The publisher's file name without its last extension.
    std::string publisherLabel() const;

    bool operator==(const Spec&) const = default;
  };

  // The outcome for one claimed tile.
  struct TileDecision {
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

  // The services a run uses; the real program passes the machine's own.
  struct Platform {
    fs::Files& files;
    bookmark::Bookmarks& bookmarks;
  };

  // The whole run: arguments (without the program name) to report and exit status.
  static int main(const std::vector<std::string>& args, Platform& platform, std::ostream& out,
                  std::ostream& err);

  // "--spec" values and the provider filter.
  static std::optional<Spec> parseSpec(std::string_view value, fs::Files& files);
  static std::vector<std::string> parseProviderFilter(std::string_view value);
  static std::vector<Spec> selectSpecs(const std::vector<Spec>& specs,
                                       const std::vector<std::string>& filter);

  // Matching tiles to specs.
  static std::optional<std::string> pathFromFileURL(std::string_view text);
  static bool samePath(std::string_view a, std::string_view b);
  static bool belongs(std::string_view path, const Spec& spec);
  static std::optional<Spec> matchingSpec(const std::vector<Spec>& specs,
                                          const plist::Dictionary& tile,
                                          bookmark::Bookmarks& bookmarks);

  // Verifying or rebuilding one claimed tile in place. Throws platform::Error.
  static TileDecision apply(const Spec& spec, plist::Dictionary& tile, int64_t index,
                            bool verifyOnly, bookmark::Bookmarks& bookmarks);
};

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

}  // namespace dock
