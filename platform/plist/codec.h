// Reading and writing property lists, standing in for NSPropertyListSerialization
// (propertyListWithData:options:format:error: and dataWithPropertyList:format:options:error:).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace plist {

enum class Format { Xml, Binary, OpenStep };

const char* formatName(Format format);

struct Document {
  Value root;
  Format format = Format::Xml;
};

// Bounds that keep hostile input from exhausting the stack or memory.
inline constexpr int kMaxDepth = 512;
inline constexpr size_t kMaxInputBytes = size_t{256} << 20;

// The platform's error domain and codes for property-list and file failures.
inline constexpr const char* kCocoaErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kFileNoSuchFileError = 4;
inline constexpr long kFileReadUnknownError = 256;
inline constexpr long kFileReadNoPermissionError = 257;
inline constexpr long kFileReadTooLargeError = 263;
inline constexpr long kPropertyListReadCorruptError = 3840;
inline constexpr long kPropertyListWriteInvalidError = 3852;

// Parses XML, binary or old-style text, whichever the bytes are. Throws platform::Error.
Document parse(std::span<const uint8_t> bytes);
Document readFile(const std::string& path);

// Serializes in XML or binary. The old-style text format cannot be written, as on the platform.
// Throws platform::Error.
std::vector<uint8_t> serialize(const Value& root, Format format);

// Reads the whole file at path, with the same errors readFile gives. Throws platform::Error.
std::vector<uint8_t> readFileBytes(const std::string& path);

}  // namespace plist
