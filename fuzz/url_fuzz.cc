// Fuzzes URL parsing and path standardization: a standardized URL parses again and is its own
// standard form, and so is a standardized path; a path made into a URL gives a file URL that
// parses.
#include <optional>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/url/url.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (std::optional<url::Url> u = url::Url::parse(text)) {
    url::Url standard = u->standardized();
    std::optional<url::Url> again = url::Url::parse(standard.absoluteString());
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->standardized().absoluteString() == standard.absoluteString());
    (void)u->path();
    (void)u->isFile();
  }
  if (text.find('\0') == std::string_view::npos) {
    for (bool isDirectory : {false, true}) {
      url::Url fromPath = url::Url::fromPath(text, isDirectory);
      std::optional<url::Url> parsed = url::Url::parse(fromPath.absoluteString());
      FUZZ_CHECK(parsed && parsed->isFile());
      FUZZ_CHECK(!isDirectory || fromPath.absoluteString().ends_with("/"));
    }
  }
  if (!text.empty() && text[0] == '/' && text.find('\0') == std::string_view::npos) {
    std::string path = url::standardizedPath(text);
    FUZZ_CHECK(url::standardizedPath(path) == path);
  }
  return 0;
}
