// The built credential tool on each Secret Service provider a Linux user may run, made from
// nothing by tests/with-secret-service (which names it in TAVLEN_TEST_SECRET_SERVICE): the same
// table on every one, cross-checked with secret-tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

const std::string kService = "com.tavlen.messaging.wordpress-account";
const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";
// Each run is bounded; a provider that hangs fails the case instead of the whole test.
constexpr double kRunSeconds = 60;

e2e::Result run(const std::string& program, std::vector<std::string> argv,
                const std::string& input = "") {
  e2e::Run r{program, std::move(argv), {}, input, -1, "", kRunSeconds};
  return e2e::run(r);
}

e2e::Result tool(std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "tavlen-account-credentials");
  return run(e2e::binDir() + "/tavlen-account-credentials", args, input);
}

// secret-tool is the anchor here, and kwalletd fails it now and then in ways of its own, so such a
// run is made again: libsecret sends its public key without leading zero bytes, which kwalletd
// refuses ("Client public key size is invalid", one session in 256); kwalletd forgets a session
// it has just opened ("Can't find session"); and a lookup may come back empty when kwalletd sealed
// the secret under a key of its own making (the leading zero byte again). Every lookup here is of
// an item that is there.
e2e::Result secretTool(std::vector<std::string> args, const std::string& input = "") {
  bool lookup = args[0] == "lookup";
  args.insert(args.begin(), "secret-tool");
  e2e::Result r;
  for (int tries = 0; tries < 5; ++tries) {
    r = run("/usr/bin/secret-tool", args, input);
    bool kwalletdFault = r.err.find("public key size is invalid") != std::string::npos ||
                         r.err.find("Can't find session") != std::string::npos ||
                         (lookup && r.out.empty());
    if (!kwalletdFault)
      break;
  }
  return r;
}

// How many items secret-tool finds for the account.
size_t itemsOf(const std::string& account) {
  e2e::Result r = secretTool({"search", "--all", "service", kService, "account", account});
  size_t n = 0;
  for (size_t at = 0; (at = r.out.find("[/", at)) != std::string::npos; ++at)
    ++n;
  return n;
}

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TAVLEN_TEST_SECRET_SERVICE"))
      GTEST_SKIP() << "run under tests/with-secret-service";
  }
};

std::string everyByte() {
  std::string all;
  for (int b = 0; b < 256; ++b)
    all.push_back(static_cast<char>(b));
  return all;
}

TEST_F(Service, NewAccountsKeepExactBytes) {
  struct Case {
    const char* account;
    std::string value;
  } cases[] = {
      {"all-bytes", everyByte()},
      {"one-byte", "\x01"},
      {"largest", std::string(32768, '\xa5')},
      {"text-with-newline", "pass word\n"},
  };
  for (const Case& c : cases) {
    e2e::Result set = tool({"set", c.account}, c.value);
    ASSERT_EQ(set.status, 0) << c.account << set.err;
    e2e::Result get = tool({"get", c.account});
    EXPECT_EQ(get.status, 0) << c.account << get.err;
    EXPECT_EQ(get.out, c.value) << c.account;
    EXPECT_EQ(itemsOf(c.account), 1u) << c.account;
  }
}

TEST_F(Service, UpdateAndDelete) {
  ASSERT_EQ(tool({"set", "erin"}, "first").status, 0);
  ASSERT_EQ(tool({"set", "erin"}, "second").status, 0);
  EXPECT_EQ(tool({"get", "erin"}).out, "second");
  EXPECT_EQ(itemsOf("erin"), 1u);
  e2e::Result del = tool({"delete", "erin"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(itemsOf("erin"), 0u);
  e2e::Result gone = tool({"get", "erin"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(tool({"delete", "erin"}).status, 0);  // nothing to delete: done all the same
}

// Values cross both ways with secret-tool, which stores and reads through libsecret.
TEST_F(Service, ValuesCrossWithSecretTool) {
  e2e::Result store = secretTool(
      {"store", "--label=theirs", "service", kService, "account", "frank"}, "from secret-tool");
  ASSERT_EQ(store.status, 0) << store.err;
  EXPECT_EQ(tool({"get", "frank"}).out, "from secret-tool");
  ASSERT_EQ(tool({"set", "frank"}, "from us").status, 0);
  EXPECT_EQ(secretTool({"lookup", "service", kService, "account", "frank"}).out, "from us");
  EXPECT_EQ(itemsOf("frank"), 1u);  // changed in place
  ASSERT_EQ(tool({"set", "gina"}, "ours").status, 0);
  EXPECT_EQ(secretTool({"lookup", "service", kService, "account", "gina"}).out, "ours");
}

// Sets racing on one account, new and then existing: every one succeeds and one item is left,
// holding one of their values.
TEST_F(Service, RacingSetsLeaveOneItem) {
  for (const char* account : {"hank", "hank"}) {
    std::vector<std::string> values;
    for (int i = 0; i < 8; ++i)
      values.push_back("value-" + std::to_string(i));
    std::vector<e2e::Result> results(values.size());
    std::vector<std::thread> writers;
    for (size_t i = 0; i < values.size(); ++i)
      writers.emplace_back([&, i] { results[i] = tool({"set", account}, values[i]); });
    for (std::thread& t : writers)
      t.join();
    for (const e2e::Result& r : results)
      EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(itemsOf(account), 1u);
    std::string got = tool({"get", account}).out;
    EXPECT_NE(std::find(values.begin(), values.end(), got), values.end()) << got;
  }
}

// Every run makes a new session with a new key pair on both sides, so repeated gets meet the
// service's public key in each size it comes in (shorter, or with a leading zero byte).
TEST_F(Service, RepeatedGets) {
  ASSERT_EQ(tool({"set", "ivan"}, everyByte()).status, 0);
  for (int i = 0; i < 40; ++i) {
    e2e::Result get = tool({"get", "ivan"});
    ASSERT_EQ(get.status, 0) << i << get.err;
    ASSERT_EQ(get.out, everyByte()) << i;
  }
}

// The store locked (by the provider's own Lock): every action fails with the one failure line,
// a stored credential is never reported as "nothing stored", and the item stays.
// Every call made to the provider while it runs, as dbus-monitor shows them (the test bus lets
// anyone watch); a probe call marks when it watches and when it has seen everything before.
class CallRecord {
 public:
  CallRecord() {
    std::string file = dir_ / "calls";
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      dup2(out, 1);
      execlp("dbus-monitor", "dbus-monitor", "--session",
             "type='method_call',destination='org.freedesktop.secrets'", nullptr);
      _exit(127);
    }
    probe("tavlen-probe-start");
  }
  ~CallRecord() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Everything the provider was asked until now.
  std::string calls() {
    probe("tavlen-probe-end");
    return e2e::readFile(dir_ / "calls");
  }

 private:
  // Calls the provider until the record shows the call, for ten seconds at most.
  void probe(const std::string& marker) {
    for (int i = 0; i < 100; ++i) {
      run("/usr/bin/gdbus", {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                             "--object-path", "/org/freedesktop/secrets", "--method",
                             "org.freedesktop.DBus.Properties.Get", marker, "x"});
      if (e2e::exists(dir_ / "calls") &&
          e2e::readFile(dir_ / "calls").find(marker) != std::string::npos)
        return;
      usleep(100000);
    }
    ADD_FAILURE() << "dbus-monitor showed no calls";
  }

  e2e::TempDir dir_;
  pid_t pid_ = -1;
};

// The store locked (by the provider's own Lock): every action fails with the one failure line,
// a stored credential is never reported as "nothing stored", and nothing that would ask a person
// to unlock (KeePassXC opens its unlock dialog for the service's own search) is called.
TEST_F(Service, LockedStoreRefuses) {
  ASSERT_EQ(tool({"set", "judy"}, "kept").status, 0);
  const char* lock = std::getenv("TAVLEN_TEST_SECRET_SERVICE_LOCK");
  ASSERT_NE(lock, nullptr);
  e2e::Result locked = run("/bin/sh", {"sh", "-c", lock});
  ASSERT_EQ(locked.status, 0) << locked.err;
  CallRecord record;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"get", "judy"}, {"set", "judy"}, {"set", "kate"}, {"delete", "judy"}}) {
    e2e::Result r = tool(args, "new value");
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, kFailure) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "") << args[0] << " " << args[1];
  }
  std::string calls = record.calls();
  EXPECT_NE(calls.find("member=OpenSession"), std::string::npos);  // the record shows our calls
  EXPECT_EQ(calls.find("member=Unlock"), std::string::npos);
  EXPECT_EQ(calls.find("interface=org.freedesktop.Secret.Service; member=SearchItems"),
            std::string::npos);
  const char* collection = std::getenv("TAVLEN_TEST_SECRET_SERVICE_COLLECTION");
  ASSERT_NE(collection, nullptr);
  EXPECT_EQ(calls.find("path=" + std::string(collection) +
                       "; interface=org.freedesktop.Secret.Collection; member=SearchItems"),
            std::string::npos);  // the locked collection is never searched
}

}  // namespace
