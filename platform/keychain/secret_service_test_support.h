// What the Secret Service keychain's tests against the scripted service share: the dictionaries
// of the credential tool's requests, items as other tools store them, and questions to the fake.
#pragma once

#include <algorithm>
#include <string>

#include "platform/keychain/fake_secret_service.h"
#include "platform/keychain/secret_service_keychain.h"

namespace tavlen::keychain::test_support {

using testing::FakeItem;
using testing::FakeSecretService;

// Both query and stored use this value, so a request made here matches an item planted in the fake
// when the account is the same too.
inline const std::string kService = "com.tavlen.messaging.wordpress-account";

inline Dictionary query(const std::string& account) {
  return {{kSecClass, std::string(kSecClassGenericPassword)},
          {kSecAttrService, kService},
          {kSecAttrAccount, account}};
}

inline Dictionary read(const std::string& account) {
  Dictionary d = query(account);
  d[kSecReturnData] = true;
  return d;
}

inline Dictionary item(const std::string& account, const std::string& value) {
  Dictionary d = query(account);
  d[kSecValueData] = secure::SecretBytes(value);
  d[kSecAttrLabel] = std::string("Tavlen WordPress account");
  return d;
}

inline Dictionary newValue(const std::string& value) {
  return {{kSecValueData, secure::SecretBytes(value)}};
}

// The label differs from the one item writes, so a test can tell an item that add changed in
// place, which still says "elsewhere", from a newly created one.
inline FakeItem stored(const std::string& account, const std::string& value, bool locked = false) {
  return {{{"service", kService}, {"account", account}},
          "elsewhere",
          {value.begin(), value.end()},
          "text/plain",
          locked};
}

// Prompt counts as well as Unlock, so tests that expect a creation or deletion to prompt count
// Unlock alone through callsOf. The fake's lock is taken here, so tests call this outside their
// own locked blocks.
inline bool neverUnlocked(FakeSecretService& fake) {
  auto lock = fake.lock();
  return std::none_of(fake.calls.begin(), fake.calls.end(),
                      [](const std::string& m) { return m == "Unlock" || m == "Prompt"; });
}

inline size_t callsOf(FakeSecretService& fake, const std::string& member) {
  auto lock = fake.lock();
  return static_cast<size_t>(std::count(fake.calls.begin(), fake.calls.end(), member));
}

// Judges by the locks as they are now, not as they were at the search: a collection locked after
// it was searched counts too.
inline bool searchedLocked(FakeSecretService& fake) {
  auto lock = fake.lock();
  // count comes before the subscript because others[c] would insert an entry for a path that is
  // not there.
  for (const std::string& c : fake.searched)
    if ((c == FakeSecretService::kLogin && fake.collectionLocked) ||
        (fake.others.count(c) && fake.others[c]))
      return true;
  return false;
}

inline constexpr const char* kOther = "/org/freedesktop/secrets/collection/other";

}  // namespace tavlen::keychain::test_support
