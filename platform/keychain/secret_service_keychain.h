// The Keychain on the freedesktop Secret Service (gnome-keyring, KWallet) over our own bus client.
// Items carry the attributes "service" and "account"; their secret is the exact bytes.
// Nothing here ever causes an unlock prompt; a prompt the service asks us to complete for an item
// we create or delete is completed, and waited for up to promptTimeout before it is dismissed.
// One object may serve several threads at once:
// they take turns on one connection and one encrypted session, made on first use and kept while
// they work.
#pragma once

#include <chrono>

#include "platform/keychain/keychain.h"

namespace tavlen::keychain {

class SecretServiceKeychain : public Keychain {
 public:
  explicit SecretServiceKeychain(
      std::chrono::milliseconds timeout = std::chrono::seconds(5),
      std::chrono::milliseconds promptTimeout = std::chrono::seconds(60));
  ~SecretServiceKeychain() override;
  SecretServiceKeychain(const SecretServiceKeychain&) = delete;
  SecretServiceKeychain& operator=(const SecretServiceKeychain&) = delete;

  Status copyMatching(const Dictionary& query, std::optional<secure::SecretBytes>* result) override;
  Status update(const Dictionary& query, const Dictionary& attributes) override;
  Status add(const Dictionary& attributes) override;
  Status remove(const Dictionary& query) override;
  void prepare() override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace tavlen::keychain
