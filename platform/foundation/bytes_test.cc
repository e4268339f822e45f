/*
 * Checks each value both ways, appended with putLittle and read back with getLittle, then written
 * in place with setLittle.
 */
#include "platform/foundation/bytes.h"

#include <gtest/gtest.h>

namespace tavlen::bytes {
namespace {

TEST(Little, LowByteFirstAndBack) {
  struct Case {
    uint64_t value;
    size_t n;
    std::vector<uint8_t> encoded;
  };
  // The rows cover byte order, high bits and sign: -2 cast to uint64_t is all ones but the lowest
  // bit, so 0xFE comes first.
  for (const Case& c : std::vector<Case>{{0x04030201, 4, {1, 2, 3, 4}},
                                         {0xFFFFFFFE, 4, {0xFE, 0xFF, 0xFF, 0xFF}},
                                         {0x20000000, 4, {0, 0, 0, 0x20}},
                                         {0x0807060504030201, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
                                         {static_cast<uint64_t>(int64_t{-2}),
                                          8,
                                          {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}) {
    // The 0xAA already there must survive, since putLittle appends.
    std::vector<uint8_t> out{0xAA};
    putLittle(out, c.value, c.n);
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), c.encoded);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(getLittle(out.data() + 1, c.n), c.value);

    // One guard byte on either side shows up a write outside the n bytes.
    std::vector<uint8_t> in(c.n + 2, 0xAA);
    setLittle(in.data() + 1, c.value, c.n);
    EXPECT_EQ(std::vector<uint8_t>(in.begin() + 1, in.end() - 1), c.encoded);
    EXPECT_EQ(in.front(), 0xAA);
    EXPECT_EQ(in.back(), 0xAA);
  }
}

}  // namespace
}  // namespace tavlen::bytes
