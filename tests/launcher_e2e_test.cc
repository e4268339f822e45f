// The built launcher, placed in a managed copy made for each case and started as a managed copy
// would be, with a recording provider beside it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "platform/plist/codec.h"
#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

// Runs the built launcher as a child process and judges it from outside, by its exit status, its
// exact stderr text and what the provider beside it recorded. A Copy describes the bundle, and a
// Sandbox lays it out in a temporary folder, starts the launcher there and reads the result.
// launchAs points RECORD_TO at a file in that folder, which recorded and providerRan look at
// later, so a bundled case needs makeCopy, then the launch, then the record. Table tests build a
// new Sandbox for each case, so one case's record or profile cannot satisfy the next.
enum class InfoFormat { Xml, Binary, Text, Raw };

struct Copy {
  // Not explicit and mostly defaulted, so a table row can write a copy as {"com.tavlen.x"} and
  // name further fields only where the case depends on them.
  Copy(std::string id, std::string wrappedName = "Provider", InfoFormat f = InfoFormat::Xml,
       std::string rawText = "")
      : bundleId(std::move(id)),
        wrapped(std::move(wrappedName)),
        format(f),
        raw(std::move(rawText)) {}
  std::string bundleId;
  std::string wrapped;
  InfoFormat format;
  std::string raw;  // the whole Info.plist, for InfoFormat::Raw
};

// One case's world: a managed copy, a home folder and the provider's record.
class Sandbox {
 public:
  // The slash binds tighter than the plus, so this is the temporary folder joined with where, then
  // the bundle suffix. Tests vary where to reach an exact path length.
  explicit Sandbox(const std::string& where = "Apps")
      : contents_(dir_ / where + "/Copy.app/Contents") {}

  std::string macos() const { return contents_ + "/MacOS"; }
  // A one-letter name leaves room for the long-path cases.
  std::string launcher() const { return macos() + "/L"; }
  std::string home() const { return dir_ / "home"; }
  std::string root() const { return dir_.path(); }
  // The home folder is a parameter because HomeFolder expects profiles under homes other than the
  // sandbox's own.
  std::string profileOf(const std::string& bundle, const std::string& home) const {
    return home + "/Library/Application Support/" + bundle;
  }

  // Lays out Copy.app/Contents/{Info.plist, MacOS/{launcher, <wrapped>}}.
  void makeCopy(const Copy& c, bool withProvider = true) {
    e2e::makeDirs(macos());
    writeInfo(c);
    e2e::copyFile(e2e::binDir() + "/tavlen-managed-profile-launcher", launcher(), 0755);
    if (withProvider)
      e2e::copyFile(e2e::binDir() + "/record-provider", macos() + "/" + c.wrapped, 0755);
  }

  // Raw goes to disk unchanged, so it can hold content the serializer would not produce. Text is
  // put together by hand without escaping, so the identifier and wrapped name must not contain a
  // double quote. Xml and Binary share one dictionary and differ only in the output format.
  void writeInfo(const Copy& c) {
    std::string path = contents_ + "/Info.plist";
    if (c.format == InfoFormat::Raw)
      return e2e::writeFile(path, c.raw);
    if (c.format == InfoFormat::Text)
      return e2e::writeFile(path, "// managed copy\n{ CFBundleIdentifier = \"" + c.bundleId +
                                      "\"; TavlenWrappedExecutable = \"" + c.wrapped + "\"; }\n");
    plist::Dictionary d;
    d.set("CFBundleIdentifier", c.bundleId);
    d.set("TavlenWrappedExecutable", c.wrapped);
    d.set("CFBundleName", "Copy");
    auto bytes = plist::serialize(
        d, c.format == InfoFormat::Xml ? plist::Format::Xml : plist::Format::Binary);
    e2e::writeFile(path, std::string(bytes.begin(), bytes.end()));
  }

  e2e::Result launch(std::vector<std::string> args = {}) {
    return launchAs(launcher(), args, home());
  }

  // A home of nullopt stands for an unset HOME, which is a different case from an empty string.
  // The first argument is the fixed word "launcher" rather than the program's path, so the
  // launcher cannot find its bundle from it.
  e2e::Result launchAs(const std::string& program, std::vector<std::string> args,
                       std::optional<std::string> home) {
    e2e::Run r;
    r.program = program;
    r.argv = {"launcher"};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.env["HOME"] = home;
    r.env["RECORD_TO"] = dir_ / "record";
    // Preset so that the record shows what the launcher did with the variable: the profile path
    // means it was replaced, this value means it was passed on untouched.
    r.env["CODEX_ELECTRON_USER_DATA_PATH"] = "/stale/value";
    return e2e::run(r);
  }

  // The provider's record: its arguments, then its profile variable.
  std::vector<std::string> recorded() const {
    // Drops what precedes the first tab of each line and keeps the rest. A line without a tab is
    // kept whole, because npos + 1 wraps to 0. The record must end in a newline, since the next
    // start is computed from the newline found.
    std::vector<std::string> lines;
    std::string all = e2e::readFile(dir_ / "record");
    for (size_t at = 0; at < all.size();) {
      size_t nl = all.find('\n', at);
      std::string line = all.substr(at, nl - at);
      lines.push_back(line.substr(line.find('\t') + 1));
      at = nl + 1;
    }
    return lines;
  }

  bool providerRan() const { return e2e::exists(dir_ / "record"); }

 private:
  // Must stay declared before contents_, whose initializer uses it: members are initialized in
  // order of declaration.
  e2e::TempDir dir_;
  std::string contents_;
};

// The complete stderr of a refused launch. Tests compare it for equality, so an additional line of
// output fails them too.
std::string failure(const std::string& message) {
  return "TavlenManagedProfile: " + message + "\n";
}

// POSIX umask can be read only by setting it, so this sets 0 and puts the old value back at once.
// The mask belongs to the whole process, so no other thread should create files meanwhile.
mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// The rows pin down when arguments are added. The profile argument is left out if the caller gives
// --user-data-dir in either form, but --user-data-dirx does not count as that option. The cursor
// copy also gets --glass, unless the caller passed --classic or --glass itself. The row with ""
// shows that an empty argument survives.
TEST(Launcher, StartsTheProviderWithItsProfile) {
  struct Case {
    std::string bundle;
    InfoFormat format;
    std::vector<std::string> args;
    std::vector<std::string> expectedArgs;  // after the wrapped path; "P" is the profile argument
    // True if the provider should see its profile path in CODEX_ELECTRON_USER_DATA_PATH, false if
    // it should see the stale value from launchAs.
    bool profileVariable;
  } cases[] = {
      {"com.tavlen.chatgpt", InfoFormat::Xml, {}, {"P"}, true},
      {"com.tavlen.chatgpt",
       InfoFormat::Binary,
       {"--user-data-dir=/tmp/x"},
       {"--user-data-dir=/tmp/x"},
       true},
      {"com.tavlen.cursor", InfoFormat::Text, {}, {"P", "--glass"}, false},
      {"com.tavlen.cursor",
       InfoFormat::Binary,
       {"--classic", "file.txt"},
       {"P", "--classic", "file.txt"},
       false},
      {"com.tavlen.cursor", InfoFormat::Xml, {"--glass"}, {"P", "--glass"}, false},
      {"com.tavlen.apple",
       InfoFormat::Text,
       {"--user-data-dir", "/tmp/x"},
       {"--user-data-dir", "/tmp/x"},
       false},
      {"com.tavlen.x-1",
       InfoFormat::Xml,
       {"--user-data-dirx", ""},
       {"P", "--user-data-dirx", ""},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundle + " with " + std::to_string(c.args.size()) + " arguments");
    Sandbox s;
    s.makeCopy({c.bundle, "Provider", c.format});
    e2e::Result r = s.launch(c.args);
    // Fatal on purpose of what follows: after a failed launch there may be no record to read.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    std::string profile = s.profileOf(c.bundle, s.home());
    std::vector<std::string> expected{s.macos() + "/Provider"};
    for (const std::string& a : c.expectedArgs)
      expected.push_back(a == "P" ? "--user-data-dir=" + profile : a);
    // The variable is the last line of the record, so it goes after the arguments. The chatgpt row
    // with its own --user-data-dir still expects the profile here.
    expected.push_back(c.profileVariable ? profile : "/stale/value");
    EXPECT_EQ(s.recorded(), expected);
    struct stat st;
    // Checked for each row, including those where the caller chose another data folder: the
    // profile folder is made regardless.
    ASSERT_EQ(stat(profile.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The folder is requested with 0700 and the umask the child inherits can only take bits away:
    // a umask of 022 leaves 0700, one of 0277 would leave 0500.
    EXPECT_EQ(st.st_mode & 0777, 0700 & ~currentUmask());
  }
}

// Three messages separate the stages. An empty, absent, non-string or overlong value is
// "incomplete", a value of the wrong shape fails as "identity", and a well-formed name with no
// usable file behind it is "unsafe". Thus "." passes the name check and fails at the file check.
TEST(Launcher, RefusesWhatIsNotAManagedCopy) {
  const std::string identity = "managed bundle identity is not an Tavlen provider profile";
  const std::string incomplete = "managed bundle identity is incomplete";
  const std::string unsafe = "wrapped provider executable is missing or unsafe";
  struct Case {
    std::string name;
    Copy copy;
    bool withProvider;
    std::string message;
  } cases[] = {
      {"publisher's own identifier", {"com.tavlen.app"}, true, identity},
      {"prefix alone", {"com.tavlen."}, true, identity},
      {"capital letter", {"com.tavlen.Chat"}, true, identity},
      {"underscore", {"com.tavlen.a_b"}, true, identity},
      {"double dot", {"com.tavlen..x"}, true, identity},
      {"other vendor", {"org.tavlen.x"}, true, identity},
      {"wrapped is the launcher's name", {"com.tavlen.x", "TavlenManagedProfile"}, true, identity},
      {"wrapped in a subfolder", {"com.tavlen.x", "bin/tool"}, false, identity},
      {"wrapped with dots", {"com.tavlen.x", "a..b"}, true, identity},
      {"wrapped is the folder", {"com.tavlen.x", "."}, false, unsafe},
      {"wrapped missing", {"com.tavlen.x", "Gone"}, false, unsafe},
      {"identifier too long", {"com.tavlen." + std::string(245, 'a')}, true, incomplete},
      {"identifier empty", {""}, true, incomplete},
      {"wrapped empty", {"com.tavlen.x", ""}, false, incomplete},
      {"identifier missing",
       {"", "", InfoFormat::Raw, "{ TavlenWrappedExecutable = P; }"},
       false,
       incomplete},
      {"identifier not a string",
       {"", "", InfoFormat::Raw, "{ CFBundleIdentifier = (a); TavlenWrappedExecutable = P; }"},
       false,
       incomplete},
      {"Info.plist not a dictionary",
       {"", "", InfoFormat::Raw, "(a, b)"},
       false,
       "Info.plist could not be read"},
      {"Info.plist garbage",
       {"", "", InfoFormat::Raw, "bplist00garbage"},
       false,
       "Info.plist could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.makeCopy(c.copy, c.withProvider);
    e2e::Result r = s.launch();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure(c.message));
    EXPECT_EQ(r.out, "");
    // An error status alone would not show this: the provider could have been started before the
    // launcher failed.
    EXPECT_FALSE(s.providerRan());
  }
  // Just within the limit: 255 bytes of identifier.
  Sandbox s;
  // "com.tavlen." has 11 bytes, so 244 more make 255, which is accepted, while the 245 in the
  // table make 256 and are refused.
  s.makeCopy({"com.tavlen." + std::string(244, 'a')});
  EXPECT_EQ(s.launch().status, 0);
}

// An Info.plist that is no plain file, or that a careless XML parser would crash on, fails at
// once with the read message: nothing blocks on a FIFO or reads /dev/zero without end.
TEST(Launcher, InfoPlistThatCannotBeReadFailsAtOnce) {
  using namespace std::string_literals;
  // The s suffix makes a std::string from the literal's full length. As a plain C string it would
  // end at the NUL and the file would hold just the text up to "a".
  const std::string nul =
      "<plist><dict><key>CFBundleIdentifier</key><string>a\0b</string></dict></plist>"s;
  struct Case {
    std::string name;
    std::function<void(const std::string& info)> arrange;
  } cases[] = {
      {"FIFO", [](const std::string& info) { ASSERT_EQ(mkfifo(info.c_str(), 0600), 0); }},
      {"folder", [](const std::string& info) { e2e::makeDirs(info); }},
      {"socket", [](const std::string& info) { e2e::makeSocket(info); }},
      {"/dev/zero",
       [](const std::string& info) { ASSERT_EQ(symlink("/dev/zero", info.c_str()), 0); }},
      {"raw NUL in an XML string", [&](const std::string& info) { e2e::writeFile(info, nul); }},
      {"one string used 60000 times",
       [](const std::string& info) { e2e::writeFile(info, e2e::fanOutPlist()); }},
  };
  // Peak memory by case name. The keys used after the loop must match the names in the table
  // exactly, since operator[] yields 0 for an unknown key.
  std::map<std::string, long> peakKiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.makeCopy({"com.tavlen.x"});
    // The same file as the sandbox's private contents_ + "/Info.plist", reached through the public
    // macos().
    std::string info = s.macos() + "/../Info.plist";
    // The plain file from makeCopy has to go first, because mkfifo and symlink fail on a path that
    // exists.
    ASSERT_EQ(unlink(info.c_str()), 0);
    c.arrange(info);
    e2e::Result r = s.launch();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure("Info.plist could not be read"));
    EXPECT_FALSE(s.providerRan());
    peakKiB[c.name] = r.peakKiB;
  }
  // Measured against another refused document rather than a fixed figure, so the launcher's own
  // base memory, which differs between builds, drops out. Expanding the shared string once per use
  // would show up as the difference.
  EXPECT_LT(peakKiB["one string used 60000 times"],
            peakKiB["raw NUL in an XML string"] + e2e::kFanOutMarginKiB);
}

// Here the name in Info.plist is acceptable and the file behind it decides. Entries refused on
// inspection give the "missing or unsafe" message. The junk file is regular and executable, so it
// gets past that and fails when it is started, with a different message.
TEST(Launcher, ChecksTheWrappedFileItself) {
  struct Case {
    std::string name;
    std::function<void(const std::string& macos)> arrange;
    std::string message;
    // The first row overrides this with "L", the name the sandbox gives the launcher.
    std::string wrapped = "Provider";
  } cases[] = {
      // The launcher under any name would start itself for ever.
      {"the launcher itself", [](const std::string&) {},
       "wrapped provider executable is missing or unsafe", "L"},
      {"a hard link to the launcher",
       [](const std::string& m) {
         // A hard link is a regular file under another name, so neither a name comparison nor a
         // symlink check would recognize it as the launcher.
         ASSERT_EQ(link((m + "/L").c_str(), (m + "/Provider").c_str()), 0);
       },
       "wrapped provider executable is missing or unsafe"},
      {"a symlink to the launcher",
       [](const std::string& m) { ASSERT_EQ(symlink("L", (m + "/Provider").c_str()), 0); },
       "wrapped provider executable is missing or unsafe"},
      {"symlink to a good program",
       [](const std::string& m) {
         // The target is the same program that other tests start successfully, so the refusal
         // comes from the link itself.
         e2e::copyFile(e2e::binDir() + "/record-provider", m + "/Real", 0755);
         symlink("Real", (m + "/Provider").c_str());
       },
       "wrapped provider executable is missing or unsafe"},
      {"not executable",
       [](const std::string& m) {
         e2e::copyFile(e2e::binDir() + "/record-provider", m + "/Provider", 0644);
       },
       "wrapped provider executable is missing or unsafe"},
      {"executable but not a program",
       [](const std::string& m) { e2e::writeFile(m + "/Provider", "\x7f\x01junk", 0755); },
       "wrapped provider executable could not be started"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    // No provider is copied, because arrange puts its own entry at that path and link and symlink
    // would fail if one were there.
    s.makeCopy({"com.tavlen.x", c.wrapped}, false);
    c.arrange(s.macos());
    e2e::Result r = s.launch();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure(c.message));
  }
}

TEST(Launcher, OutsideABundleNamesTheFolder) {
  Sandbox s;
  e2e::makeDirs(s.root() + "/bin");
  std::string loose = s.root() + "/bin/launcher";
  e2e::copyFile(e2e::binDir() + "/tavlen-managed-profile-launcher", loose, 0755);
  e2e::Result r = s.launchAs(loose, {}, s.home());
  EXPECT_EQ(r.status, 1);
  // Two lines are expected in this order: the folder the launcher resolved, then the failure.
  EXPECT_EQ(r.err, "TavlenManagedProfile: resolved MacOS directory is " + s.root() + "/bin\n" +
                       failure("launcher is not inside an application bundle"));
}

// The link sits in the sandbox root, which is no bundle. The launch succeeds only if the launcher
// follows the link to its real file and takes Info.plist and provider from there.
TEST(Launcher, SymlinkToTheLauncherUsesItsBundle) {
  Sandbox s;
  s.makeCopy({"com.tavlen.x"});
  std::string link = s.root() + "/open-copy";
  ASSERT_EQ(symlink(s.launcher().c_str(), link.c_str()), 0);
  e2e::Result r = s.launchAs(link, {}, s.home());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.recorded().front(), s.macos() + "/Provider");
}

// An unset, empty or relative HOME falls back to the password database. The refused nested root is
// matched by case, so "tavlen" passes where "Tavlen" does not. In the long case HOME has 991 bytes
// and fits by itself, but "/Library/Application Support/" adds 29 and the identifier 21, giving
// 1041.
TEST(Launcher, HomeFolder) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string pwHome = pw->pw_dir;
  // The fallback cases create this profile in the account's real home folder and remove it again,
  // so the name must not belong to a copy in real use.
  const std::string bundle = "com.tavlen.home-probe";
  struct Case {
    std::string name;
    std::optional<std::string> home;  // "~" is the sandbox's home folder
    std::string expectedHome;         // "" for the password database's
    std::string message;              // "" for success
  } cases[] = {
      {"HOME unset", std::nullopt, "", ""},
      {"HOME empty", "", "", ""},
      {"HOME relative", "relative/home", "", ""},
      {"inside Tavlen's own folder", "~/Library/Application Support/Tavlen/x", "",
       "refusing an Tavlen-owned nested profile root"},
      {"lower-case tavlen folder", "~/Library/Application Support/tavlen/x",
       "~/Library/Application Support/tavlen/x", ""},
      {"profile path too long", "/" + std::string(990, 'h'), "", "profile path is too long"},
      {"folder cannot be made", "~/locked/home", "",
       "stable profile directory could not be created"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox s;
    s.makeCopy({bundle});
    // Mode 0500 has no write permission, so "home" cannot be created inside it.
    e2e::makeDirs(s.home() + "/locked", 0500);
    auto expand = [&](const std::string& h) {
      return h.starts_with("~") ? s.home() + h.substr(1) : h;
    };
    // Keeps nullopt apart from "", so that the unset and the empty HOME remain two cases.
    std::optional<std::string> home = c.home ? std::optional(expand(*c.home)) : std::nullopt;
    if (c.name == "folder cannot be made" && geteuid() == 0)
      continue;  // root writes anywhere; the harness runs this test unprivileged
    e2e::Result r = s.launchAs(s.launcher(), {}, home);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, failure(c.message));
      continue;
    }
    // Fatal because recorded()[1] below needs a record with at least two lines.
    ASSERT_EQ(r.status, 0) << r.err;
    std::string expectedHome = c.expectedHome.empty() ? pwHome : expand(c.expectedHome);
    std::string profile = s.profileOf(bundle, expectedHome);
    EXPECT_EQ(s.recorded()[1], "--user-data-dir=" + profile);
    // rmdir removes the folder only while it is empty.
    if (c.expectedHome.empty())
      rmdir(profile.c_str());  // made in the real home folder; leave nothing behind
  }
}

// An entry already at the profile path does not stop the launch, whether it is a folder with mode
// 0755 or even a regular file. The provider is still given that path.
TEST(Launcher, ExistingProfileEntriesAreAccepted) {
  for (bool regularFile : {false, true}) {
    Sandbox s;
    s.makeCopy({"com.tavlen.x"});
    std::string profile = s.profileOf("com.tavlen.x", s.home());
    e2e::makeDirs(s.home() + "/Library/Application Support");
    if (regularFile)
      e2e::writeFile(profile, "not a folder");
    else
      e2e::makeDirs(profile, 0755);
    e2e::Result r = s.launch();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.recorded()[1], "--user-data-dir=" + profile);
  }
}

// The rows sit on both sides of a 1024-byte limit that includes the closing NUL, so 1023
// characters fit and 1024 do not. Each row passes the earlier checks and stops at the one it
// names: at 1013 the launcher's path has 1021 characters and fits, while the Info.plist path does
// not.
TEST(Launcher, PathsThatDoNotFitAreRefused) {
  struct Case {
    size_t contentsLength;  // of .../Copy.app/Contents
    size_t wrappedLength;
    std::string message;  // "" for success
  } cases[] = {
      {1020, 8, "launcher path is unavailable"},          // its own path needs 1028 bytes
      {1013, 8, "Info.plist path is too long"},           // "/Info.plist" makes exactly 1024
      {1012, 4, ""},                                      // wrapped path 1018 + 1 + 4 = 1023
      {800, 217, "wrapped executable path is too long"},  // 806 + 1 + 217 = 1024
      {800, 216, ""},
  };
  const std::string suffix = "/Copy.app/Contents";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contentsLength);
    size_t rootLength = e2e::TempDir().path().size();  // every sandbox root has this length
    // What remains for where after the suffix, the root and the slash between them. With a root of
    // 20 characters, 1012 leaves 1012 - 18 - 20 - 1 = 973.
    size_t left = c.contentsLength - suffix.size() - rootLength - 1;
    std::string where;
    // Splits the length into folder names short enough for the usual 255-byte limit on one name.
    // 973 becomes four times 200 letters and a slash, then 169 letters. The loop stops with 50 to
    // 250 left, so the last name is not empty.
    for (; left > 250; left -= 201)
      where += std::string(200, 'd') + "/";
    where += std::string(left, 'd');
    Sandbox s(where);
    // The 6 is "/MacOS". This checks the arithmetic above, since an error of one byte would move a
    // row to the other side of its limit.
    ASSERT_EQ(s.macos().size(), c.contentsLength + 6);
    s.makeCopy({"com.tavlen.x", std::string(c.wrappedLength, 'p')});
    e2e::Result r = s.launch();
    if (c.message.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, failure(c.message));
    }
  }
}

// Searches the bytes of the built program without running it, so it fails if the build drops the
// string from the file.
TEST(Launcher, CarriesItsMarker) {
  std::string image = e2e::readFile(e2e::binDir() + "/tavlen-managed-profile-launcher");
  EXPECT_NE(image.find("TAVLEN_MANAGED_PROFILE_LAUNCHER_V1"), std::string::npos);
}

}  // namespace
