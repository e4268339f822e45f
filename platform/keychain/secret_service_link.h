// One operation of the Secret Service keychain on the connection and encrypted session that a
// keychain object's operations share: connecting, the look at the collections and their items
// that every operation starts with, and the prompts that item operations may have to complete.
//
// Rules kept here:
//  1. Unlock is never called, and nothing that may ask for an unlock: each collection's Locked
//     property is read first, and only unlocked collections are searched (Collection.SearchItems;
//     the service's own SearchItems may ask to unlock first). Prompt is called only for a prompt
//     that an item's creation or deletion answered with.
//  2. A prompt gets promptTimeout (more than a call, since a person may be asked), then it is
//     dismissed and the operation answers errSecInteractionNotAllowed.
//  3. A new connection's first call to the service goes alone: the service learns who we are
//     while it answers it, and calls pipelined before that answer fail.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/dbus/marshal.h"
#include "platform/keychain/keychain.h"
#include "platform/keychain/secret_session.h"

namespace tavlen::keychain::secret_service {

inline constexpr const char* kDestination = "org.freedesktop.secrets";
inline constexpr const char* kServicePath = "/org/freedesktop/secrets";
inline constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
inline constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
inline constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
inline constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

using Clock = std::chrono::steady_clock;

struct Target {
  std::string service, account;
};

Status statusOf(dbus::BusError e);
// The status of a reply that should have the given signature.
Status statusOf(const dbus::Message& reply, std::string_view signature);
// An object that went away before the call on it.
bool vanished(const dbus::Message& reply);
// The service no longer knows the session the call named.
bool sessionLost(const dbus::Message& reply);

// The connection and the encrypted session that one keychain object's operations share.
struct Link {
  dbus::Bus bus;
  std::optional<SecretSession> session;
  bool agreed = false;
  std::string sessionPath;
  std::vector<std::string> collections;  // as last read
  bool collectionsFresh = false;         // just read by the connection's first call
};

// What a look at the service found: the unlocked collections, whether any was locked, and the
// items that match in the unlocked ones.
struct Lookup {
  std::vector<std::string> unlocked;
  bool anyLocked = false;
  std::vector<std::string> items;
};

// One operation: its deadline, and the shared connection, which it holds until it ends. The
// connection and the session are made by the first operation that needs them and kept while
// they work; an operation that fails for want of them drops them for the next to start afresh.
class Operation {
 public:
  Operation(std::timed_mutex& lock, std::optional<Link>& link, std::chrono::milliseconds timeout,
            std::chrono::milliseconds promptTimeout);

  Status connect();
  // The operation's outcome; a broken connection, a service gone or out of time, or a reply we
  // could not use leaves nothing behind for the next operation to trip over.
  Status finish(Status s);
  // Asks for the encrypted session unless the connection has one; the reply is taken by wait.
  Status prepareSession();
  // Makes a new encrypted session in place of one the service may have lost, and waits for it.
  Status renewSession();

  template <typename F>
  uint32_t call(std::string_view path, std::string_view interface, std::string_view member,
                std::string_view signature, F&& writeBody) {
    dbus::Call c{kDestination, path, interface, member, signature, {}};
    dbus::Writer w(c.body);
    writeBody(w);
    return link_->bus.queue(c);
  }
  uint32_t getProperty(std::string_view path, std::string_view interface,
                       std::string_view property);

  // Sends what is queued and waits for the replies to serials, and to OpenSession when it was
  // asked for, whose reply completes the session.
  Status wait(std::vector<uint32_t> serials, std::vector<dbus::Message>* replies);

  // Connects, reads the collections and their locks, and searches the unlocked ones for the
  // target's items. With withSession the encrypted session is asked for on the way. `more`
  // queues calls to go out with the first round; their replies are put in *extra.
  Status lookup(const Target& target, bool withSession, Lookup* out,
                std::vector<dbus::Message>* extra = nullptr,
                const std::function<std::vector<uint32_t>()>& more = {});

  // Completes a prompt that an item operation answered with: errSecSuccess with the prompt's
  // result, or errSecInteractionNotAllowed when it was dismissed or not done in time.
  Status prompt(const std::string& path, dbus::Value* result);

  bool seal(const secure::SecretBytes& data, SecretSession::Sealed* out) {
    return link_->session->seal(data.bytes(), out);
  }
  bool hasSession() const { return link_->agreed; }
  const SecretSession& session() const { return *link_->session; }
  const std::string& sessionPath() const { return link_->sessionPath; }
  Clock::time_point deadline() const { return deadline_; }

 private:
  Status introduce();
  Status readCollections(const dbus::Message& reply);

  Clock::time_point deadline_;
  std::chrono::milliseconds promptTimeout_;
  std::unique_lock<std::timed_mutex> guard_;
  std::optional<Link>& link_;
  uint32_t openSerial_ = 0;
};

}  // namespace tavlen::keychain::secret_service
