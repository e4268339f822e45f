/*
 * Checks that stored bytes survive construction, copy and move unchanged, that reserved room can
 * be filled in place, and that the free wipe function zeroes a buffer.
 */
#include "platform/secure/secret_bytes.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tavlen;

namespace {

using secure::SecretBytes;

TEST(SecretBytes, HoldsExactBytes) {
  // The explicit length keeps the bytes after the embedded NUL, where a C string would end.
  std::string raw("a\0\xff\n", 4);
  SecretBytes s(raw);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.size()), raw);
  SecretBytes copy = s;
  EXPECT_EQ(copy, s);
  SecretBytes moved = std::move(copy);
  EXPECT_EQ(moved, s);
  EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from value is empty by design
}

TEST(SecretBytes, GrowsIntoItsCapacity) {
  SecretBytes s = SecretBytes::withCapacity(8);
  EXPECT_EQ(s.capacity(), 8u);
  EXPECT_TRUE(s.empty());
  // Write first, then count: equality looks at the used bytes, not at capacity.
  std::memcpy(s.data(), "abc", 3);
  s.grow(3);
  EXPECT_EQ(s, SecretBytes(std::string_view("abc")));
}

TEST(SecretBytes, WipeClearsMemory) {
  char buf[16];
  std::memset(buf, 'x', sizeof buf);
  secure::wipe(buf, sizeof buf);
  for (char c : buf)
    EXPECT_EQ(c, 0);
}

}  // namespace
