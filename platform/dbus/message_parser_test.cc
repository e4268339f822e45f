/*
 * Feeds parseMessage both well-formed messages and ones broken in a single way, and expects the
 * exact error for each. Bodies are written with the marshalling Writer, or spelled out as bytes
 * where the Writer could not produce them, and encode() puts a header in front. The header tests
 * instead overwrite bytes of a good message or leave out fields. The last test calls
 * validSignature directly.
 */
#include "platform/dbus/message_parser.h"

#include <gtest/gtest.h>

#include "platform/dbus/test_messages.h"

namespace tavlen::dbus {
namespace {

using testing::body;
using testing::encode;
using testing::Header;

// A GetSecrets reply: a{o(oayays)}, one item.
std::vector<uint8_t> secretsBody() {
  return body([](Writer& w) {
    Writer::ArrayMark entries = w.openArray(8);
    w.openStruct();
    w.objectPath("/org/freedesktop/secrets/collection/login/1");
    w.openStruct();
    w.objectPath("/org/freedesktop/secrets/session/1");
    // Only the first byte is set and the rest are zero; the size and that first byte are what the
    // test can look for.
    const uint8_t iv[16] = {9};
    w.byteArray(iv);
    const uint8_t data[32] = {7};
    w.byteArray(data);
    w.string("application/octet-stream");
    w.closeArray(entries);
  });
}

TEST(MessageParser, ReadsAReply) {
  std::vector<uint8_t> m = encode({.signature = "a{o(oayays)}"}, secretsBody());
  // The size has to come out of the first 16 bytes alone.
  ASSERT_EQ(messageSize(std::span(m).first(16)), m.size());
  ParseResult r = parseMessage(m);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  EXPECT_EQ(r.message.type, MessageType::kMethodReturn);
  EXPECT_EQ(r.message.serial, 7u);
  EXPECT_EQ(r.message.replySerial, 3u);
  ASSERT_EQ(r.message.body.size(), 1u);
  // The body is an array of dict entries: children[0] of an entry is its path, children[1] the
  // struct, whose children 1 and 2 are the two byte arrays.
  const Value& entry = r.message.body[0].children.at(0);
  EXPECT_EQ(entry.children[0].text, "/org/freedesktop/secrets/collection/login/1");
  EXPECT_EQ(entry.children[1].children[1].bytes.size(), 16u);
  EXPECT_EQ(entry.children[1].children[2].bytes[0], 7);
}

// A type a later protocol may add is read, to be ignored; and a reply as large as another client
// may have stored (5 MiB here) is read whole.
TEST(MessageParser, LaterTypesAndLargeReplies) {
  // replySerial 0 leaves that field out of the header; a reply serial written as 0 would be
  // refused for any type.
  std::vector<uint8_t> later = encode(
      {.type = static_cast<MessageType>(5), .replySerial = 0, .signature = "u"}, {1, 0, 0, 0});
  ParseResult r = parseMessage(later);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  EXPECT_EQ(static_cast<int>(r.message.type), 5);

  // These are 5,242,880 bytes, far more than kMaxValues, so the case passes only because a byte
  // array counts as one value.
  std::vector<uint8_t> data(5u << 20, 0xa5);
  std::vector<uint8_t> big =
      encode({.signature = "ay"}, body([&](Writer& w) { w.byteArray(data); }));
  ASSERT_EQ(messageSize(std::span(big).first(16)), big.size());
  r = parseMessage(big);
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  EXPECT_EQ(r.message.body.at(0).bytes, data);
}

TEST(MessageParser, ReadsBigEndianAndErrors) {
  // An error reply written by a big-endian peer: serial 5, reply to 2, one string.
  static const char kBig[] =
      "B\3\0\1\0\0\0\x0a\0\0\0\5\0\0\0\x27"
      "\5\1u\0\0\0\0\2"
      "\4\1s\0\0\0\0\x0aNo.Such.Er\0\0\0\0\0\0"
      "\x08\1g\0\1s\0"
      "\0"
      "\0\0\0\5hello\0";
  // The fields take 8 + 24 + 7 = 39 bytes (0x27), so one zero pads them to 40 and the body starts
  // at 56. Its 10 bytes are the length, "hello" and a NUL. The minus one drops the literal's own
  // terminator.
  ParseResult r = parseMessage(std::span(reinterpret_cast<const uint8_t*>(kBig), sizeof kBig - 1));
  ASSERT_TRUE(r.ok()) << static_cast<int>(r.error);
  EXPECT_EQ(r.message.type, MessageType::kError);
  EXPECT_EQ(r.message.serial, 5u);
  EXPECT_EQ(r.message.replySerial, 2u);
  EXPECT_EQ(r.message.errorName, "No.Such.Er");
  EXPECT_EQ(r.message.body.at(0).text, "hello");
}

TEST(MessageParser, EveryCutIsRefused) {
  std::vector<uint8_t> m = encode({.signature = "a{o(oayays)}"}, secretsBody());
  // Below 16 bytes the fixed header is incomplete; from there on the announced size is larger than
  // what is given. Both come out as kTruncated, before any value is read.
  for (size_t n = 0; n < m.size(); ++n) {
    ParseResult r = parseMessage(std::span(m).first(n));
    EXPECT_EQ(r.error, ParseError::kTruncated) << n;
  }
  m.push_back(0);
  EXPECT_EQ(parseMessage(m).error, ParseError::kTrailing);
}

std::vector<uint8_t> nested(const std::string& signature, int depth) {
  // depth variants, each holding the next, around one value; the body's own variant is the first.
  return body([&](Writer& w) {
    // Starts at 1 because the body's signature already supplies the first variant. With depth 64
    // this writes 63 "v" signatures, then the innermost signature and its byte. No padding is
    // needed, since signatures and bytes have alignment 1.
    for (int i = 1; i < depth; ++i)
      w.signature("v");
    w.signature(signature);
    w.byte(1);
  });
}

// The messages are whole here, only their bodies are wrong, so a value that runs past the end is
// expected as kSignature and not kTruncated. An array length of 0xfffffff0 breaks the 64 MiB cap
// and gives kTooLarge, while 100 is under the cap but longer than the body and gives kSignature.
TEST(MessageParser, HostileBodies) {
  auto u32 = [](uint32_t v) { return body([v](Writer& w) { w.uint32(v); }); };
  // Built from a literal, the argument would end at its first NUL, so the cases about NULs list
  // their bytes instead.
  auto str = [](std::string s) { return body([s](Writer& w) { w.string(s); }); };
  struct Case {
    const char* what;
    std::string signature;
    std::vector<uint8_t> body;
    ParseError error;
  } cases[] = {
      {"boolean 2", "b", u32(2), ParseError::kValue},
      {"string without its NUL", "s", {1, 0, 0, 0, 'a'}, ParseError::kSignature},
      {"NUL inside a string", "s", {3, 0, 0, 0, 'a', 0, 'b', 0}, ParseError::kValue},
      {"string not ending in NUL", "s", {1, 0, 0, 0, 'a', 'b'}, ParseError::kValue},
      {"invalid UTF-8", "s", str("\xc3\x28"), ParseError::kValue},
      {"overlong UTF-8", "s", str("\xc0\xaf"), ParseError::kValue},
      {"surrogate in UTF-8", "s", str("\xed\xa0\x80"), ParseError::kValue},
      {"object path with //", "o", str("/a//b"), ParseError::kValue},
      {"object path ending in /", "o", str("/a/"), ParseError::kValue},
      {"object path with -", "o", str("/a-b"), ParseError::kValue},
      {"string length past the end", "s", {0xff, 0xff, 0xff, 0xff, 'a', 0}, ParseError::kSignature},
      {"absurd array length", "ay", u32(0xfffffff0), ParseError::kTooLarge},
      {"array length past the end", "ay", u32(100), ParseError::kSignature},
      {"element running past its array", "au", {2, 0, 0, 0, 1, 0, 0, 0}, ParseError::kSignature},
      {"non-zero padding", "yu", {1, 0, 1, 0, 5, 0, 0, 0}, ParseError::kPadding},
      {"non-zero padding before an array's elements",
       "a(y)",
       {0, 0, 0, 0, 9, 0, 0, 0},
       ParseError::kPadding},
      {"body longer than its signature", "y", {1, 2}, ParseError::kTrailing},
      {"body shorter than its signature", "uu", u32(1), ParseError::kSignature},
      {"descriptor", "h", u32(0), ParseError::kSignature},
      {"variant with two types", "v", body([](Writer& w) {
         // "yy" is a well-formed signature, so it gets through the general check and fails only
         // the one that asks for a single type.
         w.signature("yy");
         w.byte(1);
         w.byte(2);
       }),
       ParseError::kSignature},
      {"variant with a bad signature", "v", body([](Writer& w) { w.signature("a"); }),
       ParseError::kSignature},
      {"more values than a message may hold", "ab", body([](Writer& w) {
         Writer::ArrayMark a = w.openArray(4);
         // Writes kMaxValues + 1 booleans, which is over the limit whatever the header adds to the
         // count. At about 256 KiB the array is far below the size caps, so only the count can
         // refuse it.
         for (size_t i = 0; i <= kMaxValues; ++i)
           w.boolean(false);
         w.closeArray(a);
       }),
       ParseError::kTooLarge},
      {"variants nested too deep", "v", nested("y", 65), ParseError::kTooDeep},
      {"variants nested as deep as allowed", "v", nested("y", 64), ParseError::kNone},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = encode({.signature = c.signature}, c.body);
    EXPECT_EQ(parseMessage(m).error, c.error) << c.what;
  }
}

TEST(MessageParser, HostileHeaders) {
  // The cases below each change a copy of this message, so it is first shown to parse; otherwise
  // an error could come from something else.
  std::vector<uint8_t> good = encode({.signature = "u"}, {1, 0, 0, 0});
  ASSERT_TRUE(parseMessage(good).ok());
  struct Case {
    const char* what;
    // Offsets into the message: 4 to 7 hold the body length and 12 to 15 the fields length, low
    // byte first, so 0x08 in the top byte means 128 MiB. The first field starts at 16 with its
    // code, then a signature length at 17, the type at 18 and a NUL at 19. A length of 2 at 17
    // makes that NUL part of the text, which gives kValue.
    size_t at;
    uint8_t byte;
    ParseError error;
  } cases[] = {
      {"byte order", 0, 'x', ParseError::kHeader},
      {"message type 0", 1, 0, ParseError::kHeader},
      {"protocol version", 3, 2, ParseError::kHeader},
      {"serial 0", 8, 0, ParseError::kHeader},
      {"header fields of 64 MiB and more", 15, 0x08, ParseError::kTooLarge},
      {"body of 128 MiB", 7, 0x08, ParseError::kTooLarge},
      {"header field of the wrong type", 18, 'y', ParseError::kHeader},
      {"header field of a refused type", 18, 'h', ParseError::kSignature},
      {"header field signature", 17, 2, ParseError::kValue},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> m = good;
    // The serial takes four bytes, and all of them have to be zero for this case.
    if (c.at == 8)
      m[9] = m[10] = m[11] = 0;
    m[c.at] = c.byte;
    EXPECT_EQ(parseMessage(m).error, c.error) << c.what;
  }

  struct HeaderCase {
    const char* what;
    Header header;
    std::vector<uint8_t> body;
    ParseError error;
  } headers[] = {
      {"return without its reply serial", {.replySerial = 0}, {}, ParseError::kHeader},
      {"error without its name", {.type = MessageType::kError}, {}, ParseError::kHeader},
      {"signal without path", {.type = MessageType::kSignal}, {}, ParseError::kHeader},
      {"a body without a signature", {}, {1, 0, 0, 0}, ParseError::kSignature},
      {"a signature that is no signature", {.signature = "a{vs}"}, {}, ParseError::kSignature},
  };
  // These headers are well formed on the wire but lack something their message type or body needs,
  // except the last: in "a{vs}" the key is a variant, which is not a basic type, so reading the
  // signature field itself fails.
  for (const HeaderCase& c : headers)
    EXPECT_EQ(parseMessage(encode(c.header, c.body)).error, c.error) << c.what;
}

// Covers both sides of each limit: 32 nested arrays or structs pass and 33 fail, and 256 types are
// one character too long. An empty signature is valid for a body but not as a single type. A dict
// entry must follow an 'a', have a basic key and hold exactly two types, which rules out "{sv}",
// "a{vy}", "a{s}" and "a{syy}".
TEST(Signatures, NestingLimits) {
  struct Case {
    std::string signature;
    bool single;
    bool valid;
  } cases[] = {
      {"", false, true},
      {"", true, false},
      {"a{sv}", true, true},
      {"a{sv}s", true, false},
      {"a{sv}s", false, true},
      {std::string(32, 'a') + "y", true, true},
      {std::string(33, 'a') + "y", true, false},
      {std::string(32, '(') + "y" + std::string(32, ')'), true, true},
      {std::string(33, '(') + "y" + std::string(33, ')'), true, false},
      {"()", true, false},
      {"(y", true, false},
      {"a", true, false},
      {"a{vy}", true, false},
      {"{sv}", true, false},
      {"a{s}", true, false},
      {"a{syy}", true, false},
      {"z", true, false},
      {std::string(256, 'y'), false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validSignature(c.signature, c.single), c.valid) << c.signature;
}

}  // namespace
}  // namespace tavlen::dbus
