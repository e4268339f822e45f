// One suite for every keychain the programs or their tests use: the in-memory fake of the
// credential tests, the Secret Service keychain against the scripted service of its own tests,
// and the Secret Service keychain against the session's gnome-keyring (CTest runs this program
// under tests/with-keyring). Whatever the fakes answer, the real keyring must answer too.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "platform/keychain/fake_secret_service.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/keychain/secret_service_test_support.h"
#include "platform/testing/fake_keychain.h"

namespace tavlen::keychain {
namespace {

class FakeWorld {
 public:
  Keychain& keychain() { return keychain_; }
  static const char* unavailable() { return nullptr; }

 private:
  fakes::FakeKeychain keychain_;
};

// The service points DBUS_SESSION_BUS_ADDRESS at itself while it lives and restores it when
// destroyed. KeyringWorld depends on that: its tests look at the same variable later in the same
// process.
class ScriptedServiceWorld {
 public:
  Keychain& keychain() { return keychain_; }
  static const char* unavailable() { return nullptr; }

 private:
  testing::FakeSecretService service_;  // first made, last gone: the keychain talks to it
  SecretServiceKeychain keychain_;
};

class KeyringWorld {
 public:
  Keychain& keychain() { return keychain_; }
  // Static, because the fixture asks before it makes a world. Returns null if the tests can run,
  // otherwise the reason to skip them.
  static const char* unavailable() {
    return std::getenv("DBUS_SESSION_BUS_ADDRESS") ? nullptr
                                                   : "no session bus: run under tests/with-keyring";
  }

 private:
  SecretServiceKeychain keychain_;
};

// Fixture shared by all the worlds. A World needs a default constructor, keychain(), and a static
// unavailable() that gives null or a reason to skip. Each test gets a new world, which goes away
// with the fixture.
template <typename World>
class KeychainContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before the world is made, so a skipped test never builds a keychain; world_ then
    // stays null, and k() must not be called.
    if (const char* why = World::unavailable())
      GTEST_SKIP() << why;
    world_ = std::make_unique<World>();
  }

  Keychain& k() { return world_->keychain(); }

  // Accounts of this test alone: the real keyring keeps what earlier tests stored.
  std::string account(const std::string& name) {
    // Each World's instantiation of the fixture has a counter of its own, so a name such as
    // "alice-4242-0" can occur in several worlds. That does no harm, because they do not share a
    // store. Within one world the counter keeps names apart, and the process id separates one run
    // from another.
    static int test = 0;
    return name + "-" + std::to_string(getpid()) + "-" + std::to_string(test++);
  }

  static Dictionary query(const std::string& account) { return test_support::query(account); }
  static Dictionary read(const std::string& account) { return test_support::read(account); }
  static Dictionary item(const std::string& account, const std::string& value) {
    Dictionary d = test_support::item(account, value);
    // Set here so that the items the suite adds carry this attribute, which each keychain then has
    // to accept.
    d[kSecAttrAccessible] = std::string(kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly);
    return d;
  }
  static Dictionary newValue(const std::string& value) {
    return {{kSecValueData, secure::SecretBytes(value)}};
  }

  // The stored value, or the status that kept it.
  std::variant<Status, std::string> stored(const std::string& account) {
    std::optional<secure::SecretBytes> out;
    // errSecSuccess is 0, so only a failure returns here.
    if (Status s = k().copyMatching(read(account), &out))
      return s;
    // A success that hands back no data becomes a text that no test stores, so the comparison
    // fails visibly instead of reading an empty optional.
    if (!out)
      return std::string("<success without data>");
    return std::string(out->bytes().begin(), out->bytes().end());
  }

  std::unique_ptr<World> world_;
};

using Worlds = ::testing::Types<FakeWorld, ScriptedServiceWorld, KeyringWorld>;
// Runs every TYPED_TEST below once for each world. The fixture is a dependent base class there,
// which is why its members are reached through this->.
TYPED_TEST_SUITE(KeychainContract, Worlds);

using Stored = std::variant<Status, std::string>;

TYPED_TEST(KeychainContract, NothingStoredIsNotFound) {
  std::string a = this->account("nobody");
  EXPECT_EQ(this->stored(a), Stored(errSecItemNotFound));
  std::optional<secure::SecretBytes> out;
  // Asked without kSecReturnData as well: a missing item must be reported even when no data is
  // wanted.
  EXPECT_EQ(this->k().copyMatching(this->query(a), &out), errSecItemNotFound);
  EXPECT_EQ(this->k().update(this->query(a), this->newValue("v")), errSecItemNotFound);
  EXPECT_EQ(this->k().remove(this->query(a)), errSecItemNotFound);
}

TYPED_TEST(KeychainContract, AnItemThroughItsWholeLife) {
  std::string a = this->account("alice");
  // The length is given because the literal has a NUL inside: p, a, NUL, s, s, 0xff and newline
  // make 7 bytes. Without it the string would stop after "pa". The 0xff is not valid UTF-8, so a
  // keychain that treats the value as text is caught.
  const std::string value("pa\0ss\xff\n", 7);
  ASSERT_EQ(this->k().add(this->item(a, value)), errSecSuccess);
  EXPECT_EQ(this->stored(a), Stored(value));

  // Without kSecReturnData the item is found but nothing is handed back.
  std::optional<secure::SecretBytes> out;
  EXPECT_EQ(this->k().copyMatching(this->query(a), &out), errSecSuccess);
  EXPECT_FALSE(out.has_value());

  EXPECT_EQ(this->k().update(this->query(a), this->newValue("second")), errSecSuccess);
  EXPECT_EQ(this->stored(a), Stored(std::string("second")));

  // Adding over an existing item replaces it: one item, the newest value.
  EXPECT_EQ(this->k().add(this->item(a, "third")), errSecSuccess);
  // Here the contract differs from SecItemAdd on macOS, which answers errSecDuplicateItem for an
  // item that exists.
  EXPECT_EQ(this->stored(a), Stored(std::string("third")));
  EXPECT_EQ(this->k().remove(this->query(a)), errSecSuccess);
  // One remove must leave nothing behind. Had the add above made a second item instead of
  // replacing the first, the older one would still be found here.
  EXPECT_EQ(this->stored(a), Stored(errSecItemNotFound));
  EXPECT_EQ(this->k().remove(this->query(a)), errSecItemNotFound);
}

TYPED_TEST(KeychainContract, AccountsAreKeptApart) {
  std::string alice = this->account("alice"), bob = this->account("bob");
  ASSERT_EQ(this->k().add(this->item(alice, "a")), errSecSuccess);
  ASSERT_EQ(this->k().add(this->item(bob, "b")), errSecSuccess);
  // Only the account differs between the two items, so an update or remove that matched by service
  // alone would show up in bob's value.
  EXPECT_EQ(this->k().update(this->query(alice), this->newValue("a2")), errSecSuccess);
  EXPECT_EQ(this->stored(bob), Stored(std::string("b")));
  EXPECT_EQ(this->k().remove(this->query(alice)), errSecSuccess);
  EXPECT_EQ(this->stored(bob), Stored(std::string("b")));
  EXPECT_EQ(this->k().remove(this->query(bob)), errSecSuccess);
}

TYPED_TEST(KeychainContract, DictionariesItCannotServeAreRefused) {
  std::string a = this->account("ivan");
  // The item exists, so a keychain that ignored the fault in a dictionary could really read,
  // change or remove it, and the check at the end would notice lost or altered data.
  ASSERT_EQ(this->k().add(this->item(a, "kept")), errSecSuccess);
  Dictionary wrongClass = this->read(a);
  wrongClass[kSecClass] = std::string("kSecClassInternetPassword");
  Dictionary noAccount = this->read(a);
  noAccount.erase(kSecAttrAccount);
  Dictionary noService = this->read(a);
  noService.erase(kSecAttrService);
  Dictionary accountAsData = this->read(a);
  // The right bytes in the wrong variant type: the account has to be a string, and secret bytes
  // are not converted.
  accountAsData[kSecAttrAccount] = secure::SecretBytes(a);
  Dictionary noData = this->item(a, "v");
  noData.erase(kSecValueData);
  // An update takes the new value and nothing else, so a label beside it is refused, just as an
  // empty dictionary is.
  Dictionary twoChanges = this->newValue("v");
  twoChanges[kSecAttrLabel] = std::string("l");
  std::optional<secure::SecretBytes> out;
  struct Case {
    std::string name;
    // Wrapped in a function so that the call is made in the loop, where a wrong status is reported
    // with the case's name.
    std::function<Status()> call;
  } cases[] = {
      {"read of another class", [&] { return this->k().copyMatching(wrongClass, &out); }},
      {"read without account", [&] { return this->k().copyMatching(noAccount, &out); }},
      {"read without service", [&] { return this->k().copyMatching(noService, &out); }},
      {"read with the account as data",
       [&] { return this->k().copyMatching(accountAsData, &out); }},
      {"remove of another class", [&] { return this->k().remove(wrongClass); }},
      {"remove without account", [&] { return this->k().remove(noAccount); }},
      {"add without data", [&] { return this->k().add(noData); }},
      {"add without account", [&] { return this->k().add(noAccount); }},
      {"update to nothing", [&] { return this->k().update(this->query(a), {}); }},
      {"update of two attributes", [&] { return this->k().update(this->query(a), twoChanges); }},
      {"update of another class",
       [&] { return this->k().update(wrongClass, this->newValue("v")); }},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.call(), errSecParam) << c.name;
  EXPECT_EQ(this->stored(a), Stored(std::string("kept")));  // nothing refused touched it
  // Cleans up, since the real keyring would keep the item after the test.
  EXPECT_EQ(this->k().remove(this->query(a)), errSecSuccess);
}

}  // namespace
}  // namespace tavlen::keychain
