#include "dock/rewrite.h"

#include "dock/matching.h"
#include "platform/foundation/error.h"
#include "platform/text/unicode.h"

namespace tavlen::dock {

RebuildManagedDockBookmarks::TileDecision RebuildManagedDockBookmarks::apply(
    const Spec& spec, plist::Dictionary& tile, int64_t index, bool verifyOnly,
    bookmark::Bookmarks& bookmarks) {
  // 1. tile-data is a dictionary from here on, in every run.
  plist::Value* tileDataValue = tile.find("tile-data");
  if (!tileDataValue || !tileDataValue->dictionary())
    tileDataValue = &tile.set("tile-data", plist::Dictionary());
  plist::Dictionary& data = *tileDataValue->dictionary();

  // 2. and 3. What the tile holds now.
  TileIdentity id = readTileIdentity(data);
  std::optional<BookmarkTarget> old = id.book ? resolveBookmark(*id.book, bookmarks) : std::nullopt;

  // 4. Already owned: a fresh bookmark, bundle, label and URL all naming the managed copy.
  bool owned = old && !old->stale && samePath(old->path, spec.managedPath) &&
               text::canonicallyEqual(id.bundle, spec.managedBundle) &&
               text::canonicallyEqual(id.label, spec.managedLabel) &&
               samePath(pathFromFileURL(id.urlText).value_or(""), spec.managedPath);
  if (owned)
    return {index,      spec.providerId, false, id.label,       id.bundle,
            id.urlText, old->path,       false, "already_owned"};

  // 5. Report only.
  if (verifyOnly)
    return {index,
            spec.providerId,
            false,
            id.label,
            id.bundle,
            id.urlText,
            old ? old->path : "",
            !old || old->stale,
            "stale_or_unowned"};

  // 6. and 7. A fresh bookmark, proven to lead back to the managed copy before anything changes.
  url::Url managedURL = spec.managedURL();
  plist::Bytes fresh = bookmarks.create(managedURL);
  std::optional<BookmarkTarget> proof = resolveBookmark(fresh, bookmarks);
  if (!proof || proof->stale || !samePath(proof->path, spec.managedPath))
    throw platform::Error(
        kDockErrorDomain, kRewriteErrorCode,
        "native bookmark for " + spec.managedPath + " did not resolve to the managed app");

  // 8. Rewrite.
  plist::Value* fileDataValue = data.find("file-data");
  if (!fileDataValue || !fileDataValue->dictionary())
    fileDataValue = &data.set("file-data", plist::Dictionary());
  plist::Dictionary& fileData = *fileDataValue->dictionary();
  fileData.set("_CFURLString", managedURL.absoluteString());
  fileData.set("_CFURLStringType", 15);
  data.set("book", std::move(fresh));
  data.set("bundle-identifier", spec.managedBundle);
  data.set("file-label", spec.managedLabel);
  data.set("file-type", 41);
  tile.set("tile-type", "file-tile");  // last: it may move tile's storage, and data with it

  return {index,
          spec.providerId,
          true,
          spec.managedLabel,
          spec.managedBundle,
          managedURL.absoluteString(),
          proof->path,
          false,
          "rebuilt_owned_bookmark"};
}

}  // namespace tavlen::dock
