/*
 * Marshals one whole D-Bus message: the fixed start, an array of header fields, padding, then the
 * body. The body arrives already encoded and is copied in unchanged, so header.signature has to
 * match it; nothing here compares them.
 */
#include "platform/dbus/test_messages.h"

#include "platform/dbus/marshal.h"

namespace tavlen::dbus::testing {

std::vector<uint8_t> encode(const Header& header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.byte('l');
  w.byte(static_cast<uint8_t>(header.type));
  w.byte(0);
  w.byte(1);
  w.uint32(static_cast<uint32_t>(body.size()));
  w.uint32(header.serial);
  Writer::ArrayMark fields = w.openArray(8);
  // type is written as the value's signature and also picks the call that writes the value.
  auto text = [&](uint8_t code, const char* type, const std::string& value) {
    if (value.empty())
      return;
    w.openStruct();
    w.byte(code);
    w.signature(type);
    if (type[0] == 'o')
      w.objectPath(value);
    else
      w.string(value);
  };
  text(1, "o", header.path);
  text(2, "s", header.interface);
  text(3, "s", header.member);
  text(7, "s", header.sender);
  if (header.replySerial) {
    w.openStruct();
    w.byte(5);
    w.signature("u");
    w.uint32(header.replySerial);
  }
  if (!header.errorName.empty()) {
    w.openStruct();
    w.byte(4);
    w.signature("s");
    w.string(header.errorName);
  }
  if (!header.signature.empty()) {
    w.openStruct();
    w.byte(8);
    w.signature("g");
    w.signature(header.signature);
  }
  w.closeArray(fields);
  // D-Bus starts the body on a multiple of 8; aligning after the array is closed keeps this
  // padding out of its length.
  w.align(8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tavlen::dbus::testing
