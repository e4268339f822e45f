// The XML reader and writer: every kind and its edge values in both formats, the leaf forms
// read and written, the platform's layout, another reader (Python's plistlib) reading ours,
// and the XML that must be refused.

#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <fstream>

#include "platform/foundation/error.h"
#include "platform/plist/codec.h"
#include "platform/plist/test_malformed_xml.h"
#include "platform/plist/test_util.h"

namespace tavlen::plist {
namespace {

using testing::array;
using testing::bytesOf;
using testing::dict;
using testing::identical;
using testing::parseText;

// Dates count seconds from 2001-01-01T00:00:00Z. 2000 Gregorian years are 730485 days, or
// 63113904000 seconds, so year 4001 and year 1 lie equally far on either side of zero.
constexpr double kDistantFuture = 63113904000;  // 4001-01-01T00:00:00Z
constexpr double kYear1 = -63113904000;         // 0001-01-01T00:00:00Z
// One second short of year 10000, so adding 1 gives the first date whose year needs five digits.
// It is also the last whole second that Python's datetime can hold, which matters because these
// dates go through plistlib too.
constexpr double kYear9999End = 252423993599;   // 9999-12-31T23:59:59Z

// Steps of 7 modulo 256 give 256 different bytes before the pattern repeats, so a lost, doubled or
// swapped byte shows up in a comparison.
Bytes counting(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i)
    b[i] = static_cast<uint8_t>(i * 7);
  return b;
}

// The name labels a failure and is also the case's key in the dictionary handed to plistlib, so
// names must stay distinct or one case would hide another there.
struct Case {
  const char* name;
  Value value;
};

// Every kind with its edge values; what libplist lost or bent is here.
std::vector<Case> edgeValues() {
  // The 1000 bytes exercise line breaking and padding: as the root, XML data lines hold 57 bytes,
  // giving 17 full lines and a last one of 31 bytes that ends in "==". The integers on either side
  // of 2^63 check the change from signed to unsigned.
  return {
      {"distant future", Date{kDistantFuture}},
      {"1900-01-01", Date{-3187296000}},
      {"2100-01-01", Date{3124137600}},
      {"0001-01-01", Date{kYear1}},
      {"9999-12-31", Date{kYear9999End}},
      {"fractional seconds", Date{-0.25}},
      {"fraction in the future", Date{789012345.678}},
      {"-2^63", int64_t{INT64_MIN}},
      {"2^63-1", int64_t{INT64_MAX}},
      {"2^63", uint64_t{1} << 63},
      {"2^64-1", UINT64_MAX},
      {"zero", 0},
      {"-0.0", -0.0},
      {"+inf", INFINITY},
      {"-inf", -INFINITY},
      {"NaN", NAN},
      {"1e19", 1e19},
      {"smallest subnormal", 4.9406564584124654e-324},
      {"0.1", 0.1},
      {"empty data", Bytes{}},
      {"short data", Bytes{0xFF}},
      {"long data", counting(1000)},
      {"empty string", ""},
      {"markup and line ends", "<a href=\"x\">&amp;</a>\r\n\ttab\rcr"},
      {"non-BMP string", "\xF0\x9F\x98\x80 caf\xC3\xA9 \xF4\x8F\xBF\xBF"},
      {"nested empty containers",
       array({Dictionary(), Array(), array({Array()}), dict({{"", Dictionary()}})})},
      {"booleans", array({true, false})},
  };
}

// What a value becomes after a trip through a format: XML keeps whole seconds of a date,
// dropping the fraction downwards, as the platform's writer does.
Value afterTrip(const Value& v, Format f) {
  // Floor, not truncation: -0.25 becomes -1, which is 2000-12-31T23:59:59Z, where truncation would
  // give 0 and move the date forward.
  if (f == Format::Xml && v.date())
    return Date{std::floor(v.date()->secondsSince2001)};
  return v;
}

// Each value is written, read, written again and read again. The first reading may differ from the
// input only by a date's fraction, and from then on nothing may change.
TEST(XmlCodec, EdgeValuesRoundTripInBothFormats) {
  for (Format f : {Format::Xml, Format::Binary}) {
    for (const Case& c : edgeValues()) {
      SCOPED_TRACE(std::string(formatName(f)) + ": " + c.name);
      // Alone as the root and inside containers, where the XML writer indents.
      for (const Value& v : {c.value, Value(dict({{"k", array({c.value})}}))}) {
        std::vector<uint8_t> once = serialize(v, f);
        Document first = parse(once);
        EXPECT_EQ(first.format, f);
        // A dictionary at the root is taken to be the wrapper made by the loop above. This holds
        // because no edge value is itself a dictionary; one added to the list would be given the
        // wrong expected tree.
        Value expected = v.dictionary() ? Value(dict({{"k", array({afterTrip(c.value, f)})}}))
                                        : afterTrip(c.value, f);
        // NaN is among the values and == on doubles never finds it equal to itself, so trees are
        // compared with identical.
        EXPECT_TRUE(identical(first.root, expected)) << ::testing::PrintToString(first.root);
        std::vector<uint8_t> twice = serialize(first.root, f);
        // Byte equality holds for dates as well, because the tree written here has already lost
        // its fractions.
        EXPECT_EQ(twice, once);
        EXPECT_TRUE(identical(parse(twice).root, first.root));
      }
    }
  }
}

TEST(XmlCodec, ReadsEveryAcceptedForm) {
  // Some forms need care. "AAF=" leaves two nonzero bits after its second byte, and they are
  // dropped. 1e400 overflows to infinity instead of failing. Raw carriage returns in a string must
  // survive, though XML readers usually turn them into line feeds. The expected text after the
  // emoji is split before "A" because a hex escape would otherwise take that letter as another
  // digit.
  struct Form {
    std::string body;  // inside <plist>
    Value expected;
  } forms[] = {
      {"<integer>0x1F</integer>", 31},
      {"<integer>-0X10</integer>", -16},
      {"<integer> + 7</integer>", 7},
      {"<integer>000</integer>", 0},
      {"<integer>-0</integer>", 0},
      {"<integer>18446744073709551615</integer>", UINT64_MAX},
      {"<integer>0xFFFFFFFFFFFFFFFF</integer>", UINT64_MAX},
      {"<integer>9223372036854775807</integer>", int64_t{INT64_MAX}},
      {"<integer>-9223372036854775808</integer>", int64_t{INT64_MIN}},
      {"<real>-0.0</real>", -0.0},
      {"<real>+infinity</real>", INFINITY},
      {"<real>-INF</real>", -INFINITY},
      {"<real>NaN</real>", NAN},
      {"<real>1e400</real>", INFINITY},
      {"<real>.5</real>", 0.5},
      {"<real>5.</real>", 5.0},
      {"<real> 2.5E-3</real>", 0.0025},
      {"<real>100</real>", 100.0},
      {"<date>4001-01-01T00:00:00Z</date>", Date{kDistantFuture}},
      {"<date>1932-12-13T20:45:52Z</date>", Date{-2147483648}},
      {"<date>2000-02-29T12:00:00Z</date>", Date{-26481600}},
      {"<date>10000-01-01T00:00:00Z</date>", Date{kYear9999End + 1}},
      {"<date>0001-01-01T00:00:00Z</date>", Date{kYear1}},
      {"<data>\n\tAAEC\n\t/w==\n</data>", Bytes{0, 1, 2, 0xFF}},
      {"<data/>", Bytes{}},
      {"<data>\n</data>", Bytes{}},
      {"<data>AAF=</data>", Bytes{0, 1}},
      {"<string/>", ""},
      {"<string><![CDATA[<&>]]> &apos;&quot;&#x1F600;&#65;</string>",
       "<&> '\"\xF0\x9F\x98\x80"
       "A"},
      {"<string>a\rb\r\nc\nd&#13;e&#10;f</string>", "a\rb\r\nc\nd\re\nf"},
      {"<string>  spaced  </string>", "  spaced  "},
      {"<dict><key>a</key><integer>1</integer><key>b</key><true/><key>a</key><integer>2</integer>"
       "</dict>",
       dict({{"a", 2}, {"b", true}})},
      {"<!-- note --><?pi x?><array>\n  <true></true> <!-- c --> <false/>\n</array>",
       array({true, false})},
      {"<dict attr=\"ignored\"><key/><string>empty key</string></dict>", dict({{"", "empty key"}})},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.body);
    Document d =
        parseText("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">" + f.body + "</plist>");
    EXPECT_TRUE(identical(d.root, f.expected)) << ::testing::PrintToString(d.root);
    // Only the repeated-key form gives a root dictionary of two entries: a=1, b, a=2 is read as
    // a=2 followed by b.
    if (const Dictionary* dict = d.root.dictionary(); dict && dict->size() == 2) {
      EXPECT_EQ(dict->keyAt(0), "a");  // a repeated key keeps its first place
    }
  }
}

TEST(XmlCodec, ReadsEveryEncodingThePlatformReads) {
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ELEMENT plist ANY>]>"
      "<plist><string>\xC3\xA9\xF0\x9F\x98\x80</string></plist>";
  // Each 16-bit unit is split by itself, so the emoji goes out as its two surrogates. The leading
  // U+FEFF becomes FE FF or FF FE and so tells the byte order.
  auto utf16 = [&](bool bigEndian) {
    std::u16string units =
        u"\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
        u"<plist><string>\u00E9\U0001F600</string></plist>";
    std::string out;
    for (char16_t u : units) {
      char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      // ASCII units have a zero high byte, so the text is full of NUL bytes and its length must
      // come from the string, not from a terminator.
      out += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  for (const std::string& text : {doc, "\xEF\xBB\xBF" + doc, utf16(true), utf16(false)}) {
    Document d = parseText(text);
    EXPECT_EQ(d.format, Format::Xml);
    EXPECT_EQ(d.root, Value("\xC3\xA9\xF0\x9F\x98\x80"));
  }
}

TEST(XmlCodec, WritesThePlatformsLayout) {
  // The key "when" stands before "s" to show that keys keep their order and are not sorted. The
  // data sits three levels deep, which leaves 76 - 3 * 8 = 52 characters a line, or 39 bytes, so
  // 60 bytes split into 39 and 21. The date 0.9 is floored to 0.
  Value v = dict({{"apps", array({dict({{"book", counting(60)}}), Dictionary(), Array()})},
                  {"n", -3},
                  {"r", 0.1},
                  {"when", Date{0.9}},
                  {"s", "a<b>&c"},
                  {"yes", true}});
  std::vector<uint8_t> out = serialize(v, Format::Xml);
  EXPECT_EQ(std::string(out.begin(), out.end()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>apps</key>\n"
            "\t<array>\n"
            "\t\t<dict>\n"
            "\t\t\t<key>book</key>\n"
            "\t\t\t<data>\n"
            "\t\t\tAAcOFRwjKjE4P0ZNVFtiaXB3foWMk5qhqK+2vcTL0tng5+71/AMK\n"
            "\t\t\tERgfJi00O0JJUFdeZWxzeoGIj5ad\n"
            "\t\t\t</data>\n"
            "\t\t</dict>\n"
            "\t\t<dict/>\n"
            "\t\t<array/>\n"
            "\t</array>\n"
            "\t<key>n</key>\n"
            "\t<integer>-3</integer>\n"
            "\t<key>r</key>\n"
            "\t<real>0.10000000000000001</real>\n"
            "\t<key>when</key>\n"
            "\t<date>2001-01-01T00:00:00Z</date>\n"
            "\t<key>s</key>\n"
            "\t<string>a&lt;b&gt;&amp;c</string>\n"
            "\t<key>yes</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(XmlCodec, RefusesMalformedXml) {
  for (const testing::MalformedXml& c : testing::malformedXml()) {
    SCOPED_TRACE(c.name);
    try {
      parse(bytesOf(c.xml));
      // Reached only when parse returns, since a refusal must arrive as an exception.
      ADD_FAILURE() << "parsed";
    } catch (const platform::Error& e) {
      EXPECT_EQ(e.domain(), platform::kCocoaErrorDomain);
      EXPECT_EQ(e.code(), platform::kPropertyListReadCorruptError);
      // Fatal, because the next line dereferences the message.
      ASSERT_TRUE(e.message().has_value());
      // The open parenthesis is part of the match, so the general sentence alone, with no detail
      // after it, does not pass.
      EXPECT_NE(e.message()->find("isn't in the correct format. ("), std::string::npos);
    }
  }
}

// Python's plistlib, a reader built on expat as ours is, reads our XML as the same tree.
std::string hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that bytes from 0x80 up shift to an index of 8 to 15 and not to a negative one.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Flattens a tree to one line of text, a letter for each kind followed by its value, so that {"a":
// 1} becomes "{61:i1,}". The Python function c must build exactly the same text, so change the two
// together. Keys and strings are in hex, so their content cannot be mistaken for the punctuation.
std::string canonical(const Value& v) {
  std::string out;
  switch (v.kind()) {
    case Kind::Dictionary:
      out = "{";
      for (size_t i = 0; i < v.dictionary()->size(); ++i)
        out += hex(v.dictionary()->keyAt(i)) + ":" + canonical(v.dictionary()->valueAt(i)) + ",";
      return out + "}";
    case Kind::Array:
      out = "[";
      for (const Value& item : *v.array())
        out += canonical(item) + ",";
      return out + "]";
    case Kind::String: return "s" + hex(*v.string());
    case Kind::Data:
      return "d" + hex({reinterpret_cast<const char*>(v.data()->data()), v.data()->size()});
    case Kind::Integer:
      // Unsigned is tried first because values from 2^63 up do not fit the signed form; negative
      // ones fall through to it.
      return "i" + (v.unsignedInteger() ? std::to_string(*v.unsignedInteger())
                                        : std::to_string(*v.integer()));
    case Kind::Real: {
      uint64_t bits;
      double d = *v.real();
      // Comparing bits keeps -0.0 apart from 0.0 and lets NaN match. Sixteen zero-padded digits,
      // highest first, are what Python's big-endian ">d" gives: 0.1 is 3fb999999999999a.
      std::memcpy(&bits, &d, 8);
      char buf[20];
      std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(bits));
      return std::string("r") + buf;
    }
    case Kind::Boolean: return *v.boolean() ? "t" : "f";
    case Kind::Date:
      return "D" + std::to_string(static_cast<int64_t>(std::floor(v.date()->secondsSince2001)));
  }
  return "?";
}

// The bool check must precede the int check, because Python's bool is a subclass of int and True
// would otherwise come out as "iTrue". Floor division of the time difference matches the floor
// taken in canonical.
constexpr const char* kPythonCanonical = R"(
import datetime, plistlib, struct, sys
def c(v):
    if isinstance(v, dict):
        return "{" + "".join(k.encode().hex() + ":" + c(x) + "," for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + "".join(c(x) + "," for x in v) + "]"
    if isinstance(v, bool):
        return "t" if v else "f"
    if isinstance(v, int):
        return "i" + str(v)
    if isinstance(v, float):
        return "r" + struct.pack(">d", v).hex()
    if isinstance(v, str):
        return "s" + v.encode().hex()
    if isinstance(v, bytes):
        return "d" + v.hex()
    delta = v - datetime.datetime(2001, 1, 1)
    return "D" + str(delta // datetime.timedelta(seconds=1))
with open(sys.argv[1], "rb") as f:
    sys.stdout.write(c(plistlib.load(f)))
)";

TEST(XmlCodec, PythonPlistlibReadsOursAlike) {
  Dictionary all;
  for (const Case& c : edgeValues())
    all.set(c.name, c.value);
  std::vector<uint8_t> xml = serialize(all, Format::Xml);
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/plist-python-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string plistPath = std::string(dir) + "/all.plist", scriptPath = std::string(dir) + "/c.py";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before Python opens it. The script below is written the same way.
  std::ofstream(plistPath, std::ios::binary)
      .write(reinterpret_cast<const char*>(xml.data()), static_cast<std::streamsize>(xml.size()));
  std::ofstream(scriptPath) << kPythonCanonical;
  FILE* p = popen(("python3 " + scriptPath + " " + plistPath).c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string theirs;
  char buf[4096];
  // Reads until fread returns 0, so the script's whole output is taken before pclose waits for it
  // to end.
  while (size_t n = fread(buf, 1, sizeof buf, p))
    theirs.append(buf, n);
  // A missing python3 or an exception in the script gives a nonzero status. The check is not
  // fatal, so the directory is still removed.
  EXPECT_EQ(pclose(p), 0);
  std::system(("rm -rf " + std::string(dir)).c_str());
  // Both sides start from the same XML bytes, so a difference here lies between the two readers.
  EXPECT_EQ(theirs, canonical(parse(xml).root));
}

}  // namespace
}  // namespace tavlen::plist
