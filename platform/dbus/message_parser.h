// Reading D-Bus messages from bytes that a peer sent: a pure function over the bytes, so that a
// fuzzer can drive it as well as the tests do.
//
// Rules kept here:
//  1. Every length is checked against what is left before anything is read behind it; message,
//     array and header sizes are capped (kMaxMessageSize, the protocol's array limit).
//  2. Alignment padding must be zero, booleans 0 or 1, strings valid UTF-8 without NUL inside,
//     object paths and signatures well formed; the body must match its signature exactly.
//  3. Containers nest at most 32 arrays and 32 structs deep in a signature and 64 levels in all,
//     variants included, and a message holds at most kMaxValues values; nothing recurses
//     further than that.
//  4. Both byte orders are read; unix descriptors ('h') are refused, since none are negotiated.
//  5. A message of a type the protocol may add later is read as far as its header and body go,
//     with no header field required, so that the connection can ignore it as the protocol asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/dbus/message.h"

namespace tavlen::dbus {

inline constexpr size_t kFixedHeaderSize = 16;
// The protocol's own limit: whatever another client stored, the service may send back.
inline constexpr size_t kMaxMessageSize = 128u << 20;
inline constexpr size_t kMaxValues = 1u << 16;

enum class ParseError {
  kNone,
  kTruncated,  // a length or value runs past the end
  kTooLarge,   // a size above the caps
  kHeader,     // bad byte order, version, type, serial, or a missing or mistyped header field
  kSignature,  // a malformed signature, or a body that does not match it
  kPadding,    // non-zero alignment padding
  kValue,      // a value out of its range: boolean, string, object path
  kTooDeep,    // nesting beyond the limits
  kTrailing,   // bytes left over after the body or inside an array
};

// The whole size of the message whose fixed header (the first 16 bytes) is given, or nullopt
// when that header is malformed or announces more than kMaxMessageSize.
std::optional<size_t> messageSize(std::span<const uint8_t> fixedHeader);

struct ParseResult {
  ParseError error = ParseError::kNone;
  Message message;
  bool ok() const { return error == ParseError::kNone; }
};

// Reads exactly one message, which must fill the bytes given.
ParseResult parseMessage(std::span<const uint8_t> bytes);

// A signature of any number of complete types (single: exactly one), within the nesting limits.
bool validSignature(std::string_view signature, bool single = false);
bool validObjectPath(std::string_view path);
// What every string on the bus must be: UTF-8 without NUL.
bool validString(std::string_view s);

}  // namespace tavlen::dbus
