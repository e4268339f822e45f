// Input no property-list writer would produce: each must give an error, never a crash, a hang
// or unbounded memory.

#include <gtest/gtest.h>

#include "platform/foundation/error.h"
#include "platform/fs/files.h"
#include "platform/plist/codec.h"
#include "platform/plist/test_binary.h"
#include "platform/plist/test_util.h"

namespace tavlen::plist {
namespace {

using testing::BinaryBuilder;
using testing::bytesOf;
using testing::parseError;

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

// The innermost empty array counts as the first level, so the loop adds depth - 1 wrappers: depth
// 3 gives three arrays, each naming the one made before it. The last index returned is the
// outermost array, which build takes as the root.
std::vector<uint8_t> nestedBinaryArrays(int depth) {
  BinaryBuilder b(2);
  size_t inner = b.array({});
  for (int i = 1; i < depth; ++i)
    inner = b.array({inner});
  return b.build(inner);
}

// The outermost container is level 1, so exactly kMaxDepth nested arrays must still parse. The far
// larger depths would exhaust the call stack if a reader recursed without a limit, and the
// unclosed texts show that the refusal does not depend on finding the closing marks.
TEST(HostileInput, NestingIsBounded) {
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"xml at the bound",
       bytesOf("<plist>" + repeat("<array>", kMaxDepth) + repeat("</array>", kMaxDepth) +
               "</plist>"),
       true},
      {"xml past the bound",
       bytesOf("<plist>" + repeat("<array>", 100000) + repeat("</array>", 100000) + "</plist>"),
       false},
      {"xml unclosed", bytesOf("<plist>" + repeat("<dict><key>a</key>", 100000)), false},
      {"text at the bound", bytesOf(repeat("(", kMaxDepth) + repeat(")", kMaxDepth)), true},
      {"text past the bound", bytesOf(repeat("(", 200000)), false},
      {"binary at the bound", nestedBinaryArrays(kMaxDepth), true},
      {"binary past the bound", nestedBinaryArrays(5000), false},
  };
  // Comparing with accepted makes the table fail both ways: on a legal file refused and on a bad
  // one let through.
  for (const Case& c : cases)
    EXPECT_EQ(parseError(c.bytes) == "", c.accepted) << c.name << ": " << parseError(c.bytes);
}

// The trailer fields, for tests that corrupt them.
std::vector<uint8_t> withTrailer(std::vector<uint8_t> b, size_t field, uint64_t v) {
  // The trailer is the last 32 bytes, and field is a byte offset within it: 8 for the object
  // count, 16 for the top object, 24 for the offset table's position. The vector is taken by
  // value, so the caller's copy stays intact for the next case.
  BinaryBuilder::put64(b, b.size() - 32 + field, v);
  return b;
}

TEST(HostileInput, BinaryStructureIsChecked) {
  BinaryBuilder ok;
  // The string becomes object 0 and the array object 1, hence build(1). With two objects, a top
  // object of 2 is the first index out of range.
  ok.array({ok.ascii("a")});
  std::vector<uint8_t> good = ok.build(1);
  // The corrupted copies prove something only if the file they come from parses.
  ASSERT_EQ(parseError(good), "");

  // Makes a file whose single object, and root, is the given raw bytes.
  auto object = [](std::vector<uint8_t> obj) {
    BinaryBuilder b;
    b.raw(std::move(obj));
    return b.build(0);
  };
  auto selfLoop = [] {
    BinaryBuilder b;
    // The low half of 0xA1 is the count, 1, and the 0x00 after it refers to object 0, this very
    // array.
    b.raw({0xA1, 0x00});  // an array holding itself
    return b.build(0);
  };
  auto laughs = [] {
    // Forty levels of an array holding the level below twice: 2^40 nodes once expanded.
    BinaryBuilder b;
    size_t inner = b.ascii("lol");
    // The file itself holds only 41 objects: the string and forty arrays.
    for (int i = 0; i < 40; ++i)
      inner = b.array({inner, inner});
    return b.build(inner);
  };
  auto keyNotString = [] {
    BinaryBuilder b;
    size_t one = b.smallInt(1);
    // The integer is object 0 and serves as both key and value; the dictionary is object 1.
    b.dict({one}, {one});
    return b.build(1);
  };
  auto tinyRefs = [] {
    std::vector<uint8_t> b = nestedBinaryArrays(3);
    // Byte 7 of the trailer is the reference size. Nested arrays are used because they hold
    // references that need it.
    b[b.size() - 32 + 7] = 0;  // reference size 0
    return b;
  };
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);

  // A low half of F in a marker says that the count follows as an integer object, and 0x13 starts
  // an integer of eight bytes. The leading byte 0x10 then gives 0x10 * 2^56 = 2^60 items, 0x40
  // gives 2^62 and 0x80 gives 2^63. Doubling that last count to get bytes would wrap to 0 in 64
  // bits. For numbers the low half is a power of two: 0x15 means 2^5 = 32 bytes.
  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"magic only", bytesOf("bplist00")},
      {"wrong version", bytesOf("bplist15" + std::string(40, '\0'))},
      {"truncated", truncated},
      {"no objects", withTrailer(good, 8, 0)},
      {"top out of range", withTrailer(good, 16, 2)},
      {"huge object count", withTrailer(good, 8, UINT64_MAX / 2)},
      {"offset table past the end", withTrailer(good, 24, good.size())},
      {"offset table before the header", withTrailer(good, 24, 3)},
      {"reference size 0", tinyRefs()},
      {"array claims 2^60 items", object({0xAF, 0x13, 0x10, 0, 0, 0, 0, 0, 0, 0})},
      {"string claims 2^62 bytes", object({0x5F, 0x13, 0x40, 0, 0, 0, 0, 0, 0, 0})},
      {"utf16 string claims 2^63 units", object({0x6F, 0x13, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"count with a bad marker", object({0x5F, 0x22, 1})},
      {"integer of 32 bytes", object({0x15, 0})},
      {"real of 2 bytes", object({0x21, 0, 0})},
      {"null object", object({0x00})},
      {"fill object", object({0x0F})},
      {"uid object", object({0x80, 1})},
      {"set object", object({0xC0})},
      {"unknown marker", object({0x70})},
      {"reference past the objects", object({0xA1, 0x09})},
      {"array holding itself", selfLoop()},
      {"shared containers", laughs()},
      {"dictionary key not a string", keyNotString()},
      {"ascii string with high bytes", object({0x52, 0xC3, 0x28})},
      {"utf16 unpaired surrogate", object({0x61, 0xD8, 0x3D})},
  };
  for (const Case& c : cases)
    EXPECT_NE(parseError(c.bytes), "") << c.name;
}

// Many references to one object: each use counts, so a small file cannot become a large tree.
TEST(HostileInput, FanOutIsBounded) {
  // The shared object is stored once and named refs times by the root array, so the file grows by
  // one reference per use while the tree grows by the whole object.
  auto fanOut = [](int refs, auto makeShared) {
    BinaryBuilder b(2);
    size_t shared = makeShared(b);
    return b.build(b.array(std::vector<size_t>(refs, shared)));
  };
  // At 4096 bytes a use, 100 uses make 409,600 bytes, below the budget's floor of 1,048,576. 20000
  // uses make 81,920,000, while a file of about 44 KB is allowed about 1.75 million.
  const std::string kib4(4096, 'x');
  auto string = [&](BinaryBuilder& b) { return b.ascii(kib4); };
  // Each of the 2048 units takes two bytes in UTF-8 as well, so a use costs 4096 bytes like the
  // other cases.
  auto utf16 = [&](BinaryBuilder& b) { return b.utf16(std::u16string(2048, u'\u00e9')); };
  auto data = [&](BinaryBuilder& b) { return b.data(kib4); };
  auto keys = [&](BinaryBuilder& b) { return b.dict({b.ascii(kib4)}, {b.boolean(true)}); };
  // The two levels multiply: 200 uses of an array with 200 references make 40,000 copies of the
  // string.
  auto array = [&](BinaryBuilder& b) { return b.array(std::vector<size_t>(200, b.ascii(kib4))); };

  struct Case {
    std::string name;
    std::vector<uint8_t> bytes;
    bool accepted;
  } cases[] = {
      {"one string, 100 uses", fanOut(100, string), true},
      {"one string, 20000 uses", fanOut(20000, string), false},
      {"one utf16 string, 20000 uses", fanOut(20000, utf16), false},
      {"one data, 20000 uses", fanOut(20000, data), false},
      {"one key, 20000 dictionaries", fanOut(20000, keys), false},
      {"an array of one string, 200 uses", fanOut(200, array), false},
  };
  for (const Case& c : cases) {
    std::string error = parseError(c.bytes);
    EXPECT_EQ(error == "", c.accepted) << c.name << " (" << c.bytes.size() << " bytes): " << error;
  }
}

TEST(HostileInput, NulInsideAStringSurvivesOnlyInBinary) {
  BinaryBuilder b;
  // 0x53 marks an ASCII string of 3 bytes, and 0x62 below marks a UTF-16 string of 2 units, 'A'
  // and NUL.
  size_t key = b.raw({0x53, 'a', 0, 'b'});
  size_t value = b.raw({0x62, 0, 0x41, 0, 0});
  b.dict({key}, {value});
  Document d = parse(b.build(2));
  const Dictionary* dict = d.root.dictionary();
  ASSERT_NE(dict, nullptr);
  ASSERT_EQ(dict->size(), 1u);
  // The explicit length matters: built from the bare literal, the expected string would end at the
  // NUL.
  EXPECT_EQ(dict->keyAt(0), std::string("a\0b", 3));
  EXPECT_EQ(*dict->valueAt(0).string(), std::string("A\0", 2));
  EXPECT_EQ(parse(serialize(d.root, Format::Binary)).root, d.root);
  // The XML writer hands strings on as C strings, so it must refuse one that would be cut short.
  EXPECT_THROW(serialize(d.root, Format::Xml), platform::Error);
}

// Every prefix and every single-byte change of a real file either parses or fails cleanly.
TEST(HostileInput, DamagedRealFile) {
  std::vector<uint8_t> real =
      fs::readFile(std::string(TAVLEN_FIXTURES_DIR) + "/dock/stefanbinoj-dotfiles-d8d01766.plist");
  ASSERT_EQ(parseError(real), "");
  // Shorter prefixes ("b", "bp", ...) are old-style unquoted strings, rightly.
  const size_t magic = 6;
  size_t failed = 0;
  for (size_t n = magic; n < real.size(); ++n)
    failed += parseError(std::vector<uint8_t>(real.begin(), real.begin() + n)) != "";
  EXPECT_EQ(failed, real.size() - magic);  // no proper prefix is a whole binary property list
  for (size_t i = 0; i < real.size(); ++i) {
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      // Each change starts from a fresh copy, so damage never adds up. The three masks flip the
      // lowest bit, the highest bit and all bits of one byte.
      std::vector<uint8_t> damaged = real;
      damaged[i] ^= flip;
      parseError(damaged);  // must return, whatever it says
    }
  }
}

TEST(HostileInput, ManyTilesStayLinear) {
  // A megabyte-sized array of small dictionaries parses and comes back the same.
  Array tiles;
  for (int i = 0; i < 20000; ++i) {
    Dictionary tile;
    // The numbers start above the 32-bit signed maximum of 2147483647, so a reader or writer that
    // narrowed them would break the comparison.
    tile.set("GUID", int64_t{3000000000} + i);
    tile.set("tile-data", Dictionary());
    tiles.append(tile);
  }
  Dictionary root;
  root.set("persistent-apps", tiles);
  for (Format f : {Format::Binary, Format::Xml})
    EXPECT_EQ(parse(serialize(root, f)).root, Value(root)) << formatName(f);
}

}  // namespace
}  // namespace tavlen::plist
