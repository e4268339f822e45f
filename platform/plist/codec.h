// Reading and writing property lists, standing in for NSPropertyListSerialization
// (propertyListWithData:options:format:error: and dataWithPropertyList:format:options:error:).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/foundation/error_codes.h"  // the codes parsing and serializing fail with
#include "platform/plist/value.h"

namespace tavlen::plist {

enum class Format { Xml, Binary, OpenStep };

const char* formatName(Format format);

struct Document {
  Value root;
  Format format = Format::Xml;
};

// Bounds that keep hostile input from exhausting the stack or memory.
inline constexpr int kMaxDepth = 512;
inline constexpr size_t kMaxInputBytes = size_t{256} << 20;

// Parses XML, binary or old-style text, whichever the bytes are. Throws platform::Error.
Document parse(std::span<const uint8_t> bytes);
// fs::readFile, then parse. Throws platform::Error.
Document readFile(const std::string& path);

// Serializes in XML or binary. The old-style text format cannot be written, as on the platform.
// sizeHint, the size of the file this one replaces when there is one, spares the writer growing
// its buffers step by step; any value gives the same bytes. Throws platform::Error.
std::vector<uint8_t> serialize(const Value& root, Format format, size_t sizeHint = 0);

}  // namespace tavlen::plist
