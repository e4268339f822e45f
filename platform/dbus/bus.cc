#include "platform/dbus/bus.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/dbus/marshal.h"
#include "platform/dbus/message_parser.h"
#include "platform/dbus/sasl.h"

namespace tavlen::dbus {

int Bus::millisecondsLeft() const {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
}

BusError Bus::open(const BusAddress& address, Deadline deadline) {
  deadline_ = deadline;
  socket_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket_.get() < 0)
    return BusError::kUnreachable;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  size_t offset = address.abstract ? 1 : 0;  // an abstract name follows a NUL byte
  if (address.path.size() + offset >= sizeof(sa.sun_path))
    return BusError::kNoAddress;
  std::memcpy(sa.sun_path + offset, address.path.data(), address.path.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                            address.path.size() + (address.abstract ? 0 : 1));
  if (connect(socket_.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    if (errno != EINPROGRESS)
      return BusError::kUnreachable;
    pollfd p{socket_.get(), POLLOUT, 0};
    int error = 0;
    socklen_t errorLength = sizeof error;
    if (poll(&p, 1, millisecondsLeft()) != 1)
      return BusError::kTimeout;
    if (getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error)
      return BusError::kUnreachable;
  }
  std::string opening = saslOpening(geteuid());
  out_.assign(opening.begin(), opening.end());
  queue({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", {}});
  return BusError::kNone;
}

uint32_t Bus::queue(const Call& call) {
  std::vector<uint8_t> message = encodeCall(call, ++serial_);
  out_.insert(out_.end(), message.begin(), message.end());
  return serial_;
}

BusError Bus::send() {
  if (socket_.get() < 0)
    return BusError::kUnreachable;
  // As much as the socket takes now, not platform::writeAll: the rest waits for the next poll,
  // under the deadline; an interrupted send is simply tried again then.
  ssize_t n = ::send(socket_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && errno != EAGAIN && errno != EINTR)
    return authenticated_ ? BusError::kClosed : BusError::kUnreachable;
  if (n > 0)
    out_.erase(out_.begin(), out_.begin() + n);
  return BusError::kNone;
}

BusError Bus::takeInput(std::span<const uint32_t> serials, std::vector<Message>* replies,
                        size_t* missing) {
  size_t at = 0;
  if (!authenticated_) {
    SaslReply reply = readSaslReply(in_);
    if (reply.state == SaslState::kIncomplete)
      return BusError::kNone;
    if (reply.state == SaslState::kRejected)
      return BusError::kUnreachable;
    authenticated_ = true;
    at = reply.consumed;
  }
  BusError result = BusError::kNone;
  while (in_.size() - at >= kFixedHeaderSize) {
    std::span<const uint8_t> rest(in_.data() + at, in_.size() - at);
    std::optional<size_t> size = messageSize(rest.first(kFixedHeaderSize));
    if (!size) {
      result = BusError::kMalformed;
      break;
    }
    if (rest.size() < *size)
      break;
    ParseResult parsed = parseMessage(rest.first(*size));
    at += *size;
    if (!parsed.ok()) {
      result = BusError::kMalformed;
      break;
    }
    Message& m = parsed.message;
    if (m.type != MessageType::kMethodReturn && m.type != MessageType::kError)
      continue;
    auto it = std::find(serials.begin(), serials.end(), m.replySerial);
    if (it == serials.end())
      continue;
    Message& slot = (*replies)[static_cast<size_t>(it - serials.begin())];
    if (slot.serial == 0 && *missing > 0) {
      slot = std::move(m);
      --*missing;
    }
  }
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
  return result;
}

BusError Bus::exchange(std::span<const uint32_t> serials, std::vector<Message>* replies) {
  if (socket_.get() < 0)
    return BusError::kUnreachable;
  replies->assign(serials.size(), Message{});
  size_t missing = serials.size();
  if (BusError e = takeInput(serials, replies, &missing); e != BusError::kNone)
    return e;
  while (!out_.empty() || missing > 0) {
    int wait = millisecondsLeft();
    if (wait == 0)
      return BusError::kTimeout;
    pollfd p{socket_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR)
      return authenticated_ ? BusError::kClosed : BusError::kUnreachable;
    if (ready <= 0)
      continue;
    if ((p.revents & POLLOUT) && !out_.empty())
      if (BusError e = send(); e != BusError::kNone)
        return e;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // What is there now, not platform::readAll: the poll above keeps the deadline.
      uint8_t chunk[16384];
      ssize_t n = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
        return authenticated_ ? BusError::kClosed : BusError::kUnreachable;
      if (n > 0) {
        in_.insert(in_.end(), chunk, chunk + n);
        if (BusError e = takeInput(serials, replies, &missing); e != BusError::kNone)
          return e;
      }
    }
  }
  return BusError::kNone;
}

}  // namespace tavlen::dbus
