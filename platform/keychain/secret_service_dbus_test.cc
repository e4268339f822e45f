// The keychain against a scripted Secret Service: the calls it makes and the status it gives
// for what a real service rarely does on demand (prompts, items vanishing, odd replies).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/keychain/secret_service_test_support.h"

namespace tavlen::keychain {
namespace {

using namespace test_support;
using testing::FakeItem;
using testing::FakeSecretService;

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

// Items in any unlocked collection are found; new ones go to the default collection, or without
// one to the first unlocked collection.
TEST(SecretServiceDbus, EveryUnlockedCollection) {
  FakeSecretService fake;
  {
    auto lock = fake.lock();
    fake.others[kOther] = false;
    fake.addItem(stored("sam", "there"), kOther);
    fake.noDefault = true;
    fake.collectionLocked = true;
  }
  SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
  ASSERT_EQ(k.copyMatching(read("sam"), &out), errSecSuccess);
  EXPECT_EQ(out, secure::SecretBytes("there"));
  {
    auto lock = fake.lock();
    fake.collectionLocked = false;
  }
  ASSERT_EQ(k.add(item("tess", "v")), errSecSuccess);
  auto lock = fake.lock();
  EXPECT_EQ(fake.items.size(), 2u);
  EXPECT_EQ(fake.items.begin()->first.rfind(FakeSecretService::kLogin, 0), 0u);
}

// A secret that does not open under the session's key is read again in a new session; a read,
// unlike a write, may safely be made again.
TEST(SecretServiceDbus, SecretsNotSealedUnderOurKeyAreReadAgain) {
  for (int bad : {1, 3}) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      fake.addItem(stored("vera", "value"));
      fake.badSealsLeft = bad;
    }
    SecretServiceKeychain k;
    std::optional<secure::SecretBytes> out;
    EXPECT_EQ(k.copyMatching(read("vera"), &out), bad < 3 ? errSecSuccess : errSecInternalComponent)
        << bad;
    EXPECT_EQ(out.has_value(), bad < 3) << bad;
    EXPECT_EQ(callsOf(fake, "OpenSession"), bad < 3 ? 2u : 4u) << bad;
  }
}

// Replies from another client than the service's owner are ignored (each call is answered first
// by an impostor here), and the service's public key is read as a number, leading zeros and all.
TEST(SecretServiceDbus, ImpostorsAndPublicKeyForms) {
  for (size_t padding : {0, 1, 2}) {
    for (bool impostor : {false, true}) {
      FakeSecretService fake;
      {
        auto lock = fake.lock();
        fake.impostor = impostor;
        fake.publicKeyPadding = padding;
        fake.addItem(stored("uma", "value"));
      }
      SecretServiceKeychain k;
      std::optional<secure::SecretBytes> out;
      ASSERT_EQ(k.copyMatching(read("uma"), &out), errSecSuccess) << padding << impostor;
      EXPECT_EQ(out, secure::SecretBytes("value"));
      EXPECT_EQ(k.update(query("uma"), newValue("w")), errSecSuccess) << padding << impostor;
      EXPECT_EQ(k.remove(query("uma")), errSecSuccess) << padding << impostor;
    }
  }
}

// An item deleted by someone else between our search and our call on it.
TEST(SecretServiceDbus, ItemsVanishingBetweenSearchAndChange) {
  struct Case {
    const char* what;
    std::function<Status(SecretServiceKeychain&)> op;
    Status status;
    size_t items;  // left afterwards
  } cases[] = {
      {"update", [](auto& k) { return k.update(query("frank"), newValue("n")); },
       errSecItemNotFound, 0},
      {"add", [](auto& k) { return k.add(item("frank", "n")); }, errSecSuccess, 1},
      {"remove", [](auto& k) { return k.remove(query("frank")); }, errSecSuccess, 0},
      {"get",
       [](auto& k) {
         std::optional<secure::SecretBytes> out;
         return k.copyMatching(read("frank"), &out);
       },
       errSecItemNotFound, 0},
  };
  for (const Case& c : cases) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      fake.vanished.insert(fake.addItem(stored("frank", "v")));
    }
    SecretServiceKeychain k;
    EXPECT_EQ(c.op(k), c.status) << c.what;
    auto lock = fake.lock();
    EXPECT_EQ(fake.items.size(), c.items) << c.what;
  }
  // Found after the vanished one: that one answers.
  FakeSecretService fake;
  {
    auto lock = fake.lock();
    fake.vanished.insert(fake.addItem(stored("frank", "v")));
    fake.addItem(stored("frank", "still here"));
  }
  SecretServiceKeychain k;
  std::optional<secure::SecretBytes> out;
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

  // A session the service no longer knows, every time: that operation fails after its looks,
  // each in a new session; the next starts afresh.
  {
    auto lock = fake.lock();
    fake.failures["GetSecrets"] = "org.freedesktop.Secret.Error.NoSession";
  }
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(k.copyMatching(read("kate"), &out), errSecInternalComponent);
  EXPECT_EQ(callsOf(fake, "OpenSession"), 3u);
  {
    auto lock = fake.lock();
    fake.failures.clear();
  }
  EXPECT_EQ(k.copyMatching(read("kate"), &out), errSecSuccess);
  EXPECT_EQ(callsOf(fake, "Hello"), 2u);
  EXPECT_EQ(callsOf(fake, "OpenSession"), 4u);
}

// A session the service lost once (gnome-keyring says NoSession; kwalletd, which forgets a
// session it has just opened now and then, InvalidObjectPath) costs a new session, not the
// operation: a read, a creation and a change each succeed, and one item is left.
TEST(SecretServiceDbus, ALostSessionIsOpenedAgain) {
  for (const char* error :
       {"org.freedesktop.Secret.Error.NoSession", "org.qtproject.QtDBus.Error.InvalidObjectPath"}) {
    for (const char* member : {"GetSecrets", "CreateItem", "SetSecret"}) {
      FakeSecretService fake;
      {
        auto lock = fake.lock();
        if (std::string(member) != "CreateItem")
          fake.addItem(stored("lena", "old"));
        fake.failures[member] = error;
        fake.failuresLeft = 1;
      }
      SecretServiceKeychain k;
      std::optional<secure::SecretBytes> out;
      if (std::string(member) == "GetSecrets") {
        ASSERT_EQ(k.copyMatching(read("lena"), &out), errSecSuccess) << error << member;
        EXPECT_EQ(out, secure::SecretBytes("old"));
      } else {
        ASSERT_EQ(k.add(item("lena", "new")), errSecSuccess) << error << member;
        ASSERT_EQ(k.copyMatching(read("lena"), &out), errSecSuccess) << error << member;
        EXPECT_EQ(out, secure::SecretBytes("new"));
      }
      EXPECT_EQ(callsOf(fake, "OpenSession"), 2u) << error << member;
      auto lock = fake.lock();
      EXPECT_EQ(fake.items.size(), 1u) << error << member;
    }
  }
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
