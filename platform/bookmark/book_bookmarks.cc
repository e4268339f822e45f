/*
 * Makes bookmarks that record a file's path together with the inode number of each component, and
 * turns them back into a URL. create splits the path, looks up the entries and hands the result to
 * writeBook; resolve goes the other way through readBook and reports whether the entry found is
 * still the recorded one. Failure to create throws, while failure to resolve gives nullopt. The
 * inode numbers of parent folders are remembered in foldersAbove_ between calls.
 */
#include <errno.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/bookmark/book_format.h"
#include "platform/bookmark/bookmarks.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"

namespace tavlen::bookmark {
namespace {

[[noreturn]] void cannotCreate(const std::string& path, long code, const char* why) {
  throw platform::Error(platform::kCocoaErrorDomain, code,
                        "The bookmark for \"" + path + "\" couldn't be created: " + why);
}

}  // namespace

std::vector<uint8_t> BookBookmarks::create(const url::Url& target) {
  std::optional<std::string> decoded = target.isFile() ? target.path() : std::nullopt;
  if (!decoded || !decoded->starts_with("/"))
    cannotCreate(target.absoluteString(), platform::kFileReadUnknownError, "not a file URL");
  // Needed because readBook refuses "." and ".." as components, so a bookmark containing them
  // could not be read back.
  std::string path = url::removeDotSegments(*decoded);

  BookContents c;
  // Empty pieces are skipped: "/a//b/" gives "a" and "b", and "/" gives no components at all.
  for (size_t at = 1; at <= path.size();) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos)
      slash = path.size();
    if (slash > at)
      c.components.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  // Every entry on the way is looked at, the target itself always afresh; the folders above it
  // are looked at once a run, as many targets share them.
  std::string prefix;
  struct stat st;
  for (size_t i = 0; i < c.components.size(); ++i) {
    prefix += "/" + c.components[i];
    bool folderAbove = i + 1 < c.components.size();
    if (folderAbove) {
      if (auto known = foldersAbove_.find(prefix); known != foldersAbove_.end()) {
        c.fileIds.push_back(known->second);
        // Skipping stat leaves st stale, which does no harm: the last component does not take this
        // branch, so after the loop st describes the target.
        continue;
      }
    }
    if (::stat(prefix.c_str(), &st) != 0) {
      // Saved at once, as later calls may change errno.
      int e = errno;
      cannotCreate(path,
                   e == ENOENT || e == ENOTDIR ? platform::kFileNoSuchFileError
                                               : platform::kFileReadUnknownError,
                   std::strerror(e));
    }
    c.fileIds.push_back(static_cast<int64_t>(st.st_ino));
    if (folderAbove)
      foldersAbove_.emplace(prefix, c.fileIds.back());
  }
  // For "/" the loop did not run and st is still unset, so the root is looked at here.
  if (c.components.empty() && ::stat("/", &st) != 0)
    cannotCreate(path, platform::kFileReadUnknownError, std::strerror(errno));
  // stat followed any link, so these flags describe what the link leads to. Anything but a folder
  // or a regular file gets 0.
  c.resourceFlags = S_ISDIR(st.st_mode)   ? kResourceDirectory
                    : S_ISREG(st.st_mode) ? kResourceRegularFile
                                          : 0;
  return writeBook(c);
}

std::optional<Resolution> BookBookmarks::resolve(std::span<const uint8_t> data) {
  std::optional<BookContents> c = readBook(data);
  if (!c)
    return std::nullopt;
  std::string path = pathOf(*c);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  // Without a recorded identifier the entry cannot be shown to be the same one.
  bool same = c->fileIds.size() == c->components.size() && !c->fileIds.empty() &&
              static_cast<uint64_t>(c->fileIds.back()) == static_cast<uint64_t>(st.st_ino);
  // The second value is true when the inode differs or was not recorded. Just the last identifier
  // counts, so a replaced parent folder goes unnoticed, and a bookmark of "/", which has no
  // identifiers, is reported as changed.
  return Resolution{url::Url::fromPath(path, S_ISDIR(st.st_mode)), !same};
}

}  // namespace tavlen::bookmark
