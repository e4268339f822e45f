// Marshalling of the few types this client sends, little-endian, and of whole method calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/dbus/message.h"

namespace tavlen::dbus {

// Appends values to a buffer whose offset 0 is 8-aligned in the message (the message start or
// the body start), so alignment is counted from the buffer's start.
class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}

  void align(size_t n);
  void byte(uint8_t v) { out_.push_back(v); }
  void boolean(bool v) { uint32(v ? 1 : 0); }
  void uint32(uint32_t v);
  // s and o; the caller keeps NUL out (the wire form ends at the first one).
  void string(std::string_view s);
  void objectPath(std::string_view s) { string(s); }
  void signature(std::string_view s);
  void byteArray(std::span<const uint8_t> bytes);
  // An array: open returns the mark that close needs to fill in the length.
  struct ArrayMark {
    size_t lengthAt;
    size_t start;  // the first element, after the padding that aligns it
  };
  ArrayMark openArray(size_t elementAlignment);
  void closeArray(ArrayMark mark);
  void openStruct() { align(8); }

 private:
  std::vector<uint8_t>& out_;
};

// The whole message for a method call with the given serial.
std::vector<uint8_t> encodeCall(const Call& call, uint32_t serial);

}  // namespace tavlen::dbus
