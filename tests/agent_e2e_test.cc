// The road of a request through the credential agent, on this machine: a private desktop
// session (D-Bus, gnome-keyring from tests/with-keyring, and platform-launchd started here), a
// value stored from inside it, and requests from a process outside it (no session bus)
// answered by the agent that launchd starts on demand.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/plist/codec.h"
#include "tests/e2e_support.h"

extern char** environ;

namespace {

const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";

class AgentRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      return;
    dir_ = new e2e::TempDir();
    std::string launchdDir = *dir_ / "launchd";
    mkdir(launchdDir.c_str(), 0700);
    setenv("PLATFORM_LAUNCHD_DIR", launchdDir.c_str(), 1);
    std::string daemon = e2e::binDir() + "/platform-launchd";
    char* argv[] = {daemon.data(), nullptr};
    posix_spawn(&daemon_, daemon.c_str(), nullptr, nullptr, argv, environ);
    for (int i = 0; i < 200 && !e2e::exists(launchdDir + "/launchd.sock"); ++i)
      usleep(10000);
    outside_ = *dir_ / "outside";
    mkdir(outside_.c_str(), 0700);
  }
  static void TearDownTestSuite() {
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      waitpid(daemon_, nullptr, 0);
    }
    killAgents();
    delete dir_;
  }
  void SetUp() override {
    if (!dir_)
      GTEST_SKIP() << "runs inside tests/with-keyring";
  }

  static void killAgents() {
    for (pid_t pid : agents())
      kill(pid, SIGKILL);
  }

  // Agent processes started from our folder.
  static std::vector<pid_t> agents(const std::string& program = "") {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
      pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0)
        continue;
      std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
      std::string cmd((std::istreambuf_iterator<char>(f)), {});
      bool ours = dir_ && cmd.starts_with(dir_->path()) &&
                  cmd.find(std::string("\0account-credential-agent", 25)) != std::string::npos;
      if (ours && (program.empty() || cmd.starts_with(program + std::string(1, '\0'))))
        found.push_back(pid);
    }
    if (proc)
      closedir(proc);
    return found;
  }

  static std::string placeTool(const std::string& folder) {
    std::string path = *dir_ / (folder + "/tavlen-account-credentials");
    e2e::makeDirs(*dir_ / folder);
    e2e::copyFile(e2e::binDir() + "/tavlen-account-credentials", path, 0755);
    return path;
  }

  // A request from inside the desktop session, or from outside it (no session bus).
  static e2e::Result request(const std::string& tool, std::vector<std::string> args, bool inside,
                             const std::string& input = "") {
    e2e::Run r{tool, {tool}, {}, input};  // started by its full path, as Tavlen starts it
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    if (!inside) {
      r.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
      r.env["XDG_RUNTIME_DIR"] = outside_;
    }
    return e2e::run(r);
  }

  // The LaunchAgent property list whose program is tool.
  static std::string agentPlist(const std::string& tool) {
    std::string folder = std::string(std::getenv("HOME")) + "/Library/LaunchAgents";
    DIR* d = opendir(folder.c_str());
    std::string match;
    while (dirent* e = d ? readdir(d) : nullptr) {
      std::string name = e->d_name;
      if (!name.ends_with(".plist"))
        continue;
      plist::Document doc = plist::readFile(folder + "/" + name);
      const plist::Value* args = doc.root.dictionary()->find("ProgramArguments");
      if (args && args->array() && *(*args->array())[0].string() == tool)
        match = folder + "/" + name;
    }
    if (d)
      closedir(d);
    return match;
  }

  static e2e::TempDir* dir_;
  static pid_t daemon_;
  static std::string outside_;
};

e2e::TempDir* AgentRoad::dir_ = nullptr;
pid_t AgentRoad::daemon_ = 0;
std::string AgentRoad::outside_;

TEST_F(AgentRoad, GetFromOutsideIsAnsweredByTheAgent) {
  std::string tool = placeTool("one");
  const std::string value("line\0\xff\n", 7);
  ASSERT_EQ(request(tool, {"set", "alice"}, true, value).status, 0);

  e2e::Result first = request(tool, {"get", "alice"}, false);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, value);
  EXPECT_EQ(first.err, "");

  std::string plistPath = agentPlist(tool);
  ASSERT_FALSE(plistPath.empty());
  struct stat st;
  ASSERT_EQ(stat(plistPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Another reader sees the same six keys.
  e2e::Result converted =
      e2e::run({"/usr/bin/plistutil", {"plistutil", "-i", plistPath, "-o", "-"}, {}, ""});
  ASSERT_EQ(converted.status, 0);
  plist::Document theirs =
      plist::parse(std::vector<uint8_t>(converted.out.begin(), converted.out.end()));
  EXPECT_EQ(theirs.root, plist::readFile(plistPath).root);
  EXPECT_EQ(theirs.root.dictionary()->size(), 6u);

  // A second request finds everything in place; set and delete go the same way.
  e2e::Result second = request(tool, {"set", "alice"}, false, "new value");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(request(tool, {"get", "alice"}, true).out, "new value");
  EXPECT_EQ(request(tool, {"delete", "alice"}, false).status, 0);
  EXPECT_EQ(request(tool, {"get", "alice"}, false).out, "");
  struct stat again;
  ASSERT_EQ(stat(plistPath.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  EXPECT_EQ(agents(tool).size(), 1u);

  // Invalid requests are refused by the agent too.
  e2e::Result invalid = request(tool, {"get", "not valid"}, false);
  EXPECT_EQ(invalid.status, 2);
  EXPECT_EQ(invalid.err, kFailure);
}

TEST_F(AgentRoad, ForeignLaunchAgentIsLeftAlone) {
  std::string tool = placeTool("two");
  ASSERT_EQ(request(tool, {"get", "bob"}, false).status, 0);
  std::string plistPath = agentPlist(tool);
  ASSERT_FALSE(plistPath.empty());
  plist::Document doc = plist::readFile(plistPath);
  doc.root.dictionary()->set("KeepAlive", true);
  std::vector<uint8_t> foreign = plist::serialize(doc.root, plist::Format::Xml);
  e2e::writeFile(plistPath, std::string(foreign.begin(), foreign.end()), 0600);
  e2e::Result r = request(tool, {"get", "bob"}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kFailure);
  EXPECT_EQ(e2e::readFile(plistPath), std::string(foreign.begin(), foreign.end()));
}

TEST_F(AgentRoad, ClientSignedDifferentlyIsRefused) {
  std::string tool = placeTool("three");
  ASSERT_EQ(request(tool, {"get", "carol"}, false).status, 0);  // its agent runs now
  // The file at the tool's path is replaced by a copy signed under another identifier.
  e2e::Result sign = e2e::run({e2e::binDir() + "/platform-codesign",
                               {"platform-codesign", "sign", "--force", "--identifier", "impostor", tool}, {}, ""});
  ASSERT_EQ(sign.status, 0) << sign.err;
  e2e::Result r = request(tool, {"get", "carol"}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kFailure);
}

TEST_F(AgentRoad, AgentLeavesWhenIdleAndComesBack) {
  std::string tool = placeTool("four");
  ASSERT_EQ(request(tool, {"get", "dave"}, false).status, 0);
  auto last = std::chrono::steady_clock::now();
  ASSERT_EQ(agents(tool).size(), 1u);
  std::this_thread::sleep_until(last + std::chrono::seconds(55));
  EXPECT_EQ(agents(tool).size(), 1u) << "gone before 60 seconds of idleness";
  while (!agents(tool).empty() && std::chrono::steady_clock::now() < last + std::chrono::seconds(85))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(agents(tool).empty()) << "still there 85 seconds after its last request";
  e2e::Result again = request(tool, {"get", "dave"}, false);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(agents(tool).size(), 1u);
}

}  // namespace
