// The "book" bookmark layout that the Dock stores under tile-data/book: reading the parts we
// need from any such data, and writing data of our own in the same layout.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlen::bookmark {

struct BookContents {
  std::vector<std::string> components;    // path components of the target, from the root
  std::vector<int64_t> fileIds;           // file identifier of each component, when recorded
  std::optional<uint64_t> resourceFlags;  // regular file 0x1, directory 0x2, symlink 0x4
};

// Every length, offset and count is checked; data that does not fit gives nullopt.
std::optional<BookContents> readBook(std::span<const uint8_t> data);

std::vector<uint8_t> writeBook(const BookContents& contents);

// "/" joined with the components.
std::string pathOf(const BookContents& contents);

inline constexpr uint64_t kResourceRegularFile = 0x1;
inline constexpr uint64_t kResourceDirectory = 0x2;
inline constexpr uint64_t kResourceSymlink = 0x4;

}  // namespace tavlen::bookmark
