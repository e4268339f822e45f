/*
 * Runs the credential store against a fake keychain that records its calls and can be told which
 * status a call returns. One test fixes the published error numbers, and one compares the exact
 * dictionaries of a set, replace, get and delete sequence. The other two are tables: one of
 * requests that must be accepted or refused, one of keychain statuses and the outcome each must
 * lead to. Each table row gets a new fake, so no items or recorded calls carry over.
 */
#include "credentials/account_credential_store.h"

#include <gtest/gtest.h>

#include "platform/testing/fake_keychain.h"

namespace tavlen::credentials {
namespace {

using keychain::errSecDuplicateItem;
using keychain::errSecInteractionNotAllowed;
using keychain::errSecItemNotFound;
using keychain::errSecNotAvailable;

using fakes::FakeKeychain;
using keychain::Dictionary;
using secure::SecretBytes;

SecretBytes bytes(const std::string& s) {
  return SecretBytes(s);
}

// Keys and values are spelled out here instead of taken from the store's constants, so a changed
// constant makes the comparison fail. Items saved under the old service name would no longer be
// found after such a change.
Dictionary base(const std::string& account) {
  return {{"kSecClass", std::string("kSecClassGenericPassword")},
          {"kSecAttrService", std::string("com.tavlen.messaging.wordpress-account")},
          {"kSecAttrAccount", account}};
}

// The dictionary is taken by value, so the caller's stays as it was; a key present in both takes
// the later value.
Dictionary with(Dictionary d,
                std::initializer_list<std::pair<const std::string, keychain::Value>> more) {
  for (const auto& [k, v] : more)
    d[k] = v;
  return d;
}

// Callers see these in the agent's replies and the errors it relays; the rest of the tests use
// the names.
TEST(AccountErrors, KeepTheirPublishedValues) {
  EXPECT_EQ(std::string(accountErrorDomain), "tavlen.account");
  struct Case {
    const char* name;
    long code;
    long value;
  } cases[] = {
      {"invalid request", kInvalidRequestCode, 4},
      {"foreign LaunchAgent", kForeignLaunchAgentCode, 6},
      {"no desktop session", kDesktopSessionCode, 7},
      {"errSecSuccess", keychain::errSecSuccess, 0},
      {"errSecItemNotFound", errSecItemNotFound, -25300},
      {"errSecDuplicateItem", errSecDuplicateItem, -25299},
      {"errSecInteractionNotAllowed", errSecInteractionNotAllowed, -25308},
      {"errSecNotAvailable", errSecNotAvailable, -25291},
      {"errSecInternalComponent", keychain::errSecInternalComponent, -2070},
      {"errSecParam", keychain::errSecParam, -50},
  };
  // The expected numbers are literals, since comparing a constant with itself would prove nothing.
  for (const Case& c : cases)
    EXPECT_EQ(c.code, c.value) << c.name;
}

// The calls share one fake because each depends on the state the one before left: the first set
// finds no item and goes on to add, the second finds it and stops at the update.
TEST(Perform, PassesTheExactDictionaries) {
  FakeKeychain k;
  AccountCredentialStore::perform(k, "set", "alice", bytes("first"));
  AccountCredentialStore::perform(k, "set", "alice", bytes("second"));
  // The value passed with this get must leave no trace in the recorded query.
  SecretBytes got = AccountCredentialStore::perform(k, "get", "alice", bytes("ignored"));
  AccountCredentialStore::perform(k, "delete", "alice", std::nullopt);

  using Call = FakeKeychain::Call;
  std::vector<Call> expected = {
      {"update", base("alice"), {{"kSecValueData", bytes("first")}}},
      {"add",
       with(base("alice"), {{"kSecValueData", bytes("first")},
                            {"kSecAttrAccessible",
                             std::string("kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly")},
                            {"kSecAttrLabel", std::string("Tavlen WordPress account")}}),
       {}},
      {"update", base("alice"), {{"kSecValueData", bytes("second")}}},
      {"copyMatching",
       with(base("alice"),
            {{"kSecReturnData", true}, {"kSecMatchLimit", std::string("kSecMatchLimitOne")}}),
       {}},
      {"remove", base("alice"), {}},
  };
  // Comparing the whole list checks order, number and content at once, so an extra lookup or an
  // added attribute fails too.
  EXPECT_EQ(k.calls, expected);
  EXPECT_EQ(got, bytes("second"));
  EXPECT_TRUE(k.items.empty());
}

TEST(Perform, RefusesInvalidRequestsBeforeTheKeychain) {
  // Exactly the longest accepted account; one more character makes 129 and must be refused.
  const std::string max(128, 'a');
  // Each refused row breaks one rule. The accented name is only five bytes long, so it passes the
  // length check and fails on its first non-ASCII byte. The single NUL value is built with an
  // explicit length, as the literal alone would end at once and give an empty value.
  struct Case {
    std::string action;
    std::string account;
    std::optional<SecretBytes> value;
    bool valid;
  } cases[] = {
      {"get", max, std::nullopt, true},
      {"get", max + "a", std::nullopt, false},
      {"get", "-Az09-", std::nullopt, true},
      {"get", "", std::nullopt, false},
      {"delete", "", std::nullopt, false},
      {"get", "a_b", std::nullopt, false},
      {"get", "a.b", std::nullopt, false},
      {"get", "a@b", std::nullopt, false},
      {"get", "a b", std::nullopt, false},
      {"get", "a\r\nb", std::nullopt, false},
      {"get", "caf\xC3\xA9", std::nullopt, false},
      {"get", "\xD9\xA3", std::nullopt, false},  // a non-ASCII digit
      {"GET", "alice", std::nullopt, false},
      {"list", "alice", std::nullopt, false},
      {"set", "alice", std::nullopt, false},
      {"set", "alice", bytes(""), false},
      {"set", "alice", SecretBytes(std::string(32769, 'v')), false},
      {"set", "alice", SecretBytes(std::string(32768, 'v')), true},
      {"set", "alice", bytes(std::string("\0", 1)), true},
  };
  for (const Case& c : cases) {
    FakeKeychain k;
    // Cut to 20 characters so that the 128-character accounts stay readable in a failure message.
    std::string label = c.action + " '" + c.account.substr(0, 20) + "'";
    try {
      AccountCredentialStore::perform(k, c.action, c.account, c.value);
      // Reached only when nothing was thrown; a valid get of an account with no item also ends
      // here, with empty bytes.
      EXPECT_TRUE(c.valid) << label;
    } catch (const platform::Error& e) {
      EXPECT_FALSE(c.valid) << label;
      EXPECT_EQ(e.domain(), accountErrorDomain);
      EXPECT_EQ(e.code(), kInvalidRequestCode);
      EXPECT_EQ(e.message(), "Invalid account credential request");
      // A refused request must not have touched the keychain at all, not even with a lookup.
      EXPECT_TRUE(k.calls.empty()) << label;
    }
  }
}

// Statuses are forced by call name, and calls not named behave normally on an empty keychain. In
// the racing row the update therefore misses by itself and only the add is forced. The row without
// a keychain forces both, because the add is reached only after the update reports no item.
TEST(Perform, KeychainStatuses) {
  struct Case {
    std::string name;
    std::string action;
    std::map<std::string, keychain::Status> forced;
    std::optional<long> errorCode;  // nullopt: success with no bytes
  } cases[] = {
      {"get of nothing", "get", {}, std::nullopt},
      {"get refused",
       "get",
       {{"copyMatching", errSecInteractionNotAllowed}},
       errSecInteractionNotAllowed},
      {"get failing", "get", {{"copyMatching", -25293}}, -25293},
      {"delete of nothing", "delete", {}, std::nullopt},
      {"delete refused",
       "delete",
       {{"remove", errSecInteractionNotAllowed}},
       errSecInteractionNotAllowed},
      {"set racing another writer", "set", {{"add", errSecDuplicateItem}}, errSecDuplicateItem},
      {"set refused at update",
       "set",
       {{"update", errSecInteractionNotAllowed}},
       errSecInteractionNotAllowed},
      {"set with no keychain",
       "set",
       {{"update", errSecItemNotFound}, {"add", errSecNotAvailable}},
       errSecNotAvailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeychain k;
    k.forced = c.forced;
    try {
      // Every action gets a value, since a set without one would be refused before reaching the
      // forced status.
      SecretBytes out = AccountCredentialStore::perform(k, c.action, "alice", bytes("v"));
      // Fails the rows that expected an error when the call returned normally.
      EXPECT_FALSE(c.errorCode.has_value());
      EXPECT_TRUE(out.empty());
    } catch (const platform::Error& e) {
      // Has to be an ASSERT: the next line dereferences the optional, which is empty in the rows
      // that expect success.
      ASSERT_TRUE(c.errorCode.has_value()) << e.description();
      EXPECT_EQ(e.code(), *c.errorCode);
      EXPECT_EQ(e.domain(), accountErrorDomain);
      EXPECT_EQ(e.message(), "The macOS account credential store could not complete the request");
    }
  }
}

}  // namespace
}  // namespace tavlen::credentials
