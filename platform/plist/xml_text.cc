// The text forms of leaf values inside XML property lists, read strictly and written as the
// platform writes them:
//  - integers: optional white space and sign, then decimal or 0x-hexadecimal digits; from
//    -2^63 to 2^64-1, the values above 2^63-1 kept unsigned. Written in decimal.
//  - reals: a decimal number with optional fraction and exponent, or nan and the infinities.
//    Written with 17 significant digits ("%.17g"), "nan", "+infinity", "-infinity"; zero is
//    "0.0", and negative zero "-0.0" so that its sign survives.
//  - dates: YYYY-MM-DDTHH:MM:SSZ in the proleptic Gregorian calendar, UTC, with a real day and
//    time; whole seconds, so a written date drops its fraction downwards, as the platform's does.
//    Years may have one to eight digits and a sign; writing keeps the same range.
//  - data: base64 with padding, white space allowed anywhere, nothing else.

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "platform/plist/internal.h"

namespace tavlen::plist::internal {
namespace {

constexpr int64_t kMaxYear = 99999999;
// What a byte means inside base64: a digit's value, or one of these.
constexpr uint8_t kPad = 64, kSpace = 65, kBad = 255;
constexpr int64_t kDays1970To2001 = 11323;
constexpr int64_t kSecondsPerDay = 86400;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int digitValue(char c, unsigned base) {
  int v = isDigit(c)             ? c - '0'
          : c >= 'a' && c <= 'f' ? c - 'a' + 10
          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                 : -1;
  return v < static_cast<int>(base) ? v : -1;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != b[i])
      return false;
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

Civil civilFromDays(int64_t z) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int daysInMonth(int64_t y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Two digits at text[at], or -1.
int twoDigits(std::string_view text, size_t at) {
  if (!isDigit(text[at]) || !isDigit(text[at + 1]))
    return -1;
  return (text[at] - '0') * 10 + (text[at + 1] - '0');
}

void appendPadded(std::string& out, uint64_t v, size_t width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(width > static_cast<size_t>(r.ptr - buf) ? width - (r.ptr - buf) : 0, '0');
  out.append(buf, r.ptr);
}

}  // namespace

std::optional<Value> integerFromText(std::string_view t) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < t.size() && isSpace(t[i]))
      ++i;
  };
  skipSpace();
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    negative = t[i] == '-';
    ++i;
    skipSpace();
  }
  unsigned base = 10;
  if (t.size() - i >= 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == t.size())
    return std::nullopt;
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    int d = digitValue(t[i], base);
    if (d < 0 || v > (UINT64_MAX - static_cast<uint64_t>(d)) / base)
      return std::nullopt;
    v = v * base + static_cast<uint64_t>(d);
  }
  if (!negative)
    return Value(v);
  if (v > static_cast<uint64_t>(INT64_MAX) + 1)
    return std::nullopt;
  return Value(static_cast<int64_t>(0 - v));
}

std::optional<double> realFromText(std::string_view t) {
  static const struct {
    const char* name;
    double value;
  } kNamed[] = {
      {"nan", NAN},           {"inf", INFINITY},       {"+inf", INFINITY},      {"-inf", -INFINITY},
      {"infinity", INFINITY}, {"+infinity", INFINITY}, {"-infinity", -INFINITY}};
  for (const auto& n : kNamed)
    if (equalsIgnoringCase(t, n.name))
      return n.value;
  size_t i = 0;
  while (i < t.size() && isSpace(t[i]))
    ++i;
  size_t start = i;
  if (i < t.size() && (t[i] == '+' || t[i] == '-'))
    ++i;
  size_t digits = 0;
  for (; i < t.size() && isDigit(t[i]); ++i)
    ++digits;
  if (i < t.size() && t[i] == '.')
    for (++i; i < t.size() && isDigit(t[i]); ++i)
      ++digits;
  if (digits == 0)
    return std::nullopt;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-'))
      ++i;
    size_t exponentStart = i;
    while (i < t.size() && isDigit(t[i]))
      ++i;
    if (i == exponentStart)
      return std::nullopt;
  }
  if (i != t.size())
    return std::nullopt;
  // The text is a plain decimal number now; strtod rounds it correctly, overflow included,
  // and the C locale keeps "." its decimal point whatever the process's locale.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::string number(t.substr(start));
  return strtod_l(number.c_str(), nullptr, cLocale);
}

std::optional<double> dateFromText(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  size_t yearStart = i;
  while (i < t.size() && isDigit(t[i]))
    ++i;
  size_t yearDigits = i - yearStart;
  // "-MM-DDTHH:MM:SSZ" follows the year.
  if (yearDigits == 0 || yearDigits > 8 || t.size() - i != 16)
    return std::nullopt;
  std::string_view rest = t.substr(i);
  if (rest[0] != '-' || rest[3] != '-' || rest[6] != 'T' || rest[9] != ':' || rest[12] != ':' ||
      rest[15] != 'Z')
    return std::nullopt;
  int64_t year = 0;
  for (size_t k = yearStart; k < yearStart + yearDigits; ++k)
    year = year * 10 + (t[k] - '0');
  if (yearStart == 1)
    year = -year;
  int month = twoDigits(rest, 1), day = twoDigits(rest, 4), hour = twoDigits(rest, 7),
      minute = twoDigits(rest, 10), second = twoDigits(rest, 13);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return std::nullopt;
  int64_t days = daysFromCivil(year, month, day) - kDays1970To2001;
  return static_cast<double>(days * kSecondsPerDay + hour * 3600 + minute * 60 + second);
}

std::optional<Bytes> bytesFromBase64(std::string_view t) {
  static const auto kTable = [] {
    std::array<uint8_t, 256> table;
    table.fill(kBad);
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (uint8_t v = 0; v < 64; ++v)
      table[static_cast<unsigned char>(digits[v])] = v;
    table['='] = kPad;
    for (char c : {' ', '\t', '\n', '\r'})
      table[static_cast<unsigned char>(c)] = kSpace;
    return table;
  }();
  Bytes out;
  out.reserve(t.size() / 4 * 3);
  uint32_t group = 0;
  int inGroup = 0;
  int padding = 0;
  for (char c : t) {
    uint8_t v = kTable[static_cast<unsigned char>(c)];
    if (v < kPad && padding == 0) {
      group = group << 6 | v;
      if (++inGroup == 4) {
        out.push_back(static_cast<uint8_t>(group >> 16));
        out.push_back(static_cast<uint8_t>(group >> 8));
        out.push_back(static_cast<uint8_t>(group));
        group = 0;
        inGroup = 0;
      }
    } else if (v == kPad && inGroup >= 2) {
      // Padding fills the last group from its third character on, and nothing follows it.
      ++padding;
      group <<= 6;
      if (++inGroup == 4) {
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (padding == 1)
          out.push_back(static_cast<uint8_t>(group >> 8));
        inGroup = 0;
      }
    } else if (v != kSpace) {
      return std::nullopt;
    }
  }
  if (inGroup != 0)
    return std::nullopt;
  return out;
}

void appendInteger(std::string& out, const Value& integer) {
  char buf[24];
  auto r = integer.unsignedInteger()
               ? std::to_chars(buf, buf + sizeof buf, *integer.unsignedInteger())
               : std::to_chars(buf, buf + sizeof buf, *integer.integer());
  out.append(buf, r.ptr);
}

void appendReal(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d > 0 ? "+infinity" : "-infinity";
  } else if (d == 0) {
    out += std::signbit(d) ? "-0.0" : "0.0";
  } else {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
    out.append(buf, r.ptr);
  }
}

bool appendDate(std::string& out, double t) {
  if (!std::isfinite(t))
    return false;
  double whole = std::floor(t);
  // Past this many seconds the year no longer fits the text form (and doubles lose seconds).
  if (std::fabs(whole) > static_cast<double>((kMaxYear + 1) * 366 * kSecondsPerDay))
    return false;
  int64_t seconds = static_cast<int64_t>(whole);
  int64_t days = seconds / kSecondsPerDay;
  int64_t inDay = seconds % kSecondsPerDay;
  if (inDay < 0) {
    inDay += kSecondsPerDay;
    --days;
  }
  Civil c = civilFromDays(days + kDays1970To2001);
  if (c.year > kMaxYear || c.year < -kMaxYear)
    return false;
  // The year as "%04d" prints it: four places, the sign taking one of them.
  if (c.year < 0) {
    out += '-';
    appendPadded(out, static_cast<uint64_t>(-c.year), 3);
  } else {
    appendPadded(out, static_cast<uint64_t>(c.year), 4);
  }
  out += '-';
  appendPadded(out, static_cast<uint64_t>(c.month), 2);
  out += '-';
  appendPadded(out, static_cast<uint64_t>(c.day), 2);
  out += 'T';
  appendPadded(out, static_cast<uint64_t>(inDay / 3600), 2);
  out += ':';
  appendPadded(out, static_cast<uint64_t>(inDay / 60 % 60), 2);
  out += ':';
  appendPadded(out, static_cast<uint64_t>(inDay % 60), 2);
  out += 'Z';
  return true;
}

void appendBase64Lines(std::string& out, const Bytes& bytes, int indent) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t tabs = static_cast<size_t>(std::min(indent, 8));
  size_t lineChars = 76 - 8 * tabs;  // always a multiple of four
  size_t lineBytes = lineChars / 4 * 3;
  size_t lines = (bytes.size() + lineBytes - 1) / lineBytes;
  // The whole text is sized first and filled in place.
  size_t at = out.size();
  out.resize(at + (bytes.size() + 2) / 3 * 4 + lines * (tabs + 1));
  char* p = out.data() + at;
  for (size_t start = 0; start < bytes.size(); start += lineBytes) {
    size_t end = std::min(bytes.size(), start + lineBytes);
    for (size_t t = 0; t < tabs; ++t)
      *p++ = '\t';
    size_t i = start;
    for (; i + 3 <= end; i += 3) {
      uint32_t g = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
      *p++ = kAlphabet[g >> 18];
      *p++ = kAlphabet[g >> 12 & 63];
      *p++ = kAlphabet[g >> 6 & 63];
      *p++ = kAlphabet[g & 63];
    }
    if (i < end) {
      uint32_t g = uint32_t{bytes[i]} << 16 | (i + 1 < end ? uint32_t{bytes[i + 1]} << 8 : 0);
      *p++ = kAlphabet[g >> 18];
      *p++ = kAlphabet[g >> 12 & 63];
      *p++ = i + 1 < end ? kAlphabet[g >> 6 & 63] : '=';
      *p++ = '=';
    }
    *p++ = '\n';
  }
}

}  // namespace tavlen::plist::internal
