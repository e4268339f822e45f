// Pieces of the codec that its files share; not for callers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/plist/value.h"

namespace plist::internal {

[[noreturn]] void corrupt(const std::string& why);

Value readBinary(std::span<const uint8_t> bytes);

// libplist's XML parser recurses once per level; the depth is settled here before it runs.
void checkXmlDepth(std::span<const uint8_t> bytes);
Value readXml(std::span<const uint8_t> bytes);
std::vector<uint8_t> writeBinary(const Value& root);
std::vector<uint8_t> writeXml(const Value& root);
Value readOpenStep(std::span<const uint8_t> bytes);

}  // namespace plist::internal
