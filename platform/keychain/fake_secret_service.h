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
  std::map<std::string, FakeItem> items;  // by object path
  bool collectionLocked = false;
  std::string createPrompt = "/";  // what CreateItem and Delete answer as prompt
  std::string deletePrompt = "/";
  std::set<std::string> vanished;               // item paths answered as if just deleted
  std::map<std::string, std::string> failures;  // member -> error name to answer with
  std::set<std::string> wrongSignature;         // members answered with a mistyped body
  std::set<std::string> silent;                 // members never answered
  std::vector<std::string> calls;               // "Member" of every call received
  std::vector<bool> createReplace;              // CreateItem's replace flags
  // Per connection: whether other calls had come with its first call to the service, before it
  // was answered (gnome-keyring fails those).
  std::vector<bool> firstCallJoined;
  std::string wire;  // every byte clients sent

  std::string addItem(FakeItem item);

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
};

}  // namespace tavlen::keychain::testing
