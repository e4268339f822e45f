// The built credential tool against a real Secret Service (gnome-keyring on a private bus, set
// up by tests/with-keyring), cross-checked with secret-tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/keychain/secret_service_keychain.h"
#include "tests/e2e_support.h"

using namespace tavlen;

namespace {

// Runs the built credential tool as a child process and checks its exit status, both output
// streams and what the keyring then holds. tool() and secretTool() start the two programs, and
// labelsOf() looks at the stored items without relying on the tool under test. Some tests call
// SecretServiceKeychain directly instead, to tell apart status codes that the tool reports as one
// exit status and one message. Items outlive the process that wrote them, so a test that stores
// something uses account names of its own.
const std::string kService = "com.tavlen.messaging.wordpress-account";
// Compared as a whole, newline included, so a failure that printed any further detail would fail
// the tests.
const std::string kFailure = "Tavlen operating-system credential access is unavailable\n";

e2e::Result tool(std::vector<std::string> args, const std::string& input = "",
                 std::map<std::string, std::optional<std::string>> env = {}) {
  e2e::Run r{
      e2e::binDir() + "/tavlen-account-credentials", {"tavlen-account-credentials"}, env, input};
  // argv already holds the program name as its element 0, so the arguments must go after it.
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  return e2e::run(r);
}

e2e::Result secretTool(std::vector<std::string> args, const std::string& input = "") {
  e2e::Run r{"/usr/bin/secret-tool", {"secret-tool"}, {}, input};
  r.argv.insert(r.argv.end(), args.begin(), args.end());
  return e2e::run(r);
}

// How many items secret-tool finds for the account, and the labels it shows.
std::vector<std::string> labelsOf(const std::string& account) {
  // Without --all the search would stop at one match, and a duplicate item would go unseen.
  e2e::Result r = secretTool({"search", "--all", "service", kService, "account", account});
  std::vector<std::string> labels;
  // The marker "label = " is 8 characters long: for "label = A\n" at 0, end is 9 and substr(8, 1)
  // gives "A". If the last line has no newline, end is npos, substr takes the rest, and the next
  // find, starting at npos, ends the loop.
  for (size_t at = 0; (at = r.out.find("label = ", at)) != std::string::npos;) {
    size_t end = r.out.find('\n', at);
    labels.push_back(r.out.substr(at + 8, end - at - 8));
    at = end;
  }
  return labels;
}

TEST(Keyring, RoundTripOfExactBytes) {
  // The length is given because the constructor would otherwise stop at the NUL and keep only
  // "pa". The 12 bytes also cover a byte that is not valid UTF-8 and a final newline, which must
  // not be trimmed.
  const std::string value("pa\0ss\xff word\n", 12);
  e2e::Result set = tool({"set", "alice"}, value);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "");
  EXPECT_EQ(set.err, "");
  e2e::Result get = tool({"get", "alice"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, value);
  EXPECT_EQ(labelsOf("alice"), std::vector<std::string>{"Tavlen WordPress account"});

  EXPECT_EQ(tool({"delete", "alice"}).status, 0);
  EXPECT_EQ(labelsOf("alice"), std::vector<std::string>{});
  // For the tool an absent account is no error: get succeeds with empty output, and the second
  // delete below succeeds as well.
  e2e::Result gone = tool({"get", "alice"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(tool({"delete", "alice"}).status, 0);
}

TEST(Keyring, ValueLimit) {
  // Stores a value first, so that the refused set has something it could damage. The limit is
  // inclusive: 32768 bytes are stored, 32769 are refused.
  ASSERT_EQ(tool({"set", "big"}, "old").status, 0);
  e2e::Result tooBig = tool({"set", "big"}, std::string(32769, 'x'));
  EXPECT_EQ(tooBig.status, 2);
  EXPECT_EQ(tooBig.err, kFailure);
  EXPECT_EQ(tool({"get", "big"}).out, "old");  // untouched
  std::string max(32768, 'y');
  ASSERT_EQ(tool({"set", "big"}, max).status, 0);
  EXPECT_EQ(tool({"get", "big"}).out, max);
  EXPECT_EQ(labelsOf("big").size(), 1u);
}

// The cases pin the rule from both sides: 1 to 128 characters, made of ASCII letters, digits and
// hyphens. A leading hyphen is allowed and must not be taken for an option. The last case is a
// letter outside ASCII, written as its two UTF-8 bytes.
TEST(Keyring, AccountRules) {
  struct Case {
    std::string account;
    int status;
  } cases[] = {
      {std::string(128, 'a'), 0},
      {std::string(129, 'a'), 2},
      {"-Mixed-Case-09-", 0},
      {"", 2},
      {"a_b", 2},
      {"a.b", 2},
      {"a@b", 2},
      {"a b", 2},
      {"caf\xC3\xA9", 2},
  };
  for (const Case& c : cases) {
    e2e::Result r = tool({"set", c.account}, "v");
    EXPECT_EQ(r.status, c.status) << c.account;
    EXPECT_EQ(r.err, c.status ? kFailure : "") << c.account;
    if (c.status == 0) {
      EXPECT_EQ(tool({"delete", c.account}).status, 0);
    } else {
      // A refusal must come before anything is stored, which the exit status alone would not show.
      EXPECT_TRUE(labelsOf(c.account).empty()) << c.account;
    }
  }
}

TEST(Keyring, ItemsOfOtherToolsAreReadAndUpdatedInPlace) {
  // secret-tool reads the value from standard input. The label differs from the tool's own, so it
  // later tells an updated item from a newly made one.
  ASSERT_EQ(secretTool({"store", "--label=Made elsewhere", "service", kService, "account", "carol"},
                       "from secret-tool")
                .status,
            0);
  e2e::Result get = tool({"get", "carol"});
  ASSERT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "from secret-tool");
  ASSERT_EQ(tool({"set", "carol"}, "from us").status, 0);
  // Comparing the whole vector checks the count and the label together: a set changes the value
  // and keeps the label it finds.
  EXPECT_EQ(labelsOf("carol"), std::vector<std::string>{"Made elsewhere"});  // not duplicated
  e2e::Result lookup = secretTool({"lookup", "service", kService, "account", "carol"});
  EXPECT_EQ(lookup.out, "from us");
}

TEST(Keyring, OurItemsServeOtherTools) {
  // Nine bytes with a NUL inside and a newline at the end. The lookup must return them all,
  // neither cut at the NUL nor extended.
  const std::string value("from\0 us\n", 9);
  ASSERT_EQ(tool({"set", "gina"}, value).status, 0);
  e2e::Result lookup = secretTool({"lookup", "service", kService, "account", "gina"});
  ASSERT_EQ(lookup.status, 0) << lookup.err;
  EXPECT_EQ(lookup.out, value);
  // Stored under the schema name libsecret gives our items, so its lookups by schema match too.
  e2e::Result search = secretTool({"search", "--all", "service", kService, "account", "gina"});
  EXPECT_NE(search.out.find("schema = com.tavlen.account-credential\n"), std::string::npos)
      << search.out;
  ASSERT_EQ(secretTool({"clear", "service", kService, "account", "gina"}).status, 0);
  e2e::Result gone = tool({"get", "gina"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "");
}

// Several first sets of one account at once: whichever wins, one item is left, holding one of
// the values written.
TEST(Keyring, ConcurrentSetsLeaveOneItem) {
  // Each round takes a new account, because the race is about creating the item; on an existing
  // one the sets would only be updates.
  for (int round = 0; round < 3; ++round) {
    const std::string account = "henry" + std::to_string(round);
    std::vector<std::string> values;
    std::vector<e2e::Result> results(6);
    std::vector<std::thread> writers;
    // Every value first: a writer reads its own while the others start, so the list must not
    // grow (and move) under it.
    for (size_t i = 0; i < results.size(); ++i)
      values.push_back("value-" + std::to_string(i));
    // Each thread writes only its own element of results, which already has its full size, so no
    // lock is needed. The index is captured by value because the loop goes on changing it.
    for (size_t i = 0; i < results.size(); ++i)
      writers.emplace_back([&, i] { results[i] = tool({"set", account}, values[i]); });
    for (std::thread& t : writers)
      t.join();
    size_t succeeded = 0;
    for (const e2e::Result& r : results)
      succeeded += r.status == 0;
    // A set that loses the race may fail, but at least one must succeed, and the failures must not
    // leave a second item behind.
    EXPECT_GE(succeeded, 1u) << account;
    EXPECT_EQ(labelsOf(account).size(), 1u) << account;
    e2e::Result get = tool({"get", account});
    EXPECT_NE(std::find(values.begin(), values.end(), get.out), values.end()) << get.out;
  }
}

// The class, service and account that together select an item; item() builds on it so that both
// name the same one.
keychain::Dictionary query(const std::string& account) {
  return {{keychain::kSecClass, std::string(keychain::kSecClassGenericPassword)},
          {keychain::kSecAttrService, kService},
          {keychain::kSecAttrAccount, account}};
}

keychain::Dictionary item(const std::string& account, const std::string& value) {
  keychain::Dictionary d = query(account);
  d[keychain::kSecValueData] = secure::SecretBytes(value);
  d[keychain::kSecAttrLabel] = std::string("Tavlen WordPress account");
  return d;
}

// The stand-in's own answers, status by status.
TEST(Keyring, StandInStatuses) {
  keychain::SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
  // Here a missing item has a status of its own for reading, updating and removing, whereas the
  // tool turns it into success for get and delete.
  EXPECT_EQ(k.copyMatching(query("frank"), &out), keychain::errSecItemNotFound);
  EXPECT_EQ(k.update(query("frank"), {{keychain::kSecValueData, secure::SecretBytes("x")}}),
            keychain::errSecItemNotFound);
  EXPECT_EQ(k.remove(query("frank")), keychain::errSecItemNotFound);
  EXPECT_EQ(k.add(item("frank", "one")), keychain::errSecSuccess);
  // A second add replaces the first item: one item per service and account.
  EXPECT_EQ(k.add(item("frank", "two")), keychain::errSecSuccess);
  EXPECT_EQ(labelsOf("frank").size(), 1u);
  keychain::Dictionary read = query("frank");
  // Asks for the value itself; the plain query only selects the item.
  read[keychain::kSecReturnData] = true;
  ASSERT_EQ(k.copyMatching(read, &out), keychain::errSecSuccess);
  EXPECT_EQ(out, secure::SecretBytes("two"));
  EXPECT_EQ(k.remove(query("frank")), keychain::errSecSuccess);
  keychain::Dictionary wrongClass = query("frank");
  wrongClass[keychain::kSecClass] = std::string("kSecClassInternetPassword");
  EXPECT_NE(k.copyMatching(wrongClass, &out), keychain::errSecSuccess);
}

TEST(Keyring, NoSessionBus) {
  e2e::TempDir runtime;
  // Three ways to have no bus: no address and a runtime folder without a bus socket, neither
  // variable set, and an address whose socket does not exist.
  for (auto env : std::vector<std::map<std::string, std::optional<std::string>>>{
           {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", runtime.path()}},
           {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}},
           {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.path() + "/nothing-here"}},
       }) {
    e2e::Result r = tool({"get", "alice"}, "", env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kFailure);
  }
}

// Runs in a session of its own: the collection stays locked afterwards.
TEST(LockedKeyring, RefusesWithoutPrompting) {
  // Has to run before the lock, so that the later refusals concern an item known to exist.
  ASSERT_EQ(tool({"set", "dave"}, "secret").status, 0);
  e2e::Result lock =
      e2e::run({"/usr/bin/gdbus",
                {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                 "['/org/freedesktop/secrets/collection/login']"},
                {},
                ""});
  ASSERT_EQ(lock.status, 0) << lock.err;
  keychain::SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
  keychain::Dictionary read = query("dave");
  read[keychain::kSecReturnData] = true;
  EXPECT_EQ(k.copyMatching(read, &out), keychain::errSecInteractionNotAllowed);
  // No item was stored for this account, so this covers creating one in a locked collection; the
  // calls around it concern an existing one.
  EXPECT_EQ(k.add(item("erin", "v")), keychain::errSecInteractionNotAllowed);
  EXPECT_EQ(k.remove(query("dave")), keychain::errSecInteractionNotAllowed);
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"get", "dave"}, {"set", "dave"}, {"set", "erin"}, {"delete", "dave"}}) {
    // Empty output matters most for get: the stored value must not appear when the request is
    // refused.
    e2e::Result r = tool(args, "new value");
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.err, kFailure);
    EXPECT_EQ(r.out, "");
  }
}

// Runs on a bus where nothing provides the Secret Service.
TEST(NoProvider, Fails) {
  keychain::SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
  // A missing provider has a different status from a locked collection, though the tool shows the
  // same failure for both.
  EXPECT_EQ(k.copyMatching(query("alice"), &out), keychain::errSecNotAvailable);
  for (std::string action : {"get", "set", "delete"}) {
    e2e::Result r = tool({action, "alice"}, "v");
    EXPECT_EQ(r.status, 2) << action;
    EXPECT_EQ(r.err, kFailure);
  }
}

}  // namespace
