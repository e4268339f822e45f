/*
 * Checks the text side of the Dock specs: parsing a --spec value, deriving URL, paths and label
 * from a Spec, and parsing and applying the provider filter. Most of it is tables of input and
 * expected result, and the tests of parseSpec use a fake file system because it asks whether the
 * managed path exists. Several rows pin what is kept as given, such as spaces in fields, doubled
 * slashes and the order of the specs.
 */
#include "dock/spec.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_files.h"

namespace tavlen::dock {
namespace {

using Spec = RebuildManagedDockBookmarks::Spec;

TEST(ParseSpec, AcceptsSevenFieldsWithAnExistingPath) {
  fakes::FakeFiles files;
  // "/Apps/x|y" exists here, so its row fails on the split into eight fields and not on a missing
  // file.
  files.otherEntries = {"/Apps/Copy.app", "/Apps/plain-file", "/Apps/x|y"};
  // Empty fields are accepted, even the provider; only the path has to be filled, start with a
  // slash and exist. A plain file passes as well, since existence is all that is asked.
  struct Case {
    std::string value;
    std::optional<Spec> expected;
  } cases[] = {
      {"chatgpt|com.tavlen.chatgpt|/Apps/Copy.app|Copy|ChatGPT.app|com.openai.chat|/Users/a",
       Spec{"chatgpt", "com.tavlen.chatgpt", "/Apps/Copy.app", "Copy", "ChatGPT.app",
            "com.openai.chat", "/Users/a"}},
      {"p|b|/Apps/Copy.app|l|n||", Spec{"p", "b", "/Apps/Copy.app", "l", "n", "", ""}},
      {" p |b|/Apps/plain-file| l |n|x| ",
       Spec{" p ", "b", "/Apps/plain-file", " l ", "n", "x", " "}},
      {"||/Apps/Copy.app||||", Spec{"", "", "/Apps/Copy.app", "", "", "", ""}},
      {"p|b|/Apps/Copy.app|l|n|x", std::nullopt},     // six fields
      {"p|b|/Apps/Copy.app|l|n|x|h|", std::nullopt},  // eight fields
      {"p|b|Apps/Copy.app|l|n|x|h", std::nullopt},    // relative
      {"p|b|~/Apps/Copy.app|l|n|x|h", std::nullopt},  // no tilde expansion
      {"p|b|/Apps/Missing.app|l|n|x|h", std::nullopt},
      {"p|b|/Apps/x|y|l|n|x|h", std::nullopt},  // no escaping of "|"
      {"", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RebuildManagedDockBookmarks::parseSpec(c.value, files), c.expected) << c.value;
}

TEST(ParseSpec, LooksAtTheDiskOnlyForPlausibleValues) {
  struct CountingFiles : fakes::FakeFiles {
    int asked = 0;
    bool exists(const std::string& p) override {
      ++asked;
      return FakeFiles::exists(p);
    }
  } files;
  // The first value fails on its three fields, the second on its relative path, both before the
  // disk is asked.
  RebuildManagedDockBookmarks::parseSpec("a|b|c", files);
  RebuildManagedDockBookmarks::parseSpec("p|b|relative|l|n|x|h", files);
  EXPECT_EQ(files.asked, 0);
  // Well formed, so the one question is asked, though /x does not exist.
  RebuildManagedDockBookmarks::parseSpec("p|b|/x|l|n|x|h", files);
  EXPECT_EQ(files.asked, 1);
}

TEST(SpecValues, Derived) {
  // Slashes are not tidied in paths: home "/Users/a/" gives "/Users/a//Applications/Foo.beta.app".
  // The label "/" survives because the trimming of slashes stops at one character.
  struct Case {
    std::string basename;
    std::string home;
    std::vector<std::string> paths;
    std::string label;
  } cases[] = {
      {"ChatGPT.app", "", {"/Applications/ChatGPT.app"}, "ChatGPT"},
      {"ChatGPT.app",
       "/Users/a",
       {"/Applications/ChatGPT.app", "/Users/a/Applications/ChatGPT.app"},
       "ChatGPT"},
      {"Foo.beta.app",
       "/Users/a/",
       {"/Applications/Foo.beta.app", "/Users/a//Applications/Foo.beta.app"},
       "Foo.beta"},
      {"Foo", "", {"/Applications/Foo"}, "Foo"},
      {".hidden", "", {"/Applications/.hidden"}, ".hidden"},
      {"Foo.app/", "", {"/Applications/Foo.app/"}, "Foo"},
      {"Foo.app//", "", {"/Applications/Foo.app//"}, "Foo"},
      {"Foo/", "", {"/Applications/Foo/"}, "Foo"},
      {"/", "", {"/Applications//"}, "/"},
      {"", "", {"/Applications/"}, ""},
  };
  for (const Case& c : cases) {
    Spec s{"p", "b", "/Apps/Copy.app", "l", c.basename, "", c.home};
    EXPECT_EQ(s.publisherPaths(), c.paths) << c.basename;
    EXPECT_EQ(s.publisherLabel(), c.label) << c.basename;
  }
  // The space is escaped and the directory form adds the closing slash.
  Spec spaced{"p", "b", "/Applications/My Copy.app", "l", "n", "", ""};
  EXPECT_EQ(spaced.managedURL().absoluteString(), "file:///Applications/My%20Copy.app/");
}

TEST(ProviderFilter, ParsesAndSelects) {
  // Tabs and the no-break space (C2 A0) are trimmed like ordinary spaces, and pieces left empty
  // are dropped.
  struct Case {
    std::string value;
    std::vector<std::string> filter;
  } cases[] = {
      {"chatgpt,cursor", {"chatgpt", "cursor"}},
      {" chatgpt ,, \tcursor\xC2\xA0", {"chatgpt", "cursor"}},
      {"chatgpt,chatgpt", {"chatgpt"}},
      {"", {}},
      {",,", {}},
      {"  ,  ", {}},
      {"\nchatgpt", {"\nchatgpt"}},  // line breaks are not trimmed
  };
  for (const Case& c : cases)
    EXPECT_EQ(RebuildManagedDockBookmarks::parseProviderFilter(c.value), c.filter) << c.value;

  Spec a{"chatgpt", "", "/a", "", "", "", ""};
  Spec b{"cursor", "", "/b", "", "", "", ""};
  Spec spaced{" chatgpt ", "", "/c", "", "", "", ""};
  Spec accented{"caf\xC3\xA9", "", "/d", "", "", "", ""};
  // The first spec appears twice to show that equal specs are both selected. The one with spaces
  // is left out by the filter "chatgpt", since provider IDs are compared untrimmed.
  std::vector<Spec> all{a, b, spaced, a, accented};
  struct Selection {
    std::vector<std::string> filter;
    std::vector<Spec> selected;
  } selections[] = {
      {{}, all},
      {{"chatgpt"}, {a, a}},
      {{"cursor", "chatgpt"}, {a, b, a}},  // the specs' order, not the filter's
      {{"ChatGPT"}, {}},                   // no case folding
      {{"cafe\xCC\x81"}, {accented}},      // canonical equivalence
      {{"nobody"}, {}},
  };
  for (const Selection& s : selections)
    EXPECT_EQ(RebuildManagedDockBookmarks::selectSpecs(all, s.filter), s.selected)
        << ::testing::PrintToString(s.filter);
}

}  // namespace
}  // namespace tavlen::dock
