/*
 * Calls apply directly on single tiles, with fake bookmarks in place of the platform's. The tests
 * build a tile, run apply and compare the returned TileDecision, the tile itself, which apply
 * edits in place, or both. They cover the choice between already owned, report only and rebuilt,
 * the exact dictionary a rebuild leaves, containers of the wrong type, and errors thrown before
 * the rewrite begins. Every run gets its own FakeBookmarks, so counters and faults do not carry
 * over.
 */
#include "dock/rewrite.h"

#include <gtest/gtest.h>

#include <functional>

#include "dock/test_support.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"

namespace tavlen::dock {
namespace {

using namespace dock::testing;

const std::string kManaged = "/Applications/Tavlen/ChatGPT Copy.app";
const std::string kManagedURL = "file:///Applications/Tavlen/ChatGPT%20Copy.app/";

TEST(Apply, Decisions) {
  Spec s = chatgpt();
  // A tile counts as owned only when bookmark, bundle, label and URL all match, and several cases
  // break just one of them. With no bookmark, or one that fails to resolve, resolved is empty and
  // stale is true. In the case without a URL the bookmark is fresh, so stale stays false although
  // the reason is still stale_or_unowned.
  struct Case {
    std::string name;
    TileFields tile;
    std::set<std::string> staleBookmarks;
    std::set<std::string> unresolvable;
    RebuildManagedDockBookmarks::TileDecision verify;   // index 3, provider chatgpt
    RebuildManagedDockBookmarks::TileDecision rebuild;  // the same tile in a rebuilding run
  } cases[] = {
      {"already owned",
       {"com.tavlen.chatgpt", "ChatGPT Copy", kManagedURL, kManaged},
       {},
       {},
       {3, "chatgpt", false, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "already_owned"},
       {3, "chatgpt", false, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "already_owned"}},
      {"owned but another label",
       {"com.tavlen.chatgpt", "ChatGPT", kManagedURL, kManaged},
       {},
       {},
       {3, "chatgpt", false, "ChatGPT", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "stale_or_unowned"},
       {3, "chatgpt", true, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "rebuilt_owned_bookmark"}},
      {"stale bookmark to the managed copy",
       {"com.tavlen.chatgpt", "ChatGPT Copy", kManagedURL, kManaged},
       {kManaged},
       {},
       {3, "chatgpt", false, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, true,
        "stale_or_unowned"},
       {3, "chatgpt", true, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "rebuilt_owned_bookmark"}},
      {"no bookmark",
       {"com.tavlen.chatgpt", "ChatGPT Copy", kManagedURL, std::nullopt},
       {},
       {},
       {3, "chatgpt", false, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, "", true,
        "stale_or_unowned"},
       {3, "chatgpt", true, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "rebuilt_owned_bookmark"}},
      {"unresolvable bookmark",
       {"com.tavlen.chatgpt", "ChatGPT Copy", kManagedURL, "/gone"},
       {},
       {"/gone"},
       {3, "chatgpt", false, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, "", true,
        "stale_or_unowned"},
       {3, "chatgpt", true, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "rebuilt_owned_bookmark"}},
      {"fresh bookmark but no URL",
       {"com.tavlen.chatgpt", "ChatGPT Copy", std::nullopt, kManaged},
       {},
       {},
       {3, "chatgpt", false, "ChatGPT Copy", "com.tavlen.chatgpt", "", kManaged, false,
        "stale_or_unowned"},
       {3, "chatgpt", true, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "rebuilt_owned_bookmark"}},
      {"publisher's tile with a stale bookmark",
       {"com.openai.chat", "ChatGPT", "file:///Applications/ChatGPT.app/",
        "/Applications/ChatGPT.app"},
       {"/Applications/ChatGPT.app"},
       {},
       {3, "chatgpt", false, "ChatGPT", "com.openai.chat", "file:///Applications/ChatGPT.app/",
        "/Applications/ChatGPT.app", true, "stale_or_unowned"},
       {3, "chatgpt", true, "ChatGPT Copy", "com.tavlen.chatgpt", kManagedURL, kManaged, false,
        "rebuilt_owned_bookmark"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool verifyOnly : {true, false}) {
      fakes::FakeBookmarks bookmarks;
      // This set affects bookmarks already in a tile, not those made by create: in the case of the
      // stale bookmark to the managed copy, kManaged is listed here and the rebuild still proves
      // its new bookmark fresh.
      bookmarks.stale = c.staleBookmarks;
      bookmarks.unresolvable = c.unresolvable;
      plist::Dictionary t = tile(c.tile);
      plist::Dictionary before = t;
      RebuildManagedDockBookmarks::TileDecision d =
          RebuildManagedDockBookmarks::apply(s, t, 3, verifyOnly, bookmarks);
      EXPECT_EQ(d, verifyOnly ? c.verify : c.rebuild)
          << (verifyOnly ? "verify-only" : "rebuilding");
      // An owned tile stays untouched in a rebuilding run too. The comparison relies on the tiles
      // having a tile-data dictionary from the start, because apply inserts an empty one where it
      // is missing, even when only verifying.
      if (!d.changed) {
        EXPECT_EQ(t, before);
      }
      if (verifyOnly) {
        EXPECT_EQ(bookmarks.creations, 0);
      }
    }
  }
}

TEST(Apply, RebuildWritesTheManagedCopyAndKeepsTheRest) {
  Spec s = chatgpt();
  fakes::FakeBookmarks bookmarks;
  plist::Dictionary t = tile({"com.openai.chat", "ChatGPT", "file:///Applications/ChatGPT.app/",
                              "/Applications/ChatGPT.app"});
  // This value, file-type and _CFURLStringType differ from what a rebuild writes, so the test
  // shows them being overwritten; dock-extra and extra are keys apply does not touch and has to
  // leave.
  t.set("tile-type", "directory-tile");
  // Looked up after the set on t, since adding a key can move the dictionary's storage and leave
  // an earlier pointer dangling.
  plist::Dictionary* data = t.find("tile-data")->dictionary();
  data->set("file-type", 1);
  data->set("dock-extra", true);
  data->find("file-data")->dictionary()->set("_CFURLStringType", 0);
  data->find("file-data")->dictionary()->set("extra", "kept");

  RebuildManagedDockBookmarks::apply(s, t, 0, false, bookmarks);

  plist::Dictionary expectedData;
  plist::Dictionary fileData;
  fileData.set("_CFURLString", kManagedURL);
  fileData.set("_CFURLStringType", 15);
  fileData.set("extra", "kept");
  expectedData.set("bundle-identifier", "com.tavlen.chatgpt");
  expectedData.set("file-label", "ChatGPT Copy");
  expectedData.set("file-data", fileData);
  expectedData.set("book", fakes::FakeBookmarks::createdDataFor(kManaged));
  expectedData.set("file-type", 41);
  expectedData.set("dock-extra", true);
  plist::Dictionary expected;
  // Not set in this test: it comes from tile() and must pass through unchanged.
  expected.set("GUID", int64_t{2725453267});
  expected.set("tile-data", expectedData);
  expected.set("tile-type", "file-tile");
  EXPECT_EQ(plist::Value(t), plist::Value(expected));
  EXPECT_EQ(bookmarks.creations, 1);
  EXPECT_EQ(bookmarks.resolutions, 2);  // the old bookmark and the proof of the new one
}

TEST(Apply, MistypedContainersAreReplaced) {
  Spec s = chatgpt();
  for (bool verifyOnly : {true, false}) {
    fakes::FakeBookmarks bookmarks;
    plist::Dictionary t;
    // A number where a dictionary belongs is replaced before apply looks at verifyOnly, so both
    // runs end with a dictionary.
    t.set("tile-data", 5);
    RebuildManagedDockBookmarks::apply(s, t, 0, verifyOnly, bookmarks);
    const plist::Dictionary* data = t.find("tile-data")->dictionary();
    ASSERT_NE(data, nullptr);
    if (verifyOnly) {
      // The inserted dictionary stays empty, as a verify-only run returns before the rewrite step.
      EXPECT_TRUE(data->empty());
    } else {
      ASSERT_NE(data->find("file-data"), nullptr);
      EXPECT_EQ(*data->find("file-data")->dictionary()->find("_CFURLString")->string(),
                kManagedURL);
    }
  }
  fakes::FakeBookmarks bookmarks;
  plist::Dictionary t = tile({});
  // One level down, file-data is replaced only in the rewrite step, so this part needs a
  // rebuilding run.
  t.find("tile-data")->dictionary()->set("file-data", "not a dictionary");
  RebuildManagedDockBookmarks::apply(s, t, 0, false, bookmarks);
  EXPECT_NE(t.find("tile-data")->dictionary()->find("file-data")->dictionary(), nullptr);
}

// Callers read the rewrite's own failure on standard error; the other tests use the names.
TEST(Apply, RewriteErrorKeepsItsPublishedValues) {
  EXPECT_EQ(std::string(kDockErrorDomain), "tavlen.dock");
  EXPECT_EQ(kRewriteErrorCode, 2);
}

TEST(Apply, FailuresLeaveTheTileAlone) {
  Spec s = chatgpt();
  // The dot and the closing slash make the spelling differ from kManaged, under which the faults
  // are registered. The faults still have to take effect, while the error text quotes the path
  // exactly as the spec spells it.
  s.managedPath = "/Applications/Tavlen/./ChatGPT Copy.app/";
  const std::string rewriteError =
      platform::Error(
          kDockErrorDomain, kRewriteErrorCode,
          "native bookmark for /Applications/Tavlen/./ChatGPT Copy.app/ did not resolve "
          "to the managed app")
          .description();
  // The creation error comes through apply as it is. The other three reach the proof check, which
  // treats no result, a stale one and a different path alike, hence the shared text.
  struct Case {
    std::string name;
    std::function<void(fakes::FakeBookmarks&)> arrange;
    std::string error;
  } cases[] = {
      {"creation fails", [](auto& b) { b.cannotCreate.insert(kManaged); },
       platform::Error(platform::kCocoaErrorDomain, platform::kFileNoSuchFileError,
                       "The file couldn't be opened because it doesn't exist.")
           .description()},
      {"proof does not resolve", [](auto& b) { b.createdUnresolvable.insert(kManaged); },
       rewriteError},
      {"proof is stale", [](auto& b) { b.createdStale.insert(kManaged); }, rewriteError},
      {"proof leads elsewhere",
       [](auto& b) { b.createdRedirect[kManaged] = "/Applications/ChatGPT.app"; }, rewriteError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeBookmarks bookmarks;
    c.arrange(bookmarks);
    plist::Dictionary t = tile({"com.openai.chat", "ChatGPT"});
    plist::Dictionary before = t;
    try {
      RebuildManagedDockBookmarks::apply(s, t, 0, false, bookmarks);
      ADD_FAILURE() << "no error";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.description(), c.error);
    }
    // Holds because the bookmark is created and proven before the first of the rewriting steps.
    EXPECT_EQ(t, before);
  }
}

}  // namespace
}  // namespace tavlen::dock
