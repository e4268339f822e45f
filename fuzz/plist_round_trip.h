// The property every property-list target checks: whatever parses writes back, in each format
// that can hold it, to bytes that parse again and write back to the very same bytes.
#pragma once

#include <cstdint>
#include <span>

#include "fuzz/fuzz_check.h"
#include "platform/foundation/error.h"
#include "platform/plist/codec.h"

namespace tavlen::fuzz {

inline void plistRoundTrip(std::span<const uint8_t> input) {
  plist::Document doc;
  try {
    doc = plist::parse(input);
  } catch (const platform::Error&) {
    return;  // refused with an error object: fine
  }
  for (plist::Format format : {plist::Format::Binary, plist::Format::Xml}) {
    std::vector<uint8_t> written;
    try {
      written = plist::serialize(doc.root, format);
    } catch (const platform::Error&) {
      continue;  // a value this format cannot hold
    }
    plist::Document again;
    try {
      again = plist::parse(written);
    } catch (const platform::Error&) {
      FUZZ_CHECK(!"what was written reads back");
    }
    FUZZ_CHECK(again.format == format);
    FUZZ_CHECK(plist::serialize(again.root, format) == written);
  }
}

}  // namespace tavlen::fuzz
