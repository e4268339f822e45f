// The road of a request through the credential agent, on this machine: a desktop session of the
// test user (systemd's user manager, its session bus and gnome-keyring, from
// tests/with-user-manager), a value stored from inside it, and requests from a process outside it
// (no variables of the desktop, as from cron or ssh) answered by the agent that the manager
// starts on demand. Everything the tests leave lies in one folder of their own and in the
// session, which goes with the harness.

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>

#include "credentials/agent_identity.h"
#include "platform/launchd/units.h"
#include "platform/plist/codec.h"
#include "tests/agent_support.h"
#include "tests/peer_support.h"

using namespace tavlen;

namespace {

const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";
const std::string kAgentWord = "account-credential-agent";

class AgentRoad : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::inUserManagerSession())
      return;
    dir_ = new e2e::TempDir();
    noManager_ = *dir_ / "no-manager";
    mkdir(noManager_.c_str(), 0700);
  }
  static void TearDownTestSuite() {
    killAgents();
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_)
      GTEST_SKIP() << "runs under tests/with-user-manager, as its user";
  }

  static void killAgents() {
    for (pid_t pid : agents())
      kill(pid, SIGKILL);
  }

  // Agent processes started from our folder (or from program, when given).
  static std::vector<pid_t> agents(const std::string& program = "") {
    if (!dir_)
      return {};
    return e2e::processesWith(program.empty() ? dir_->path() : program + std::string(1, '\0'),
                              kAgentWord);
  }

  static std::string placeTool(const std::string& folder) {
    std::string path = *dir_ / (folder + "/tavlen-account-credentials");
    e2e::makeDirs(*dir_ / folder);
    e2e::copyFile(e2e::binDir() + "/tavlen-account-credentials", path, 0755);
    return path;
  }

  static e2e::Result request(const std::string& tool, std::vector<std::string> args, bool inside,
                             const std::string& input = "") {
    return e2e::toolRequest(tool, args, inside, "", input);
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

  // Loads a job under the label of tool whose program is another one, as a stand-in agent.
  static void loadStandIn(const std::string& tool, const std::string& program) {
    std::string label = credentials::labelForResolvedPath(tool);
    std::string path = *dir_ / (label + ".stand-in.plist");
    e2e::writeJob(path, label, {program, kAgentWord});
    ASSERT_EQ(e2e::launchctl({"bootstrap", "gui/" + e2e::uidText(), path}), 0);
  }

  static std::string service(const std::string& tool, const std::string& property) {
    return e2e::unitProperty(credentials::labelForResolvedPath(tool), ".service", property);
  }

  static e2e::TempDir* dir_;
  static std::string noManager_;
};

e2e::TempDir* AgentRoad::dir_ = nullptr;
std::string AgentRoad::noManager_;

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
  // Loaded: the manager listens for the agent.
  std::string label = credentials::labelForResolvedPath(tool);
  EXPECT_EQ(e2e::launchctl({"print", "gui/" + e2e::uidText() + "/" + label}), 0);
  std::string socketUnit = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/systemd/user/" +
                           launchd::socketUnitName(label);
  struct stat unit;
  ASSERT_EQ(stat(socketUnit.c_str(), &unit), 0);

  // A second request finds everything in place; set and delete go the same way.
  e2e::Result second = request(tool, {"set", "alice"}, false, "new value");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(request(tool, {"get", "alice"}, true).out, "new value");
  EXPECT_EQ(request(tool, {"delete", "alice"}, false).status, 0);
  EXPECT_EQ(request(tool, {"get", "alice"}, false).out, "");
  struct stat again;
  ASSERT_EQ(stat(plistPath.c_str(), &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  // ... and loaded: no bootstrap wrote the units again.
  struct stat unitAgain;
  ASSERT_EQ(stat(socketUnit.c_str(), &unitAgain), 0);
  EXPECT_EQ(unitAgain.st_ino, unit.st_ino);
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
  e2e::Result sign =
      e2e::run({e2e::binDir() + "/platform-codesign",
                {"platform-codesign", "sign", "--force", "--identifier", "impostor", tool},
                {},
                ""});
  ASSERT_EQ(sign.status, 0) << sign.err;
  e2e::Result r = request(tool, {"get", "carol"}, false);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kFailure);
}

TEST_F(AgentRoad, StartedByBareNameFromAFolderOthersCanWrite) {
  std::string tool = placeTool("four");
  // Anyone may write the folder the request is started from, and someone left a program there
  // under the tool's name.
  std::string shared = *dir_ / "shared";
  e2e::makeDirs(shared, 0777);
  std::string planted = shared + "/tavlen-account-credentials";
  std::string ran = *dir_ / "planted-program-ran";
  e2e::writeFile(planted, "#!/bin/sh\ntouch '" + ran + "'\n", 0755);

  e2e::Run r{tool, {"tavlen-account-credentials", "get", "erin"}, {}, ""};
  r.env["PATH"] = *dir_ / "four" + ":/usr/bin:/bin";
  r.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  r.env["XDG_RUNTIME_DIR"] = std::nullopt;
  r.cwd = shared;
  r.timeoutSeconds = 60;
  e2e::Result result = e2e::run(r);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_FALSE(agentPlist(tool).empty()) << "the LaunchAgent's program is not the tool itself";
  EXPECT_EQ(agentPlist(planted), "");
  EXPECT_FALSE(e2e::exists(ran));
  EXPECT_EQ(agents(tool).size(), 1u);
}

TEST_F(AgentRoad, AgentThatHangsUpAfterItsFirstFrameEndsInTheFailureLine) {
  // Both signed alike, so that the client takes the stand-in for its agent.
  // The PKI as run-unprivileged copied it for this user, else where the build left it.
  const char* files = std::getenv("TAVLEN_TEST_FILES");
  const std::string pki = files ? std::string(files) + "/codesign" : TAVLEN_CODESIGN_DIR;
  codesign::SigningFiles team{pki + "/team.key", pki + "/team.crt", pki + "/chain.crt"};
  std::string tool = *dir_ / "five/tavlen-account-credentials";
  std::string standIn = *dir_ / "five/hang-up-agent";
  e2e::placeSigned(e2e::binDir() + "/tavlen-account-credentials", tool,
                   "tavlen-account-credentials", team);
  e2e::placeSigned(e2e::binDir() + "/hang-up-agent", standIn, "tavlen-account-credentials", team);
  loadStandIn(tool, standIn);
  for (std::string action : {"get", "delete"}) {
    // Started with SIGPIPE at its default, as a caller may leave it (ours ignores it).
    e2e::Run r{"/usr/bin/env", {"env", "--default-signal=PIPE", tool, action, "frank"}, {}, ""};
    r.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
    r.env["XDG_RUNTIME_DIR"] = std::nullopt;
    r.timeoutSeconds = 60;
    e2e::Result result = e2e::run(r);
    EXPECT_EQ(result.status, 2) << action;
    EXPECT_EQ(result.err, kFailure) << action;
  }
}

TEST_F(AgentRoad, AgentThatCannotBeStartedEndsTheWait) {
  std::string tool = placeTool("six");
  std::string missing = *dir_ / "six/no-such-program";
  loadStandIn(tool, missing);
  e2e::Result r = request(tool, {"get", "grace"}, false);  // killed after 60 s
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kFailure);
  // The manager gave up starting it, and closed the socket with the connection waiting on it.
  std::string label = credentials::labelForResolvedPath(tool);
  EXPECT_EQ(e2e::unitProperty(label, ".socket", "Result"), "service-start-limit-hit");
  EXPECT_EQ(service(tool, "ExecMainStatus"), "203");  // could not be executed
}

TEST_F(AgentRoad, NoUserManagerFailsBeforeAnythingIsWritten) {
  std::string tool = placeTool("nine");
  // A runtime folder of the user where no manager listens, and no session bus.
  e2e::Result r = e2e::toolRequest(tool, {"get", "judy"}, false, noManager_);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kFailure);
  EXPECT_EQ(agentPlist(tool), "") << "a desktop-session failure comes before the property list";
  EXPECT_TRUE(agents(tool).empty());
}

// gnome-keyring numbers the sessions it opens (s1, s2, ...) in one sequence for all clients:
// the number of a session opened now tells how many were opened before it.
long sessionsOpenedSoFar() {
  e2e::Result r = e2e::run({"/usr/bin/gdbus",
                            {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                             "--object-path", "/org/freedesktop/secrets", "--method",
                             "org.freedesktop.Secret.Service.OpenSession", "plain", "<''>"},
                            {},
                            ""});
  std::smatch m;
  if (r.status != 0 || !std::regex_search(r.out, m, std::regex("/session/s([0-9]+)'")))
    return -1;
  return std::stol(m[1]);
}

TEST_F(AgentRoad, OneKeyringSessionHoweverManyRequests) {
  killAgents();
  ASSERT_TRUE(e2e::awaitCondition(10, [] { return agents().empty(); }));
  std::string tool = placeTool("seven");
  ASSERT_EQ(request(tool, {"set", "heidi"}, true, "v").status, 0);
  long before = sessionsOpenedSoFar();
  ASSERT_GT(before, 0);
  for (int i = 0; i < 50; ++i) {
    e2e::Result r = request(tool, {i % 2 ? "get" : "set", "heidi"}, false, "v");
    ASSERT_EQ(r.status, 0) << i << ": " << r.err;
  }
  EXPECT_EQ(agents(tool).size(), 1u);
  // Only the agent spoke to the keyring meanwhile; the probe's own session is the last one.
  EXPECT_EQ(sessionsOpenedSoFar() - before - 1, 1);
}

TEST_F(AgentRoad, AgentLeavesWhenIdleAndComesBack) {
  std::string tool = placeTool("eight");
  ASSERT_EQ(request(tool, {"get", "ivan"}, false).status, 0);
  std::vector<pid_t> running = agents(tool);
  ASSERT_EQ(running.size(), 1u);
  // The first idle check comes 65 seconds after the agent started, every 10 seconds after.
  ASSERT_TRUE(e2e::awaitCondition(90, [&] { return agents(tool).empty(); }))
      << "still there 90 seconds after its last request";
  // It left by its idle exit, not by a crash, as the manager saw once it had reaped it.
  EXPECT_TRUE(e2e::awaitCondition(10, [&] { return service(tool, "ActiveState") == "inactive"; }));
  EXPECT_EQ(service(tool, "ExecMainPID"), std::to_string(running[0]));
  EXPECT_EQ(service(tool, "ExecMainStatus"), "0");
  EXPECT_EQ(service(tool, "Result"), "success");
  e2e::Result again = request(tool, {"get", "ivan"}, false);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(agents(tool).size(), 1u);
}

}  // namespace
