/*
 * Checks the opening bytes for two user ids, and the answer given to a table of replies: whole,
 * cut short, malformed and too long.
 */
#include "platform/dbus/sasl.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tavlen::dbus {
namespace {

TEST(Sasl, OpeningNamesTheUserInHexOfItsDigits) {
  // The length is passed because the text starts with a NUL, which would otherwise end it at once:
  // 1 + 14 + 2 + 2 + 5 + 2 = 26.
  EXPECT_EQ(saslOpening(0), std::string("\0AUTH EXTERNAL 30\r\nBEGIN\r\n", 26));
  EXPECT_EQ(saslOpening(1000), std::string("\0AUTH EXTERNAL 31303030\r\nBEGIN\r\n", 32));
}

SaslReply read(std::string_view s) {
  return readSaslReply(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(Sasl, Replies) {
  // 37 bytes: 3 for "OK ", 32 digits, 2 for CRLF. Cutting the last byte leaves a lone CR, which is
  // not yet a line end.
  const std::string ok = "OK 0123456789abcdef0123456789ABCDEF\r\n";
  struct Case {
    std::string received;
    SaslState state;
    size_t consumed;
  } cases[] = {
      {ok, SaslState::kAccepted, ok.size()},
      {ok + "lmore", SaslState::kAccepted, ok.size()},  // messages follow the line
      {"", SaslState::kIncomplete, 0},
      {"OK 0123", SaslState::kIncomplete, 0},
      {ok.substr(0, ok.size() - 1), SaslState::kIncomplete, 0},
      {"REJECTED EXTERNAL\r\n", SaslState::kRejected, 19},
      {"ERROR\r\n", SaslState::kRejected, 7},
      {"OK\r\n", SaslState::kRejected, 4},
      {"OK 0123456789abcdef0123456789abcdeg\r\n", SaslState::kRejected, ok.size()},
      {"OK 0123456789abcdef0123456789abcdef0\r\n", SaslState::kRejected, ok.size() + 1},
      {"ok 0123456789abcdef0123456789abcdef\r\n", SaslState::kRejected, ok.size()},
      {std::string(600, 'A'), SaslState::kRejected, 0},           // no line end in sight
      {std::string(511, 'A') + "\r\n", SaslState::kRejected, 0},  // a line too long
  };
  for (const Case& c : cases) {
    SaslReply r = read(c.received);
    EXPECT_EQ(r.state, c.state) << c.received;
    // Rows with a consumed count of 0 are checked for the state alone.
    if (r.state != SaslState::kIncomplete && c.consumed) {
      EXPECT_EQ(r.consumed, c.consumed) << c.received;
    }
  }
}

}  // namespace
}  // namespace tavlen::dbus
