/*
 * Checks the request and reply codecs on literal bytes, with no socket or daemon involved. Tables
 * of cases hold the accepted and refused forms on both sides of each limit.
 */
#include "platform/launchd/control.h"

#include <gtest/gtest.h>

namespace tavlen::launchd {
namespace {

// The span borrows the string's bytes, so the string must outlive it.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Control, RequestsAreArgumentsEachEndedByANul) {
  std::vector<std::string> args{"bootstrap", "gui/1000", "/h/x.plist"};
  // 10 + 9 + 11 bytes, NULs included, make the 30 given below; without that length the expected
  // string would stop at its first NUL.
  std::vector<uint8_t> wire = encodeRequest(args);
  EXPECT_EQ(std::string(wire.begin(), wire.end()),
            std::string("bootstrap\0gui/1000\0/h/x.plist\0", 30));
  EXPECT_EQ(decodeRequest(wire), args);
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {std::string("print\0", 6), true},
      {std::string("\0", 1), true},  // one empty argument
      {"", false},
      {std::string("print\0gui/1", 11), false},  // the last argument not ended
      {std::string(kMaxRequest, '\0'), true},
      {std::string(kMaxRequest + 1, '\0'), false},
  };
  // A failure prints the size, as the bytes may be thousands of NULs.
  for (const Case& c : cases)
    EXPECT_EQ(decodeRequest(bytesOf(c.bytes)).has_value(), c.valid) << c.bytes.size();
}

TEST(Control, AnswersAreAStatusAndANewline) {
  struct Case {
    std::string bytes;
    std::optional<int> status;
  } cases[] = {
      {"0\n", 0},
      {"113\n", 113},
      {"255\n", 255},
      {"256\n", std::nullopt},
      {"05\n", std::nullopt},
      {"5", std::nullopt},
      {"\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12a\n", std::nullopt},
  };
  // "256\n" passes the length and digit checks and fails on range alone.
  for (const Case& c : cases)
    EXPECT_EQ(decodeReply(bytesOf(c.bytes)), c.status) << c.bytes;
  EXPECT_EQ(encodeReply(113), "113\n");
}

}  // namespace
}  // namespace tavlen::launchd
