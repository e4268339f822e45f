// Bounds the element nesting of XML before libplist, whose parser recurses once per level.
// Elements must close in order (as XML requires); a document that nests deeper than kMaxDepth
// containers, or closes an element it did not open, is refused here.

#include <string_view>
#include <vector>

#include "platform/plist/codec.h"
#include "platform/plist/internal.h"

namespace plist::internal {

void checkXmlDepth(std::span<const uint8_t> bytes) {
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string_view> open;
  // <plist> and the root container add two levels to the value nesting.
  const size_t maxOpen = static_cast<size_t>(kMaxDepth) + 2;
  size_t i = 0;
  auto skipPast = [&](std::string_view end) {
    size_t at = s.find(end, i);
    if (at == std::string_view::npos)
      corrupt("unterminated XML markup");
    i = at + end.size();
  };
  while ((i = s.find('<', i)) != std::string_view::npos) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("<!--")) {
      i += 4;
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      i += 9;
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      i += 2;
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      i += 2;
      skipPast(">");
    } else {
      bool closing = rest.starts_with("</");
      size_t nameStart = i + (closing ? 2 : 1);
      size_t nameEnd = s.find_first_of(" \t\r\n/>", nameStart);
      size_t tagEnd = s.find('>', i);
      if (nameEnd == std::string_view::npos || tagEnd == std::string_view::npos)
        corrupt("unterminated XML tag");
      std::string_view name = s.substr(nameStart, nameEnd - nameStart);
      bool selfClosing = s[tagEnd - 1] == '/';
      if (closing) {
        if (open.empty() || open.back() != name)
          corrupt("mismatched XML closing tag");
        open.pop_back();
      } else if (!selfClosing) {
        if (open.size() >= maxOpen)
          corrupt("nesting too deep");
        open.push_back(name);
      }
      i = tagEnd + 1;
    }
  }
}

}  // namespace plist::internal
