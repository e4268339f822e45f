/*
 * Holds the quick Info.plist scanner to the full property-list reader. Sample documents, either
 * built as text or produced by the real serializer, go through scan, and the accepted ones also
 * through full, which returns the same Scan shape so that the two results compare field by field.
 * The first test demands that both readers find the same strings; the second demands only that the
 * scanner declines, since declining hands the document on and is right even for a sound one.
 */
#include "profile_launcher/info_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/plist/codec.h"
#include "profile_launcher/rules.h"

using namespace tavlen;

namespace {

// The scanner matches these two declarations byte for byte, so a changed quote or space here makes
// it decline the documents built on them. The line breaks are free, as it skips white space there.
const char kDecl[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
    "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

std::string xml(const std::string& entries) {
  return std::string(kDecl) + "<plist version=\"1.0\">\n<dict>\n" + entries + "</dict>\n</plist>\n";
}

// Neither argument is escaped, so a case can put raw markup such as a character reference inside
// the identity.
std::string xmlIdentity(const std::string& id = "com.tavlen.x",
                        const std::string& wrapped = "Provider") {
  return "\t<key>CFBundleIdentifier</key>\n\t<string>" + id +
         "</string>\n\t<key>TavlenWrappedExecutable</key>\n\t<string>" + wrapped + "</string>\n";
}

// Uses the real writer, so a change in the tags it emits fails the XML case instead of quietly
// sending such copies to the full reader. The extra entries make the scanner step over a non-ASCII
// string, an array and a boolean.
std::string serialized(plist::Format format, const std::string& id = "com.tavlen.x") {
  plist::Dictionary d;
  d.set("CFBundleIdentifier", id);
  d.set("TavlenWrappedExecutable", "Provider");
  d.set("CFBundleName", "Copy \xc2\xa9 2026");
  plist::Array urls;
  urls.append(std::string("tavlen"));
  d.set("Schemes", std::move(urls));
  d.set("LSUIElement", true);
  auto bytes = plist::serialize(d, format);
  return std::string(bytes.begin(), bytes.end());
}

// Under a top-level key the first array is read at depth 1 and the n-th at depth n. With the
// scanner's limit of 64, the 65th is refused, so a depth of 100 is well past it.
std::string nestedArrays(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i)
    s += "<array>";
  for (int i = 0; i < depth; ++i)
    s += "</array>";
  return s;
}

struct Scan {
  bool found;
  std::string id, wrapped;
};

Scan scan(const std::string& text) {
  // The zero fill matters on refusal: for a value of 'P', NUL, 'Q' the scanner copies 'P' and
  // gives up before writing a terminator, and the strings built below still need one.
  char id[LAUNCHER_NAME_MAX] = "", wrapped[LAUNCHER_NAME_MAX] = "";
  bool found =
      info_scan(reinterpret_cast<const unsigned char*>(text.data()), text.size(), id, wrapped);
  return {found, id, wrapped};
}

// What the full reader finds: the two strings, or found false.
Scan full(const std::string& text) {
  // A parse that throws counts as not found, so a document the full reader rejects shows up as a
  // failed comparison, not as an aborted test.
  try {
    plist::Value root =
        plist::parse({reinterpret_cast<const uint8_t*>(text.data()), text.size()}).root;
    const plist::Dictionary* d = root.dictionary();
    const plist::Value* id = d ? d->find("CFBundleIdentifier") : nullptr;
    const plist::Value* w = d ? d->find("TavlenWrappedExecutable") : nullptr;
    // A missing key and a value that is not a string give the same answer, as they do in the
    // scanner.
    if (!id || !w || !id->string() || !w->string())
      return {false, "", ""};
    return {true, *id->string(), *w->string()};
  } catch (const std::exception&) {
    return {false, "", ""};
  }
}

// The last case sits on the length limit: 255 bytes plus the terminator make 256 and fit, while
// the 256-byte name in the next test needs 257 and is refused.
TEST(InfoScan, FindsTheIdentityInTheFormsCopiesUse) {
  struct Case {
    const char* name;
    std::string text;
    std::string id, wrapped;
  } cases[] = {
      {"XML as written", serialized(plist::Format::Xml), "com.tavlen.x", "Provider"},
      {"XML without prolog", "<plist><dict>" + xmlIdentity() + "</dict></plist>", "com.tavlen.x",
       "Provider"},
      {"XML, other values around",
       xml("<key>A</key><array><dict><key>B</key><array/></dict><string/><false/></array>" +
           xmlIdentity("com.tavlen.cursor", "Caf\xc3\xa9 > Bar") + "<key>E</key><dict/>\r\n"),
       "com.tavlen.cursor", "Caf\xc3\xa9 > Bar"},
      {"text with comments",
       "// managed copy\n{ CFBundleIdentifier = \"com.tavlen.cursor\"; /* the provider */ "
       "TavlenWrappedExecutable = Cursor; }\n",
       "com.tavlen.cursor", "Cursor"},
      {"text, other values around",
       "{ A = (a, \"b\", { c = d; }, ); CFBundleIdentifier = com.tavlen.x; TavlenWrappedExecutable "
       "= 'Caf\xc3\xa9'; E = {}; F = (); }",
       "com.tavlen.x", "Caf\xc3\xa9"},
      {"255 bytes fit", xml(xmlIdentity("com.tavlen.x", std::string(255, 'w'))), "com.tavlen.x",
       std::string(255, 'w')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s = scan(c.text);
    // Fatal, so the first document not found ends the whole test and later cases do not run; the
    // trace names the one that failed.
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.id, c.id);
    EXPECT_EQ(s.wrapped, c.wrapped);
    Scan f = full(c.text);
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.id, s.id);
    EXPECT_EQ(f.wrapped, s.wrapped);
  }
}

// Sound or not, these go to the full reader; for those it reads, it may well find the strings.
TEST(InfoScan, LeavesWhatItDoesNotKnowWellToTheFullReader) {
  // In many cases this sound identity comes before the odd part, so both strings are already
  // recorded when the scanner meets it. They must still be declined, because the result depends on
  // reading the document to its end.
  const std::string id = xmlIdentity();
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"binary", serialized(plist::Format::Binary)},
      {"empty", ""},
      {"a reference", xml(id + "<key>N</key><string>A &amp; B</string>")},
      {"a reference in the identity", xml(xmlIdentity("com.tavlen.&#120;"))},
      {"an XML comment", xml("<!-- c -->" + id)},
      {"a carriage return in text", xml(id + "<key>N</key><string>a\rb</string>")},
      {"]]> in text", xml(id + "<key>N</key><string>a]]>b</string>")},
      {"a control character", xml(id + "<key>N</key><string>a\x01</string>")},
      {"invalid UTF-8", xml(id + "<key>N</key><string>\xc3(</string>")},
      {"U+FFFE", xml(id + "<key>N</key><string>\xef\xbf\xbe</string>")},
      {"an integer", xml(id + "<key>N</key><integer>1</integer>")},
      {"an attribute", xml(id + "<key>N</key><string id=\"1\">a</string>")},
      {"another prolog", "<?xml version=\"1.0\"?><plist><dict>" + id + "</dict></plist>"},
      {"space before the prolog", " " + xml(id)},
      {"a byte-order mark", "\xef\xbb\xbf" + xml(id)},
      {"text after the document", xml(id) + "x"},
      {"cut short", xml(id).substr(0, 200)},
      {"a repeated identity key", xml(id + "<key>CFBundleIdentifier</key><string>b</string>")},
      {"an identity key holding no string",
       xml("<key>CFBundleIdentifier</key><array/><key>TavlenWrappedExecutable</key><string>P"
           "</string>")},
      {"one key missing", xml("<key>CFBundleIdentifier</key><string>com.tavlen.x</string>")},
      {"an empty identity", xml(xmlIdentity(""))},
      {"256 bytes do not fit", xml(xmlIdentity("com.tavlen.x", std::string(256, 'w')))},
      {"a key without a value", xml(id + "<key>N</key>")},
      {"nested too deep", xml(id + "<key>N</key>" + nestedArrays(100))},
      {"text: an escape",
       "{ CFBundleIdentifier = \"com.tavlen.\\x\"; TavlenWrappedExecutable = P; }"},
      {"text: a NUL",
       std::string("{ CFBundleIdentifier = com.tavlen.x; TavlenWrappedExecutable = \"P") + '\0' +
           "Q\"; }"},
      {"text: data",
       "{ CFBundleIdentifier = com.tavlen.x; TavlenWrappedExecutable = P; D = <00>; }"},
      {"text: no braces", "CFBundleIdentifier = com.tavlen.x; TavlenWrappedExecutable = P;"},
      {"text: a comment that never ends", "{ CFBundleIdentifier = com.tavlen.x; /* "},
      {"text: a missing ';'", "{ CFBundleIdentifier = com.tavlen.x TavlenWrappedExecutable = P; }"},
      {"text: more after the document",
       "{ CFBundleIdentifier = com.tavlen.x; TavlenWrappedExecutable = P; } x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The strings are left unchecked because a refusal can come after one or both buffers were
    // filled.
    EXPECT_FALSE(scan(c.text).found);
  }
}

}  // namespace
