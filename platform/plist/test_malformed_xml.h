// Test-only: XML that the platform's parser refuses and a guessing parser would not, shared by
// the codec's tests and the Dock rebuilder's, which must leave such a file untouched.
#pragma once

#include <string>
#include <vector>

namespace tavlen::plist::testing {

// One input that a strict reader must refuse, with the label that tells it from the others when a
// check fails.
struct MalformedXml {
  const char* name;
  // A std::string rather than a C string because one case holds a raw NUL. Its literal carries the
  // s suffix, which keeps the full length; without it the text would stop at the NUL and test an
  // unterminated element instead.
  std::string xml;
};

inline std::vector<MalformedXml> malformedXml() {
  using namespace std::string_literals;
  // The numeric cases sit one step past the limit: 2^64-1 ends in 615 and the input in 616, while
  // -2^63 ends in 808 and the input in 809. "AAE" has three characters where base64 works in
  // groups of four. The nested entities would expand to 10 * 8 * 8 = 640 characters, but the XML
  // reader stops at the first entity declaration, so size plays no part. The last case declares no
  // entity: its external DTD is never loaded, and the unresolved reference itself must cause the
  // refusal. Keep a new case to a single defect, or another check may reject it first and hide the
  // one meant.
  return {
      {"integer with a letter", "<plist><integer>12a</integer></plist>"},
      {"empty integer", "<plist><integer></integer></plist>"},
      {"integer past 2^64-1", "<plist><integer>18446744073709551616</integer></plist>"},
      {"integer below -2^63", "<plist><integer>-9223372036854775809</integer></plist>"},
      {"integer with a space after it", "<plist><integer>12 </integer></plist>"},
      {"real with a letter", "<plist><real>1.5x</real></plist>"},
      {"empty real", "<plist><real/></plist>"},
      {"real with two points", "<plist><real>1.2.3</real></plist>"},
      {"date without its zone", "<plist><date>2001-01-01T00:00:00</date></plist>"},
      {"date with a fraction", "<plist><date>2001-01-01T00:00:00.5Z</date></plist>"},
      {"date on February 30", "<plist><date>2001-02-30T00:00:00Z</date></plist>"},
      {"date at hour 24", "<plist><date>2001-01-01T24:00:00Z</date></plist>"},
      {"date with white space", "<plist><date> 2001-01-01T00:00:00Z</date></plist>"},
      {"base64 with a stray character", "<plist><data>AA*A</data></plist>"},
      {"base64 cut short", "<plist><data>AAE</data></plist>"},
      {"base64 padding in the middle", "<plist><data>AA==AAAA</data></plist>"},
      {"unknown tag", "<plist><dictionary/></plist>"},
      {"text outside elements", "<plist>hello<true/></plist>"},
      {"text inside a dictionary", "<plist><dict>x<key>a</key><true/></dict></plist>"},
      {"text inside <true>", "<plist><true>yes</true></plist>"},
      {"element inside a string", "<plist><string>a<true/></string></plist>"},
      {"mismatched closing tag", "<plist><array></dict></plist>"},
      {"missing <plist> root", "<?xml version=\"1.0\"?><dict/>"},
      {"<plist> inside <plist>", "<plist><plist><true/></plist></plist>"},
      {"two root values", "<plist><true/><false/></plist>"},
      {"empty <plist>", "<plist></plist>"},
      {"key without a value", "<plist><dict><key>a</key></dict></plist>"},
      {"value without a key", "<plist><dict><true/></dict></plist>"},
      {"key outside a dictionary", "<plist><key>a</key></plist>"},
      {"unterminated element", "<plist><string>a</string"},
      {"raw NUL in a string", "<plist><string>a\0b</string></plist>"s},
      {"reference to NUL", "<plist><string>a&#0;b</string></plist>"},
      {"reference to a surrogate", "<plist><string>&#xD800;</string></plist>"},
      {"invalid UTF-8", "<plist><string>\xFF</string></plist>"},
      {"internal entities (billion laughs)",
       "<!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]><plist><string>&c;</string></plist>"},
      {"external entity",
       "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
       "<plist><string>&x;</string></plist>"},
      {"parameter entity",
       "<!DOCTYPE plist [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><plist><true/></plist>"},
      {"undeclared entity behind an external DTD",
       "<!DOCTYPE plist SYSTEM \"file:///etc/passwd\"><plist><string>&foo;</string></plist>"},
  };
}

}  // namespace tavlen::plist::testing
