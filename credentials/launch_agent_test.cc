/*
 * Checks how ensureLaunchAgent provisions the agent's property list, working on real files in a
 * temporary home while launchctl is replaced by a scripted fake. The fixture derives the paths and
 * launchctl names from one context, c_, which some cases change to play another user. Each test
 * arranges the folders or the file, calls attempt, and compares the error text, the launchctl
 * lines and what is left on disk. The order matters throughout: the session is asked for first,
 * then folders and file are judged, and only then is anything loaded.
 */
#include "credentials/launch_agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>

#include "credentials/account_credential_store.h"
#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/plist/codec.h"
#include "platform/testing/racing_children.h"

namespace tavlen::credentials {
namespace {

// Answers each command line with a scripted status (0 unless told), in turn.
struct FakeLaunchctl : Launchctl {
  // Keys are whole command lines joined with single spaces, such as "print gui/501".
  std::map<std::string, std::vector<int>> script;
  std::vector<std::string> calls;
  int run(const std::vector<std::string>& args) override {
    std::string line;
    for (const auto& a : args)
      line += (line.empty() ? "" : " ") + a;
    calls.push_back(line);
    auto it = script.find(line);
    if (it == script.end() || it->second.empty())
      return 0;
    int status = it->second.front();
    // The last status is kept for all later calls: {113, 0} gives 113 once and then 0, while {113}
    // gives 113 every time.
    if (it->second.size() > 1)
      it->second.erase(it->second.begin());
    return status;
  }
};

class LaunchAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp puts the chosen name in place of the X's.
    char tmpl[] = "/tmp/launch-agent-XXXXXX";
    home_ = mkdtemp(tmpl);
    c_ = {geteuid(), home_, "com.quorvel.account-credentials.component.0123456789abcdef",
          "/opt/tavlen/bin/tavlen-account-credentials"};
    path_ = launchAgentPath(c_);
    domain_ = "gui/" + std::to_string(geteuid());
    target_ = domain_ + "/" + c_.label;
  }
  void TearDown() override { std::system(("rm -rf " + home_).c_str()); }

  void makeAgentsFolder() {
    // mkdir takes the mode from the umask: 022 gives 0755, which openOwnFolder accepts, while a
    // umask that leaves the group its write bit would have the folders refused.
    std::system(("mkdir -p '" + home_ + "/Library/LaunchAgents'").c_str());
  }
  // Takes any value, not just a dictionary, so that a test can write a list with the wrong type at
  // the top.
  void writeAgent(const plist::Value& v, plist::Format f = plist::Format::Xml) {
    makeAgentsFolder();
    auto bytes = plist::serialize(v, f);
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // The file's bytes; a folder or nothing reads as a marker, so "unchanged" still compares.
  std::string content() {
    // lstat does not follow a link at the path, so a loop of links gets past this check and then
    // reads as empty, as does a file that cannot be opened.
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0)
      return "<nothing>";
    if (S_ISDIR(st.st_mode))
      return "<folder>";
    if (S_ISFIFO(st.st_mode))
      return "<fifo>";  // opening it to read would wait for a writer
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The error ensureLaunchAgent raises, or "" when it succeeds.
  static std::string failure(const std::string& domain, long code) {
    // For example "tavlen.account 7", one string that holds both parts and can never equal the ""
    // of success.
    return domain + " " + std::to_string(code);
  }

  // Only platform errors become text; any other exception escapes and fails the test.
  std::string attempt(FakeLaunchctl& l) {
    try {
      ensureLaunchAgent(l, c_);
      return "";
    } catch (const platform::Error& e) {
      return failure(e.domain(), e.code());
    }
  }

  std::string home_, path_, domain_, target_;
  LaunchAgentContext c_;
};

TEST_F(LaunchAgent, FirstRequestWritesAndLoads) {
  FakeLaunchctl l;
  // 113 stands for "not loaded" here; any status but 0 would lead to the bootstrap. As that
  // succeeds, the target is not printed a second time.
  l.script["print " + target_] = {113};
  ASSERT_EQ(attempt(l), "");
  EXPECT_EQ(l.calls, (std::vector<std::string>{"print " + domain_, "print " + target_,
                                               "bootstrap " + domain_ + " " + path_}));
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  plist::Document doc = plist::readFile(path_);
  EXPECT_EQ(doc.format, plist::Format::Xml);
  const plist::Dictionary& d = *doc.root.dictionary();
  // The count matters because an existing file is compared as a whole: a key more or less would
  // have it refused.
  EXPECT_EQ(d.size(), 6u);
  EXPECT_EQ(*d.find("Label")->string(), c_.label);
  EXPECT_EQ(*d.find("LimitLoadToSessionType")->string(), "Aqua");
  EXPECT_EQ(*(*d.find("ProgramArguments")->array())[0].string(), c_.programPath);
  EXPECT_EQ(*(*d.find("ProgramArguments")->array())[1].string(), "account-credential-agent");
  EXPECT_EQ(*d.find("MachServices")->dictionary()->find(c_.label)->boolean(), true);
  EXPECT_EQ(*d.find("StandardOutPath")->string(), "/dev/null");
  EXPECT_EQ(*d.find("StandardErrorPath")->string(), "/dev/null");

  // Second request: accepted as it is, already loaded.
  ino_t before = st.st_ino;
  // With no script every command answers 0, so the agent counts as loaded and no bootstrap
  // follows.
  FakeLaunchctl again;
  ASSERT_EQ(attempt(again), "");
  EXPECT_EQ(again.calls, (std::vector<std::string>{"print " + domain_, "print " + target_}));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // Putting a new file in its place would normally change the inode number, so the same number
  // shows that the first file was kept.
  EXPECT_EQ(st.st_ino, before);
}

TEST_F(LaunchAgent, LoadingOutcomes) {
  struct Case {
    std::string name;
    std::map<std::string, std::vector<int>> script;
    std::string error;
  } cases[] = {
      {"no desktop session",
       {{"print " + domain_, {113}}},
       failure(accountErrorDomain, kDesktopSessionCode)},
      {"bootstrap fails, loaded meanwhile",
       {{"print " + target_, {113, 0}}, {"bootstrap " + domain_ + " " + path_, {5}}},
       ""},
      {"bootstrap fails, not loaded",
       {{"print " + target_, {113, 113}}, {"bootstrap " + domain_ + " " + path_, {5}}},
       failure(accountErrorDomain, kDesktopSessionCode)},
  };
  for (const Case& c : cases) {
    // Each case starts without the file, or the one written by the case before would be found.
    std::remove(path_.c_str());
    FakeLaunchctl l;
    l.script = c.script;
    EXPECT_EQ(attempt(l), c.error) << c.name;
    // The session is asked for before any folder or file is touched, so a refusal there must leave
    // nothing behind.
    if (c.name == "no desktop session") {
      struct stat st;
      EXPECT_NE(stat(path_.c_str(), &st), 0) << "written without a session";
    }
  }
}

TEST_F(LaunchAgent, ForeignFilesAreLeftAlone) {
  // The variants below each differ from this accepted dictionary in one respect, so each refusal
  // has one cause.
  plist::Dictionary ours = expectedLaunchAgent(c_);
  plist::Dictionary moreKeys = ours;
  moreKeys.set("KeepAlive", true);
  plist::Dictionary otherValue = ours;
  otherValue.set("StandardOutPath", "/tmp/log");
  plist::Dictionary movedProgram = ours;
  plist::Array args;
  args.append("/elsewhere/tavlen-account-credentials");
  args.append("account-credential-agent");
  movedProgram.set("ProgramArguments", args);
  // The array holds an acceptable dictionary, yet the root itself must be one.
  plist::Array topArray;
  topArray.append(ours);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  } cases[] = {
      {"one key more", [&] { writeAgent(moreKeys); },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"a value changed", [&] { writeAgent(otherValue); },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"the program moved", [&] { writeAgent(movedProgram); },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"an array at the top", [&] { writeAgent(topArray); },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"binary but equal", [&] { writeAgent(ours, plist::Format::Binary); }, ""},
      {"a symbolic link to an acceptable file",
       [&] {
         // The target would pass every check, so it is the link alone that has the path refused.
         writeAgent(ours);
         std::rename(path_.c_str(), (home_ + "/real.plist").c_str());
         symlink((home_ + "/real.plist").c_str(), path_.c_str());
       },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"another owner",
       [&] {
         writeAgent(ours);
         // Changing the expected user instead of the file's owner needs no root rights. The
         // session query then names that user too, and the fake answers it with 0.
         c_.euid = geteuid() + 1;
       },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"not a property list",
       [&] {
         writeAgent(ours);
         // Opening for output empties the file first, so only this broken fragment remains. The
         // parser's own error must come through, not code 6.
         std::ofstream(path_) << "<plist><dict>";
       },
       failure(platform::kCocoaErrorDomain, platform::kPropertyListReadCorruptError)},
      {"a raw NUL inside an XML string (once aborted the tool)",
       [&] {
         writeAgent(ours);
         // The length of 35 counts the NUL; without it the text would end after "a".
         std::ofstream(path_, std::ios::binary)
             << std::string("<plist><string>a\0b</string></plist>", 35);
       },
       failure(platform::kCocoaErrorDomain, platform::kPropertyListReadCorruptError)},
      {"a FIFO",
       [&] {
         writeAgent(ours);
         unlink(path_.c_str());
         // Opening a FIFO to read could wait for a writer. judgeEntry opens it with O_PATH only,
         // so it is refused without waiting.
         mkfifo(path_.c_str(), 0600);
       },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"a folder", [&] { std::system(("mkdir -p '" + path_ + "'").c_str()); },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"a socket",
       [&] {
         makeAgentsFolder();
         // Makes a socket entry with no process listening behind it; its type alone must be enough
         // to refuse it.
         mknod(path_.c_str(), S_IFSOCK | 0600, 0);
       },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"a loop of links",
       [&] {
         makeAgentsFolder();
         // The link names itself, so following it fails with ELOOP rather than ENOENT and it does
         // not count as a dangling link.
         symlink(path_.c_str(), path_.c_str());
       },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
      {"another owner's file that we may not read",
       [&] {
         writeAgent(ours);
         // Ownership is judged before the file is opened for reading, so the answer is code 6 and
         // not EACCES.
         chmod(path_.c_str(), 0);
         c_.euid = geteuid() + 1;
       },
       failure(accountErrorDomain, kForeignLaunchAgentCode)},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + path_ + "' '" + home_ + "/real.plist'").c_str());
    // Some cases raise the user id, so it has to be put back before the next one.
    c_.euid = geteuid();
    c.arrange();
    std::string before = content();
    FakeLaunchctl l;
    EXPECT_EQ(attempt(l), c.error) << c.name;
    EXPECT_EQ(content(), before) << c.name;
    if (!c.error.empty()) {
      // The one call is the session query; the refusal comes before the target is printed or
      // bootstrapped.
      EXPECT_EQ(l.calls.size(), 1u) << c.name << ": nothing loaded";
    }
  }
}

TEST_F(LaunchAgent, FoldersOnTheWayMustBeTheUsersAlone) {
  std::string library = home_ + "/Library", agents = library + "/LaunchAgents";
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"LaunchAgents writable by the group", [&] { chmod(agents.c_str(), 0775); }},
      {"LaunchAgents writable by others", [&] { chmod(agents.c_str(), 0757); }},
      {"Library writable by the group", [&] { chmod(library.c_str(), 0775); }},
      {"folders of another user", [&] { c_.euid = geteuid() + 1; }},
      {"LaunchAgents a link to a folder of ours",
       [&] {
         std::system(("rm -rf '" + agents + "' && mkdir '" + home_ + "/elsewhere'").c_str());
         // Both folders belong to the user, so it is only the link on the way that is refused.
         symlink((home_ + "/elsewhere").c_str(), agents.c_str());
       }},
      {"Library a link to a folder of ours",
       [&] {
         std::system(("mv '" + library + "' '" + home_ + "/elsewhere'").c_str());
         symlink((home_ + "/elsewhere").c_str(), library.c_str());
       }},
      {"LaunchAgents a file",
       [&] { std::system(("rm -rf '" + agents + "' && touch '" + agents + "'").c_str()); }},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + library + "' '" + home_ + "/elsewhere'").c_str());
    c_.euid = geteuid();
    // Acceptable folders come first, so that the one change made by arrange is what causes the
    // refusal.
    makeAgentsFolder();
    c.arrange();
    FakeLaunchctl l;
    EXPECT_EQ(attempt(l), failure(accountErrorDomain, kForeignLaunchAgentCode)) << c.name;
    EXPECT_EQ(l.calls.size(), 1u) << c.name << ": nothing loaded";
    struct stat st;
    EXPECT_NE(lstat(path_.c_str(), &st), 0) << c.name << ": written";
    // Where LaunchAgents is the link, a file written through it would turn up here.
    EXPECT_NE(lstat((home_ + "/elsewhere/" + c_.label + ".plist").c_str(), &st), 0) << c.name;
  }
}

TEST_F(LaunchAgent, MissingFoldersAreMadeForTheUserAlone) {
  mode_t old = umask(0);  // even so, nothing made here may be written by others
  FakeLaunchctl l;
  std::string result = attempt(l);
  // Restored before the first assertion, since a failing ASSERT returns at once and would leave
  // the whole process with a umask of 0.
  umask(old);
  ASSERT_EQ(result, "");
  for (std::string folder : {home_ + "/Library", home_ + "/Library/LaunchAgents"}) {
    struct stat st;
    ASSERT_EQ(lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    // 022 covers the write bits of group and others, the same two that openOwnFolder refuses.
    EXPECT_EQ(st.st_mode & 022, 0u) << folder;
  }
  FakeLaunchctl again;
  EXPECT_EQ(attempt(again), "") << "the folders made are accepted";
}

TEST_F(LaunchAgent, DanglingLinkCountsAsAbsent) {
  std::system(("mkdir -p '" + home_ + "/Library/LaunchAgents'").c_str());
  // Nothing exists at the target, so following the link gives ENOENT and the path counts as free.
  ASSERT_EQ(symlink((home_ + "/nowhere").c_str(), path_.c_str()), 0);
  FakeLaunchctl l;
  ASSERT_EQ(attempt(l), "");
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  // lstat looks at the path itself, so a regular file here means that the link was replaced and
  // not written through.
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// First requests racing from several processes: every one accepts the file that won, none
// finds it replaced under it.
TEST_F(LaunchAgent, RacingFirstRequestsAgreeOnOneFile) {
  for (int round = 0; round < 10; ++round) {
    // Library goes too, so the processes also race to make the folders, where mkdirat may find
    // that another was quicker.
    std::system(("rm -rf '" + home_ + "/Library'").c_str());
    // Each child has its own fake, so the processes share nothing but the files under the home
    // folder.
    std::vector<int> statuses = tavlen::testing::raceInChildren(6, [&](int) {
      FakeLaunchctl l;
      return attempt(l).empty() ? 0 : 1;
    });
    EXPECT_EQ(statuses, std::vector<int>(6, 0)) << "round " << round;
    // Whoever won, the file must be complete and equal to the expected list.
    EXPECT_EQ(plist::readFile(path_).root, plist::Value(expectedLaunchAgent(c_)));
  }
}

TEST_F(LaunchAgent, UnreadableFileIsThePlatformsError) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root reads any file";
  writeAgent(expectedLaunchAgent(c_));
  chmod(path_.c_str(), 0);
  FakeLaunchctl l;
  // Judging with O_PATH needs no read permission, so it is the later open for reading that fails,
  // and its error is passed on instead of code 6.
  EXPECT_EQ(attempt(l), failure(platform::kPosixErrorDomain, EACCES));
}

}  // namespace
}  // namespace tavlen::credentials
