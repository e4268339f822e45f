// Replays every saved input under regressions/plist_*/ through the property-list reader and
// writers: each must either fail with an error object or parse, and then every writer that
// accepts the tree must give back what a second read agrees with. Under the sanitizer build
// these inputs must also run clean; each one once crashed or misbehaved.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/foundation/error.h"
#include "platform/foundation/error_codes.h"
#include "platform/plist/codec.h"
#include "platform/plist/test_util.h"

using namespace tavlen;

namespace {

std::vector<std::filesystem::path> savedInputs() {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(TAVLEN_REGRESSIONS_DIR))
    if (entry.is_regular_file() &&
        entry.path().parent_path().filename().string().starts_with("plist_"))
      out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Regressions, EveryInputParsesOrFailsCleanlyAndRoundTrips) {
  std::vector<std::filesystem::path> inputs = savedInputs();
  ASSERT_FALSE(inputs.empty());
  for (const auto& path : inputs) {
    SCOPED_TRACE(path.string());
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    plist::Document doc;
    // One object used many times: refused, whatever the form of the sharing.
    bool fanOut = path.filename().string().starts_with("fan-out-");
    try {
      doc = plist::parse(bytes);
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), platform::kCocoaErrorDomain);
      if (fanOut) {
        EXPECT_EQ(e.code(), platform::kPropertyListReadCorruptError);
      }
      continue;
    }
    EXPECT_FALSE(fanOut) << "a fan-out file was read";
    for (plist::Format format : {plist::Format::Xml, plist::Format::Binary}) {
      std::vector<uint8_t> once;
      try {
        once = plist::serialize(doc.root, format);
      } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), platform::kPropertyListWriteInvalidError);  // refused, not mangled
        continue;
      }
      plist::Document back = plist::parse(once);
      // XML keeps dates in whole seconds, so a tree from another format may lose a fraction
      // once; from then on, and in every other case, the tree stays exactly as it is.
      if (format == doc.format || format == plist::Format::Binary) {
        EXPECT_TRUE(plist::testing::identical(back.root, doc.root)) << plist::formatName(format);
      }
      EXPECT_TRUE(plist::testing::identical(plist::parse(plist::serialize(back.root, format)).root,
                                            back.root))
          << plist::formatName(format);
    }
  }
}

}  // namespace
