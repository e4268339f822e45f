// The keychain against a scripted Secret Service where the user would be asked: locked items and
// collections, items locked between the search and their secret, and the prompts that item
// operations answer with.
#include <gtest/gtest.h>

#include "platform/keychain/secret_service_test_support.h"

namespace tavlen::keychain {
namespace {

using namespace test_support;
using testing::FakeSecretService;

// What each operation answers when the service will not let it through without the user: never
// "not found" while a locked collection may hold the item, and no unlock asked for, nor a locked
// collection searched.
TEST(SecretServiceDbus, RefusesWhatWouldNeedTheUser) {
  struct Case {
    const char* what;
    bool itemLocked, collectionLocked, otherLocked, stored;
    Status get, update, add, remove;
  } cases[] = {
      {"locked item", true, false, false, true, errSecInteractionNotAllowed,
       errSecInteractionNotAllowed, errSecSuccess, errSecInteractionNotAllowed},
      {"locked collection", false, true, false, true, errSecInteractionNotAllowed,
       errSecInteractionNotAllowed, errSecInteractionNotAllowed, errSecInteractionNotAllowed},
      {"nothing found, another collection locked", false, false, true, false,
       errSecInteractionNotAllowed, errSecInteractionNotAllowed, errSecInteractionNotAllowed,
       errSecInteractionNotAllowed},
      {"found, another collection locked", false, false, true, true, errSecSuccess, errSecSuccess,
       errSecInteractionNotAllowed, errSecInteractionNotAllowed},
  };
  for (const Case& c : cases) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      if (c.stored)
        fake.addItem(stored("dave", "v", c.itemLocked));
      fake.collectionLocked = c.collectionLocked;
      fake.others[kOther] = c.otherLocked;
    }
    SecretServiceKeychain k;
    std::optional<secure::SecretBytes> out;
    EXPECT_EQ(k.copyMatching(read("dave"), &out), c.get) << c.what;
    EXPECT_EQ(k.update(query("dave"), newValue("n")), c.update) << c.what;
    // A new account: into the default collection, unless a locked one may hold it.
    EXPECT_EQ(k.add(item("erin", "v")), c.add) << c.what;
    EXPECT_EQ(k.remove(query("dave")), c.remove) << c.what;
    EXPECT_TRUE(neverUnlocked(fake)) << c.what;
    EXPECT_FALSE(searchedLocked(fake)) << c.what;
  }
}

// A collection that locks between the search and GetSecrets: gnome-keyring then leaves the item
// out of its answer, as it would an item deleted meanwhile. Only the second is "not found".
TEST(SecretServiceDbus, ItemLockedOrGoneBeforeItsSecretComes) {
  struct Case {
    const char* what;
    bool lockBefore, itemLocked, vanish;
    Status get;
  } cases[] = {
      {"collection locked since the search", true, false, false, errSecInteractionNotAllowed},
      {"item locked", false, true, false, errSecInteractionNotAllowed},
      {"item gone since the search", false, false, true, errSecItemNotFound},
      {"neither", false, false, false, errSecSuccess},
  };
  for (const Case& c : cases) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      std::string path = fake.addItem(stored("olga", "v", c.itemLocked));
      if (c.vanish)
        fake.vanished.insert(path);
      fake.lockBeforeGetSecrets = c.lockBefore;
    }
    SecretServiceKeychain k;
    std::optional<secure::SecretBytes> out;
    EXPECT_EQ(k.copyMatching(read("olga"), &out), c.get) << c.what;
    EXPECT_EQ(out.has_value(), c.get == errSecSuccess) << c.what;
    EXPECT_TRUE(neverUnlocked(fake)) << c.what;
  }
}

// CreateItem and Delete may answer with a prompt even when nobody is asked (KeePassXC does): it
// is completed, and waited for; one dismissed, or that nobody answers in time, is refused.
TEST(SecretServiceDbus, PromptsOfItemOperations) {
  using Prompt = FakeSecretService::Prompt;
  struct Case {
    const char* what;
    Prompt prompt;
    Status status;
  } cases[] = {
      {"completes at once", Prompt::kCompletes, errSecSuccess},
      {"dismissed", Prompt::kDismissed, errSecInteractionNotAllowed},
      {"waits for a person", Prompt::kWaits, errSecInteractionNotAllowed},
      {"the service leaves while it waits", Prompt::kLeaves, errSecNotAvailable},
  };
  for (const Case& c : cases) {
    FakeSecretService fake;
    {
      auto lock = fake.lock();
      fake.createPrompt = fake.deletePrompt = c.prompt;
    }
    // A prompt that ends for want of time answers -25308; one that ended otherwise did not wait.
    SecretServiceKeychain k(std::chrono::seconds(5),
                            std::chrono::milliseconds(c.prompt == Prompt::kLeaves ? 60000 : 200));
    bool done = c.status == errSecSuccess;
    EXPECT_EQ(k.add(item("paul", "v")), c.status) << c.what;
    std::optional<secure::SecretBytes> out;
    EXPECT_EQ(k.copyMatching(read("paul"), &out), done ? errSecSuccess : errSecItemNotFound)
        << c.what;
    {
      auto lock = fake.lock();
      fake.addItem(stored("quinn", "v"));
    }
    EXPECT_EQ(k.remove(query("quinn")), c.status) << c.what;
    EXPECT_EQ(k.copyMatching(read("quinn"), &out), done ? errSecItemNotFound : errSecSuccess)
        << c.what;
    EXPECT_EQ(callsOf(fake, "Dismiss"), c.prompt == Prompt::kWaits ? 2u : 0u) << c.what;
    EXPECT_EQ(callsOf(fake, "Unlock"), 0u) << c.what;
  }
}

// A set whose item is there must change it, never make a second: a SetSecret failing as if the
// item were gone (kwalletd answers so when it lost our session) is an error while a fresh search
// still finds the item.
TEST(SecretServiceDbus, ASetNeverCreatesBesideAnItemFound) {
  FakeSecretService fake;
  {
    auto lock = fake.lock();
    fake.addItem(stored("rita", "old"));
    fake.failures["SetSecret"] = "org.freedesktop.DBus.Error.UnknownObject";
  }
  SecretServiceKeychain k;
  EXPECT_EQ(k.update(query("rita"), newValue("new")), errSecInternalComponent);
  EXPECT_EQ(k.add(item("rita", "new")), errSecInternalComponent);
  EXPECT_EQ(callsOf(fake, "CreateItem"), 0u);
  // The session lost once: a new one, and the item changed in it.
  {
    auto lock = fake.lock();
    fake.failuresLeft = 1;
  }
  size_t sessions = callsOf(fake, "OpenSession");
  ASSERT_EQ(k.update(query("rita"), newValue("newer")), errSecSuccess);
  EXPECT_EQ(callsOf(fake, "OpenSession"), sessions + 2);  // the new connection's, and the new one
  {
    auto lock = fake.lock();
    fake.failures.clear();
  }
  // Found by add: changed in place.
  ASSERT_EQ(k.add(item("rita", "new")), errSecSuccess);
  EXPECT_EQ(callsOf(fake, "CreateItem"), 0u);
  auto lock = fake.lock();
  ASSERT_EQ(fake.items.size(), 1u);
  EXPECT_EQ(fake.items.begin()->second.label, "elsewhere");
}

}  // namespace
}  // namespace tavlen::keychain
