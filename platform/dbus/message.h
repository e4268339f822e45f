// D-Bus messages as this client sees them: what it builds to send, and what it reads back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavlen::dbus {

enum class MessageType : uint8_t { kMethodCall = 1, kMethodReturn = 2, kError = 3, kSignal = 4 };

// One value read from a message, with its complete type signature ("s", "ao", "a{ss}",
// "(oayays)"). Byte arrays keep their bytes together; every other container keeps its elements
// as children: array elements, struct members, a dict entry's key and value, a variant's value.
struct Value {
  std::string signature;
  uint64_t number = 0;  // y b n q i u x t d: the bits as read, unsigned
  std::string text;     // s o g
  std::vector<uint8_t> bytes;
  std::vector<Value> children;
};

struct Message {
  MessageType type = MessageType::kMethodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  uint32_t replySerial = 0;  // 0 when the header has none
  std::string path, interface, member, errorName, destination, sender, signature;
  std::vector<Value> body;
};

// A method call to send: the body is marshalled on its own, starting at an 8-aligned offset,
// which is where a body always starts in a message.
struct Call {
  std::string_view destination, path, interface, member, signature;
  std::vector<uint8_t> body;
};

}  // namespace tavlen::dbus
