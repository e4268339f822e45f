// URLs as the programs use them, standing in for NSURL: URLWithString:, fileURLWithPath:
// (isDirectory:), isFileURL, absoluteString, path and URLByStandardizingPath.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlen::url {

class Url {
 public:
  // Strict RFC 3986 parsing: a space, a byte above 0x7F, a character outside the URL grammar or
  // a bad "%" escape means the text is not a URL.
  static std::optional<Url> parse(std::string_view text);

  // A file URL for a path; a relative path is taken against the current directory. A directory
  // URL's text ends in "/".
  static Url fromPath(std::string_view path, bool isDirectory = false);

  bool isFile() const;
  const std::string& absoluteString() const { return text_; }

  // The decoded path without a trailing separator; absent when the escapes do not decode to
  // UTF-8 text.
  std::optional<std::string> path() const;

  // "." and ".." components and doubled separators removed from the path, lexically.
  Url standardized() const;

 private:
  Url() = default;
  void rebuildText();

  std::string scheme_;  // without ":"; empty for a relative reference
  bool hasAuthority_ = false;
  std::string authority_;  // between "//" and the path
  std::string path_;       // percent-encoded, as it stands in the text
  std::string suffix_;     // "?query" and "#fragment", as they stand
  std::string text_;
};

// The bytes a path keeps in a file URL's text; every other byte becomes %XX (upper-case hex).
std::string percentEncodePath(std::string_view path);

// A path made into a file URL, standardized, and read back as a path. Two paths name the same
// location when their standardized paths are equal texts.
std::string standardizedPath(std::string_view path);

// Lexical clean-up of a path: no ".", no "..", no doubled or trailing separators.
std::string removeDotSegments(std::string_view path);

}  // namespace tavlen::url
