// The built Dock rebuilder on real Dock files, real bookmarks and real folders.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "platform/bookmark/bookmarks.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/plist/codec.h"
#include "platform/plist/test_util.h"
#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

// Runs the built Dock rebuilder on property lists in a temporary home and compares its report, its
// errors and the file it leaves behind. DockRun prepares the folders and the spec string; a test
// then puts a file at dock_, calls rebuild() and reads the result back. Where a rewrite is
// expected, tests take the tree from before the run, put in only the tiles the report names and
// require equality, so a change anywhere else shows. Other tests check that a verify-only run, an
// already owned tile or an unwritable format leaves the file as it was.
const char* const kRealDocks[] = {
    "stefanbinoj-dotfiles-d8d01766.plist", "lowranceworks-dotfiles-abba0e90.plist",
    "uloco-dotfiles-77e8434d.plist", "jaydenk-dotfiles-417862be.plist"};

// How a failure with this domain and code begins on standard error: "error: Error Domain=D Code=N
// ".
std::string failureStart(const std::string& domain, long code) {
  // The final space ends the number, so an expected code of 26 would not match 260.
  return "error: " + platform::Error(domain, code).description() + " ";
}

class DockRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds a space on purpose, so that paths, arguments and URLs are tested with one.
    managed_ = dir_ / "Applications/Tavlen/ChatGPT Copy.app";
    e2e::makeDirs(managed_);
    e2e::makeDirs(dir_ / "home/Library/Preferences");
    dock_ = dir_ / "home/Library/Preferences/com.apple.dock.plist";
    // Seven fields separated by "|". The operator / binds tighter than +, so dir_ / "home" is
    // joined first and then appended as the last field.
    spec_ = "chatgpt|com.tavlen.chatgpt|" + managed_ +
            "|ChatGPT Copy|ChatGPT.app|com.openai.chat|" + dir_ / "home";
  }

  e2e::Result rebuild(std::vector<std::string> args) {
    e2e::Run r;
    r.program = e2e::binDir() + "/rebuild-managed-dock-bookmarks";
    r.argv = {"rebuild-managed-dock-bookmarks"};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    return e2e::run(r);
  }

  void useFixture(const std::string& name) {
    // The mode is set explicitly because a test checks that the file still has it after a rewrite.
    e2e::copyFile(std::string(TAVLEN_FIXTURES_DIR) + "/dock/" + name, dock_, 0600);
  }

  plist::Document read() { return plist::readFile(dock_); }

  // Returns a reference into the document, which must therefore outlive it. The pointers are not
  // checked, so the root must be a dictionary with an array under this key.
  static const plist::Array& apps(const plist::Document& d) {
    return *d.root.dictionary()->find("persistent-apps")->array();
  }

  std::string managedUrl() const {
    std::string u = "file://";
    for (char c : managed_)
      u += c == ' ' ? std::string("%20") : std::string(1, c);
    return u + "/";
  }

  struct stat statDock() {
    struct stat st;
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions work only in functions that
    // return void.
    EXPECT_EQ(stat(dock_.c_str(), &st), 0);
    return st;
  }

  e2e::TempDir dir_;
  std::string managed_, dock_, spec_;
};

TEST_F(DockRun, RebuildsARealDockFileThenFindsItOwned) {
  useFixture("lowranceworks-dotfiles-abba0e90.plist");
  // Has to be read before the run, which replaces the contents of this same path.
  plist::Document original = read();

  e2e::Result first = rebuild({"--spec", spec_, dock_});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(
      first.out,
      "provider=chatgpt index=14 changed=1 label=ChatGPT Copy bundle=com.tavlen.chatgpt url=" +
          managedUrl() + " resolved=" + managed_ +
          " stale=false reason=rebuilt_owned_bookmark\n"
          "tiles_considered=1 tiles_changed=1 verify_only=0\nplist_rewritten=1\n");

  plist::Document after = read();
  EXPECT_EQ(after.format, plist::Format::Binary);
  EXPECT_EQ(statDock().st_mode & 0777, 0600u);
  // Only the claimed tile changed.
  plist::Document expected = original;
  plist::Array& expectedApps = *expected.root.dictionary()->find("persistent-apps")->array();
  // Taking tile 14 from the result leaves it out of the comparison, so its own values are checked
  // separately below.
  expectedApps[14] = apps(after)[14];
  EXPECT_EQ(after.root, expected.root);
  const plist::Dictionary& data = *apps(after)[14].dictionary()->find("tile-data")->dictionary();
  EXPECT_EQ(*data.find("file-data")->dictionary()->find("_CFURLString")->string(), managedUrl());
  EXPECT_EQ(*data.find("file-type")->integer(), 41);
  bookmark::BookBookmarks bookmarks;
  // Resolves the bookmark from the bytes in the file, not from what the report says about it.
  auto r = bookmarks.resolve(*data.find("book")->data());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->stale);
  EXPECT_EQ(r->url.path(), managed_);

  // Another reader of binary property lists sees the same tree.
  e2e::Result xml = e2e::run({"/usr/bin/plistutil", {"plistutil", "-i", dock_, "-o", "-"}, {}, ""});
  ASSERT_EQ(xml.status, 0) << xml.err;
  EXPECT_EQ(plist::parse(std::vector<uint8_t>(xml.out.begin(), xml.out.end())).root, after.root);

  // A second run finds the tile owned and leaves the file alone.
  struct stat before = statDock();
  // The path now comes before --spec, so this also shows that either order is accepted.
  e2e::Result second = rebuild({dock_, "--spec", spec_});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("changed=0"), std::string::npos);
  EXPECT_NE(second.out.find("reason=already_owned\n"), std::string::npos);
  EXPECT_TRUE(second.out.ends_with("tiles_changed=0 verify_only=0\nplist_rewritten=0\n"));
  struct stat later = statDock();
  // The same inode rules out a replacement by a new file, and the same modification time, down to
  // nanoseconds, rules out a write in place.
  EXPECT_EQ(later.st_ino, before.st_ino);
  EXPECT_EQ(later.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(later.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(DockRun, VerifyOnlyLeavesTheFileAlone) {
  useFixture("lowranceworks-dotfiles-abba0e90.plist");
  std::string before = e2e::readFile(dock_);
  struct stat st = statDock();
  e2e::Result r = rebuild({"--verify-only", "--spec", spec_, dock_});
  ASSERT_EQ(r.status, 0) << r.err;
  // The tile's bookmark was made on another machine and leads nowhere here.
  EXPECT_EQ(r.out,
            "provider=chatgpt index=14 changed=0 label=ChatGPT "
            "bundle=com.apple.Safari.WebApp.DF287AFE-C23F-4D12-809B-B6001B7B66B6 "
            "url=file:///Users/josh/Applications/ChatGPT.app/ resolved= stale=true "
            "reason=stale_or_unowned\n"
            "tiles_considered=1 tiles_changed=0 verify_only=1\nplist_rewritten=0\n");
  // The contents alone would not reveal a file replaced by an identical copy, hence the inode
  // check that follows.
  EXPECT_EQ(e2e::readFile(dock_), before);
  EXPECT_EQ(statDock().st_ino, st.st_ino);
}

TEST_F(DockRun, XmlStaysXml) {
  // A minimal Dock: one tile with the bundle identifier from the spec and a label, but no
  // tile-type, URL or bookmark.
  plist::Dictionary data;
  data.set("bundle-identifier", "com.openai.chat");
  data.set("file-label", "ChatGPT");
  plist::Dictionary tile;
  tile.set("tile-data", data);
  plist::Array appsList;
  appsList.append(tile);
  plist::Dictionary root;
  root.set("persistent-apps", appsList);
  auto bytes = plist::serialize(root, plist::Format::Xml);
  e2e::writeFile(dock_, std::string(bytes.begin(), bytes.end()));
  e2e::Result r = rebuild({"--spec", spec_, dock_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("plist_rewritten=1\n"));
  plist::Document after = read();
  EXPECT_EQ(after.format, plist::Format::Xml);
  // The tile had no tile-type before, so the rebuild must have added it.
  EXPECT_EQ(*apps(after)[0].dictionary()->find("tile-type")->string(), "file-tile");
}

// Every real Dock file, made XML by another tool and given values that libplist bent (dates
// outside 1901-2038, integers from 2^63, negative zero), rebuilds with every value outside the
// claimed tile unchanged and in its place.
TEST_F(DockRun, XmlFixturesKeepEveryUnrelatedValue) {
  // The integer is 2^64-1, beyond the signed 64-bit range, and the dates lie on both sides of the
  // 32-bit time range.
  const std::string extra =
      "<key>distant-future</key><date>4001-01-01T00:00:00Z</date>"
      "<key>past</key><date>1900-01-01T00:00:00Z</date>"
      "<key>later</key><date>2100-01-01T00:00:00Z</date>"
      "<key>unsigned</key><integer>18446744073709551615</integer>"
      "<key>negative-zero</key><real>-0.0</real>\n";
  for (const char* name : kRealDocks) {
    SCOPED_TRACE(name);
    e2e::Result xml =
        e2e::run({"/usr/bin/plistutil",
                  {"plistutil", "-i", std::string(TAVLEN_FIXTURES_DIR) + "/dock/" + name, "-o", "-",
                   "-f", "xml"},
                  {},
                  ""});
    ASSERT_EQ(xml.status, 0) << xml.err;
    // The last closing tag belongs to the root dictionary, so the extra keys become its direct
    // entries and not part of a tile.
    size_t end = xml.out.rfind("</dict>");
    ASSERT_NE(end, std::string::npos);
    // insert changes xml.out itself and returns it, so the file gets the extended text.
    e2e::writeFile(dock_, xml.out.insert(end, extra));
    plist::Document original = read();
    ASSERT_EQ(original.format, plist::Format::Xml);

    // Claim the first tile through its publisher's bundle identifier.
    const plist::Dictionary& data =
        *apps(original)[0].dictionary()->find("tile-data")->dictionary();
    std::string spec = "p|com.tavlen.p|" + managed_ + "|Copy|Publisher.app|" +
                       *data.find("bundle-identifier")->string() + "|";
    e2e::Result r = rebuild({"--spec", spec, dock_});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("plist_rewritten=1\n")) << r.out;

    plist::Document after = read();
    EXPECT_EQ(after.format, plist::Format::Xml);
    plist::Document expected = original;
    plist::Array& expectedApps = *expected.root.dictionary()->find("persistent-apps")->array();
    // One spec can claim several tiles, so every index in the report is followed. at + 6 skips
    // "index=", and stoul stops at the first character that is no digit: "index=14 changed=1"
    // gives 14.
    for (size_t at = r.out.find("index="); at != std::string::npos;
         at = r.out.find("index=", at + 1))
      expectedApps[std::stoul(r.out.substr(at + 6))] =
          apps(after)[std::stoul(r.out.substr(at + 6))];
    // Floating-point comparison treats -0.0 and 0.0 as equal, so a lost sign calls for this
    // stricter check.
    EXPECT_TRUE(plist::testing::identical(after.root, expected.root));
    // Dates count seconds from the start of 2001. Two thousand Gregorian years are 730485 days,
    // and times 86400 that makes 63113904000.
    EXPECT_EQ(*after.root.dictionary()->find("distant-future")->date(), plist::Date{63113904000});
  }
}

// The XML we write is byte for byte what was written before (libplist, laid out as the
// platform lays it out), for every real Dock file.
TEST_F(DockRun, XmlOfRealDockFilesIsWrittenAsBefore) {
  for (const char* name : kRealDocks) {
    SCOPED_TRACE(name);
    std::string fixture = std::string(TAVLEN_FIXTURES_DIR) + "/dock/" + name;
    e2e::Result theirs = e2e::run(
        {"/usr/bin/plistutil", {"plistutil", "-i", fixture, "-o", "-", "-f", "xml"}, {}, ""});
    ASSERT_EQ(theirs.status, 0) << theirs.err;
    // Calls the serializer in the test process. The texts are compared whole, so indentation and
    // key order count as well as values.
    std::vector<uint8_t> ours = plist::serialize(plist::readFile(fixture).root, plist::Format::Xml);
    EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs.out);
  }
}

// What is not a plain file is refused at once, before anything could block or run without end;
// so is XML that would have aborted a careless parser.
TEST_F(DockRun, UnreadableDockPathsFailAtOnce) {
  using namespace std::string_literals;
  // Each case creates its file only when its turn comes, since several of them put a different
  // kind of file at the same path.
  struct Case {
    std::string name;
    std::function<std::string()> arrange;  // gives the path to pass
    std::string errPart;
  } cases[] = {
      {"FIFO",
       [&] {
         mkfifo(dock_.c_str(), 0600);
         return dock_;
       },
       "not a regular file but a FIFO"},
      {"folder",
       [&] {
         e2e::makeDirs(dock_);
         return dock_;
       },
       "not a regular file but a folder"},
      {"socket",
       [&] {
         e2e::makeSocket(dock_);
         return dock_;
       },
       "not a regular file but a socket"},
      {"/dev/zero", [] { return std::string("/dev/zero"); },
       "not a regular file but a character device"},
      {"raw NUL in an XML string",
       [&] {
         // The s suffix keeps the whole literal, while a plain one converted to a string would end
         // at the NUL.
         e2e::writeFile(dock_, "<plist><string>a\0b</string></plist>"s);
         return dock_;
       },
       "Code=" + std::to_string(platform::kPropertyListReadCorruptError) + " "},
      {"one string used 60000 times",
       [&] {
         e2e::writeFile(dock_, e2e::fanOutPlist());
         return dock_;
       },
       "Code=" + std::to_string(platform::kPropertyListReadCorruptError) + " "},
  };
  std::map<std::string, long> peakKiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the last case left, be it a FIFO, a folder or a socket, so that the next can use
    // the path. It removes a folder too, and does nothing when the path is absent.
    std::filesystem::remove_all(dock_);
    std::string path = c.arrange();
    e2e::Result r = rebuild({"--spec", spec_, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: Error Domain="s + platform::kCocoaErrorDomain + " "))
        << r.err;
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    peakKiB[c.name] = r.peakKiB;
  }
  // Both inputs fail with the same code, so the small one serves as the baseline for the process
  // itself. The difference is what the repeated string costs, and it would be large if each use
  // were expanded.
  EXPECT_LT(peakKiB["one string used 60000 times"],
            peakKiB["raw NUL in an XML string"] + e2e::kFanOutMarginKiB);
}

// A report that standard output cannot take (full, closed, or a pipe nobody reads) is an error
// on standard error, after the rewrite.
TEST_F(DockRun, ReportThatCannotBeWritten) {
  int unread[2];
  ASSERT_EQ(pipe(unread), 0);
  // With the reading end closed, a write to the pipe fails with EPIPE or raises SIGPIPE. The tool
  // must end with status 1 and its message, not be killed by the signal.
  close(unread[0]);
  // The first device answers each write with "no space left", the second redirection closes
  // standard output, and the third makes descriptor 3 the standard output and then closes the
  // spare copy.
  for (const char* redirect : {">/dev/full", ">&-", ">&3 3>&-"}) {
    SCOPED_TRACE(redirect);
    // Needed in each round: the previous one left the tile rebuilt, and a run that finds it owned
    // would rewrite nothing.
    useFixture("lowranceworks-dotfiles-abba0e90.plist");
    // The argument after the script becomes $0 and the rest "$@", so exec receives paths with
    // spaces intact.
    e2e::Run run{"/bin/sh",
                 {"sh", "-c", std::string("exec \"$0\" \"$@\" ") + redirect,
                  e2e::binDir() + "/rebuild-managed-dock-bookmarks", "--spec", spec_, dock_},
                 {},
                 ""};
    run.fd3 = unread[1];
    e2e::Result r = e2e::run(run);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: the report could not be written to standard output; the Dock file was "
              "rewritten\n");
    plist::Document after = read();
    const plist::Dictionary& data = *apps(after)[14].dictionary()->find("tile-data")->dictionary();
    // The new label shows that the rewrite was completed although the report failed.
    EXPECT_EQ(*data.find("file-label")->string(), "ChatGPT Copy");
  }
  // Stays open until the loop ends, because each child is given this descriptor.
  close(unread[1]);
}

TEST_F(DockRun, Failures) {
  // The old text format can be read but not written, so a run that claims this tile fails only
  // when it comes to write.
  e2e::writeFile(dir_ / "text.plist",
                 "{ persistent-apps = ( { tile-data = { file-label = ChatGPT; }; } ); }");
  e2e::writeFile(dir_ / "array.plist", "( a )");
  struct Case {
    std::vector<std::string> args;
    int status;  // -1: any failure status but 0 and 2
    std::string errStart;
  } cases[] = {
      {{}, 2, "error: dock plist path is required\n"},
      {{"--spec", spec_, "dock.plist"}, 2, "error: unexpected argument dock.plist\n"},
      {{"--spec", "x|y|/missing|a|b|c|d", dock_},
       2,
       "error: no managed Dock specs were selected\n"},
      {{"--spec", spec_, dir_ / "missing.plist"},
       -1,
       failureStart(platform::kCocoaErrorDomain, platform::kFileNoSuchFileError)},
      {{"--spec", spec_, dir_ / "array.plist"}, 2, "error: dock plist is not a dictionary\n"},
      {{"--spec", spec_, dir_ / "text.plist"},
       -1,
       failureStart(platform::kCocoaErrorDomain, platform::kPropertyListWriteInvalidError)},
  };
  // In these cases status 2 goes with the tool's own messages, while errors that carry a domain
  // and code must end with some other failure status.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    e2e::Result r = rebuild(c.args);
    if (c.status == -1) {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.status, 2);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    // Exactly one newline: the error stays on a single line, whatever follows the expected start.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
    EXPECT_EQ(r.out, "");
  }
  // The failed write must leave the source as it was, neither emptied nor converted to another
  // format.
  EXPECT_EQ(e2e::readFile(dir_ / "text.plist"),
            "{ persistent-apps = ( { tile-data = { file-label = ChatGPT; }; } ); }");
}

}  // namespace
