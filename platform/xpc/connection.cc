// Rules kept here:
//  1. A peer is known by its audit token (the very process that connected, pinned by pidfd) and
//     the code found from it; a requirement is met only by that code's verified signature.
//  2. Nothing is sent to, or delivered from, a peer before it has met the requirement, and every
//     later message is checked to come from that same unchanged process.
//  3. A malformed or oversized frame drops the connection.

#include "platform/xpc/connection.h"

#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <thread>

#include "platform/codesign/codesign.h"
#include "platform/launchd/runtime.h"

namespace tavlen::xpc {
namespace {

#ifndef SO_PASSPIDFD
#define SO_PASSPIDFD 76
#endif

bool meets(const std::optional<peer::AuditToken>& token,
           const std::optional<codesign::Requirement>& requirement) {
  if (!token)
    return false;
  if (!requirement)
    return true;
  std::optional<peer::Guest> guest = peer::guestForToken(*token);
  if (!guest)
    return false;
  codesign::Validation v = codesign::validate(guest->executable());
  return v.valid && requirement->satisfiedBy(v.identity);
}

// The connecting process, as the kernel recorded it at connect.
bool satisfies(int fd, const std::optional<codesign::Requirement>& requirement,
               std::optional<peer::AuditToken>& token) {
  token = peer::peerToken(fd);
  return meets(token, requirement);
}

// A frame, and the token of the process that sent it.
bool readFrom(int fd, Message& m, std::optional<peer::AuditToken>& sender) {
  platform::UniqueFd pidfd;
  if (!readFrameFrom(fd, m, pidfd))
    return false;
  sender = peer::tokenForPidfd(pidfd.get());
  return sender.has_value();
}

// The process validated at connection is still there, unchanged.
bool samePeer(const std::optional<peer::AuditToken>& token) {
  return token && peer::guestForToken(*token).has_value();
}

}  // namespace

Connection::~Connection() {
  cancel();
}

bool Connection::setPeerRequirement(const std::string& text) {
  requirement_ = codesign::Requirement::compile(text);
  return requirement_.has_value();
}

void Connection::cancel() {
  fd_.reset();
}

std::optional<Dictionary> Connection::sendWithReplySync(const Dictionary& message) {
  if (!fd_) {
    std::optional<std::string> runtime = launchd::runtimeFolder(geteuid());
    if (!runtime)
      return std::nullopt;
    std::string path = launchd::serviceSocket(*runtime, service_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
      return std::nullopt;
    strcpy(addr.sun_path, path.c_str());
    // The socket is launchd's until the service accepts: the kernel names each sender, and the
    // service speaks first, so it is judged before anything is sent to it.
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int on = 1;
    Message hello;
    if (!fd_ || setsockopt(fd_.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0 ||
        connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !readFrom(fd_.get(), hello, peer_) || !meets(peer_, requirement_)) {
      cancel();
      return std::nullopt;
    }
  }
  Message m{nextId_++, 0, true, message};
  if (!writeFrame(fd_.get(), m)) {
    cancel();
    return std::nullopt;
  }
  // Wait, without a time limit, for the reply to this message.
  for (;;) {
    Message in;
    std::optional<peer::AuditToken> sender;
    if (!readFrom(fd_.get(), in, sender) || sender != peer_ || !samePeer(peer_)) {
      cancel();
      return std::nullopt;
    }
    if (in.replyTo == m.id)
      return std::move(in.body);
  }
}

PeerConnection::PeerConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {
  gid_t egid;
  if (!peer::peerEuid(fd_.get(), &euid_, &egid))
    euid_ = static_cast<uid_t>(-1);
}

bool PeerConnection::setPeerRequirement(const std::string& text) {
  requirement_ = codesign::Requirement::compile(text);
  return requirement_.has_value();
}

void PeerConnection::setHandler(Handler h) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(h);
}

void PeerConnection::resume() {
  std::thread([self = shared_from_this()] { self->serve(); }).detach();
}

void PeerConnection::serve() {
  auto deliver = [&](const std::optional<Message>& event) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    if (h)
      h(*this, event);
  };
  // The kernel names the sender of every frame from here on; the peer speaks only after our
  // first frame, so all of its frames carry that name.
  std::optional<peer::AuditToken> token;
  int on = 1;
  if (setsockopt(fd_.get(), SOL_SOCKET, SO_PASSPIDFD, &on, sizeof on) != 0 ||
      !satisfies(fd_.get(), requirement_, token) || !writeFrame(fd_.get(), Message{})) {
    deliver(std::nullopt);
    return;
  }
  while (!cancelled_) {
    Message m;
    std::optional<peer::AuditToken> sender;
    if (!readFrom(fd_.get(), m, sender) || sender != token || !samePeer(token)) {
      if (!cancelled_)
        deliver(std::nullopt);
      return;
    }
    deliver(m);
  }
}

std::optional<Message> PeerConnection::createReply(const Message& request) {
  if (!request.expectsReply)
    return std::nullopt;
  Message reply;
  reply.replyTo = request.id;
  return reply;
}

void PeerConnection::send(const Message& m) {
  if (!cancelled_ && !writeFrame(fd_.get(), m))
    cancel();
}

void PeerConnection::cancel() {
  cancelled_ = true;
  shutdown(fd_.get(), SHUT_RDWR);
}

std::unique_ptr<Listener> Listener::forService(const std::string& name) {
  const char* pid = getenv("LISTEN_PID");
  const char* count = getenv("LISTEN_FDS");
  const char* names = getenv("LISTEN_FDNAMES");
  if (!pid || !count || !names || strtol(pid, nullptr, 10) != getpid())
    return nullptr;
  long n = strtol(count, nullptr, 10);
  std::string all = names;
  size_t at = 0;
  for (long i = 0; i < n && i < 64; ++i) {
    size_t colon = all.find(':', at);
    if (all.substr(at, colon == std::string::npos ? std::string::npos : colon - at) == name)
      return std::unique_ptr<Listener>(new Listener(platform::UniqueFd(3 + static_cast<int>(i))));
    if (colon == std::string::npos)
      break;
    at = colon + 1;
  }
  return nullptr;
}

void Listener::resume() {
  std::thread([this] {
    for (;;) {
      platform::UniqueFd fd(accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!fd) {
        usleep(10000);  // out of descriptors, say: do not spin
        continue;
      }
      if (handler_)
        handler_(std::make_shared<PeerConnection>(std::move(fd)));
    }
  }).detach();
}

}  // namespace tavlen::xpc
