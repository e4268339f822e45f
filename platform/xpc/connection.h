// XPC connections to and from a Mach service of the user's launchd domain, standing in for
// xpc_connection_create_mach_service (client and listener), set_peer_code_signing_requirement,
// send_message_with_reply_sync, send_message, get_euid and cancel.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/codesign/requirement.h"
#include "platform/peer/peer.h"
#include "platform/xpc/message.h"

namespace tavlen::xpc {

// The client end of a connection to a service. It connects on the first send.
class Connection {
 public:
  explicit Connection(std::string serviceName) : service_(std::move(serviceName)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // False when the requirement does not compile. The service's process must satisfy it, or
  // nothing is sent.
  bool setPeerRequirement(const std::string& text);
  // The reply, or nullopt for an error event: no connection, a peer that fails the
  // requirement, a broken or dropped connection.
  std::optional<Dictionary> sendWithReplySync(const Dictionary& message);
  void cancel();

 private:
  std::string service_;
  std::optional<codesign::Requirement> requirement_;
  platform::UniqueFd fd_;
  std::optional<peer::AuditToken> peer_;
  uint64_t nextId_ = 1;
};

// One accepted peer of a listener. Its events run one at a time on a thread of its own.
class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // A message, or nullopt for an error (the peer went away, failed the requirement, sent
  // something malformed).
  using Handler = std::function<void(PeerConnection&, const std::optional<Message>&)>;

  explicit PeerConnection(platform::UniqueFd fd);

  bool setPeerRequirement(const std::string& text);
  void setHandler(Handler h);
  void resume();
  uid_t euid() const { return euid_; }
  // The reply to a message that expects one; nullopt when it does not.
  static std::optional<Message> createReply(const Message& request);
  void send(const Message& m);
  void cancel();

 private:
  void serve();

  platform::UniqueFd fd_;
  uid_t euid_ = static_cast<uid_t>(-1);
  std::optional<codesign::Requirement> requirement_;
  std::mutex mutex_;
  Handler handler_;
  std::atomic<bool> cancelled_{false};
};

// The listener of a service whose socket launchd handed over (LISTEN_FDS, LISTEN_FDNAMES).
class Listener {
 public:
  // nullptr when this process was given no socket for that name.
  static std::unique_ptr<Listener> forService(const std::string& name);
  void setHandler(std::function<void(std::shared_ptr<PeerConnection>)> h) {
    handler_ = std::move(h);
  }
  // Accepts on a thread of its own from here on.
  void resume();

 private:
  explicit Listener(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
  std::function<void(std::shared_ptr<PeerConnection>)> handler_;
};

}  // namespace tavlen::xpc
