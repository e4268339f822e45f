// Rules kept here: every length read from the wire is checked against the frame before use,
// frames are bounded by kMaxFrame, and data values travel in SecretBytes, wiped after use.

#include "platform/xpc/message.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace xpc {
namespace {

enum : uint8_t { kString = 1, kData = 2, kInt64 = 3 };

void put(std::vector<uint8_t>& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i)
    out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t get(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i-- > 0;)
    v = v << 8 | p[i];
  return v;
}

bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t put = write(fd, p, n);
    if (put < 0 && errno == EINTR)
      continue;
    if (put <= 0)
      return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  put(out, m.id, 8);
  put(out, m.replyTo, 8);
  out.push_back(m.expectsReply ? 1 : 0);
  put(out, m.body.size(), 4);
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
      uint64_t v = static_cast<uint64_t>(std::get<int64_t>(value));
      for (int i = 0; i < 8; ++i)
        number[i] = static_cast<uint8_t>(v >> (8 * i));
      p = number;
      n = 8;
    }
    out.push_back(type);
    put(out, key.size(), 4);
    out.insert(out.end(), key.begin(), key.end());
    put(out, n, 4);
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
  m.id = get(b, 8);
  m.replyTo = get(b + 8, 8);
  if (b[16] > 1)
    return std::nullopt;
  m.expectsReply = b[16] == 1;
  uint64_t count = get(b + 17, 4);
  at = 21;
  for (uint64_t i = 0; i < count; ++i) {
    if (!need(5))
      return std::nullopt;
    uint8_t type = b[at];
    uint64_t keyLength = get(b + at + 1, 4);
    at += 5;
    if (!need(keyLength))
      return std::nullopt;
    std::string key(reinterpret_cast<const char*>(b + at), keyLength);
    at += keyLength;
    if (!need(4))
      return std::nullopt;
    uint64_t n = get(b + at, 4);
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
      m.body[key] = static_cast<int64_t>(get(p, 8));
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
  uint8_t header[4];
  for (int i = 0; i < 4; ++i)
    header[i] = static_cast<uint8_t>(body.size() >> (8 * i));
  std::vector<uint8_t> frame(header, header + 4);
  frame.insert(frame.end(), body.begin(), body.end());
  bool ok = writeAll(fd, frame.data(), frame.size());
  secure::wipe(frame.data(), frame.size());
  secure::wipe(body.data(), body.size());
  return ok;
}

bool readFrame(int fd, Message& m) {
  uint8_t header[4];
  if (!readAll(fd, header, 4))
    return false;
  size_t n = static_cast<size_t>(get(header, 4));
  if (n > kMaxFrame)
    return false;
  std::vector<uint8_t> body(n);
  bool ok = readAll(fd, body.data(), n);
  std::optional<Message> decoded = ok ? decode(body.data(), n) : std::nullopt;
  secure::wipe(body.data(), body.size());
  if (!decoded)
    return false;
  m = std::move(*decoded);
  return true;
}

}  // namespace xpc
