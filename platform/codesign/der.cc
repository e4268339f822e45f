// Rules kept here, as the bytes come from files anyone can sign or damage:
//  1. Every length is checked against the bytes left before anything is read under it
//     (cms_verify_test: Der.AcceptsOnlyDefiniteMinimalLengthsThatFit).
//  2. Only definite, minimal lengths of at most four bytes and one-byte tags are accepted: DER
//     has exactly one encoding of each value, so anything else is not a signature of ours
//     (the same test; profile_test: "indefinite length", "length in the long form").
//  3. Nothing is copied or allocated while reading; elements are views into the input.
//  4. INTEGERs are minimal, BOOLEAN TRUE is 0xFF, a BIT STRING's unused bits are zero and a named
//     bit list has no trailing zero bits: the values DER has one encoding for are read only in it
//     (cms_verify_test: Der.ValuesHaveOneForm; profile_test: "padded serial", "keyUsage bits in
//     the unused bits", "critical flag as BOOLEAN 0x01").

#include "platform/codesign/der.h"

namespace tavlen::codesign::der {

std::optional<Element> Reader::next() {
  std::span<const uint8_t> in = rest_;
  if (in.size() < 2 || (in[0] & 0x1F) == 0x1F)
    return std::nullopt;  // nothing left, or a tag number that takes more bytes
  size_t at = 1;
  size_t length = in[at++];
  if (length & 0x80) {
    size_t n = length & 0x7F;
    if (n == 0 || n > 4 || in.size() - at < n || in[at] == 0)
      return std::nullopt;  // indefinite, too long, cut short or not minimal
    length = 0;
    for (size_t i = 0; i < n; ++i)
      length = length << 8 | in[at++];
    if (length < 0x80)
      return std::nullopt;  // the short form would do
  }
  if (in.size() - at < length)
    return std::nullopt;
  Element e{in[0], in.subspan(at, length), in.first(at + length)};
  rest_ = in.subspan(at + length);
  return e;
}

std::optional<Element> Reader::next(uint8_t tag) {
  if (peekTag() != tag)
    return std::nullopt;
  return next();
}

std::optional<Element> only(std::span<const uint8_t> bytes) {
  Reader r(bytes);
  std::optional<Element> e = r.next();
  if (!e || !r.atEnd())
    return std::nullopt;
  return e;
}

std::optional<std::string> oidText(std::span<const uint8_t> content) {
  if (content.empty() || content.size() > 64)
    return std::nullopt;
  std::string text;
  uint64_t value = 0;
  bool first = true;
  for (size_t i = 0; i < content.size(); ++i) {
    uint8_t b = content[i];
    if (value == 0 && b == 0x80)
      return std::nullopt;  // a leading zero group
    if (value >> 56)
      return std::nullopt;  // more than the arcs we ever compare
    value = value << 7 | (b & 0x7F);
    if (b & 0x80) {
      if (i + 1 == content.size())
        return std::nullopt;  // the last group must end
      continue;
    }
    if (first) {
      uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(value - 40 * top);
      first = false;
    } else {
      text += "." + std::to_string(value);
    }
    value = 0;
  }
  return text;
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool digits(std::span<const uint8_t> s, size_t at, size_t n, unsigned& out) {
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9')
      return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::optional<int64_t> timeOf(const Element& e) {
  std::span<const uint8_t> s = e.content;
  size_t yearDigits = e.tag == kUtcTime ? 2 : e.tag == kGeneralizedTime ? 4 : 0;
  if (yearDigits == 0 || s.size() != yearDigits + 11 || s.back() != 'Z')
    return std::nullopt;
  unsigned year, month, day, hour, minute, second;
  size_t at = yearDigits;
  if (!digits(s, 0, yearDigits, year) || !digits(s, at, 2, month) || !digits(s, at + 2, 2, day) ||
      !digits(s, at + 4, 2, hour) || !digits(s, at + 6, 2, minute) || !digits(s, at + 8, 2, second))
    return std::nullopt;
  if (e.tag == kUtcTime)
    year += year < 50 ? 2000 : 1900;
  static constexpr unsigned kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month < 1 || month > 12 || day < 1 || day > kDaysIn[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

bool isMinimalInteger(std::span<const uint8_t> v) {
  if (v.empty())
    return false;
  if (v.size() > 1 && ((v[0] == 0 && !(v[1] & 0x80)) || (v[0] == 0xFF && (v[1] & 0x80))))
    return false;  // the first byte only repeats the sign of the second
  return true;
}

std::optional<uint64_t> smallUnsigned(const Element& e) {
  std::span<const uint8_t> v = e.content;
  if (e.tag != kInteger || !isMinimalInteger(v) || (v[0] & 0x80))
    return std::nullopt;  // not minimal, or negative
  if (v[0] == 0)
    v = v.subspan(1);
  if (v.size() > 8)
    return std::nullopt;
  uint64_t n = 0;
  for (uint8_t b : v)
    n = n << 8 | b;
  return n;
}

bool isPositiveInteger(const Element& e) {
  if (e.tag != kInteger || !isMinimalInteger(e.content) || (e.content[0] & 0x80))
    return false;
  for (uint8_t b : e.content)
    if (b != 0)
      return true;
  return false;
}

bool isTrue(const Element& e) {
  return e.tag == kBoolean && e.content.size() == 1 && e.content[0] == 0xFF;
}

std::optional<std::span<const uint8_t>> wholeBytesOf(const Element& bitString) {
  if (bitString.tag != kBitString || bitString.content.empty() || bitString.content[0] != 0)
    return std::nullopt;
  return bitString.content.subspan(1);
}

std::optional<uint16_t> namedBitsOf(const Element& bitString) {
  std::span<const uint8_t> c = bitString.content;
  if (bitString.tag != kBitString || c.empty() || c[0] > 7 || c.size() > 3)
    return std::nullopt;
  if (c.size() == 1)
    return c[0] == 0 ? std::optional<uint16_t>(0) : std::nullopt;  // no bits at all
  uint8_t last = c.back();
  // The last used bit is set and every bit after it (the unused ones) is clear.
  if (last == 0 || (last & ((1u << c[0]) - 1)) != 0 || !(last & (1u << c[0])))
    return std::nullopt;
  uint16_t bits = 0;
  for (size_t i = 1; i < c.size(); ++i)  // bit n of the string is value bit n
    for (int b = 0; b < 8; ++b)
      if (c[i] & (0x80 >> b))
        bits |= static_cast<uint16_t>(1u << ((i - 1) * 8 + static_cast<size_t>(b)));
  return bits;
}

}  // namespace tavlen::codesign::der
