/*
 * Compares and trims UTF-8 text with utf8proc. Comparison tries the cheap answers first, equal
 * bytes and then plain ASCII, and only then allocates decomposed forms of both sides. Trimming
 * decodes one character at a time and copies out the range that is left.
 */
#include "platform/text/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace tavlen::text {
namespace {

bool isAscii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80)
      return false;
  return true;
}

// Without a compatibility option, a ligature such as U+FB01 stays distinct from "fi".
std::optional<std::string> decomposed(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE));
  // Takes the malloc'd buffer before the error check, so each return frees it.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// The tab is named apart because its category is control, not Zs.
bool isTrimmed(utf8proc_int32_t cp) {
  return cp == '\t' || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

}  // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  // Plain ASCII has a single canonical form; most comparisons end here.
  if (isAscii(a) && isAscii(b))
    return false;
  auto da = decomposed(a);
  auto db = decomposed(b);
  if (!da || !db)
    return false;
  return *da == *db;
}

// For " a b ", begin is 1 and end moves to 2, then 4, giving "a b"; with spaces alone, end stays
// at begin.
std::string trimSpaces(std::string_view s) {
  auto cpAt = [&](size_t i, utf8proc_int32_t* cp) {
    return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                            static_cast<utf8proc_ssize_t>(s.size() - i), cp);
  };
  size_t begin = 0;
  while (begin < s.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = cpAt(begin, &cp);
    if (n <= 0 || !isTrimmed(cp))
      break;
    begin += static_cast<size_t>(n);
  }
  // Walk forward remembering where the last untrimmed character ended.
  size_t end = begin;
  for (size_t i = begin; i < s.size();) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = cpAt(i, &cp);
    if (n <= 0) {  // invalid byte: keep it, it is not a space
      i += 1;
      end = i;
      continue;
    }
    i += static_cast<size_t>(n);
    if (!isTrimmed(cp))
      end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

}  // namespace tavlen::text
