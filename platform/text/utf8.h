// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavlen::text {

bool validUtf8(std::string_view s);

// Appends a code point (at most U+10FFFF) in UTF-8.
void appendUtf8(std::string& out, uint32_t cp);

}  // namespace tavlen::text
