/*
 * Checks how a Dock tile is claimed by a managed copy's spec, from single path strings up to whole
 * tiles. The first tests cover turning URL text into a path and comparing paths in standardized
 * form, which matching builds on. The later ones build a tile, hand it to matchingSpec with a list
 * of specs and a fake bookmark resolver, and look at which spec comes back. The fake also counts
 * resolutions, so the tests can pin how often a bookmark is resolved.
 */
#include "dock/matching.h"

#include <gtest/gtest.h>

#include "dock/test_support.h"

namespace tavlen::dock {
namespace {

using namespace dock::testing;

TEST(PathFromFileURL, Examples) {
  struct Case {
    std::string text;
    std::optional<std::string> path;
  } cases[] = {
      {"file:///Applications/Foo%20Bar.app/", "/Applications/Foo Bar.app"},
      {"file:///Applications/Caf%C3%A9.app/", "/Applications/Caf\xC3\xA9.app"},
      {"file:///Applications/./x/../Foo.app/", "/Applications/Foo.app"},
      {"file://localhost/Applications/Foo.app/", "/Applications/Foo.app"},
      // Not a URL, but a file URL once "%20" is a space; other escapes stay as they are.
      {"file:///Applications/Foo Bar%20Baz%C3%A9.app/", "/Applications/Foo Bar Baz%C3%A9.app"},
      {"file:///Applications//Foo Bar.app", "/Applications/Foo Bar.app"},
      {"", std::nullopt},
      {"/Applications/Foo.app", std::nullopt},
      {"https://example.com/Foo.app", std::nullopt},
      {"http://a b/", std::nullopt},
      {"fil e:///x", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RebuildManagedDockBookmarks::pathFromFileURL(c.text), c.path) << c.text;
}

TEST(SamePath, Standardizes) {
  for (const char* p :
       {"/Applications/Foo.app/", "/Applications/./Foo.app", "/Applications//Foo.app",
        "/Applications/Foo.app", "/Applications/x/../Foo.app"})
    EXPECT_TRUE(RebuildManagedDockBookmarks::samePath(p, "/Applications/Foo.app")) << p;
  // The same accented letter, once as a single code point and once as "e" plus a combining accent.
  // The bytes differ, so a plain string comparison would fail here.
  EXPECT_TRUE(RebuildManagedDockBookmarks::samePath("/A/Caf\xC3\xA9.app", "/A/Cafe\xCC\x81.app"));
  // Canonical equality does not fold case, even though a disk may.
  EXPECT_FALSE(
      RebuildManagedDockBookmarks::samePath("/Applications/foo.app", "/Applications/Foo.app"));
  // Whole paths are compared, not prefixes: something inside the bundle is not the bundle.
  EXPECT_FALSE(
      RebuildManagedDockBookmarks::samePath("/Applications/Foo.app/x", "/Applications/Foo.app"));
}

TEST(Belongs, ManagedAndPublisherPaths) {
  Spec s = chatgpt();
  EXPECT_TRUE(RebuildManagedDockBookmarks::belongs("/Applications/Tavlen/ChatGPT Copy.app/", s));
  EXPECT_TRUE(RebuildManagedDockBookmarks::belongs("/Applications/ChatGPT.app", s));
  EXPECT_TRUE(RebuildManagedDockBookmarks::belongs("/Users/ann/Applications/ChatGPT.app", s));
  EXPECT_FALSE(RebuildManagedDockBookmarks::belongs("/Users/bob/Applications/ChatGPT.app", s));
  // Without a home the spec has no publisher path under a user's folder, so the path accepted
  // above is now refused.
  s.home = "";
  EXPECT_FALSE(RebuildManagedDockBookmarks::belongs("/Users/ann/Applications/ChatGPT.app", s));
  EXPECT_FALSE(RebuildManagedDockBookmarks::belongs("/Applications/Cursor.app", s));
}

TEST(MatchingSpec, ConditionsAndOrder) {
  Spec a = chatgpt();
  Spec b = cursor();
  // Labels and paths stay those of the first spec; only an empty bundle can tell the two apart.
  Spec emptyBundle = a;
  emptyBundle.providerId = "empty-bundle";
  emptyBundle.managedBundle = "";
  emptyBundle.publisherBundle = "";
  Spec emptyLabel = a;
  emptyLabel.providerId = "empty-label";
  emptyLabel.managedLabel = "";
  struct Case {
    std::string name;
    std::vector<Spec> specs;
    // Filled in the order bundle, label, URL text, bookmark path; fields left out are absent from
    // the tile.
    TileFields tile;
    std::optional<std::string> claimedBy;  // providerId
  } cases[] = {
      {"managed bundle", {a, b}, {"com.tavlen.cursor"}, "cursor"},
      {"publisher bundle", {a, b}, {"com.openai.chat"}, "chatgpt"},
      {"managed label", {a, b}, {std::nullopt, "Cursor Copy"}, "cursor"},
      {"publisher label", {a, b}, {std::nullopt, "ChatGPT"}, "chatgpt"},
      {"label in another case", {a, b}, {std::nullopt, "chatgpt"}, std::nullopt},
      {"managed URL",
       {a, b},
       {std::nullopt, std::nullopt, "file:///Applications/Tavlen/Cursor%20Copy.app/"},
       "cursor"},
      {"publisher URL",
       {a, b},
       {std::nullopt, std::nullopt, "file:///Applications/ChatGPT.app/"},
       "chatgpt"},
      {"URL under the user's home",
       {a, b},
       {std::nullopt, std::nullopt, "file:///Users/ann/Applications/ChatGPT.app/"},
       "chatgpt"},
      {"bookmark into the user's home",
       {b, a},
       {std::nullopt, std::nullopt, std::nullopt, "/Users/ann/Applications/ChatGPT.app"},
       "chatgpt"},
      {"bookmark into a home the spec lacks",
       {b},
       {std::nullopt, std::nullopt, std::nullopt, "/Users/ann/Applications/Cursor.app"},
       std::nullopt},
      {"earlier spec wins over a stronger condition",
       {a, b},
       {"com.tavlen.cursor", "ChatGPT Copy"},
       "chatgpt"},
      {"unrelated tile",
       {a, b},
       {"com.apple.finder", "Finder", "file:///System/Finder.app/"},
       std::nullopt},
      {"no tile-data matches an empty managed bundle", {a, emptyBundle}, {}, "empty-bundle"},
      {"no tile-data matches an empty managed label", {a, emptyLabel}, {}, "empty-label"},
      {"empty publisher bundle never matches", {emptyBundle}, {"x", "y"}, std::nullopt},
      {"no specs", {}, {"com.tavlen.chatgpt"}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeBookmarks bookmarks;
    // Specs are tried in list order, each with all its conditions, before the next. With a bundle
    // naming the second spec and a label naming the first, the first is returned.
    std::optional<Spec> got =
        RebuildManagedDockBookmarks::matchingSpec(c.specs, tile(c.tile), bookmarks);
    EXPECT_EQ(got ? std::optional(got->providerId) : std::nullopt, c.claimedBy);
  }
}

TEST(MatchingSpec, ReadsMistypedTilesAsEmpty) {
  Spec a = chatgpt();
  fakes::FakeBookmarks bookmarks;
  plist::Dictionary t;
  t.set("tile-data", "not a dictionary");
  EXPECT_FALSE(RebuildManagedDockBookmarks::matchingSpec({a}, t, bookmarks).has_value());
  plist::Dictionary data;
  // Each value below has the wrong type. The URL and bookmark texts name a path the spec would
  // claim, so reading them leniently would make this test fail.
  data.set("bundle-identifier", 7);
  data.set("file-label", plist::Array());
  data.set("file-data", "file:///Applications/ChatGPT.app/");
  data.set("book", "bookmark:/Applications/ChatGPT.app");
  t.set("tile-data", data);
  EXPECT_FALSE(RebuildManagedDockBookmarks::matchingSpec({a}, t, bookmarks).has_value());
  EXPECT_EQ(bookmarks.resolutions, 0);  // a "book" that is not data is no bookmark
}

TEST(MatchingSpec, ResolvesTheBookmarkOnce) {
  Spec a = chatgpt();
  // Twenty specs that do not claim the tile come first, so resolving inside the loop over specs
  // would count 21 instead of 1.
  std::vector<Spec> many(20, cursor());
  many.push_back(a);
  fakes::FakeBookmarks bookmarks;
  bookmarks.stale.insert("/Applications/ChatGPT.app");  // stale still counts
  auto got = RebuildManagedDockBookmarks::matchingSpec(
      many, tile({std::nullopt, std::nullopt, std::nullopt, "/Applications/ChatGPT.app"}),
      bookmarks);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->providerId, "chatgpt");
  EXPECT_EQ(bookmarks.resolutions, 1);
  RebuildManagedDockBookmarks::matchingSpec(
      {}, tile({std::nullopt, std::nullopt, std::nullopt, "/x"}), bookmarks);
  // The bookmark is resolved before the specs are looked at, so even an empty list adds one to the
  // running count.
  EXPECT_EQ(bookmarks.resolutions, 2);
}

}  // namespace
}  // namespace tavlen::dock
