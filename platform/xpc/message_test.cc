/*
 * Takes messages through encode and decode and through a local socket pair, checking that intact
 * ones come back equal and that damaged, oversized or undeliverable ones end in a plain refusal.
 * Each test builds its own message and descriptors, though the last also resets the process-wide
 * SIGPIPE handling.
 */
#include "platform/xpc/message.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavlen::xpc {
namespace {

TEST(Message, RoundTrip) {
  // The length 3 is given outright because the literal's NUL would otherwise end the value at "a".
  Message m{7,
            3,
            true,
            {{"action", std::string("get")},
             {"value", secure::SecretBytes(std::string("a\0b", 3))},
             {"status", int64_t{-25308}}}};
  std::vector<uint8_t> bytes = encode(m);
  std::optional<Message> back = decode(bytes.data(), bytes.size());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->id, 7u);
  EXPECT_EQ(back->replyTo, 3u);
  EXPECT_TRUE(back->expectsReply);
  EXPECT_EQ(back->body, m.body);
}

TEST(Message, MalformedFramesAreRefused) {
  Message m{1, 0, false, {{"k", std::string("v")}}};
  std::vector<uint8_t> good = encode(m);
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_FALSE(decode(good.data(), n).has_value()) << "truncated to " << n;
  std::vector<uint8_t> extra = good;
  extra.push_back(0);
  EXPECT_FALSE(decode(extra.data(), extra.size()).has_value());
  std::vector<uint8_t> badType = good;
  // Offsets 21 to 25 are counted by hand for this one-entry message, so a change to the layout
  // encode writes must move them.
  badType[21] = 9;
  EXPECT_FALSE(decode(badType.data(), badType.size()).has_value());
  std::vector<uint8_t> hugeKey = good;
  hugeKey[22] = 0xFF;
  hugeKey[25] = 0x7F;
  EXPECT_FALSE(decode(hugeKey.data(), hugeKey.size()).has_value());
}

TEST(Message, OversizedFrameDropsTheConnection) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  uint8_t header[4] = {0x01, 0x00, 0x20, 0x00};  // 2 MiB announced
  ASSERT_EQ(write(fds[0], header, 4), 4);
  Message m;
  // No body follows and the writing end stays open, so readFrame must refuse on the length alone;
  // waiting for the body would hang here.
  EXPECT_FALSE(readFrame(fds[1], m));
  Message ok{5, 0, true, {{"a", int64_t{1}}}};
  // Only four bytes were sent before, so once those are consumed this frame starts on a boundary.
  ASSERT_TRUE(writeFrame(fds[0], ok));
  ASSERT_TRUE(readFrame(fds[1], m));
  EXPECT_EQ(m.body, ok.body);
  close(fds[0]);
  close(fds[1]);
}

TEST(Message, WritingToAPeerThatLeftFailsQuietly) {
  // With SIGPIPE at its default a write that raised it would end this test program.
  signal(SIGPIPE, SIG_DFL);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  close(fds[1]);
  EXPECT_FALSE(writeFrame(fds[0], Message{1, 0, true, {{"a", int64_t{1}}}}));
  close(fds[0]);
}

}  // namespace
}  // namespace tavlen::xpc
