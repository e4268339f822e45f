/*
 * Runs launchctl against a fake manager and a temporary runtime folder, then compares the exit
 * status, the calls the fake recorded and the unit files on disk. The fixture gives each of its
 * tests a new folder and fake, so one can stop the manager or make a unit fail without touching
 * the others. The last test leaves the fixture aside and checks runtimeFolder with a real folder
 * and the process's own environment.
 */
#include "platform/launchd/launchctl.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/launchd/runtime.h"
#include "platform/launchd/units.h"
#include "platform/plist/codec.h"
#include "platform/testing/fake_user_manager.h"
#include "platform/testing/job_list.h"

namespace tavlen::launchd {
namespace {

const std::string kLabel = "com.example.agent-one";

std::string freshFolder() {
  char tmpl[] = "/tmp/launchctl-test.XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "/nonexistent";
}

class Launchctl : public ::testing::Test {
 protected:
  ~Launchctl() override { std::filesystem::remove_all(runtime_); }

  std::string writeList(const plist::Dictionary& d, const std::string& name = "agent.plist") {
    std::string path = runtime_ + "/" + name;
    std::vector<uint8_t> bytes = plist::serialize(d, plist::Format::Xml);
    std::ofstream(path) << std::string(bytes.begin(), bytes.end());
    return path;
  }
  plist::Dictionary agentList() {
    return fakes::jobList(kLabel, {"/opt/my tools/tool", "account-credential-agent"});
  }
  // launchctl uses the uid only to form the domain name, so a fixed 501 works whoever runs the
  // tests.
  int run(const std::vector<std::string>& args) { return launchctl(manager_, runtime_, 501, args); }
  std::string unitFile(const std::string& name) { return runtimeUnitFolder(runtime_) + "/" + name; }

  // Stays above manager_, whose initializer reads it: members are built in order of declaration.
  std::string runtime_ = freshFolder();
  fakes::FakeUserManager manager_{runtime_};
};

TEST_F(Launchctl, PrintOfTheDomainAsksWhetherTheManagerAnswers) {
  EXPECT_EQ(run({"print", "gui/501"}), kSucceeded);
  EXPECT_EQ(launchctl(manager_, "", 501, {"print", "gui/501"}), kNoSuchDomain) << "no runtime";
  manager_.running = false;
  EXPECT_EQ(run({"print", "gui/501"}), kNoSuchDomain);
  // With the manager gone a label gives kNoSuchDomain too, because answers() is asked before the
  // unit's state.
  EXPECT_EQ(run({"print", "gui/501/" + kLabel}), kNoSuchDomain);
}

// "gui/5010" and "gui/50" show that the uid is compared whole. A command that fits no form still
// gives kNoSuchDomain when its second argument starts with "gui/", as "bootout gui/501/x" does;
// otherwise it gives kUsage.
TEST_F(Launchctl, OnlyTheCallersOwnDomainAndTheFourCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"print", "gui/0"}, kNoSuchDomain},
      {{"print", "gui/5010"}, kNoSuchDomain},
      {{"print", "gui/50"}, kNoSuchDomain},
      {{"print", "gui/0/" + kLabel}, kNoSuchDomain},
      {{"bootstrap", "gui/0", "/x.plist"}, kNoSuchDomain},
      {{"print", "user/501"}, kUsage},
      {{"print"}, kUsage},
      {{"bootout", "gui/501/x"}, kNoSuchDomain},
      {{"bootstrap", "gui/501"}, kNoSuchDomain},
      {{}, kUsage},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(c.args), c.status) << ::testing::PrintToString(c.args);
  EXPECT_TRUE(manager_.calls.empty());
}

TEST_F(Launchctl, BootstrapWritesTheUnitsReloadsAndStartsTheSocket) {
  EXPECT_EQ(run({"print", "gui/501/" + kLabel}), kNoSuchService);
  std::string list = writeList(agentList());
  ASSERT_EQ(run({"bootstrap", "gui/501", list}), kSucceeded);
  std::string socket = socketUnitName(kLabel);
  // The print above leaves no entry; the list pins that the reload comes before the start.
  EXPECT_EQ(manager_.calls, (std::vector<std::string>{"reload", "start " + socket}));
  EXPECT_EQ(run({"print", "gui/501/" + kLabel}), kSucceeded);

  // Built from the dictionary in memory, so a match shows that the trip through the XML file and
  // the disk changed nothing.
  std::optional<UnitFiles> expected =
      unitFilesFor(*jobFromPropertyList(agentList()), serviceSocket(runtime_, kLabel));
  ASSERT_TRUE(expected);
  for (auto [name, text] : {std::pair{expected->socketName, expected->socketText},
                            std::pair{expected->serviceName, expected->serviceText}}) {
    std::ifstream in(unitFile(name));
    std::string found((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(found, text) << name;
  }
  // The plist stays where it was: the units are the loaded state, the list the record.
  EXPECT_TRUE(std::filesystem::exists(list));
}

TEST_F(Launchctl, BootstrapFailsWhenTheSocketDoesNotListen) {
  manager_.failing.insert(socketUnitName(kLabel));
  EXPECT_EQ(run({"bootstrap", "gui/501", writeList(agentList())}), kFailed);
  // The unit files are already written by now, so this shows that print goes by the manager's
  // state and not by the files.
  EXPECT_EQ(run({"print", "gui/501/" + kLabel}), kNoSuchService);
}

TEST_F(Launchctl, RefusedListsLoadNothing) {
  plist::Dictionary foreign = agentList();
  foreign.set("KeepAlive", true);
  struct Case {
    std::string name, path;
  } cases[] = {
      {"a key more", writeList(foreign, "foreign.plist")},
      {"no such file", runtime_ + "/missing.plist"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run({"bootstrap", "gui/501", c.path}), kFailed) << c.name;
    // The list is refused before the unit folder is made, so even an empty folder would be a
    // failure here.
    EXPECT_FALSE(std::filesystem::exists(runtimeUnitFolder(runtime_))) << c.name;
  }
  std::string garbage = runtime_ + "/garbage.plist";
  std::ofstream(garbage) << "not a property list";
  EXPECT_EQ(run({"bootstrap", "gui/501", garbage}), kFailed);
  EXPECT_TRUE(manager_.calls.empty());
}

TEST(Runtime, TheFolderMustBeTheUsersOwnAndPrivate) {
  char tmpl[] = "/tmp/runtime-test.XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string folder = tmpl;
  const char* saved = getenv("XDG_RUNTIME_DIR");
  // A copy, since setenv may invalidate the pointer that getenv returned.
  std::string before = saved ? saved : "";
  setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(runtimeFolder(geteuid()), folder);
  EXPECT_EQ(runtimeFolder(geteuid() + 1), std::nullopt) << "another user's";
  chmod(folder.c_str(), 0755);
  EXPECT_EQ(runtimeFolder(geteuid()), std::nullopt) << "readable by others";
  // Back to 0700, so that the link below is refused for being a link: lstat does not follow it.
  chmod(folder.c_str(), 0700);
  std::string link = folder + ".link";
  ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);
  setenv("XDG_RUNTIME_DIR", link.c_str(), 1);
  EXPECT_EQ(runtimeFolder(geteuid()), std::nullopt) << "a link";
  setenv("XDG_RUNTIME_DIR", "relative", 1);
  EXPECT_EQ(runtimeFolder(geteuid()), std::nullopt) << "relative";
  unlink(link.c_str());
  rmdir(folder.c_str());
  if (saved)
    setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace tavlen::launchd
