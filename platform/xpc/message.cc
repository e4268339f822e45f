// Rules kept here: every length read from the wire is checked against the frame before use,
// frames are bounded by kMaxFrame, and data values travel in SecretBytes, wiped after use.

#include "platform/xpc/message.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/foundation/bytes.h"
#include "platform/foundation/io.h"
#include "platform/foundation/unique_fd.h"

namespace tavlen::xpc {
namespace {

using bytes::getLittle;
using bytes::putLittle;
using platform::retryOnInterrupt;
using platform::UniqueFd;

enum : uint8_t { kString = 1, kData = 2, kInt64 = 3 };

#ifndef SCM_PIDFD
#define SCM_PIDFD 0x04
#endif

// Writes all n bytes; a peer that has gone away is a failed write, never SIGPIPE, which is why
// this is send with MSG_NOSIGNAL and not platform::writeAll.
bool sendAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = retryOnInterrupt([&] { return send(fd, p, n, MSG_NOSIGNAL); });
    if (w <= 0)
      return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads exactly n bytes with recvmsg, keeping the sender's pidfd of the first piece and
// refusing pieces from any other process: every piece carries its sender, so this is not
// platform::readExactly.
bool receiveAll(int fd, uint8_t* p, size_t n, UniqueFd& sender) {
  while (n > 0) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 4];
    iovec iov{p, n};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t got = retryOnInterrupt([&] { return recvmsg(fd, &msg, MSG_CMSG_CLOEXEC); });
    if (got <= 0)
      return false;
    UniqueFd pidfd;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET)
        continue;
      int* fds = reinterpret_cast<int*>(CMSG_DATA(c));
      size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        UniqueFd received(fds[i]);  // owned at once: all but the first pidfd are not wanted
        if (c->cmsg_type == SCM_PIDFD && !pidfd)
          pidfd = std::move(received);
      }
    }
    if (!pidfd)
      return false;
    if (!sender) {
      sender = std::move(pidfd);
    } else {
      struct stat a, b;
      if (fstat(sender.get(), &a) != 0 || fstat(pidfd.get(), &b) != 0 || a.st_ino != b.st_ino)
        return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  // Sized before anything is written: a vector that grew would leave copies of a data value in
  // the memory it gave up, never wiped.
  size_t total = 21;
  for (const auto& [key, value] : m.body) {
    size_t n = 8;
    if (auto s = std::get_if<std::string>(&value))
      n = s->size();
    else if (auto d = std::get_if<secure::SecretBytes>(&value))
      n = d->size();
    total += 9 + key.size() + n;
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  putLittle(out, m.id, 8);
  putLittle(out, m.replyTo, 8);
  out.push_back(m.expectsReply ? 1 : 0);
  putLittle(out, m.body.size(), 4);
  for (const auto& [key, value] : m.body) {
    const uint8_t* p = nullptr;
    size_t n = 0;
    uint8_t type;
    uint8_t number[8];
    if (auto s = std::get_if<std::string>(&value)) {
      type = kString;
      p = reinterpret_cast<const uint8_t*>(s->data());
      n = s->size();
    } else if (auto d = std::get_if<secure::SecretBytes>(&value)) {
      type = kData;
      p = d->data();
      n = d->size();
    } else {
      type = kInt64;
      bytes::setLittle(number, static_cast<uint64_t>(std::get<int64_t>(value)), 8);
      p = number;
      n = 8;
    }
    out.push_back(type);
    putLittle(out, key.size(), 4);
    out.insert(out.end(), key.begin(), key.end());
    putLittle(out, n, 4);
    out.insert(out.end(), p, p + n);
  }
  return out;
}

std::optional<Message> decode(const uint8_t* b, size_t size) {
  size_t at = 0;
  auto need = [&](size_t n) { return size - at >= n; };
  Message m;
  if (!need(21))
    return std::nullopt;
  m.id = getLittle(b, 8);
  m.replyTo = getLittle(b + 8, 8);
  if (b[16] > 1)
    return std::nullopt;
  m.expectsReply = b[16] == 1;
  uint64_t count = getLittle(b + 17, 4);
  at = 21;
  for (uint64_t i = 0; i < count; ++i) {
    if (!need(5))
      return std::nullopt;
    uint8_t type = b[at];
    uint64_t keyLength = getLittle(b + at + 1, 4);
    at += 5;
    if (!need(keyLength))
      return std::nullopt;
    std::string key(reinterpret_cast<const char*>(b + at), keyLength);
    at += keyLength;
    if (!need(4))
      return std::nullopt;
    uint64_t n = getLittle(b + at, 4);
    at += 4;
    if (!need(n))
      return std::nullopt;
    const uint8_t* p = b + at;
    at += n;
    if (m.body.count(key))
      return std::nullopt;
    if (type == kString)
      m.body[key] = std::string(reinterpret_cast<const char*>(p), n);
    else if (type == kData)
      m.body[key] = secure::SecretBytes(std::span(p, n));
    else if (type == kInt64 && n == 8)
      m.body[key] = static_cast<int64_t>(getLittle(p, 8));
    else
      return std::nullopt;
  }
  if (at != size)
    return std::nullopt;
  return m;
}

bool writeFrame(int fd, const Message& m) {
  std::vector<uint8_t> body = encode(m);
  if (body.size() > kMaxFrame)
    return false;
  // The frame in secret memory: it is what stays while the peer reads.
  secure::SecretBytes frame = secure::SecretBytes::withCapacity(4 + body.size());
  bytes::setLittle(frame.data(), body.size(), 4);
  std::copy(body.begin(), body.end(), frame.data() + 4);
  frame.grow(4 + body.size());
  secure::wipe(body.data(), body.size());
  return sendAll(fd, frame.data(), frame.size());
}

namespace {

bool readFrameWith(int fd, Message& m, UniqueFd* sender) {
  auto readExactly = [&](uint8_t* p, size_t n) {
    return sender ? receiveAll(fd, p, n, *sender) : platform::readExactly(fd, p, n);
  };
  uint8_t header[4];
  if (!readExactly(header, 4))
    return false;
  size_t n = static_cast<size_t>(getLittle(header, 4));
  if (n > kMaxFrame)
    return false;
  secure::SecretBytes body = secure::SecretBytes::withCapacity(n);
  bool ok = readExactly(body.data(), n);
  std::optional<Message> decoded = ok ? decode(body.data(), n) : std::nullopt;
  if (!decoded)
    return false;
  m = std::move(*decoded);
  return true;
}

}  // namespace

bool readFrame(int fd, Message& m) {
  return readFrameWith(fd, m, nullptr);
}

bool readFrameFrom(int fd, Message& m, UniqueFd& sender) {
  sender.reset();
  if (readFrameWith(fd, m, &sender))
    return true;
  sender.reset();
  return false;
}

}  // namespace tavlen::xpc
