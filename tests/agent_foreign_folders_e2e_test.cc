// LaunchAgent provisioning against folders and files that are not the user's alone, seen from an
// ordinary user's run of the tool outside any desktop session: what root owns or the group may
// write is refused, and nothing is written or loaded. Runs as root, to make root's files, beside
// the test user's manager (tests/with-user-manager), and starts the tool as that user.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "credentials/agent_identity.h"
#include "tests/agent_support.h"

using namespace tavlen;

namespace {

const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";

class ForeignFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !std::getenv("TAVLEN_TEST_USER_MANAGER"))
      GTEST_SKIP() << "makes files of root and runs the tool as another user, who has a user "
                      "manager (tests/with-user-manager)";
    ASSERT_EQ(std::system((std::string(TAVLEN_TESTS_DIR) + "/ensure-test-user").c_str()), 0);
    struct passwd* pw = getpwnam("tavlen-test");
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    as_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
           "--init-groups", "--"};
    chmod(dir_.path().c_str(), 0755);
    tool_ = dir_ / "bin/tavlen-account-credentials";
    e2e::makeDirs(dir_ / "bin");
    e2e::copyFile(e2e::binDir() + "/tavlen-account-credentials", tool_, 0755);
    grantPassage(tool_);
    home_ = dir_ / "home";
    e2e::makeDirs(home_, 0755);
    ASSERT_EQ(chown(home_.c_str(), uid_, gid_), 0);
    label_ = credentials::labelForResolvedPath(tool_);
    plist_ = home_ + "/Library/LaunchAgents/" + label_ + ".plist";
  }

  void TearDown() override {
    // The agent the last case started outlives the test until it is idle; not ours to keep.
    for (pid_t pid : e2e::processesWith(tool_ + std::string(1, '\0'), "account-credential-agent"))
      kill(pid, SIGKILL);
  }

  // Folders on the way to path that the test user may not pass are opened to it (execute only).
  void grantPassage(std::string path) {
    for (; path.size() > 1; path = path.substr(0, path.rfind('/'))) {
      std::vector<std::string> check = as_;
      check.insert(check.end(), {"/usr/bin/test", "-x", path});
      if (e2e::run({check[0], check, {}, ""}).status != 0)
        e2e::run({"/usr/bin/setfacl", {"setfacl", "-m", "u:tavlen-test:x", path}, {}, ""});
    }
  }

  // A folder owned as told, mode as told.
  void folder(const std::string& path, uid_t uid, mode_t mode) {
    e2e::makeDirs(path, 0755);
    ASSERT_EQ(chown(path.c_str(), uid, uid == 0 ? 0 : gid_), 0);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  e2e::Result toolAsUser() {
    std::vector<std::string> argv = as_;
    argv.insert(argv.end(), {tool_, "get", "alice"});
    e2e::Run r{argv[0], argv, {}, ""};
    r.env["HOME"] = home_;
    r.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    r.env["XDG_RUNTIME_DIR"] = std::nullopt;
    r.timeoutSeconds = 60;
    return e2e::run(r);
  }

  // Asked of the user's manager as that user, in the session's environment.
  bool loaded() { return e2e::unitProperty(label_, ".socket", "ActiveState", as_) == "active"; }

  e2e::TempDir dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<std::string> as_;
  std::string tool_, home_, label_, plist_;
};

TEST_F(ForeignFolders, AreRefusedAndNothingIsWrittenOrLoaded) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  } cases[] = {
      {"LaunchAgents owned by root",
       [&] {
         folder(home_ + "/Library", uid_, 0755);
         folder(home_ + "/Library/LaunchAgents", 0, 0755);
       }},
      {"Library owned by root",
       [&] {
         folder(home_ + "/Library", 0, 0755);
         folder(home_ + "/Library/LaunchAgents", uid_, 0755);
       }},
      {"LaunchAgents writable by the group",
       [&] {
         folder(home_ + "/Library", uid_, 0755);
         folder(home_ + "/Library/LaunchAgents", uid_, 0775);
       }},
      {"the property list owned by root, readable by root alone",
       [&] {
         folder(home_ + "/Library", uid_, 0755);
         folder(home_ + "/Library/LaunchAgents", uid_, 0755);
         e2e::writeFile(plist_, "<plist version=\"1.0\"><dict/></plist>", 0600);
       }},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + home_ + "/Library'").c_str());
    c.arrange();
    std::string before = e2e::exists(plist_) ? e2e::readFile(plist_) : "<nothing>";
    e2e::Result r = toolAsUser();
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, kFailure) << c.name;
    EXPECT_EQ(e2e::exists(plist_) ? e2e::readFile(plist_) : "<nothing>", before) << c.name;
    EXPECT_FALSE(loaded()) << c.name;
  }

  // The same road with folders of the user alone writes the LaunchAgent and loads it, and the
  // agent answers from the desktop session.
  std::system(("rm -rf '" + home_ + "/Library'").c_str());
  e2e::Result r = toolAsUser();
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(plist_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_TRUE(loaded());
}

}  // namespace
