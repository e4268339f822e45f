#include "dock/matching.h"

#include <deque>

#include "platform/text/unicode.h"

namespace tavlen::dock {

namespace {

const std::string* stringAt(const plist::Dictionary& d, const char* key) {
  const plist::Value* v = d.find(key);
  return v ? v->string() : nullptr;
}

std::string textAt(const plist::Dictionary& d, const char* key) {
  const std::string* s = stringAt(d, key);
  return s ? *s : std::string();
}

// The publisher's paths and the managed copy's path of a spec, standardized. A Dock file's
// thousands of tiles are each compared with the same few specs, so each spec's paths are worked
// out once: remembered by the spec's address and checked against its whole value, so a spec that
// changed or moved is worked out again.
const std::vector<std::string>& standardPathsOf(const RebuildManagedDockBookmarks::Spec& s) {
  struct Known {
    const RebuildManagedDockBookmarks::Spec* at;
    RebuildManagedDockBookmarks::Spec spec;
    std::vector<std::string> paths;
  };
  thread_local std::deque<Known> known;  // references to its elements stay valid as it grows
  for (const Known& k : known)
    if (k.at == &s && k.spec == s)
      return k.paths;
  if (known.size() >= 64)
    known.clear();  // no caller holds a reference across calls
  std::vector<std::string> paths;
  for (const std::string& p : s.publisherPaths())
    paths.push_back(url::standardizedPath(p));
  paths.push_back(url::standardizedPath(s.managedPath));
  return known.emplace_back(Known{&s, s, std::move(paths)}).paths;
}

}  // namespace

TileIdentity readTileIdentity(const plist::Dictionary& tileData) {
  TileIdentity id;
  id.bundle = textAt(tileData, "bundle-identifier");
  id.label = textAt(tileData, "file-label");
  if (const plist::Value* fileData = tileData.find("file-data"))
    if (const plist::Dictionary* f = fileData->dictionary())
      id.urlText = textAt(*f, "_CFURLString");
  if (const plist::Value* book = tileData.find("book"))
    if (const plist::Bytes* b = book->data())
      id.book = *b;
  return id;
}

std::optional<BookmarkTarget> resolveBookmark(const plist::Bytes& data,
                                              bookmark::Bookmarks& bookmarks) {
  std::optional<bookmark::Resolution> r = bookmarks.resolve(data);
  if (!r)
    return std::nullopt;
  std::optional<std::string> path = r->url.standardized().path();
  if (!path)
    return std::nullopt;
  return BookmarkTarget{*path, r->stale};
}

std::optional<std::string> RebuildManagedDockBookmarks::pathFromFileURL(std::string_view text) {
  if (text.empty())
    return std::nullopt;
  if (std::optional<url::Url> u = url::Url::parse(text); u && u->isFile())
    return u->standardized().path();
  // Dock files written by hand or by older tools carry spaces unescaped; only "%20" is undone.
  std::string replaced;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "%20") {
      replaced += ' ';
      i += 2;
    } else {
      replaced += text[i];
    }
  }
  if (!replaced.starts_with("file://"))
    return std::nullopt;
  return url::standardizedPath(std::string_view(replaced).substr(7));
}

bool RebuildManagedDockBookmarks::samePath(std::string_view a, std::string_view b) {
  return text::canonicallyEqual(url::standardizedPath(a), url::standardizedPath(b));
}

bool RebuildManagedDockBookmarks::belongs(std::string_view path, const Spec& spec) {
  if (samePath(path, spec.managedPath))
    return true;
  for (const std::string& p : spec.publisherPaths())
    if (samePath(path, p))
      return true;
  return false;
}

std::optional<RebuildManagedDockBookmarks::Spec> RebuildManagedDockBookmarks::matchingSpec(
    const std::vector<Spec>& specs, const plist::Dictionary& tile, bookmark::Bookmarks& bookmarks) {
  static const plist::Dictionary kEmpty;
  const plist::Value* tileDataValue = tile.find("tile-data");
  const plist::Dictionary* tileData = tileDataValue ? tileDataValue->dictionary() : nullptr;
  TileIdentity id = readTileIdentity(tileData ? *tileData : kEmpty);
  std::optional<std::string> urlPath = pathFromFileURL(id.urlText);
  std::optional<std::string> bookmarkPath;
  if (id.book)
    if (auto target = resolveBookmark(*id.book, bookmarks))
      bookmarkPath = target->path;

  // Each path in its standardized form once per tile, not once per comparison: a Dock file
  // holds thousands of tiles, each compared with every spec.
  std::optional<std::string> urlStandard, bookmarkStandard;
  if (urlPath)
    urlStandard = url::standardizedPath(*urlPath);
  if (bookmarkPath)
    bookmarkStandard = url::standardizedPath(*bookmarkPath);
  using text::canonicallyEqual;
  for (const Spec& s : specs) {
    if (canonicallyEqual(id.bundle, s.managedBundle) ||
        (!s.publisherBundle.empty() && canonicallyEqual(id.bundle, s.publisherBundle)) ||
        canonicallyEqual(id.label, s.managedLabel) ||
        canonicallyEqual(id.label, s.publisherLabel()))
      return s;
    if (!urlStandard && !bookmarkStandard)
      continue;
    for (const std::string& standard : standardPathsOf(s)) {
      if ((urlStandard && canonicallyEqual(*urlStandard, standard)) ||
          (bookmarkStandard && canonicallyEqual(*bookmarkStandard, standard)))
        return s;
    }
  }
  return std::nullopt;
}

}  // namespace tavlen::dock
