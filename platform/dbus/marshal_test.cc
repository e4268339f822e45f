/*
 * Checks the writer in two ways: one call is compared with its exact bytes, and a second, with
 * nested containers in its body, is encoded and then read back through parseMessage. The first
 * pins the wire layout itself; the second shows that writer and parser agree on it.
 */
#include "platform/dbus/marshal.h"

#include <gtest/gtest.h>

#include "platform/dbus/message_parser.h"

namespace tavlen::dbus {
namespace {

// The fields take 32 + 16 + 32 + 29 = 109 bytes (0x6d), counting the padding between them but not
// the three zeros after the last one. The message is therefore 16 + 112 = 128 bytes. The empty
// signature leaves field 8 out.
TEST(Marshal, HelloByteForByte) {
  std::vector<uint8_t> m = encodeCall(
      {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", {}},
      1);
  // Fixed header, then a(yv): path, member, interface, destination, each 8-aligned.
  static const char kExpected[] =
      "l\1\0\1\0\0\0\0\1\0\0\0\x6d\0\0\0"
      "\1\1o\0\x15\0\0\0/org/freedesktop/DBus\0\0\0"
      "\3\1s\0\5\0\0\0Hello\0\0\0"
      "\2\1s\0\x14\0\0\0org.freedesktop.DBus\0\0\0\0"
      "\6\1s\0\x14\0\0\0org.freedesktop.DBus\0"
      "\0\0\0";  // the body starts 8-aligned
  // The literal contains NULs, so its length is passed explicitly, less the literal's own
  // terminator.
  std::string expected(kExpected, sizeof kExpected - 1);
  ASSERT_EQ(expected.size(), 128u);
  EXPECT_EQ(std::string(m.begin(), m.end()), expected);
}

TEST(Marshal, CallsReadBackThroughTheParser) {
  std::vector<uint8_t> body;
  Writer w(body);
  // (a{sv} (oayays) b): properties, a secret, a flag, as CreateItem takes them.
  Writer::ArrayMark props = w.openArray(8);
  w.openStruct();
  w.string("org.freedesktop.Secret.Item.Label");
  w.signature("s");
  w.string("label");
  w.openStruct();
  w.string("org.freedesktop.Secret.Item.Attributes");
  w.signature("a{ss}");
  Writer::ArrayMark attrs = w.openArray(8);
  w.openStruct();
  w.string("service");
  w.string("svc");
  // closeArray measures up to the current end of the buffer, so the inner array has to be closed
  // before anything that follows it is written.
  w.closeArray(attrs);
  w.closeArray(props);
  w.openStruct();
  w.objectPath("/org/freedesktop/secrets/session/s1");
  const uint8_t iv[] = {1, 2, 3};
  w.byteArray(iv);
  w.byteArray({});
  w.string("application/octet-stream");
  w.boolean(true);

  std::vector<uint8_t> m =
      encodeCall({"org.freedesktop.secrets", "/org/freedesktop/secrets/collection/login",
                  "org.freedesktop.Secret.Collection", "CreateItem", "a{sv}(oayays)b", body},
                 42);
  ParseResult r = parseMessage(m);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  const Message& got = r.message;
  EXPECT_EQ(got.type, MessageType::kMethodCall);
  EXPECT_EQ(got.serial, 42u);
  EXPECT_EQ(got.destination, "org.freedesktop.secrets");
  EXPECT_EQ(got.path, "/org/freedesktop/secrets/collection/login");
  EXPECT_EQ(got.interface, "org.freedesktop.Secret.Collection");
  EXPECT_EQ(got.member, "CreateItem");
  ASSERT_EQ(got.body.size(), 3u);
  const Value& properties = got.body[0];
  ASSERT_EQ(properties.children.size(), 2u);
  EXPECT_EQ(properties.children[0].children[1].children[0].text, "label");
  // The steps down are: second dict entry, its value (the variant), and the one value inside that
  // variant.
  const Value& attributes = properties.children[1].children[1].children[0];
  EXPECT_EQ(attributes.signature, "a{ss}");
  EXPECT_EQ(attributes.children[0].children[1].text, "svc");
  const Value& secret = got.body[1];
  EXPECT_EQ(secret.signature, "(oayays)");
  EXPECT_EQ(secret.children[1].bytes, std::vector<uint8_t>({1, 2, 3}));
  EXPECT_TRUE(secret.children[2].bytes.empty());
  EXPECT_EQ(secret.children[3].text, "application/octet-stream");
  EXPECT_EQ(got.body[2].number, 1u);
}

}  // namespace
}  // namespace tavlen::dbus
