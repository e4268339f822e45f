// Reading DER, the encoding of certificates and CMS signatures, from bytes that anyone may have
// written: every element is checked to lie within the one around it, lengths must be definite
// and minimal, INTEGERs, BOOLEANs and BIT STRINGs are taken only in DER's one form, and nothing
// is copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavlen::codesign::der {

// Tags as they appear in the first byte (class, constructed bit and number, numbers below 31).
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtf8String = 0x0C;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kT61String = 0x14;
inline constexpr uint8_t kIa5String = 0x16;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kBmpString = 0x1E;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// [n] of the context-specific class, constructed or not.
constexpr uint8_t contextTag(uint8_t n, bool constructed) {
  return static_cast<uint8_t>(0x80 | (constructed ? 0x20 : 0) | n);
}

struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;  // the value
  std::span<const uint8_t> whole;    // tag, length and value
};

// Reads the elements of one level in order.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : rest_(bytes) {}
  bool atEnd() const { return rest_.empty(); }
  // The next element, whatever its tag; nullopt at the end or when it is malformed (the reader
  // then stays where it was).
  std::optional<Element> next();
  // The next element when its tag is the one given; otherwise nullopt and nothing is consumed.
  std::optional<Element> next(uint8_t tag);
  // The next element's tag, or 0 at the end.
  uint8_t peekTag() const { return rest_.empty() ? 0 : rest_[0]; }

 private:
  std::span<const uint8_t> rest_;
};

// The one element that bytes hold, nothing after it.
std::optional<Element> only(std::span<const uint8_t> bytes);

// An object identifier in its dotted text ("1.2.840.113635.100.6.2.6"); nullopt when the
// encoding is not a minimal one.
std::optional<std::string> oidText(std::span<const uint8_t> content);

// A UTCTime or GeneralizedTime of the form certificates use (to the second, in UTC, "Z"), as
// seconds since 1970.
std::optional<int64_t> timeOf(const Element& e);

// Whether the content of an INTEGER is in its one form: at least one byte, and no leading byte
// that only repeats the sign of the next.
bool isMinimalInteger(std::span<const uint8_t> content);

// A non-negative INTEGER of at most eight bytes of value, minimally encoded.
std::optional<uint64_t> smallUnsigned(const Element& e);

// A positive INTEGER (serial numbers), minimally encoded.
bool isPositiveInteger(const Element& e);

// Whether e is the BOOLEAN TRUE in DER (one byte, 0xFF). FALSE is never encoded where it is the
// default, so nothing else is accepted where a BOOLEAN may appear.
bool isTrue(const Element& e);

// The bits of a BIT STRING with no unused bits (keys and signatures).
std::optional<std::span<const uint8_t>> wholeBytesOf(const Element& bitString);

// A BIT STRING read as a named bit list (key usage), bit 0 first: DER allows no trailing zero
// bits, so the unused bits are zero and the last used bit is set. Bits past 15 are refused.
std::optional<uint16_t> namedBitsOf(const Element& bitString);

}  // namespace tavlen::codesign::der
