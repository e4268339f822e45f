// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace text {

bool validUtf8(std::string_view s);

}  // namespace text
