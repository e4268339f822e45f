/*
 * Checks parse and serialize against each other and against expected value trees. Reading is
 * tested on XML text and on binary data assembled object by object, writing mainly by parsing the
 * output again. Further tests cover refused values, in-place changes to a tree and the equality
 * that the other tests rely on. The last group runs property list files from the fixtures
 * directory through both formats.
 */
#include "platform/plist/codec.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/foundation/error.h"
#include "platform/plist/test_binary.h"
#include "platform/plist/test_util.h"

namespace tavlen::plist {
namespace {

using testing::array;
using testing::BinaryBuilder;
using testing::bytesOf;
using testing::dict;
using testing::parseText;

// The plist element is left open, so each case that uses this must add its own closing tag.
const char kXmlHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

// The expected values can be worked out by hand: base64 "AAEC/w==" is the bytes 00 01 02 FF, and
// 2001-01-02T00:00:00Z is one day, 86400 seconds, after the start of 2001 that dates count from.
TEST(XmlFormat, ReadsWhatPlatformToolsWrite) {
  struct Case {
    std::string name;
    std::string xml;
    Value expected;
  } cases[] = {
      {"empty dictionary", std::string(kXmlHead) + "<dict/>\n</plist>\n", Dictionary()},
      {"without prolog", "<plist version=\"1.0\"><array/></plist>", Array()},
      {"byte-order mark", "\xEF\xBB\xBF" + std::string(kXmlHead) + "<string>x</string></plist>",
       Value("x")},
      {"every kind",
       std::string(kXmlHead) +
           "<dict>\n\t<key>s</key>\n\t<string>a &amp; b &lt;c&gt; \xC3\xA9</string>\n"
           "\t<key>d</key>\n\t<data>\n\tAAEC/w==\n\t</data>\n"
           "\t<key>i</key>\n\t<integer>-42</integer>\n"
           "\t<key>big</key>\n\t<integer>250000000000000</integer>\n"
           "\t<key>r</key>\n\t<real>1.5</real>\n"
           "\t<key>t</key>\n\t<true/>\n\t<key>f</key>\n\t<false/>\n"
           "\t<key>when</key>\n\t<date>2001-01-02T00:00:00Z</date>\n"
           "\t<key>a</key>\n\t<array>\n\t\t<string>x</string>\n\t</array>\n"
           "</dict>\n</plist>\n",
       dict({{"s", "a & b <c> \xC3\xA9"},
             {"d", Bytes{0, 1, 2, 0xFF}},
             {"i", -42},
             {"big", int64_t{250000000000000}},
             {"r", 1.5},
             {"t", true},
             {"f", false},
             {"when", Date{86400}},
             {"a", array({"x"})}})},
      {"comment before root", "<?xml version=\"1.0\"?><!-- made by hand --><plist><true/></plist>",
       Value(true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d = parseText(c.xml);
    EXPECT_EQ(d.format, Format::Xml);
    EXPECT_EQ(d.root, c.expected);
  }
}

TEST(BinaryFormat, ReadsEveryObjectKind) {
  BinaryBuilder b;
  // An empty object holds the root's place, because the dictionary can only be encoded once the
  // numbers of its keys and values are known.
  size_t top = b.raw({});  // filled below, once the children exist
  std::vector<size_t> keys, values;
  // Keeps both lists in step, so that keys[i] belongs to values[i]. The value is built as the
  // argument, before its key's object is added; the order is free, as references connect them.
  auto add = [&](const std::string& k, size_t v) {
    keys.push_back(b.ascii(k));
    values.push_back(v);
  };
  add("ascii", b.ascii("plain"));
  // Seven UTF-16 units, the last two being the pair D83D DE00. The reader joins them as 0x10000 +
  // (0x3D << 10) + 0x200 = 0x1F600, which takes four UTF-8 bytes.
  add("utf16", b.utf16(u"caf\u00e9 \U0001F600"));
  add("long", b.ascii(std::string(40, 'x')));  // count in an extra integer object
  add("data", b.data(std::string("\x00\xff", 2)));
  add("small", b.smallInt(7));
  // The reader treats integers shorter than eight bytes as unsigned, so a negative one needs at
  // least the eight-byte form.
  add("negative", b.integer(-5));
  add("real", b.real(0.25));
  add("date", b.date(-86400.5));
  add("yes", b.boolean(true));
  add("no", b.boolean(false));
  add("list", b.array({b.smallInt(1), b.ascii("two")}));
  add("empty", b.dict({}, {}));
  // The right side of an assignment is evaluated first, so b.at(top) is looked up after b.dict has
  // run.
  b.at(top) = b.at(b.dict(keys, values));

  Document doc = parse(b.build(top));
  EXPECT_EQ(doc.format, Format::Binary);
  Value expected = dict({{"ascii", "plain"},
                         {"utf16", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
                         {"long", std::string(40, 'x')},
                         {"data", Bytes{0x00, 0xFF}},
                         {"small", 7},
                         {"negative", -5},
                         {"real", 0.25},
                         {"date", Date{-86400.5}},
                         {"yes", true},
                         {"no", false},
                         {"list", array({1, "two"})},
                         {"empty", Dictionary()}});
  EXPECT_EQ(doc.root, expected);
}

// The values sit on edges of the writers. The accented letter forces UTF-16 in binary, and the
// markup needs escaping in XML. 4294967296 is 2^32, the first integer to need eight bytes in
// binary. The lowest int64_t is spelled as a subtraction because 9223372036854775808 does not fit
// the signed type. -0.125 is exact both in binary and as a short decimal.
Value everyKind() {
  return dict({{"s", "t\xC3\xA9xt & <markup>"},
               {"d", Bytes{0, 1, 2, 0xFF}},
               {"i", int64_t{-9223372036854775807LL - 1}},
               {"u", int64_t{4294967296}},
               {"r", -0.125},
               {"b", true},
               {"date", Date{789012345}},
               {"a", array({dict({{"nested", array({})}}), "x", false})}});
}

TEST(Serialize, RoundTripsEveryKind) {
  for (Format f : {Format::Xml, Format::Binary}) {
    SCOPED_TRACE(formatName(f));
    Document back = parse(serialize(everyKind(), f));
    EXPECT_EQ(back.format, f);
    EXPECT_EQ(back.root, everyKind());
  }
}

// 300 items also exceed the 14 that fit in an array's marker, so the count is written after it as
// a two-byte integer, 01 2C.
TEST(Serialize, BinaryStoresEqualLeavesOnce) {
  Array same;
  for (int i = 0; i < 300; ++i)
    same.append(std::string("identical text"));
  std::vector<uint8_t> b = serialize(same, Format::Binary);
  uint64_t objects = 0;
  // The object count is the big-endian number in bytes 8 to 15 of the 32-byte trailer, which is 24
  // to 17 bytes before the end.
  for (size_t i = b.size() - 24; i < b.size() - 16; ++i)
    objects = objects << 8 | b[i];
  EXPECT_EQ(objects, 2u);  // the array and one string
  EXPECT_EQ(parse(b).root, Value(same));
}

// Dictionary equality ignores order, so the round-trip tests would miss a reordering; the
// positions are read directly here. Sorted output would put "alpha" first and "zeta" last, failing
// both checks.
TEST(Serialize, KeepsKeyOrder) {
  Dictionary d;
  for (const char* k : {"zeta", "alpha", "mid"})
    d.set(k, k);
  for (Format f : {Format::Xml, Format::Binary}) {
    Document doc = parse(serialize(d, f));
    const Dictionary* back = doc.root.dictionary();
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->size(), 3u);
    EXPECT_EQ(back->keyAt(0), "zeta");
    EXPECT_EQ(back->keyAt(2), "mid");
  }
}

// Several values are refused for XML only: XML 1.0 has no way to hold NUL, U+0001 or U+FFFF, while
// the binary writer stores any valid UTF-8 and the raw bits of any date. The bytes ED A0 80 would
// encode the surrogate U+D800, which UTF-8 does not allow. The string with NUL is given its
// length, as it would otherwise end at "a".
TEST(Serialize, RefusesWhatItCannotWriteFaithfully) {
  struct Case {
    std::string name;
    Value value;
    Format format;
    long code;
  } cases[] = {
      {"old-style text", Dictionary(), Format::OpenStep, platform::kPropertyListWriteInvalidError},
      {"invalid UTF-8 binary", array({"\xC3("}), Format::Binary,
       platform::kPropertyListWriteInvalidError},
      {"invalid UTF-8 xml", array({"\xFF"}), Format::Xml, platform::kPropertyListWriteInvalidError},
      {"invalid UTF-8 key", dict({{"\xED\xA0\x80", 1}}), Format::Binary,
       platform::kPropertyListWriteInvalidError},
      {"NUL in an XML string", array({std::string("a\0b", 3)}), Format::Xml,
       platform::kPropertyListWriteInvalidError},
      {"date past the years XML can hold", array({Date{1e17}}), Format::Xml,
       platform::kPropertyListWriteInvalidError},
      {"date that is not a number in XML", array({Date{NAN}}), Format::Xml,
       platform::kPropertyListWriteInvalidError},
      {"control character in XML", array({"a\x01"}), Format::Xml,
       platform::kPropertyListWriteInvalidError},
      {"U+FFFF in an XML key", dict({{"\xEF\xBF\xBF", 1}}), Format::Xml,
       platform::kPropertyListWriteInvalidError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      serialize(c.value, c.format);
      // Reached only when serialize returns without throwing.
      ADD_FAILURE() << "serialized";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_TRUE(e.message().has_value());
    }
  }
}

TEST(ValueTree, ChangesInPlace) {
  Value root = dict({{"persistent-apps", array({dict({{"tile-data", Dictionary()}})})}});
  // The accessors give pointers into the tree, not copies, so changes made through tile must show
  // when the path is followed again from root.
  Dictionary* tile = (*root.dictionary()->find("persistent-apps")->array())[0].dictionary();
  tile->find("tile-data")->dictionary()->set("file-label", "Copy");
  tile->set("tile-type", "file-tile");
  EXPECT_TRUE(tile->remove("tile-type"));
  // The second removal finds nothing and reports that by its result.
  EXPECT_FALSE(tile->remove("tile-type"));
  const Value* label = (*root.dictionary()->find("persistent-apps")->array())[0]
                           .dictionary()
                           ->find("tile-data")
                           ->dictionary()
                           ->find("file-label");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(*label->string(), "Copy");
  // Mistyped reads come back empty rather than failing.
  EXPECT_EQ(label->dictionary(), nullptr);
  EXPECT_EQ(label->integer(), nullptr);
}

TEST(ValueTree, DictionariesCompareRegardlessOfOrder) {
  EXPECT_EQ(Value(dict({{"a", 1}, {"b", 2}})), Value(dict({{"b", 2}, {"a", 1}})));
  EXPECT_NE(Value(dict({{"a", 1}, {"b", 2}})), Value(dict({{"a", 1}, {"b", 3}})));
  // The left dictionary is contained in the right one, so a comparison that only looked up the
  // left side's entries would call them equal.
  EXPECT_NE(Value(dict({{"a", 1}})), Value(dict({{"a", 1}, {"b", 2}})));
  // Values of different kinds are unequal even when their numbers match: integer 1, real 1.0 and a
  // date at second 1 are all distinct.
  EXPECT_NE(Value(int64_t{1}), Value(1.0));
  EXPECT_NE(Value(Date{1}), Value(1.0));
}

// The parameter is a file name inside the "dock" fixtures directory.
class DockFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(DockFixtures, RoundTripUnchanged) {
  std::string path = std::string(TAVLEN_FIXTURES_DIR) + "/dock/" + GetParam();
  Document doc = readFile(path);
  EXPECT_EQ(doc.format, Format::Binary);
  const Dictionary* top = doc.root.dictionary();
  // ASSERT stops the test here, since the pointer is used next; the EXPECT checks let it go on.
  ASSERT_NE(top, nullptr);
  const Value* apps = top->find("persistent-apps");
  ASSERT_NE(apps, nullptr);
  ASSERT_NE(apps->array(), nullptr);
  // An empty list would let the round trip pass while testing little.
  EXPECT_FALSE(apps->array()->empty());
  for (Format f : {Format::Binary, Format::Xml}) {
    SCOPED_TRACE(formatName(f));
    std::vector<uint8_t> once = serialize(doc.root, f);
    Document back = parse(once);
    EXPECT_EQ(back.root, doc.root);
    // Compares the first and second writing, not the file on disk, whose layout may differ from
    // the writer's.
    EXPECT_EQ(serialize(back.root, f), once);
    // The size of the file replaced only spares work: too small or too large, the same bytes.
    for (size_t hint : {size_t{1}, once.size(), 4 * once.size()})
      EXPECT_EQ(serialize(back.root, f, hint), once) << hint;
  }
}

// Each file name becomes a test of its own, so one failing file does not hide the results of the
// others.
INSTANTIATE_TEST_SUITE_P(Real, DockFixtures,
                         ::testing::Values("stefanbinoj-dotfiles-d8d01766.plist",
                                           "lowranceworks-dotfiles-abba0e90.plist",
                                           "uloco-dotfiles-77e8434d.plist",
                                           "jaydenk-dotfiles-417862be.plist"));

}  // namespace
}  // namespace tavlen::plist
