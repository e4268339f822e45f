// Messages as a bus or a service would send them, built for tests of the reading side.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dbus/message.h"

namespace tavlen::dbus::testing {

struct Header {
  MessageType type = MessageType::kMethodReturn;
  uint32_t serial = 7;
  uint32_t replySerial = 3;  // 0 leaves the field out
  std::string errorName{};   // empty leaves the field out
  std::string signature{};   // empty leaves the field out
  std::string sender{};      // empty leaves the field out
  std::string path{}, interface {
  }, member{};  // a signal's; empty leaves each out
};

// A little-endian message with the header given and the body bytes as they are.
std::vector<uint8_t> encode(const Header& header, const std::vector<uint8_t>& body);

// Bytes of a body built by a function of a Writer.
template <typename F>
std::vector<uint8_t> body(F&& write);

}  // namespace tavlen::dbus::testing

#include "platform/dbus/marshal.h"

namespace tavlen::dbus::testing {

template <typename F>
std::vector<uint8_t> body(F&& write) {
  std::vector<uint8_t> out;
  Writer w(out);
  write(w);
  return out;
}

}  // namespace tavlen::dbus::testing
