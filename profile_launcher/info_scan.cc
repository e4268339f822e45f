// Two small readers, one for each text form of a property list, that accept a strict subset of
// what the full reader accepts: the tags and literals its writer and the platform produce,
// white space between them, and text the XML and text rules leave exactly as written.

#include "profile_launcher/info_scan.h"

#include <stdint.h>

#include "platform/plist/openstep_syntax.h"
#include "platform/text/utf8_sequence.h"
#include "profile_launcher/rules.h"

namespace openstep = tavlen::plist::openstep;
using tavlen::text::utf8Sequence;

namespace {

const char kIdKey[] = "CFBundleIdentifier";
const char kWrappedKey[] = "TavlenWrappedExecutable";
// Deeper documents go to the full reader, whose own limit is higher.
constexpr int kMaxDepth = 64;

struct Span {
  const uint8_t* p;
  size_t n;
};

bool spanIs(Span s, const char* text) {
  size_t i = 0;
  for (; i < s.n; ++i)
    if (text[i] == '\0' || static_cast<uint8_t>(text[i]) != s.p[i])
      return false;
  return text[i] == '\0';
}

class Scanner {
 public:
  Scanner(const uint8_t* data, size_t size, char* id, char* wrapped)
      : p_(data), end_(data + size), id_(id), wrapped_(wrapped) {}

  bool run() {
    const uint8_t* q = p_;
    while (q < end_ && (*q == ' ' || *q == '\t' || *q == '\r' || *q == '\n'))
      ++q;
    bool ok = q < end_ && *q == '<' ? xmlDocument() : textDocument();
    return ok && haveId_ && haveWrapped_;
  }

 private:
  // Keeps one of the two strings; a repeat, an empty or unfit value is left to the full reader.
  bool record(Span key, Span value) {
    bool isId = spanIs(key, kIdKey);
    if (!isId && !spanIs(key, kWrappedKey))
      return true;
    bool& have = isId ? haveId_ : haveWrapped_;
    char* out = isId ? id_ : wrapped_;
    if (have || value.n == 0 || value.n + 1 > LAUNCHER_NAME_MAX)
      return false;
    for (size_t i = 0; i < value.n; ++i) {
      if (value.p[i] == 0)
        return false;
      out[i] = static_cast<char>(value.p[i]);
    }
    out[value.n] = '\0';
    have = true;
    return true;
  }

  bool isIdentityKey(Span key) { return spanIs(key, kIdKey) || spanIs(key, kWrappedKey); }

  bool literal(const char* s) {
    const uint8_t* q = p_;
    for (; *s != '\0'; ++s, ++q)
      if (q == end_ || *q != static_cast<uint8_t>(*s))
        return false;
    p_ = q;
    return true;
  }

  // ---- XML: the prolog, DOCTYPE and <plist> as written, then tags without attributes.

  void xmlSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n'))
      ++p_;
  }

  // Character data up to the next '<', taken only when the XML rules keep it as written: no
  // reference, no carriage return (lines are normalised), no "]]>", only XML characters.
  bool xmlText(Span* out) {
    const uint8_t* start = p_;
    while (p_ < end_ && *p_ != '<') {
      uint8_t c = *p_;
      if (c == '&' || c == '\r' || (c < 0x20 && c != '\t' && c != '\n'))
        return false;
      if (c == '>' && p_ - start >= 2 && p_[-1] == ']' && p_[-2] == ']')
        return false;
      if (c < 0x80) {
        ++p_;
        continue;
      }
      uint32_t cp;
      size_t n = utf8Sequence(p_, end_, &cp);
      if (n == 0 || cp == 0xFFFE || cp == 0xFFFF)
        return false;
      p_ += n;
    }
    if (p_ == end_)
      return false;
    *out = {start, static_cast<size_t>(p_ - start)};
    return true;
  }

  // One value; *isString tells whether it was a string, held in *str.
  bool xmlValue(int depth, Span* str, bool* isString) {
    *isString = false;
    if (depth > kMaxDepth)
      return false;
    if (literal("<string>")) {
      *isString = true;
      return xmlText(str) && literal("</string>");
    }
    if (literal("<string/>")) {
      *isString = true;
      *str = {p_, 0};
      return true;
    }
    if (literal("<true/>") || literal("<false/>") || literal("<array/>") || literal("<dict/>"))
      return true;
    if (literal("<dict>"))
      return xmlDictionary(depth + 1, false);
    if (!literal("<array>"))
      return false;
    for (;;) {
      xmlSpace();
      if (literal("</array>"))
        return true;
      Span s;
      bool isStr;
      if (!xmlValue(depth + 1, &s, &isStr))
        return false;
    }
  }

  // The entries after <dict> and the closing tag; top is the document's own dictionary.
  bool xmlDictionary(int depth, bool top) {
    for (;;) {
      xmlSpace();
      if (literal("</dict>"))
        return true;
      Span key;
      if (!literal("<key>") || !xmlText(&key) || !literal("</key>"))
        return false;
      xmlSpace();
      Span value;
      bool isString;
      if (!xmlValue(depth, &value, &isString))
        return false;
      if (top && isIdentityKey(key) && (!isString || !record(key, value)))
        return false;
    }
  }

  bool xmlDocument() {
    literal("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");  // only ever at the first byte
    xmlSpace();
    literal(
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">");
    xmlSpace();
    if (!literal("<plist version=\"1.0\">") && !literal("<plist>"))
      return false;
    xmlSpace();
    if (!literal("<dict>") || !xmlDictionary(1, true))
      return false;
    xmlSpace();
    if (!literal("</plist>"))
      return false;
    xmlSpace();
    return p_ == end_;
  }

  // ---- The text form: { key = value; }, ( a, b ), unquoted and quoted strings, comments.

  bool textSpace() { return openstep::skipSpace(p_, end_); }

  // A string: an unquoted run, or a quoted one without escapes and in UTF-8.
  bool textString(Span* out) {
    if (p_ == end_)
      return false;
    uint8_t quote = *p_;
    if (quote != '"' && quote != '\'') {
      const uint8_t* start = p_;
      while (p_ < end_ && openstep::isUnquotedChar(*p_))
        ++p_;
      *out = {start, static_cast<size_t>(p_ - start)};
      return p_ != start;
    }
    const uint8_t* start = ++p_;
    while (p_ < end_ && *p_ != quote) {
      if (*p_ == '\\')
        return false;
      if (*p_ < 0x80) {
        ++p_;
        continue;
      }
      uint32_t cp;
      size_t n = utf8Sequence(p_, end_, &cp);
      if (n == 0)
        return false;
      p_ += n;
    }
    if (p_ == end_)
      return false;
    *out = {start, static_cast<size_t>(p_ - start)};
    ++p_;
    return true;
  }

  bool textValue(int depth, Span* str, bool* isString) {
    *isString = false;
    if (depth > kMaxDepth || !textSpace() || p_ == end_)
      return false;
    if (*p_ == '{') {
      ++p_;
      return textDictionary(depth + 1, false);
    }
    if (*p_ != '(') {
      *isString = true;
      return textString(str);
    }
    ++p_;
    if (!textSpace())
      return false;
    if (p_ < end_ && *p_ == ')') {
      ++p_;
      return true;
    }
    for (;;) {
      Span s;
      bool isStr;
      if (!textValue(depth + 1, &s, &isStr) || !textSpace() || p_ == end_)
        return false;
      if (*p_ == ')') {
        ++p_;
        return true;
      }
      if (*p_ != ',')
        return false;
      ++p_;
      if (!textSpace())
        return false;
      if (p_ < end_ && *p_ == ')') {  // a trailing comma
        ++p_;
        return true;
      }
    }
  }

  bool expect(uint8_t c) {
    if (!textSpace() || p_ == end_ || *p_ != c)
      return false;
    ++p_;
    return true;
  }

  bool textDictionary(int depth, bool top) {
    for (;;) {
      if (!textSpace() || p_ == end_)
        return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      Span key, value;
      bool isString;
      if (!textString(&key) || !expect('=') || !textValue(depth, &value, &isString) || !expect(';'))
        return false;
      if (top && isIdentityKey(key) && (!isString || !record(key, value)))
        return false;
    }
  }

  bool textDocument() {
    if (!expect('{') || !textDictionary(1, true) || !textSpace())
      return false;
    return p_ == end_;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  char* id_;
  char* wrapped_;
  bool haveId_ = false;
  bool haveWrapped_ = false;
};

}  // namespace

bool info_scan(const unsigned char* data, size_t size, char* bundle_id, char* wrapped_name) {
  if (size == 0 || (size >= 6 && spanIs({data, 6}, "bplist")))
    return false;
  return Scanner(data, size, bundle_id, wrapped_name).run();
}
