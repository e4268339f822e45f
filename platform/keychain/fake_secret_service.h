// A Secret Service for tests, on a socket of its own that DBUS_SESSION_BUS_ADDRESS points at
// while it lives: it answers the bus's Hello itself and plays gnome-keyring for the calls the
// keychain makes, with the encrypted session, and can be told to misbehave.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/dbus/message.h"

namespace tavlen::keychain::testing {

struct FakeItem {
  std::map<std::string, std::string> attributes;
  std::string label;
  std::vector<uint8_t> secret;
  std::string contentType;
  bool locked = false;
};

class FakeSecretService {
 public:
  FakeSecretService();
  ~FakeSecretService();

  // All of it read and changed under lock(): the service thread answers while a test waits.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  std::map<std::string, FakeItem> items;  // by object path, under their collection's path
  bool collectionLocked = false;          // the login collection, the default one
  std::map<std::string, bool> others;     // more collections by path: whether each is locked
  bool noDefault = false;                 // ReadAlias("default") answers "/"
  // How CreateItem and Delete answer: at once, or with a prompt that completes when called, is
  // dismissed, or waits for a person who never comes (until Dismiss), or the service leaves the
  // bus while it waits (the bus says so: NameOwnerChanged).
  enum class Prompt { kNone, kCompletes, kDismissed, kWaits, kLeaves };
  Prompt createPrompt = Prompt::kNone, deletePrompt = Prompt::kNone;
  bool lockBeforeGetSecrets = false;  // the login collection locks as GetSecrets comes in
  int badSealsLeft = 0;   // GetSecrets answers with that many secrets not sealed under our key
  bool impostor = false;  // another client answers each call to the service first, wrongly
  size_t publicKeyPadding = 0;                  // zero bytes before the service's public key
  std::set<std::string> vanished;               // items deleted as the first call on them comes
  std::map<std::string, std::string> failures;  // member -> error name to answer with
  int failuresLeft = -1;                        // how many calls fail so; -1: all
  std::set<std::string> wrongSignature;         // members answered with a mistyped body
  std::set<std::string> silent;                 // members never answered
  std::vector<std::string> calls;               // "Member" of every call received
  std::vector<bool> createReplace;              // CreateItem's replace flags
  // Per connection: whether other calls had come with its first call to the service, before it
  // was answered (gnome-keyring fails those).
  std::vector<bool> firstCallJoined;
  std::string wire;  // every byte clients sent

  std::string addItem(FakeItem item, const std::string& collection = kLogin);
  static constexpr const char* kLogin = "/org/freedesktop/secrets/collection/login";
  std::vector<std::string> searched;  // the collections searched, in order

 private:
  void run();
  void serve(dbus::UniqueFd client);
  std::vector<uint8_t> answer(const dbus::Message& call, struct Connection& connection);

  std::mutex mutex_;
  std::string dir_, path_;
  std::optional<std::string> savedAddress_;
  dbus::UniqueFd listener_;
  dbus::UniqueFd stop_[2];
  std::thread thread_;
  int nextItem_ = 1;
  int nextPrompt_ = 1;
  std::map<std::string, std::pair<std::string, FakeItem>> pendingCreate_;  // by prompt
  std::map<std::string, std::string> pendingDelete_;                       // prompt -> item
};

}  // namespace tavlen::keychain::testing
