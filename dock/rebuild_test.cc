/*
 * Runs the whole Dock rebuild through RebuildManagedDockBookmarks::main and checks what a caller
 * can observe: exit status, both output streams and the stored plist. Typically a test stores a
 * plist under kDock with putDock, calls run with command line arguments, and reads the result from
 * the Outcome and the fakes. The fakes belong to the fixture, so what one run writes is what the
 * next run in the same test reads. Status 2 goes with bad arguments, a wrongly shaped plist or a
 * tile leading elsewhere, status 1 with unreadable files and a lost report.
 */
#include "dock/rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "dock/rewrite.h"
#include "dock/test_support.h"
#include "platform/plist/codec.h"
#include "platform/plist/test_malformed_xml.h"
#include "platform/testing/fake_files.h"

namespace tavlen::dock {
namespace {

using namespace dock::testing;

const std::string kDock = "/Users/ann/Library/Preferences/com.apple.dock.plist";
const std::string kSpec =
    "chatgpt|com.tavlen.chatgpt|/Applications/Tavlen/ChatGPT Copy.app|ChatGPT Copy|ChatGPT.app|"
    "com.openai.chat|/Users/ann";
// The two closing bars leave the publisher bundle and the home empty, yet they still count as
// fields, so the value has the seven that parseSpec demands.
const std::string kCursorSpec =
    "cursor|com.tavlen.cursor|/Applications/Tavlen/Cursor Copy.app|Cursor Copy|Cursor.app||";

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // parseSpec drops a spec whose managed path does not exist, so both copies must be present on
    // the fake disk. Without these entries the runs would stop at "no managed Dock specs were
    // selected".
    files_.otherEntries = {"/Applications/Tavlen/ChatGPT Copy.app",
                           "/Applications/Tavlen/Cursor Copy.app"};
  }

  // Places the bytes straight into the fake's file map rather than through a write, so
  // files_.writes counts just what the run itself wrote.
  void putDock(const plist::Value& root, plist::Format format = plist::Format::Binary) {
    files_.files[kDock] = plist::serialize(root, format);
  }

  static plist::Value dock(std::vector<plist::Value> tiles) {
    plist::Array apps;
    for (auto& t : tiles)
      apps.append(t);
    plist::Dictionary root;
    root.set("version", 1);
    root.set("persistent-apps", apps);
    return root;
  }

  Outcome run(std::vector<std::string> args) {
    RebuildManagedDockBookmarks::Platform platform{files_, bookmarks_};
    std::ostringstream out, err;
    int status = RebuildManagedDockBookmarks::main(args, platform, out, err);
    return {status, out.str(), err.str()};
  }

  fakes::FakeFiles files_;
  fakes::FakeBookmarks bookmarks_;
};

TEST_F(Rebuild, CommandLineErrors) {
  putDock(dock({}));
  // --spec takes the next argument as its value, whatever it looks like: in {"--spec", kDock} the
  // path becomes a spec and no path is left. An option at the very end has no value and is itself
  // reported as unexpected. With --providers given twice the later value replaces the earlier one,
  // since a merged filter would still have selected the chatgpt spec. The spec naming /nowhere has
  // seven fields but its path is absent from the fake disk.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{}, "error: dock plist path is required\n"},
      {{"--help"}, "error: unexpected argument --help\n"},
      {{"--version", kDock}, "error: unexpected argument --version\n"},
      {{"--Verify-only", kDock}, "error: unexpected argument --Verify-only\n"},
      {{"--spec=" + kSpec, kDock}, "error: unexpected argument --spec=" + kSpec + "\n"},
      {{"relative/dock.plist"}, "error: unexpected argument relative/dock.plist\n"},
      {{kDock, kDock}, "error: unexpected argument " + kDock + "\n"},
      {{""}, "error: unexpected argument \n"},
      {{kDock, "--spec"}, "error: unexpected argument --spec\n"},
      {{kDock, "--providers"}, "error: unexpected argument --providers\n"},
      {{"--spec", kDock}, "error: dock plist path is required\n"},
      {{kDock}, "error: no managed Dock specs were selected\n"},
      {{"--spec", "a|b|/nowhere|d|e|f|g", kDock}, "error: no managed Dock specs were selected\n"},
      {{"--spec", kSpec, "--providers", "cursor", kDock},
       "error: no managed Dock specs were selected\n"},
      {{"--spec", kSpec, "--providers", "chatgpt", "--providers", "cursor", kDock},
       "error: no managed Dock specs were selected\n"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(files_.reads.empty());  // none of these opened the file
}

TEST_F(Rebuild, FileProblems) {
  plist::Dictionary noApps;
  noApps.set("version", 1);
  plist::Dictionary appsIsString;
  appsIsString.set("persistent-apps", "x");
  // Status 1 goes with a file that cannot be read or parsed, status 2 with a readable plist of the
  // wrong shape. The garbage case has the binary signature followed by a single byte. A
  // persistent-apps value of the wrong type gives the same message as a missing one.
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> file;
    int status;
    std::string errStart;
  } cases[] = {
      {"missing", std::nullopt, 1,
       failureStart(platform::kCocoaErrorDomain, platform::kFileNoSuchFileError)},
      {"garbage", std::vector<uint8_t>{'b', 'p', 'l', 'i', 's', 't', '0', '0', 1}, 1,
       failureStart(platform::kCocoaErrorDomain, platform::kPropertyListReadCorruptError)},
      {"root is an array", plist::serialize(plist::Array(), plist::Format::Xml), 2,
       "error: dock plist is not a dictionary\n"},
      {"no persistent-apps", plist::serialize(noApps, plist::Format::Xml), 2,
       "error: dock plist is missing persistent-apps\n"},
      {"persistent-apps not an array", plist::serialize(appsIsString, plist::Format::Binary), 2,
       "error: dock plist is missing persistent-apps\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case stored; the missing case has no bytes of its own and needs the
    // path to be absent.
    files_.files.erase(kDock);
    if (c.file)
      files_.files[kDock] = *c.file;
    Outcome o = run({"--spec", kSpec, kDock});
    EXPECT_EQ(o.status, c.status);
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(files_.writes.empty());
  }
}

TEST_F(Rebuild, RebuildsThenFindsEverythingOwned) {
  Spec s = chatgpt();
  // The string in the middle is not a tile but still takes a position, so the ChatGPT tile is
  // reported as index 2. Finder is claimed by neither spec, and the cursor spec finds no tile,
  // which leaves tiles_considered at 1.
  putDock(dock({tile({"com.apple.finder", "Finder"}), plist::Value("not a tile"),
                tile({"com.openai.chat", "ChatGPT", "file:///Applications/ChatGPT.app/"})}));
  Outcome first = run({"--spec", kSpec, "--spec", kCursorSpec, kDock});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(
      first.out,
      "provider=chatgpt index=2 changed=1 label=ChatGPT Copy bundle=com.tavlen.chatgpt "
      "url=file:///Applications/Tavlen/ChatGPT%20Copy.app/ "
      "resolved=/Applications/Tavlen/ChatGPT Copy.app stale=false reason=rebuilt_owned_bookmark\n"
      "tiles_considered=1 tiles_changed=1 verify_only=0\n"
      "plist_rewritten=1\n");
  EXPECT_EQ(files_.writes.size(), 1u);
  plist::Document written = plist::parse(files_.files[kDock]);
  // putDock stored the binary format, and the rewrite has to keep the format it read.
  EXPECT_EQ(written.format, plist::Format::Binary);

  // The rebuilt tile's bookmark is one our service made; a later run sees it as the tile's own.
  Outcome second = run({kDock, "--spec", kSpec});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out,
            "provider=chatgpt index=2 changed=0 label=ChatGPT Copy bundle=com.tavlen.chatgpt "
            "url=file:///Applications/Tavlen/ChatGPT%20Copy.app/ "
            "resolved=/Applications/Tavlen/ChatGPT Copy.app stale=false reason=already_owned\n"
            "tiles_considered=1 tiles_changed=0 verify_only=0\n"
            "plist_rewritten=0\n");
  // The list still holds the first run's write, so a size of 1 means the second run added none.
  EXPECT_EQ(files_.writes.size(), 1u);
}

TEST_F(Rebuild, VerifyOnlyNeverWrites) {
  putDock(dock({tile({"com.openai.chat", "ChatGPT"})}), plist::Format::Xml);
  Outcome o = run({"--verify-only", "--spec", kSpec, kDock});
  ASSERT_EQ(o.status, 0) << o.err;
  // The line describes the tile as it stands, with its own label and bundle. It has no bookmark,
  // so resolved is empty, and apply reports a missing bookmark as stale.
  EXPECT_EQ(
      o.out,
      "provider=chatgpt index=0 changed=0 label=ChatGPT bundle=com.openai.chat url= resolved= "
      "stale=true reason=stale_or_unowned\n"
      "tiles_considered=1 tiles_changed=0 verify_only=1\n"
      "plist_rewritten=0\n");
  EXPECT_TRUE(files_.writes.empty());
  EXPECT_EQ(bookmarks_.creations, 0);
}

TEST_F(Rebuild, NothingClaimedNothingWritten) {
  putDock(dock({}));
  Outcome o = run({"--spec", kSpec, kDock});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "tiles_considered=0 tiles_changed=0 verify_only=0\nplist_rewritten=0\n");
  EXPECT_TRUE(files_.writes.empty());
}

TEST_F(Rebuild, TileLeadingElsewhereStopsTheRun) {
  // Verify-only: a publisher tile whose bookmark still leads to the publisher's application.
  putDock(dock({tile({"com.openai.chat", "ChatGPT", std::nullopt, "/Applications/ChatGPT.app"})}));
  Outcome o = run({"--verify-only", "--spec", kSpec, kDock});
  EXPECT_EQ(o.status, 2);
  // apply merely records this tile as stale_or_unowned, with stale false and the publisher's path
  // as resolved. It is the run that turns this into an error, and it then prints no report at all.
  EXPECT_EQ(o.err,
            "error: tile 0 resolved to /Applications/ChatGPT.app instead of "
            "/Applications/Tavlen/ChatGPT Copy.app\n");
  EXPECT_EQ(o.out, "");
}

TEST_F(Rebuild, FailuresWriteNothing) {
  putDock(dock({tile({"com.openai.chat", "ChatGPT"})}));
  std::vector<uint8_t> before = files_.files[kDock];
  // arrange sets up one fault after the state has been reset. kRewriteErrorCode is also 2, but it
  // belongs to the error text; the exit status of these failures must differ from the 2 used for
  // bad arguments and shapes.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string errStart;
  } cases[] = {
      {"bookmark creation fails",
       [&] { bookmarks_.cannotCreate.insert("/Applications/Tavlen/ChatGPT Copy.app"); },
       failureStart(platform::kCocoaErrorDomain, platform::kFileNoSuchFileError)},
      {"proof fails",
       [&] { bookmarks_.createdStale.insert("/Applications/Tavlen/ChatGPT Copy.app"); },
       failureStart(kDockErrorDomain, kRewriteErrorCode) +
           "\"native bookmark for "
           "/Applications/Tavlen/ChatGPT Copy.app did not resolve to the managed app\"\n"},
      {"write fails", [&] { files_.failWrites = true; },
       failureStart(platform::kCocoaErrorDomain, platform::kFileWriteNoPermissionError)},
      {"old text format cannot be written",
       [&] {
         // This format can be read but not written back, so the run fails on serializing. The case
         // also updates `before`, since the file now differs from the one stored above. Neither is
         // put back, so a case added after this one would start from this file.
         files_.files[kDock] = {'{', '"', 'p', 'e', 'r', 's', 'i', 's', 't', 'e', 'n', 't',
                                '-', 'a', 'p', 'p', 's', '"', '=', '(', '{', '"', 't', 'i',
                                'l', 'e', '-', 'd', 'a', 't', 'a', '"', '=', '{', 'f', 'i',
                                'l', 'e', '-', 'l', 'a', 'b', 'e', 'l', '=', 'C', 'h', 'a',
                                't', 'G', 'P', 'T', ';', '}', ';', '}', ')', ';', '}'};
         before = files_.files[kDock];
       },
       failureStart(platform::kCocoaErrorDomain, platform::kPropertyListWriteInvalidError)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults from the previous case would otherwise stay in force, because both fakes outlive the
    // loop round.
    bookmarks_ = fakes::FakeBookmarks();
    files_.failWrites = false;
    c.arrange();
    Outcome o = run({"--spec", kSpec, kDock});
    EXPECT_NE(o.status, 0);
    EXPECT_NE(o.status, 2);
    EXPECT_TRUE(o.err.starts_with(c.errStart)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(files_.files[kDock], before);
  }
}

TEST_F(Rebuild, MalformedXmlIsAnErrorAndWritesNothing) {
  for (const plist::testing::MalformedXml& c : plist::testing::malformedXml()) {
    SCOPED_TRACE(c.name);
    files_.files[kDock].assign(c.xml.begin(), c.xml.end());
    Outcome o = run({"--spec", kSpec, kDock});
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.err.starts_with(
        failureStart(platform::kCocoaErrorDomain, platform::kPropertyListReadCorruptError)))
        << o.err;
    // Exactly one line break means the error takes one line, whatever the malformed input
    // contained.
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(files_.writes.empty());
}

// The caller learns from the report whether the file changed; a report lost to a closed or
// full standard output is an error of its own, saying what happened to the file.
TEST_F(Rebuild, UnwritableReportIsAnError) {
  struct Case {
    std::string name;
    plist::Value tile;
    std::string err;
    size_t writes;
  } cases[] = {
      {"after a rewrite", tile({"com.openai.chat", "ChatGPT"}),
       "error: the report could not be written to standard output; the Dock file was rewritten\n",
       1},
      {"nothing changed", ownedTile(chatgpt()),
       "error: the report could not be written to standard output\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    putDock(dock({c.tile}));
    files_.writes.clear();
    RebuildManagedDockBookmarks::Platform platform{files_, bookmarks_};
    std::ostringstream out, err;
    // Set before main starts, so everything written to the stream is lost from the first character
    // on. run() cannot be used, because it makes a stream of its own.
    out.setstate(std::ios::badbit);
    EXPECT_EQ(RebuildManagedDockBookmarks::main({"--spec", kSpec, kDock}, platform, out, err), 1);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(files_.writes.size(), c.writes);
  }
}

TEST_F(Rebuild, ReportKeepsFieldsVerbatim) {
  const std::string spec =
      " chatgpt |com.tavlen.chatgpt|/Applications/Tavlen/ChatGPT Copy.app|ChatGPT "
      "Copy|ChatGPT.app||";
  putDock(dock({ownedTile(chatgpt())}));
  Outcome o = run({"--spec", spec, kDock, "--verify-only"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The two spaces before index are the provider's own trailing space and the separator.
  EXPECT_TRUE(o.out.starts_with("provider= chatgpt  index=0 changed=0 label=ChatGPT Copy "))
      << o.out;
  // A trimmed filter no longer selects it.
  EXPECT_EQ(run({"--spec", spec, "--providers", " chatgpt ", kDock}).status, 2);
}

}  // namespace
}  // namespace tavlen::dock
