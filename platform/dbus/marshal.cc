/*
 * Appends values to a caller's byte vector in little-endian wire form and builds whole method
 * calls from them. encodeCall writes the fixed header, then an array of header fields through
 * field(), then pads and appends a body that was marshalled beforehand. An array's length is known
 * only after its elements, so openArray leaves a zero there and closeArray overwrites it.
 */
#include "platform/dbus/marshal.h"

#include "platform/foundation/bytes.h"

namespace tavlen::dbus {

namespace {

// Header field codes.
constexpr uint8_t kFieldPath = 1, kFieldInterface = 2, kFieldMember = 3, kFieldDestination = 6,
                  kFieldSignature = 8;

void field(Writer& w, uint8_t code, const char* type, std::string_view value) {
  w.openStruct();
  w.byte(code);
  w.signature(type);
  // A signature carries a one-byte length and no alignment, unlike s and o, so it needs its own
  // writer.
  if (type[0] == 'g')
    w.signature(value);
  else
    w.string(value);
}

}  // namespace

void Writer::align(size_t n) {
  while (out_.size() % n)
    out_.push_back(0);
}

void Writer::uint32(uint32_t v) {
  align(4);
  bytes::putLittle(out_, v, 4);
}

void Writer::string(std::string_view s) {
  uint32(static_cast<uint32_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  out_.push_back(0);
}

void Writer::signature(std::string_view s) {
  out_.push_back(static_cast<uint8_t>(s.size()));
  out_.insert(out_.end(), s.begin(), s.end());
  out_.push_back(0);
}

void Writer::byteArray(std::span<const uint8_t> bytes) {
  uint32(static_cast<uint32_t>(bytes.size()));
  out_.insert(out_.end(), bytes.begin(), bytes.end());
}

Writer::ArrayMark Writer::openArray(size_t elementAlignment) {
  uint32(0);
  // The length's position is taken before the padding goes in and start after it, which keeps the
  // padding out of the length.
  ArrayMark mark{out_.size() - 4, 0};
  align(elementAlignment);
  mark.start = out_.size();
  return mark;
}

void Writer::closeArray(ArrayMark mark) {
  uint32_t length = static_cast<uint32_t>(out_.size() - mark.start);
  for (size_t i = 0; i < 4; ++i)
    out_[mark.lengthAt + i] = static_cast<uint8_t>(length >> (8 * i));
}

std::vector<uint8_t> encodeCall(const Call& call, uint32_t serial) {
  std::vector<uint8_t> out;
  Writer w(out);
  w.byte('l');
  w.byte(static_cast<uint8_t>(MessageType::kMethodCall));
  w.byte(0);  // flags: a reply is wanted, and the bus may start the service
  w.byte(1);  // protocol version
  w.uint32(static_cast<uint32_t>(call.body.size()));
  w.uint32(serial);
  Writer::ArrayMark fields = w.openArray(8);
  field(w, kFieldPath, "o", call.path);
  field(w, kFieldMember, "s", call.member);
  if (!call.interface.empty())
    field(w, kFieldInterface, "s", call.interface);
  if (!call.destination.empty())
    field(w, kFieldDestination, "s", call.destination);
  if (!call.signature.empty())
    field(w, kFieldSignature, "g", call.signature);
  w.closeArray(fields);
  // The body was aligned from its own offset 0, so it must land on a multiple of 8 or its inner
  // padding would be wrong.
  w.align(8);
  out.insert(out.end(), call.body.begin(), call.body.end());
  return out;
}

}  // namespace tavlen::dbus
