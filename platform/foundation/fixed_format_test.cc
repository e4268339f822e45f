#include "platform/foundation/fixed_format.h"

#include <gtest/gtest.h>

#include <string>

namespace tavlen::platform {
namespace {

// A result fits with its NUL or is refused; one byte decides.
TEST(FormatInto, RefusesWhatWouldBeCut) {
  for (const char* name : {"", "abc", "abcdefgh", "abcdefghi"}) {
    char buf[12];
    bool fits = std::string(name).size() + 3 < sizeof buf;
    ASSERT_EQ(formatInto(buf, "%s/%d", name, 42), fits) << name;
    if (fits) {
      EXPECT_EQ(std::string(buf), std::string(name) + "/42");
    }
  }
}

}  // namespace
}  // namespace tavlen::platform
