// Text comparison and trimming as the platform's strings do them (NSString compare by canonical
// equivalence; CharacterSet.whitespaces).
#pragma once

#include <string>
#include <string_view>

namespace tavlen::text {

// Equal when canonically equivalent: a precomposed and a decomposed "é" are equal. Case is not
// folded. Text that is not valid UTF-8 is equal only to the same bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Removes the tab and the Unicode space separators (category Zs) from both ends; line breaks stay.
std::string trimSpaces(std::string_view s);

}  // namespace tavlen::text
