/*
 * Pins down which old-style texts are accepted and which are refused. One table compares each
 * parsed tree, and the format detected for it, with an expected value; the other asks only that
 * each malformed text gives some error, without fixing its wording.
 */
#include <gtest/gtest.h>

#include "platform/plist/codec.h"
#include "platform/plist/test_util.h"

namespace tavlen::plist {
namespace {

using testing::array;
using testing::bytesOf;
using testing::dict;
using testing::parseError;
using testing::parseText;

// Expected leaves are strings or data even where the text looks like a number: k = 2 gives "2".
// The adjacent \UD83D and \UDE00 escapes must join into one four-byte character.
TEST(OpenStepFormat, Reads) {
  struct Case {
    std::string name;
    std::string text;
    Value expected;
  } cases[] = {
      {"Info.plist as written by hand",
       "// managed copy\n{\n  CFBundleIdentifier = com.tavlen.chatgpt;\n"
       "  TavlenWrappedExecutable = \"ChatGPT\"; /* the provider */\n}\n",
       dict(
           {{"CFBundleIdentifier", "com.tavlen.chatgpt"}, {"TavlenWrappedExecutable", "ChatGPT"}})},
      {"array with trailing comma", "( a, \"b c\", )", array({"a", "b c"})},
      {"empty containers", "{ a = (); b = {}; }", dict({{"a", Array()}, {"b", Dictionary()}})},
      {"data", "<0fbd 77\n 00>", Bytes{0x0f, 0xbd, 0x77, 0x00}},
      {"empty data", "<>", Bytes{}},
      {"escapes", "\"tab\\t nl\\n quote\\\" bs\\\\ oct\\101 \\U00e9 \\UD83D\\UDE00\"",
       "tab\t nl\n quote\" bs\\ octA \xC3\xA9 \xF0\x9F\x98\x80"},
      {"single quotes", "'say \\'hi\\''", "say 'hi'"},
      {"unquoted characters", "{ path = /usr/local/bin:$PATH-x_y+z.1; }",
       dict({{"path", "/usr/local/bin:$PATH-x_y+z.1"}})},
      {"UTF-8 text", "\"caf\xC3\xA9\"", "caf\xC3\xA9"},
      {"strings file", "\"a\" = \"1\";\nb = (x);\n", dict({{"a", "1"}, {"b", array({"x"})}})},
      {"last duplicate key wins", "{ k = 1; k = 2; }", dict({{"k", "2"}})},
      {"byte-order mark", "\xEF\xBB\xBF{ a = b; }", dict({{"a", "b"}})},
      {"nested", "{ a = ( { b = <01>; } ); }", dict({{"a", array({dict({{"b", Bytes{1}}})})}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = parseText(c.text);
    // Checked as well as the tree, so that a text taken for another format cannot pass by giving
    // equal values.
    EXPECT_EQ(d.format, Format::OpenStep);
    EXPECT_EQ(d.root, c.expected);
  }
}

// Several cases are one step from a legal text: "{ a = b }" lacks only the semicolon, and "'two'
// 'strings'" has a complete value followed by neither the end nor '='.
TEST(OpenStepFormat, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "   // only a comment\n",
      "{ a = b }",
      "{ a b; }",
      "{ (x) = y; }",
      "( a b )",
      "( a, ",
      "\"unterminated",
      "<0g>",
      "<012>",
      "<01",
      "/* open comment",
      "{ a = b; } trailing",
      "\"\\UD83D alone\"",
      "\"\\UDE00\"",
      "\"\\777\"",
      "\"\xC3(\"",
      "@",
      "'two' 'strings'",
      "{ = b; }",
  };
  for (const char* text : cases)
    EXPECT_NE(parseError(bytesOf(text)), "") << text;
}

}  // namespace
}  // namespace tavlen::plist
