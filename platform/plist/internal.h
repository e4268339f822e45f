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

// Structural checks run before libplist sees the bytes: libplist recurses without bound and
// trusts counts, so depth, sizes and references are settled here first.
void checkBinary(std::span<const uint8_t> bytes);
void checkXmlDepth(std::span<const uint8_t> bytes);

Value readLibplist(std::span<const uint8_t> bytes, bool binary);
std::vector<uint8_t> writeLibplist(const Value& root, bool binary);
Value readOpenStep(std::span<const uint8_t> bytes);

}  // namespace plist::internal
