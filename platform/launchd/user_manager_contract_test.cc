// The user manager's contract, run against the fake always and against the real manager when
// one runs for this user (tests/with-user-manager sets TAVLEN_TEST_USER_MANAGER; there it must
// answer). Then also: what a bootstrap loads is what the manager runs, argument for argument.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "platform/foundation/io.h"
#include "platform/foundation/unique_fd.h"
#include "platform/launchd/launchctl.h"
#include "platform/launchd/runtime.h"
#include "platform/launchd/units.h"
#include "platform/plist/codec.h"
#include "platform/testing/fake_user_manager.h"
#include "platform/testing/job_list.h"

namespace tavlen::launchd {
namespace {

bool realManagerExpected() {
  return getenv("TAVLEN_TEST_USER_MANAGER") != nullptr;
}

// The runtime folder a contract run uses: the session's for the real manager, a fresh one of
// the test's for the fake.
struct Subject {
  std::string runtime;
  std::unique_ptr<UserManager> manager;
  bool ownFolder = false;
  std::string socketless;  // a runtime folder without the manager's socket
  ~Subject() {
    if (ownFolder)
      std::system(("rm -rf '" + runtime + "'").c_str());
    if (!socketless.empty())
      rmdir(socketless.c_str());
  }
};

// The fake; the real manager on its private socket; the real manager on the session bus, which
// it answers on where its socket is not to be found (asked with a runtime folder without one,
// the session's bus named by the environment).
enum class Road { kFake, kBus, kPrivateSocket };

std::unique_ptr<Subject> makeSubject(Road road) {
  auto s = std::make_unique<Subject>();
  if (road != Road::kFake) {
    std::optional<std::string> runtime = runtimeFolder(geteuid());
    if (!runtime)
      return nullptr;
    s->runtime = *runtime;
    if (road == Road::kPrivateSocket) {
      s->manager = connectUserManager(s->runtime);
    } else {
      char tmpl[] = "/tmp/user-manager-test.XXXXXX";
      if (!mkdtemp(tmpl))
        return nullptr;
      s->socketless = tmpl;
      s->manager = connectUserManager(s->socketless);
    }
  } else {
    char tmpl[] = "/tmp/user-manager-test.XXXXXX";
    if (!mkdtemp(tmpl))
      return nullptr;
    s->runtime = tmpl;
    s->ownFolder = true;
    s->manager = std::make_unique<fakes::FakeUserManager>(s->runtime);
  }
  return s;
}

// Waits, without a guess at how long the manager takes, for a state other than these.
std::string settledState(UserManager& m, const std::string& unit) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string state;
  while ((state = m.activeState(unit)) == "activating" || state == "inactive") {
    if (std::chrono::steady_clock::now() > end)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return state;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

class UserManagerContract : public ::testing::TestWithParam<Road> {
 protected:
  void SetUp() override {
    if (GetParam() != Road::kFake && !realManagerExpected())
      GTEST_SKIP() << "no user manager here; runs under tests/with-user-manager";
    subject_ = makeSubject(GetParam());
    ASSERT_TRUE(subject_) << "no runtime folder of this user";
  }
  UserManager& m() { return *subject_->manager; }
  std::string unitFolder() { return runtimeUnitFolder(subject_->runtime); }
  std::string uniqueName(const std::string& stem) {
    return stem + "-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  std::unique_ptr<Subject> subject_;
};

TEST_P(UserManagerContract, AnswersAndKnowsNoUnitItWasNotGiven) {
  EXPECT_TRUE(m().answers());
  EXPECT_EQ(m().activeState(escapeUnitName(uniqueName("never-written"), ".socket")), "inactive");
  EXPECT_FALSE(m().startUnit(escapeUnitName(uniqueName("never-written"), ".socket")));
}

TEST_P(UserManagerContract, AReloadedSocketUnitStartsAndListens) {
  std::string stem = uniqueName("contract");
  std::string socket = escapeUnitName(stem, ".socket");
  ASSERT_TRUE(platform::makeDirectories(unitFolder(), 0755));
  writeText(unitFolder() + "/" + socket,
            "[Socket]\nListenStream=" + subject_->runtime + "/" + stem + ".sock\n");
  writeText(unitFolder() + "/" + escapeUnitName(stem, ".service"),
            "[Service]\nExecStart=/bin/true\n");
  ASSERT_TRUE(m().reload());
  ASSERT_TRUE(m().startUnit(socket));
  EXPECT_EQ(settledState(m(), socket), "active");
}

INSTANTIATE_TEST_SUITE_P(FakeAndReal, UserManagerContract,
                         ::testing::Values(Road::kFake, Road::kBus, Road::kPrivateSocket),
                         [](const auto& info) {
                           return info.param == Road::kFake  ? "Fake"
                                  : info.param == Road::kBus ? "RealOnTheBus"
                                                             : "RealOnThePrivateSocket";
                         });

// What the manager runs for a bootstrapped list: the program at a path with spaces, given
// arguments that the unit syntax would otherwise expand or split, gets them unchanged, with
// the listening socket named by the label.
TEST(BootstrapOnTheRealManager, TheProgramGetsItsArgumentsAndTheSocket) {
  if (!realManagerExpected())
    GTEST_SKIP() << "runs under tests/with-user-manager";
  std::optional<std::string> runtime = runtimeFolder(geteuid());
  ASSERT_TRUE(runtime);
  std::string folder = *runtime + "/a folder with spaces";
  ASSERT_TRUE(platform::makeDirectories(folder, 0700));
  std::string program = folder + "/record %h;*";
  std::string record = folder + "/record";
  writeText(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                         ".tmp'\necho \"$LISTEN_FDS $LISTEN_FDNAMES\" >> '" + record +
                         ".tmp'\nmv '" + record + ".tmp' '" + record + "'\n");
  chmod(program.c_str(), 0755);
  std::string label = "com.example.contract-" + std::to_string(getpid());
  plist::Dictionary d =
      fakes::jobList(label, {program, "two words", "100%", "$HOME", "back\\slash", "\"quoted\""});
  std::string list = folder + "/" + label + ".plist";
  std::vector<uint8_t> bytes = plist::serialize(d, plist::Format::Xml);
  writeText(list, std::string(bytes.begin(), bytes.end()));

  std::unique_ptr<UserManager> manager = connectUserManager(*runtime);
  std::string domain = "gui/" + std::to_string(geteuid());
  ASSERT_EQ(launchctl(*manager, *runtime, geteuid(), {"print", domain}), kSucceeded);
  EXPECT_EQ(launchctl(*manager, *runtime, geteuid(), {"print", domain + "/" + label}),
            kNoSuchService);
  ASSERT_EQ(launchctl(*manager, *runtime, geteuid(), {"bootstrap", domain, list}), kSucceeded);
  EXPECT_EQ(launchctl(*manager, *runtime, geteuid(), {"print", domain + "/" + label}), kSucceeded);

  // A connection starts the program.
  std::string socketPath = serviceSocket(*runtime, label);
  ASSERT_EQ(access(socketPath.c_str(), F_OK), 0);
  platform::UniqueFd s(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (access(record.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "two words\n100%\n$HOME\nback\\slash\n\"quoted\"\n1 " + label + "\n");
}

}  // namespace
}  // namespace tavlen::launchd
