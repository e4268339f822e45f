#include "platform/text/unicode.h"

#include <gtest/gtest.h>

using namespace tavlen;

namespace {

TEST(Unicode, CanonicalEquivalence) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Caf\xC3\xA9", "Cafe\xCC\x81", true},                // precomposed and decomposed é
      {"\xE1\xB8\x8B\xCC\xA3", "d\xCC\xA3\xCC\x87", true},  // marks reordered canonically
      {"\xE2\x84\xAB", "\xC3\x85", true},                   // ANGSTROM SIGN is canonically Å
      {"Cafe", "cafe", false},                              // no case folding
      {"\xEF\xAC\x81", "fi", false},                        // compatibility forms are not equal
      {"", "", true},
      {"a", "", false},
      {"\xFF", "\xFF", true},
      {"\xFF", "\xFE", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::canonicallyEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Unicode, TrimSpaces) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  chatgpt\t", "chatgpt"},
      {"\xC2\xA0x\xE2\x80\x83", "x"},  // no-break space, em space
      {"\nx\n", "\nx\n"},              // line breaks stay
      {" a b ", "a b"},
      {"   ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::trimSpaces(c.in), c.out) << c.in;
}

}  // namespace
