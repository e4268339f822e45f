// Test-only: a keychain in memory that records every call with its exact dictionaries, and can
// be told to answer a given status for a call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace tavlen::fakes {

// Answers keychain calls from a map in memory. Each operation follows the same order: record the
// call, return the forced status if one is set for it, check the dictionaries, then look at the
// items. A forced or refused call is therefore still found in calls, and leaves the items as they
// were. A service must be given but does not tell items apart: two services with the same account
// name share one item.
class FakeKeychain : public keychain::Keychain {
 public:
  struct Call {
    std::string op;  // "copyMatching", "update", "add", "remove"
    keychain::Dictionary first;
    // The attributes of an update; the other operations leave it empty.
    keychain::Dictionary second;
    bool operator==(const Call&) const = default;
  };

  std::map<std::string, secure::SecretBytes> items;  // by account
  // An entry answers every later call of its operation until the test takes it out.
  std::map<std::string, keychain::Status> forced;    // by op
  std::vector<Call> calls;

  keychain::Status copyMatching(const keychain::Dictionary& query,
                                std::optional<secure::SecretBytes>* result) override {
    calls.push_back({"copyMatching", query, {}});
    if (auto f = forced.find("copyMatching"); f != forced.end())
      return f->second;
    if (!valid(query))
      return keychain::errSecParam;
    auto it = items.find(account(query));
    if (it == items.end())
      return keychain::errSecItemNotFound;
    // The secret is handed over only when kSecReturnData is there, holds a bool and is true.
    // Otherwise a found item still gives success, and result is left untouched.
    auto wantData = query.find(keychain::kSecReturnData);
    if (result && wantData != query.end() && std::get_if<bool>(&wantData->second) &&
        std::get<bool>(wantData->second))
      *result = it->second;
    return keychain::errSecSuccess;
  }

  keychain::Status update(const keychain::Dictionary& query,
                          const keychain::Dictionary& attributes) override {
    calls.push_back({"update", query, attributes});
    if (auto f = forced.find("update"); f != forced.end())
      return f->second;
    // The new value must be the only attribute; a second one, of whatever kind, gives errSecParam.
    if (!valid(query) || attributes.size() != 1 || !data(attributes))
      return keychain::errSecParam;
    auto it = items.find(account(query));
    if (it == items.end())
      return keychain::errSecItemNotFound;
    it->second = *data(attributes);
    return keychain::errSecSuccess;
  }

  keychain::Status add(const keychain::Dictionary& attributes) override {
    calls.push_back({"add", attributes, {}});
    if (auto f = forced.find("add"); f != forced.end())
      return f->second;
    if (!valid(attributes) || !data(attributes))
      return keychain::errSecParam;
    // As the Secret Service stand-in does: an existing item is replaced, never doubled.
    items[account(attributes)] = *data(attributes);
    return keychain::errSecSuccess;
  }

  keychain::Status remove(const keychain::Dictionary& query) override {
    calls.push_back({"remove", query, {}});
    if (auto f = forced.find("remove"); f != forced.end())
      return f->second;
    if (!valid(query))
      return keychain::errSecParam;
    return items.erase(account(query)) ? keychain::errSecSuccess : keychain::errSecItemNotFound;
  }

 private:
  // Null both when the key is absent and when its value has another type, so callers need one
  // check for the two.
  template <typename T>
  static const T* get(const keychain::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : std::get_if<T>(&it->second);
  }
  // As the Secret Service keychain: generic passwords named by service and account.
  static bool valid(const keychain::Dictionary& d) {
    const std::string* cls = get<std::string>(d, keychain::kSecClass);
    return cls && *cls == keychain::kSecClassGenericPassword &&
           get<std::string>(d, keychain::kSecAttrService) &&
           get<std::string>(d, keychain::kSecAttrAccount);
  }
  static const secure::SecretBytes* data(const keychain::Dictionary& d) {
    return get<secure::SecretBytes>(d, keychain::kSecValueData);
  }
  // Call it only on a dictionary that valid has accepted: the pointer from get is dereferenced
  // unchecked.
  static std::string account(const keychain::Dictionary& d) {
    return *get<std::string>(d, keychain::kSecAttrAccount);
  }
};

}  // namespace tavlen::fakes
