/*
 * Checks URL parsing, decoding, building and clean-up through tables of literal cases, with the
 * input printed on most failures. Several checks go round trip, feeding the text that one method
 * produced to another, so a change to escaping has to suit parsing as well. The working directory
 * is read at run time for the relative path case.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace tavlen;

namespace {

using url::Url;

// Valid and file are separate answers: an absolute path and even the empty text parse as relative
// references, but have no scheme and so are not file URLs.
TEST(Url, ParsesOnlyValidText) {
  struct Case {
    const char* text;
    bool valid;
    bool file;
  } cases[] = {
      {"file:///Applications/Foo%20Bar.app/", true, true},
      {"FILE:///x", true, true},
      {"file://localhost/x", true, true},
      {"file:/x", true, true},
      {"https://example.com/a?b=c#d", true, false},
      {"/Applications/Foo.app", true, false},
      {"", true, false},
      {"file:///Applications/Foo Bar.app/", false, false},
      {"file:///Caf\xC3\xA9.app/", false, false},
      {"file:///a%2", false, false},
      {"file:///a%zz", false, false},
      {"file:///a\"b", false, false},
      {"file:///a|b", false, false},
      {"file:///a#b#c", false, false},
      {"file:///a[b]", false, false},
  };
  for (const Case& c : cases) {
    auto u = Url::parse(c.text);
    EXPECT_EQ(u.has_value(), c.valid) << c.text;
    if (u) {
      EXPECT_EQ(u->isFile(), c.file) << c.text;
      EXPECT_EQ(u->absoluteString(), c.text);
    }
  }
}

TEST(Url, DecodedPath) {
  struct Case {
    const char* text;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///Applications/Foo%20Bar.app/", "/Applications/Foo Bar.app"},
      {"file:///Applications/Caf%C3%A9.app", "/Applications/Caf\xC3\xA9.app"},
      {"file:///", "/"},
      {"file://localhost/tmp/x?query#frag", "/tmp/x"},
      {"file:///bad%FF", std::nullopt},
      {"file:///nul%00", std::nullopt},
  };
  // Dereferenced unchecked, so each text in this table must parse; the last two do, and fail only
  // when decoded.
  for (const Case& c : cases)
    EXPECT_EQ(Url::parse(c.text)->path(), c.path) << c.text;
}

// The last row covers characters that must be escaped, among them '%', '#' and '?', which would
// otherwise be read back as an escape, a fragment or a query.
TEST(Url, FromPathEncodesAsThePlatform) {
  struct Case {
    const char* path;
    bool directory;
    const char* text;
  } cases[] = {
      {"/Applications/Foo Bar.app", true, "file:///Applications/Foo%20Bar.app/"},
      {"/Applications/Foo.app/", true, "file:///Applications/Foo.app/"},
      {"/a/Caf\xC3\xA9!$&'()*+,-.:=@_~", false, "file:///a/Caf%C3%A9!$&'()*+,-.:=@_~"},
      {"/a/%#?;[]\"<>\\^`{|}", false, "file:///a/%25%23%3F%3B%5B%5D%22%3C%3E%5C%5E%60%7B%7C%7D"},
  };
  for (const Case& c : cases) {
    Url u = Url::fromPath(c.path, c.directory);
    EXPECT_EQ(u.absoluteString(), c.text) << c.path;
    EXPECT_TRUE(u.isFile());
    // What we write, we read back.
    ASSERT_TRUE(Url::parse(u.absoluteString()).has_value()) << c.path;
  }
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // path() undoes the escaping, so the directory's name may hold spaces.
  EXPECT_EQ(Url::fromPath("rel/x").path(), std::string(cwd) + "/rel/x");
}

TEST(Url, StandardizedPath) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/Applications/Foo.app/", "/Applications/Foo.app"},
      {"/Applications/./Foo.app", "/Applications/Foo.app"},
      {"/Applications//Foo.app", "/Applications/Foo.app"},
      {"/Applications/x/../Foo.app", "/Applications/Foo.app"},
      {"/../..", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/..", "/a"},
  };
  for (const Case& c : cases) {
    // Both routes to a clean path must agree, the direct one and the one through a file URL's
    // escapes.
    EXPECT_EQ(url::standardizedPath(c.in), c.out) << c.in;
    EXPECT_EQ(Url::fromPath(c.in).standardized().path(), c.out) << c.in;
  }
  EXPECT_EQ(Url::parse("file:///A/./b/../C.app/")->standardized().absoluteString(),
            "file:///A/C.app/");
  // A relative reference whose first segment comes to hold a ':' stays relative.
  std::string relative = Url::parse("gif/../x:y/./C")->standardized().absoluteString();
  // "gif" is removed by "..", which brings "x:y" to the front; without "./" it would be read back
  // as scheme "x".
  EXPECT_EQ(relative, "./x:y/C");
  // Standardizing again drops the "./" and rebuildText adds it back, so the text is stable.
  EXPECT_EQ(Url::parse(relative)->standardized().absoluteString(), relative);
}

}  // namespace
