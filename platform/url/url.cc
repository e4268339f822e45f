/*
 * Splits URL text into scheme, authority, path and suffix, builds file URLs from paths, and cleans
 * paths lexically, without looking at what exists on disk. Url::parse keeps the text exactly as
 * given, while fromPath and standardized set the parts and then call rebuildText to make the text
 * from them. The path is stored escaped: path() decodes it and percentEncodePath escapes it again.
 */
#include "platform/url/url.h"

#include "platform/text/utf8.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace tavlen::url {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked isHex first; 'F' gives 70 - 65 + 10 = 15.
int hexValue(char c) {
  return isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
}

// unreserved / sub-delims / ":" / "@" / "/" / "?": what may stand in a path, query or fragment.
bool isUrlChar(char c) {
  return isAlpha(c) || isDigit(c) || std::strchr("-._~!$&'()*+,;=:@/?", c) != nullptr;
}

// strchr also finds the terminator of its string, so without the test for zero a NUL byte would be
// kept instead of becoming %00.
bool keptInPath(unsigned char c) {
  return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
         (c != 0 && std::strchr("!$&'()*+,-./:=@_~", c) != nullptr);
}

// Escapes are well-formed and everything else belongs to the grammar.
bool validPart(std::string_view s, bool allowBrackets) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the part: in "/a%2" the '%' is at 2, and 2 + 2 reaches the
      // size of 4, so the text is refused.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2]))
        return false;
      i += 2;
    } else if (!isUrlChar(c) && !(allowBrackets && (c == '[' || c == ']'))) {
      return false;
    }
  }
  return true;
}

std::string currentDirectory() {
  std::vector<char> buf(4096);
  while (!getcwd(buf.data(), buf.size())) {
    // ERANGE means the buffer is too short, so it is doubled and tried again; on another error the
    // root stands in.
    if (errno != ERANGE)
      return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  Url u;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  // A colon alone does not make a scheme. In "gif/../x:y" the text before it holds slashes, so
  // nothing is removed and the whole is read as a path.
  if (colon != std::string_view::npos && colon > 0 && isAlpha(rest[0])) {
    std::string_view scheme = rest.substr(0, colon);
    bool ok = true;
    for (char c : scheme)
      ok = ok && (isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.');
    if (ok) {
      u.scheme_ = std::string(scheme);
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // Brackets are allowed here alone, since an IPv6 host is written in them.
    if (!validPart(authority, true))
      return std::nullopt;
    u.hasAuthority_ = true;
    u.authority_ = std::string(authority);
    rest.remove_prefix(authority.size());
  }
  size_t suffixAt = rest.find_first_of("?#");
  std::string_view path = rest.substr(0, suffixAt);
  std::string_view suffix = suffixAt == std::string_view::npos ? "" : rest.substr(suffixAt);
  size_t hash = suffix.find('#');
  if (hash != std::string_view::npos && suffix.find('#', hash + 1) != std::string_view::npos)
    return std::nullopt;
  // The part before '#' still has its leading '?', which the grammar check accepts; with no '#',
  // hash is npos and the first substr takes the whole suffix.
  if (!validPart(path, false) || !validPart(suffix.substr(0, hash), false) ||
      (hash != std::string_view::npos && !validPart(suffix.substr(hash + 1), false)))
    return std::nullopt;
  u.path_ = std::string(path);
  u.suffix_ = std::string(suffix);
  u.text_ = std::string(text);
  return u;
}

Url Url::fromPath(std::string_view path, bool isDirectory) {
  std::string absolute(path);
  if (!absolute.starts_with("/"))
    absolute = currentDirectory() + (absolute.empty() ? "" : "/" + absolute);
  if (isDirectory && !absolute.ends_with("/"))
    absolute += "/";
  Url u;
  u.scheme_ = "file";
  u.hasAuthority_ = true;
  u.path_ = percentEncodePath(absolute);
  u.rebuildText();
  return u;
}

bool Url::isFile() const {
  if (scheme_.size() != 4)
    return false;
  // Setting bit 0x20 lowers an ASCII letter, so "FILE" matches too; parse keeps the scheme's case
  // as written.
  for (size_t i = 0; i < 4; ++i)
    if ((scheme_[i] | 0x20) != "file"[i])
      return false;
  return true;
}

std::optional<std::string> Url::path() const {
  std::string decoded;
  for (size_t i = 0; i < path_.size(); ++i) {
    if (path_[i] == '%' && i + 2 < path_.size() && isHex(path_[i + 1]) && isHex(path_[i + 2])) {
      decoded += static_cast<char>(hexValue(path_[i + 1]) * 16 + hexValue(path_[i + 2]));
      i += 2;
    } else {
      decoded += path_[i];
    }
  }
  // Checked after decoding, because "%FF" and "%00" are well-formed escapes whose bytes are
  // refused only here.
  if (!text::validUtf8(decoded) || decoded.find('\0') != std::string::npos)
    return std::nullopt;
  // The size test keeps the root as "/" instead of emptying it.
  while (decoded.size() > 1 && decoded.ends_with("/"))
    decoded.pop_back();
  return decoded;
}

Url Url::standardized() const {
  std::optional<std::string> p = path();
  // A path that cannot be decoded cannot be cleaned as text, so the URL is returned unchanged.
  if (!p)
    return *this;
  Url u = *this;
  std::string clean = removeDotSegments(*p);
  // path() dropped the final separator, so it is put back to keep a directory URL one; the root
  // already ends in it.
  if (path_.ends_with("/") && clean != "/")
    clean += "/";
  u.path_ = percentEncodePath(clean);
  u.rebuildText();
  return u;
}

void Url::rebuildText() {
  text_.clear();
  if (!scheme_.empty())
    text_ += scheme_ + ":";
  if (hasAuthority_)
    text_ += "//" + authority_;
  // A relative reference whose first segment holds a ':' would read back as a scheme: the
  // segment is kept as a path by "./", as RFC 3986 asks.
  if (scheme_.empty() && !hasAuthority_ &&
      path_.substr(0, path_.find('/')).find(':') != std::string::npos)
    text_ += "./";
  text_ += path_ + suffix_;
}

// Input is taken as raw bytes, so '%' itself becomes %25 and an already escaped path would be
// escaped twice. The byte C3 gives digits 12 and 3, hence "%C3".
std::string percentEncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (keptInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Keeps a stack of components, on which ".." removes the last one: "/a/b/.." leaves "/a". At the
// root ".." is dropped, while a relative path keeps leading ones, as in "../x".
std::string removeDotSegments(std::string_view path) {
  bool absolute = path.starts_with("/");
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view part = path.substr(i, slash == std::string_view::npos ? path.npos : slash - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!absolute)
        parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos)
      break;
    i = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0)
      out += '/';
    out += parts[k];
  }
  return out;
}

// The same as Url::fromPath(path).standardized().path(), without the round trip through
// escapes, so that bytes which are not UTF-8 still compare as themselves.
std::string standardizedPath(std::string_view path) {
  if (path.starts_with("/"))
    return removeDotSegments(path);
  // An empty path, or a current directory of "/", leaves an extra separator here, which the
  // clean-up removes.
  return removeDotSegments(currentDirectory() + "/" + std::string(path));
}

}  // namespace tavlen::url
