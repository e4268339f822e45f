// The keychain against a scripted Secret Service: the calls it makes and the status it gives
// for what a real service rarely does on demand (prompts, items vanishing, odd replies).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/keychain/fake_secret_service.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tavlen::keychain {
namespace {

using testing::FakeItem;
using testing::FakeSecretService;

const std::string kService = "com.tavlen.messaging.wordpress-account";

Dictionary query(const std::string& account) {
  return {{kSecClass, std::string(kSecClassGenericPassword)},
          {kSecAttrService, kService},
          {kSecAttrAccount, account}};
}

Dictionary read(const std::string& account) {
  Dictionary d = query(account);
  d[kSecReturnData] = true;
  return d;
}

Dictionary item(const std::string& account, const std::string& value) {
  Dictionary d = query(account);
  d[kSecValueData] = secure::SecretBytes(value);
  d[kSecAttrLabel] = std::string("Tavlen WordPress account");
  return d;
}

Dictionary newValue(const std::string& value) {
  return {{kSecValueData, secure::SecretBytes(value)}};
}

FakeItem stored(const std::string& account, const std::string& value, bool locked = false) {
  return {{{"service", kService}, {"account", account}},
          "elsewhere",
          {value.begin(), value.end()},
          "text/plain",
          locked};
}

bool neverUnlocked(FakeSecretService& fake) {
  auto lock = fake.lock();
  return std::none_of(fake.calls.begin(), fake.calls.end(),
                      [](const std::string& m) { return m == "Unlock" || m == "Prompt"; });
}

TEST(SecretServiceDbus, ItemsThroughTheirWholeLife) {
  FakeSecretService fake;
  SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(k.copyMatching(read("alice"), &out), errSecItemNotFound);
  EXPECT_EQ(k.update(query("alice"), newValue("x")), errSecItemNotFound);
  EXPECT_EQ(k.remove(query("alice")), errSecItemNotFound);
  const std::string value("pa\0ss\xff", 6);
  ASSERT_EQ(k.add(item("alice", value)), errSecSuccess);
  {
    auto lock = fake.lock();
    ASSERT_EQ(fake.items.size(), 1u);
    const FakeItem& created = fake.items.begin()->second;
    EXPECT_EQ(created.attributes, (std::map<std::string, std::string>{
                                      {"service", kService},
                                      {"account", "alice"},
                                      {"xdg:schema", "com.tavlen.account-credential"}}));
    EXPECT_EQ(created.label, "Tavlen WordPress account");
    EXPECT_EQ(std::string(created.secret.begin(), created.secret.end()), value);
    EXPECT_EQ(created.contentType, "application/octet-stream");
    EXPECT_EQ(fake.createReplace, std::vector<bool>{true});
  }
  // A second add replaces the item: one item per account, whoever adds last.
  EXPECT_EQ(k.add(item("alice", value)), errSecSuccess);
  {
    auto lock = fake.lock();
    EXPECT_EQ(fake.items.size(), 1u);
  }
  ASSERT_EQ(k.copyMatching(read("alice"), &out), errSecSuccess);
  EXPECT_EQ(out, secure::SecretBytes(value));
  EXPECT_EQ(k.copyMatching(query("alice"), nullptr), errSecSuccess);  // found, no data asked
  ASSERT_EQ(k.update(query("alice"), newValue("second")), errSecSuccess);
  ASSERT_EQ(k.copyMatching(read("alice"), &out), errSecSuccess);
  EXPECT_EQ(out, secure::SecretBytes("second"));
  EXPECT_EQ(k.remove(query("alice")), errSecSuccess);
  EXPECT_EQ(k.copyMatching(read("alice"), &out), errSecItemNotFound);
  EXPECT_TRUE(neverUnlocked(fake));
  auto lock = fake.lock();
  for (const std::string& plain : {value, std::string("second")})
    EXPECT_EQ(fake.wire.find(plain), std::string::npos);  // only ever sent encrypted
}

TEST(SecretServiceDbus, ItemsOfOtherToolsAreUpdatedInPlace) {
  FakeSecretService fake;
  std::string path;
  {
    auto lock = fake.lock();
    path = fake.addItem(stored("carol", "theirs"));
  }
  SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
  ASSERT_EQ(k.copyMatching(read("carol"), &out), errSecSuccess);
  EXPECT_EQ(out, secure::SecretBytes("theirs"));
  ASSERT_EQ(k.update(query("carol"), newValue("ours")), errSecSuccess);
  auto lock = fake.lock();
  ASSERT_EQ(fake.items.size(), 1u);
  EXPECT_EQ(fake.items[path].label, "elsewhere");
  EXPECT_EQ(std::string(fake.items[path].secret.begin(), fake.items[path].secret.end()), "ours");
}

// What each operation answers when the service will not let it through without the user.
TEST(SecretServiceDbus, RefusesWhatWouldNeedTheUser) {
  struct Case {
    const char* what;
    bool itemLocked, collectionLocked;
    std::string createPrompt, deletePrompt;
  } cases[] = {
      {"locked item", true, false, "/", "/"},
      {"locked collection", false, true, "/", "/"},
      {"prompts to create and delete", false, false, "/org/freedesktop/secrets/prompt/p1",
       "/org/freedesktop/secrets/prompt/p2"},
  };
  for (const Case& c : cases) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      fake.addItem(stored("dave", "v", c.itemLocked));
      fake.collectionLocked = c.collectionLocked;
      fake.createPrompt = c.createPrompt;
      fake.deletePrompt = c.deletePrompt;
    }
    SecretServiceKeychain k;
    std::optional<secure::SecretBytes> out;
    bool locked = c.itemLocked || c.collectionLocked;
    EXPECT_EQ(k.copyMatching(read("dave"), &out),
              locked ? errSecInteractionNotAllowed : errSecSuccess)
        << c.what;
    EXPECT_EQ(k.update(query("dave"), newValue("n")),
              locked ? errSecInteractionNotAllowed : errSecSuccess)
        << c.what;
    EXPECT_EQ(k.add(item("erin", "v")), c.collectionLocked || c.createPrompt != "/"
                                            ? errSecInteractionNotAllowed
                                            : errSecSuccess)
        << c.what;
    EXPECT_EQ(k.remove(query("dave")), errSecInteractionNotAllowed) << c.what;
    EXPECT_TRUE(neverUnlocked(fake)) << c.what;
  }
}

TEST(SecretServiceDbus, ItemsVanishingBetweenSearchAndChange) {
  FakeSecretService fake;
  {
    auto lock = fake.lock();
    fake.vanished.insert(fake.addItem(stored("frank", "v")));
  }
  SecretServiceKeychain k;
  EXPECT_EQ(k.update(query("frank"), newValue("n")), errSecItemNotFound);
  EXPECT_EQ(k.remove(query("frank")), errSecSuccess);
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(k.copyMatching(read("frank"), &out), errSecItemNotFound);
  {
    auto lock = fake.lock();
    fake.addItem(stored("frank", "still here"));  // found after the vanished one
  }
  ASSERT_EQ(k.copyMatching(read("frank"), &out), errSecSuccess);
  EXPECT_EQ(out, secure::SecretBytes("still here"));
}

TEST(SecretServiceDbus, StatusOfServiceErrors) {
  struct Case {
    const char* member;
    std::string error;  // empty: answered with a body of the wrong type
    Status status;
  } cases[] = {
      {"SearchItems", "org.freedesktop.DBus.Error.ServiceUnknown", errSecNotAvailable},
      {"SearchItems", "org.freedesktop.DBus.Error.NameHasNoOwner", errSecNotAvailable},
      {"SearchItems", "org.freedesktop.Secret.Error.IsLocked", errSecInteractionNotAllowed},
      {"SearchItems", "org.freedesktop.DBus.Error.AccessDenied", errSecInternalComponent},
      {"SearchItems", "", errSecInternalComponent},
      {"OpenSession", "org.freedesktop.DBus.Error.NotSupported", errSecInternalComponent},
      {"OpenSession", "", errSecInternalComponent},
      {"GetSecrets", "", errSecInternalComponent},
  };
  for (const Case& c : cases) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      fake.addItem(stored("gina", "v"));
      if (c.error.empty())
        fake.wrongSignature.insert(c.member);
      else
        fake.failures[c.member] = c.error;
    }
    SecretServiceKeychain k;
    std::optional<secure::SecretBytes> out;
    EXPECT_EQ(k.copyMatching(read("gina"), &out), c.status) << c.member << " " << c.error;
  }
}

size_t callsOf(FakeSecretService& fake, const std::string& member) {
  auto lock = fake.lock();
  return static_cast<size_t>(std::count(fake.calls.begin(), fake.calls.end(), member));
}

TEST(SecretServiceDbus, OneConnectionAndSessionForManyOperationsAndThreads) {
  FakeSecretService fake;
  SecretServiceKeychain k;
  ASSERT_EQ(k.add(item("kate", "v")), errSecSuccess);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::optional<secure::SecretBytes> out;
        failed += k.update(query("kate"), newValue("v" + std::to_string(t))) != errSecSuccess;
        failed += k.copyMatching(read("kate"), &out) != errSecSuccess;
      }
    });
  }
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(callsOf(fake, "Hello"), 1u);
  EXPECT_EQ(callsOf(fake, "OpenSession"), 1u);

  // A session the service no longer knows: that operation fails, the next starts afresh.
  {
    auto lock = fake.lock();
    fake.failures["GetSecrets"] = "org.freedesktop.Secret.Error.NoSession";
  }
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(k.copyMatching(read("kate"), &out), errSecInternalComponent);
  {
    auto lock = fake.lock();
    fake.failures.clear();
  }
  EXPECT_EQ(k.copyMatching(read("kate"), &out), errSecSuccess);
  EXPECT_EQ(callsOf(fake, "Hello"), 2u);
  EXPECT_EQ(callsOf(fake, "OpenSession"), 2u);
}

// Preparing makes the connection and the session that the operations after it use; preparing
// again, or without a service to reach, leaves the operations to fare as they would have.
TEST(SecretServiceDbus, PreparingMakesWhatTheOperationsUse) {
  FakeSecretService fake;  // serves one connection at a time: one keychain at a time here
  std::optional<secure::SecretBytes> out;
  {
    SecretServiceKeychain k;
    k.prepare();
    EXPECT_EQ(callsOf(fake, "Hello"), 1u);
    EXPECT_EQ(callsOf(fake, "OpenSession"), 1u);
    k.prepare();
    ASSERT_EQ(k.add(item("mona", "v")), errSecSuccess);
    ASSERT_EQ(k.copyMatching(read("mona"), &out), errSecSuccess);
    EXPECT_EQ(callsOf(fake, "Hello"), 1u);
    EXPECT_EQ(callsOf(fake, "OpenSession"), 1u);
  }
  {
    auto lock = fake.lock();
    fake.failures["OpenSession"] = "org.freedesktop.DBus.Error.NotSupported";
  }
  SecretServiceKeychain refused;
  refused.prepare();
  EXPECT_EQ(refused.copyMatching(read("mona"), &out), errSecInternalComponent);
  EXPECT_EQ(callsOf(fake, "OpenSession"), 3u);  // tried again by the operation
}

// Each new connection's first call to the service goes alone: the keyring records a new client
// while it answers that call, and calls that come with it fail. Every operation is the first of
// its connection here, each its own keychain, as each run of the tool is.
TEST(SecretServiceDbus, FirstCallOfAConnectionGoesAlone) {
  FakeSecretService fake;
  ASSERT_EQ(SecretServiceKeychain().add(item("lena", "v")), errSecSuccess);
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(SecretServiceKeychain().copyMatching(read("lena"), &out), errSecSuccess);
  EXPECT_EQ(SecretServiceKeychain().update(query("lena"), newValue("w")), errSecSuccess);
  EXPECT_EQ(SecretServiceKeychain().remove(query("lena")), errSecSuccess);
  auto lock = fake.lock();
  EXPECT_EQ(fake.firstCallJoined, std::vector<bool>(4, false));
}

TEST(SecretServiceDbus, GivesUpAtTheDeadline) {
  FakeSecretService fake;
  {
    auto lock = fake.lock();
    fake.silent.insert("SearchItems");
  }
  SecretServiceKeychain k(std::chrono::milliseconds(200));
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(k.copyMatching(read("henry"), &out), errSecNotAvailable);
}

TEST(SecretServiceDbus, MalformedDictionaries) {
  FakeSecretService fake;
  SecretServiceKeychain k;
  Dictionary wrongClass = read("ivan");
  wrongClass[kSecClass] = std::string("kSecClassInternetPassword");
  Dictionary noAccount = read("ivan");
  noAccount.erase(kSecAttrAccount);
  Dictionary accountAsData = read("ivan");
  accountAsData[kSecAttrAccount] = secure::SecretBytes("ivan");
  Dictionary badUtf8 =
      read(std::string("iv\xff"
                       "an"));
  std::optional<secure::SecretBytes> out;
  for (const Dictionary& d : {wrongClass, noAccount, accountAsData, badUtf8}) {
    EXPECT_EQ(k.copyMatching(d, &out), errSecParam);
    EXPECT_EQ(k.remove(d), errSecParam);
  }
  Dictionary noData = item("ivan", "v");
  noData.erase(kSecValueData);
  EXPECT_EQ(k.add(noData), errSecParam);
  EXPECT_EQ(k.update(query("ivan"), {}), errSecParam);
  Dictionary twoChanges = newValue("v");
  twoChanges[kSecAttrLabel] = std::string("l");
  EXPECT_EQ(k.update(query("ivan"), twoChanges), errSecParam);
  auto lock = fake.lock();
  EXPECT_TRUE(fake.calls.empty());  // refused before the bus
}

// Sets a variable for as long as it lives.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name))
      old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SecretServiceDbus, NoSessionBus) {
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent");
  for (const char* address : {"", "unix:path=/nonexistent/bus", "tcp:host=localhost,port=1"}) {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
    SecretServiceKeychain k;
    std::optional<secure::SecretBytes> out;
    EXPECT_EQ(k.copyMatching(read("alice"), &out), errSecInteractionNotAllowed) << address;
    EXPECT_EQ(k.add(item("alice", "v")), errSecInteractionNotAllowed) << address;
  }
}

}  // namespace
}  // namespace tavlen::keychain
