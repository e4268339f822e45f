// The old-style text format: { key = value; }, ( a, b ), "quoted" and unquoted strings,
// <hex data>, and // and /* */ comments.
// Nesting is bounded by kMaxDepth and every read is checked against the end of the input.

#include <cstdint>
#include <string>

#include "platform/foundation/bytes.h"
#include "platform/plist/codec.h"
#include "platform/plist/internal.h"
#include "platform/plist/openstep_syntax.h"
#include "platform/text/utf8.h"

namespace tavlen::plist::internal {
namespace {

using openstep::isUnquotedChar;

// A recursive-descent parser with a single cursor, p_, that moves through borrowed bytes; they
// must outlive the Reader. value picks the form from the first byte and steps over an opening
// mark, and the method for that form leaves p_ just past the closing one.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b)
      : begin_(b.data()), p_(b.data()), end_(b.data() + b.size()) {}

  // Which kind of file this is shows only after the first value. For "a" = "1"; the value read is
  // a string and the next byte is '=', so the text is a dictionary without braces.
  Value document() {
    skip();
    if (p_ == end_)
      corrupt("no value in the text");
    const uint8_t* start = p_;
    Value v = value(1);
    skip();
    if (p_ == end_)
      return v;
    // A strings file: top-level "key = value;" pairs without the braces.
    if (v.string() && *p_ == '=') {
      // dictionaryBody reads its own keys, so the first one must be read again from its start.
      p_ = start;
      return dictionaryBody(1, /*braced=*/false);
    }
    fail("unexpected text after the value");
  }

 private:
  [[noreturn]] void fail(const char* why) {
    corrupt(std::string(why) + " at byte " + std::to_string(offset()));
  }
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  void skip() {
    if (!openstep::skipSpace(p_, end_))
      fail("unterminated comment");
  }

  void expect(uint8_t c, const char* why) {
    skip();
    if (p_ == end_ || *p_ != c)
      fail(why);
    ++p_;
  }

  // Each nested key, value or array item is read at depth + 1, so this one check bounds all the
  // recursion.
  Value value(int depth) {
    if (depth > kMaxDepth)
      fail("nesting too deep");
    skip();
    if (p_ == end_)
      fail("unexpected end of the text");
    uint8_t c = *p_;
    if (c == '{') {
      ++p_;
      return dictionaryBody(depth, /*braced=*/true);
    }
    if (c == '(') {
      ++p_;
      return array(depth);
    }
    if (c == '<') {
      ++p_;
      return data();
    }
    if (c == '"' || c == '\'') {
      ++p_;
      return quoted(c);
    }
    if (isUnquotedChar(c)) {
      const uint8_t* s = p_;
      while (p_ < end_ && isUnquotedChar(*p_))
        ++p_;
      return std::string(s, p_);
    }
    fail("unexpected character");
  }

  // A braced body ends only at '}' and an unbraced one only at the end of the input. Running out
  // of text inside braces falls through to value, which reports it.
  Value dictionaryBody(int depth, bool braced) {
    DictionaryBuilder d;
    for (;;) {
      skip();
      if (braced && p_ < end_ && *p_ == '}') {
        ++p_;
        return d.take();
      }
      if (!braced && p_ == end_)
        return d.take();
      // Read as a general value, so quoted and unquoted keys both work; other kinds are then
      // refused.
      Value key = value(depth + 1);
      if (!key.string())
        fail("dictionary key is not a string");
      expect('=', "expected '=' after a dictionary key");
      Value v = value(depth + 1);
      expect(';', "expected ';' after a dictionary value");
      // The last value given for a key wins, as on the platform.
      d.add(*key.string(), std::move(v));
    }
  }

  Value array(int depth) {
    Array a;
    // The empty array is settled before the loop, because the loop expects an item first. So "()"
    // is accepted and "(,)" is not.
    skip();
    if (p_ < end_ && *p_ == ')') {
      ++p_;
      return a;
    }
    for (;;) {
      a.append(value(depth + 1));
      skip();
      if (p_ == end_)
        fail("unterminated array");
      if (*p_ == ')') {
        ++p_;
        return a;
      }
      if (*p_ != ',')
        fail("expected ',' or ')' in an array");
      ++p_;
      skip();
      if (p_ < end_ && *p_ == ')') {  // a trailing comma is allowed
        ++p_;
        return a;
      }
    }
  }

  Value data() {
    Bytes b;
    // The first hex digit of a byte waits here, with -1 for none. White space or comments may come
    // between the two: <0 f> gives 0x0F.
    int high = -1;
    for (;;) {
      skip();
      if (p_ == end_)
        fail("unterminated data");
      uint8_t c = *p_++;
      if (c == '>')
        break;
      int h = bytes::hexDigitValue(c);
      if (h < 0)
        fail("bad character in data");
      if (high < 0) {
        high = h;
      } else {
        b.push_back(static_cast<uint8_t>(high << 4 | h));
        high = -1;
      }
    }
    // In <012> the byte 0x01 is complete but the 2 still waits, so the data is refused.
    if (high >= 0)
      fail("odd number of hex digits in data");
    return b;
  }

  // Nothing calls skip here: white space and comment marks inside quotes are text.
  Value quoted(uint8_t quote) {
    std::string out;
    uint32_t pendingHigh = 0;  // a UTF-16 high surrogate from \U waiting for its pair
    for (;;) {
      if (p_ == end_)
        fail("unterminated string");
      uint8_t c = *p_++;
      if (c == quote)
        break;
      if (c != '\\') {
        if (pendingHigh)
          fail("unpaired surrogate in string");
        // Raw bytes are copied unchanged, so a multi-byte character passes through piece by piece;
        // the check at the end covers the whole string.
        out += static_cast<char>(c);
        continue;
      }
      if (p_ == end_)
        fail("unterminated string");
      c = *p_++;
      uint32_t cp;
      switch (c) {
        case 'a': cp = '\a'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'v': cp = '\v'; break;
        case 'U':
        case 'u': {
          cp = 0;
          int digits = 0;
          // Takes one to four digits, so in \U00e91 the final 1 is ordinary text after U+00E9.
          while (digits < 4 && p_ < end_ && bytes::hexDigitValue(*p_) >= 0) {
            cp = cp << 4 | static_cast<uint32_t>(bytes::hexDigitValue(*p_++));
            ++digits;
          }
          if (digits == 0)
            fail("\\U without hex digits");
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            cp = c - '0';
            // Up to three octal digits in all: \101 is 64 + 1 = 65, 'A', while \777 is 511 and is
            // refused below. The result is a code point, so values above 127 become two bytes of
            // UTF-8.
            for (int i = 0; i < 2 && p_ < end_ && *p_ >= '0' && *p_ <= '7'; ++i)
              cp = cp << 3 | static_cast<uint32_t>(*p_++ - '0');
            if (cp > 0xFF)
              fail("octal escape out of range");
          } else {
            cp = c;  // \" \' \\ and any other character stand for themselves
          }
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pendingHigh)
          fail("unpaired surrogate in string");
        pendingHigh = cp;
        continue;
      }
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (!pendingHigh)
          fail("unpaired surrogate in string");
        // For \UD83D\UDE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        cp = 0x10000 + ((pendingHigh - 0xD800) << 10) + (cp - 0xDC00);
        pendingHigh = 0;
      } else if (pendingHigh) {
        fail("unpaired surrogate in string");
      }
      text::appendUtf8(out, cp);
    }
    // A high surrogate that ends the string never met its pair.
    if (pendingHigh)
      fail("unpaired surrogate in string");
    if (!text::validUtf8(out))
      fail("string is not valid UTF-8");
    return out;
  }

  // Kept only to turn the cursor into the byte offset shown in errors.
  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
};

}  // namespace

Value readOpenStep(std::span<const uint8_t> bytes) {
  return Reader(bytes).document();
}

}  // namespace tavlen::plist::internal
