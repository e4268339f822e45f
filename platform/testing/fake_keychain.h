// Test-only: a keychain in memory that records every call with its exact dictionaries, and can
// be told to answer a given status for a call.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace fakes {

class FakeKeychain : public keychain::Keychain {
 public:
  struct Call {
    std::string op;  // "copyMatching", "update", "add", "remove"
    keychain::Dictionary first;
    keychain::Dictionary second;
    bool operator==(const Call&) const = default;
  };

  std::map<std::string, secure::SecretBytes> items;  // by account
  std::map<std::string, keychain::Status> forced;    // by op
  std::vector<Call> calls;

  keychain::Status copyMatching(const keychain::Dictionary& query,
                                std::optional<secure::SecretBytes>* result) override {
    calls.push_back({"copyMatching", query, {}});
    if (auto f = forced.find("copyMatching"); f != forced.end())
      return f->second;
    auto it = items.find(account(query));
    if (it == items.end())
      return keychain::errSecItemNotFound;
    *result = it->second;
    return keychain::errSecSuccess;
  }

  keychain::Status update(const keychain::Dictionary& query,
                          const keychain::Dictionary& attributes) override {
    calls.push_back({"update", query, attributes});
    if (auto f = forced.find("update"); f != forced.end())
      return f->second;
    auto it = items.find(account(query));
    if (it == items.end())
      return keychain::errSecItemNotFound;
    it->second = std::get<secure::SecretBytes>(attributes.at(keychain::kSecValueData));
    return keychain::errSecSuccess;
  }

  keychain::Status add(const keychain::Dictionary& attributes) override {
    calls.push_back({"add", attributes, {}});
    if (auto f = forced.find("add"); f != forced.end())
      return f->second;
    // As the Secret Service stand-in does: an existing item is replaced, never doubled.
    items[account(attributes)] = std::get<secure::SecretBytes>(attributes.at(keychain::kSecValueData));
    return keychain::errSecSuccess;
  }

  keychain::Status remove(const keychain::Dictionary& query) override {
    calls.push_back({"remove", query, {}});
    if (auto f = forced.find("remove"); f != forced.end())
      return f->second;
    return items.erase(account(query)) ? keychain::errSecSuccess : keychain::errSecItemNotFound;
  }

 private:
  static std::string account(const keychain::Dictionary& d) {
    return std::get<std::string>(d.at(keychain::kSecAttrAccount));
  }
};

}  // namespace fakes
