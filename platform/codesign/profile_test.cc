// The differential table: every rule of the signature profile (cms_verify.cc, certificate.cc,
// der.cc) and every way our verifier once accepted what OpenSSL refuses, or refused what it
// accepts, made afresh with OpenSSL keys and checked by both verifiers. The invariant on every
// row: what we accept, OpenSSL's CMS_verify plus our declared policy accepts. Each row also
// states our verdict, and OpenSSL's where the row is about it: the rows where we are narrower
// on purpose show OpenSSL accepting.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "platform/codesign/certificate.h"
#include "platform/codesign/der.h"
#include "platform/codesign/oids.h"
#include "platform/codesign/pki.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/signing.h"
#include "platform/codesign/testing/world.h"

namespace tavlen::codesign::testing {
namespace {

// The team name makeDevelopmentPki is given, so that the signing tool's own chain is for the same
// team as the forged ones.
const std::string kTeam = kForgedTeam;
constexpr char kNameConstraints[] = "2.5.29.30";
constexpr char kPolicyConstraints[] = "2.5.29.36";
constexpr char kSubjectAltName[] = "2.5.29.17";
constexpr char kCountersignature[] = "1.2.840.113549.1.9.6";

// Three keys for the genuine chain, and a fourth that no genuine certificate uses, for rows that
// need a wrong signer or a wrong key identifier.
struct AllKeys {
  Keys ours{Key::generate(), Key::generate(), Key::generate()};
  Key other = Key::generate();
};

// The keys are generated on the first call and kept for the whole process. Rows depend on this: a
// twin or replacement certificate issued later under keys() has the same key as the one it stands
// beside.
const AllKeys& allKeys() {
  static const AllKeys k;
  return k;
}

const Keys& keys() {
  return allKeys().ours;
}

// The edits take the certificate fields by index: 0 version, 1 serial, 2 signature algorithm, 3
// issuer, 4 validity, 5 subject, 6 public key, and the extensions last. An empty edit leaves its
// certificate as it is.
World world(const Edit& root = {}, const Edit& intermediate = {}, const Edit& leaf = {}) {
  return makeWorld(keys(), root, intermediate, leaf);
}

// The genuine world with a twin of the intermediate (another serial, changed by change and edit)
// carried ahead of it.
World withIntermediateTwin(const std::function<void(CertSpec&)>& change = {},
                           const Edit& edit = {}) {
  // The twin keeps the genuine name and key, so the leaf's issuer name and signature fit both.
  // What a row changes in the twin is then the only reason to pass it over.
  World w = world();
  CertSpec twin = intermediateSpec();
  twin.serial = 2;
  if (change)
    change(twin);
  // The genuine intermediate stays in the list behind the twin, so a row can tell whether a
  // verifier goes on to it.
  w.carried.insert(w.carried.begin(), issue(twin, keys().intermediate, &w.root, edit).certificate);
  return w;
}

const std::vector<uint8_t>& directory() {
  return forgedDirectory();
}

// A CMS Attribute: the type, then a SET of values. The values are written in the order given, so a
// caller with several must bring them in DER order.
Node attribute(const char* type, std::vector<Node> values) {
  return Node::of(der::kSequence, {Node::oid(type), Node::of(der::kSet, std::move(values))});
}

// The genuine signature with the unsigned parts changed.
Scenario afterSigning(const Edit& edit) {
  // signedBy takes two edits of the CMS: the second argument acts before the signature is made,
  // the third after it. Used here, the signature still verifies, so a refusal is about the part
  // that was changed.
  return signedBy(world(), {}, edit);
}

// The genuine signature with one unsigned attribute.
Scenario withUnsignedAttribute(const char* type, Node value) {
  return afterSigning([&](Node& cms) {
    // The unsigned attributes are SignerInfo's last, optional field, so appending puts them in
    // place. The tag [1] is implicit: it replaces the SET's tag, and the attribute stands directly
    // in it.
    signerInfoOf(cms).children.push_back(
        Node::of(der::contextTag(1, true), {attribute(type, {value})}));
  });
}

// A Name of one attribute.
Node nameOfOne(const char* type, Node value) {
  // A Name is a SEQUENCE of SETs of type and value pairs; here there is one set with one pair.
  return Node::of(der::kSequence,
                  {Node::of(der::kSet, {Node::of(der::kSequence, {Node::oid(type), value})})});
}

// NameConstraints with a directory name subtree: [0] permitted or [1] excluded.
Node nameConstraints(bool permitted, const Node& name) {
  // GeneralName's directoryName is [4], and explicit because Name is a CHOICE, so the Name keeps
  // its own SEQUENCE inside the tag. The subtree's minimum is left out, as DER wants for its
  // default of 0.
  Node subtree = Node::of(der::kSequence, {Node::of(der::contextTag(4, true), {name})});
  return Node::of(der::kSequence, {Node::of(der::contextTag(permitted ? 0 : 1, true), {subtree})});
}

// The subject's first attribute whose type is oid.
Node& subjectValue(Node& tbs, const char* type) {
  // Index 5 is the subject only while the version field is present. Just the first pair of each
  // set is looked at. The result refers into tbs, so callers change the certificate by assigning
  // to it.
  for (Node& rdn : tbs.children.at(5).children)
    if (der::oidText(rdn.children.at(0).children.at(0).bytes) == type)
      return rdn.children.at(0).children.at(1);
  throw std::runtime_error("no such attribute");
}

// The bytes are the whole content of the BIT STRING: first the number of unused low bits, then the
// bits from the top down. 0x80 is digitalSignature, 0x04 keyCertSign and 0x02 cRLSign, so {0x07,
// 0x80} says digitalSignature alone.
void setKeyUsage(Node& tbs, std::vector<uint8_t> bits) {
  setExtension(tbs, oid::kKeyUsage, true, Node::primitive(der::kBitString, std::move(bits)));
}

// The signature made by the signing tool itself, with its own development PKI.
Scenario signingToolSignature() {
  // An array and not a literal, because mkdtemp writes the directory's name over the X's.
  char tmpl[] = "/tmp/profile-test-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  makeDevelopmentPki(dir, kTeam);
  std::vector<uint8_t> file =
      sign(std::vector<uint8_t>(4096, 0x90), "tavlen",
           SigningFiles{dir + "/team.key", dir + "/team.crt", dir + "/chain.crt"});
  // The root goes into the scenario as its anchor. It must be read before the directory is removed
  // below, and the same holds for the keys and certificates that sign() was given.
  std::ifstream in(dir + "/root.crt");
  std::stringstream pem;
  pem << in.rdbuf();
  std::system(("rm -rf " + dir).c_str());
  std::optional<SignatureLayout> layout = findSignature(file);
  if (!layout)
    throw std::runtime_error("the signing tool's file has no signature");
  Scenario s;
  s.cms.assign(layout->cms.begin(), layout->cms.end());
  s.directory.assign(layout->directory.begin(), layout->directory.end());
  s.anchors = certificatesInPem(pem.str());
  // This chain was made just now by the tool, so it is judged at the real time and not at kNow.
  s.now = time(nullptr);
  return s;
}

// One row of the table. make builds the scenario when the test reaches the row. Where
// opensslAccepts is empty, OpenSSL's verdict is not pinned down, but the test still refuses a row
// that we accept and OpenSSL does not.
struct Case {
  std::string name;
  std::function<Scenario()> make;
  bool weAccept;
  std::optional<bool> opensslAccepts;  // stated where the row is about OpenSSL's verdict
};

std::vector<Case> cases() {
  const Key& other = allKeys().other;
  // Changes one certificate and leaves the other two genuine, so that a refusal has a single
  // cause.
  auto editIntermediate = [](Edit e) { return world({}, e); };
  auto editLeaf = [](Edit e) { return world({}, {}, e); };
  // An extension is its OID, an optional critical flag and the value, so the flag goes in at
  // position 1. The extension must already be in the certificate and have no flag yet.
  auto criticalSki = [](Node& t) {
    Node* ski = extensionIn(t, oid::kSubjectKeyId);
    ski->children.insert(ski->children.begin() + 1, Node::primitive(der::kBoolean, {0xFF}));
  };
  return {
      // Genuine signatures of the profile.
      {"genuine", [] { return signedBy(world()); }, true, true},
      {"the signing tool's own signature", signingToolSignature, true, true},
      {"CN as PrintableString",
       [&] {
         // The text's bytes are kept and only the string type changes. T61String and BMPString,
         // further down, are refused.
         return signedBy(editLeaf([](Node& tbs) {
           std::vector<uint8_t> text = subjectValue(tbs, oid::kCommonName).bytes;
           subjectValue(tbs, oid::kCommonName) = Node::primitive(der::kPrintableString, text);
         }));
       },
       true, true},

      // keyUsage as DER defines it: digitalSignature, with keyCertSign and cRLSign in the
      // unused bits.
      {"keyUsage bits in the unused bits",
       [&] { return signedBy(editIntermediate([](Node& t) {
               // 0x86 is 1000 0110, and the leading 0x03 makes the low three bits unused. A reader
               // that ignores that count would see 0x04 and 0x02 and take this for an authority's
               // key usage.
               setKeyUsage(t, {0x03, 0x86});
             })); },
       false, false},
      {"keyUsage with a trailing zero byte",
       [&] {
         // 0x06 sets keyCertSign and cRLSign, which are right for an authority, so just the form
         // is at stake. DER drops trailing zero bits and would write 0x01, 0x06.
         return signedBy(editIntermediate([](Node& t) { setKeyUsage(t, {0x00, 0x06, 0x00}); }));
       },
       false, std::nullopt},
      {"keyUsage digitalSignature only on the intermediate",
       [&] { return signedBy(editIntermediate([](Node& t) {
               // Seven unused bits leave one, digitalSignature, so this intermediate has no right
               // to sign the leaf's certificate.
               setKeyUsage(t, {0x07, 0x80});
             })); },
       false, false},

      // nameConstraints, marked critical or not, anywhere in the chain.
      {"nameConstraints not critical, leaf outside the permitted subtree",
       [&] {
         // The one permitted subtree is another organization, which puts the leaf's subject
         // outside it. The constraint binds although the extension is not critical.
         return signedBy(editIntermediate([](Node& t) {
           setExtension(t, kNameConstraints, false,
                        nameConstraints(true, nameOfOne("2.5.4.10", Node::utf8("Elsewhere"))));
         }));
       },
       false, false},
      {"nameConstraints not critical on the root, leaf in an excluded subtree",
       [&] {
         // The excluded subtree is the leaf's entire subject, so the leaf falls within it. The
         // inner world() is built just to read that name.
         World w = world([](Node& t) {
           setExtension(t, kNameConstraints, false, nameConstraints(false, world().leaf.subject()));
         });
         return signedBy(w);
       },
       false, false},
      {"nameConstraints critical, leaf inside the permitted subtree",
       [&] {
         // The leaf satisfies this constraint, so our refusal is of the extension itself and not
         // of the name.
         return signedBy(editIntermediate([](Node& t) {
           setExtension(t, kNameConstraints, true, nameConstraints(true, world().leaf.subject()));
         }));
       },
       false, std::nullopt},

      // authorityKeyIdentifier.
      {"AKI names another key",
       [&] {
         // The leaf is still signed by the genuine intermediate; just the key identifier, field
         // [0], points elsewhere.
         return signedBy(editLeaf([&](Node& t) {
           setExtension(t, oid::kAuthorityKeyId, false,
                        Node::of(der::kSequence,
                                 {Node::primitive(der::contextTag(0, false), other.keyId())}));
         }));
       },
       false, false},
      {"AKI undecodable",
       [&] {
         // An OCTET STRING stands where the SEQUENCE of an AuthorityKeyIdentifier belongs, and its
         // content announces five bytes (0x05) but has one.
         return signedBy(editLeaf([&](Node& t) {
           setExtension(t, oid::kAuthorityKeyId, false,
                        Node::primitive(der::kOctetString, {0x80, 0x05, 0x01}));
         }));
       },
       false, false},
      {"AKI critical",
       [&] {
         return signedBy(editLeaf([&](Node& t) {
           Node* aki = extensionIn(t, oid::kAuthorityKeyId);
           aki->children.insert(aki->children.begin() + 1, Node::primitive(der::kBoolean, {0xFF}));
         }));
       },
       false, std::nullopt},
      // subjectKeyIdentifier: never critical either; OpenSSL does not handle it critical.
      {"SKI critical on the intermediate", [&] { return signedBy(editIntermediate(criticalSki)); },
       false, false},
      {"SKI critical on the leaf", [&] { return signedBy(editLeaf(criticalSki)); }, false, false},
      {"AKI with issuer and serial",
       [&] {
         // The key identifier in [0] is the right one, so the refusal is for the serial number in
         // [2] beside it. No issuer name [1] is written.
         return signedBy(editLeaf([&](Node& t) {
           setExtension(
               t, oid::kAuthorityKeyId, false,
               Node::of(der::kSequence,
                        {Node::primitive(der::contextTag(0, false), keys().intermediate.keyId()),
                         Node::primitive(der::contextTag(2, false), {0x01})}));
         }));
       },
       false, std::nullopt},

      // The unsigned parts of the signature.
      {"digestAlgorithms empty",
       [] {
         // SignedData's fields by index, as the rows below use them: 0 version, 1 digest
         // algorithms, 2 the content's type and content, 3 certificates; the signer infos come
         // last.
         return afterSigning([](Node& cms) { signedDataOf(cms).children.at(1).children.clear(); });
       },
       false, std::nullopt},
      {"digestAlgorithms with SHA-384 beside SHA-256",
       [] {
         return afterSigning([](Node& cms) {
           Node& set = signedDataOf(cms).children.at(1);
           set.children.push_back(Node::of(der::kSequence, {Node::oid("2.16.840.1.101.3.4.2.2")}));
           // DER orders the elements of a SET OF by their encoding. Sorting leaves the extra
           // algorithm as the one thing wrong with this row.
           sortSet(set);
         });
       },
       false, std::nullopt},
      {"digest algorithm with NULL parameters",
       [] {
         // The same algorithm with its parameters written as NULL instead of being left out.
         return afterSigning([](Node& cms) {
           signedDataOf(cms).children.at(1).children.at(0).children.push_back(
               Node::primitive(der::kNull, {}));
         });
       },
       false, std::nullopt},
      {"CRLs present",
       [] {
         return afterSigning([](Node& cms) {
           // CRLs belong between the certificates and the signer infos, hence one before the end.
           // The field is empty: its presence alone is enough for the refusal.
           std::vector<Node>& parts = signedDataOf(cms).children;
           parts.insert(parts.end() - 1, Node::of(der::contextTag(1, true), {}));
         });
       },
       false, std::nullopt},
      {"no certificates",
       [] {
         return afterSigning([](Node& cms) {
           // Without the certificates field the signature no longer brings the leaf, so the
           // signer's key cannot be found.
           std::vector<Node>& parts = signedDataOf(cms).children;
           parts.erase(parts.begin() + 3);
         });
       },
       false, false},
      {"unsigned attribute",
       [] {
         return withUnsignedAttribute("1.2.840.113549.1.9.25.3",
                                      Node::primitive(der::kOctetString, {1}));
       },
       false, std::nullopt},
      {"contentType among the unsigned attributes",
       [] { return withUnsignedAttribute(oid::kContentTypeAttribute, Node::oid(oid::kData)); },
       false, std::nullopt},
      {"messageDigest among the unsigned attributes",
       [] {
         // The digest is the right one for the directory, so the row is refused for where the
         // attribute stands and not for its value.
         return withUnsignedAttribute(oid::kMessageDigestAttribute,
                                      Node::primitive(der::kOctetString, sha256(directory())));
       },
       false, std::nullopt},
      {"signingTime among the unsigned attributes",
       [] { return withUnsignedAttribute(oid::kSigningTimeAttribute, timeNode(kNow)); }, false,
       std::nullopt},
      {"SignedData version padded",
       [] {
         // The value is still 1, but DER writes an INTEGER in the fewest bytes, so the leading
         // zero is not allowed.
         return afterSigning([](Node& cms) {
           signedDataOf(cms).children.at(0).bytes = {0x00, 0x01};
         });
       },
       false, std::nullopt},
      {"SignedData version 3",
       [] {
         // Version 3 in the outer structure alone; the SignerInfo keeps the version that goes with
         // naming its signer by issuer and serial. The last row of the table has the form that
         // calls for 3.
         return afterSigning([](Node& cms) { signedDataOf(cms).children.at(0).bytes = {0x03}; });
       },
       false, std::nullopt},
      {"SignerInfo version padded",
       [] {
         return afterSigning([](Node& cms) {
           signerInfoOf(cms).children.at(0).bytes = {0x00, 0x01};
         });
       },
       false, std::nullopt},
      {"signingTime twice",
       [] {
         // The edit comes before signing, so the signature covers it and verifies. What is wrong
         // is a second value inside the one signingTime attribute.
         return signedBy(world(), [](Node& cms) {
           for (Node& a : signedAttributesOf(cms).children)
             if (der::oidText(a.children.at(0).bytes) == oid::kSigningTimeAttribute)
               a.children.at(1).children.push_back(timeNode(kNow + 1));
         });
       },
       false, false},
      {"countersignature signed",
       [] {
         // CMS allows a countersignature among the unsigned attributes only. The value is a copy
         // of the SignerInfo as it stands before signing.
         return signedBy(world(), [](Node& cms) {
           signedAttributesOf(cms).children.push_back(
               attribute(kCountersignature, {signerInfoOf(cms)}));
         });
       },
       false, false},
      {"no signing time",
       [] {
         // Signing time is optional in CMS, so OpenSSL accepts; our profile requires it. The
         // attribute is removed before signing, so the signature itself still holds.
         return signedBy(world(), [](Node& cms) {
           std::erase_if(signedAttributesOf(cms).children, [](const Node& a) {
             return der::oidText(a.children.at(0).bytes) == oid::kSigningTimeAttribute;
           });
         });
       },
       false, true},
      {"attributes out of order",
       [] {
         return signedBy(
             world(),
             [](Node& cms) {
               // Exchanging the first and last attribute is enough to break DER's order. The final
               // false keeps signedBy from sorting them again before it signs.
               std::vector<Node>& a = signedAttributesOf(cms).children;
               std::swap(a.front(), a.back());
             },
             {}, false);
       },
       false, std::nullopt},

      // Certificates in DER's one form and the profile's.
      {"padded serial",
       [&] { return signedBy(editLeaf([](Node& t) {
               // Serial 1 with a needless leading zero byte, which DER's shortest form rules out.
               t.children.at(1).bytes = {0x00, 0x01};
             })); },
       false, std::nullopt},
      {"negative serial",
       [&] { return signedBy(editLeaf([](Node& t) { t.children.at(1).bytes = {0x81}; })); }, false,
       std::nullopt},
      {"CN as T61String",
       [&] {
         // 0x14 is the tag of T61String. The bytes stay the same, so just the string type is at
         // stake.
         return signedBy(editLeaf([](Node& t) { subjectValue(t, oid::kCommonName).tag = 0x14; }));
       },
       false, std::nullopt},
      {"CN as BMPString",
       [&] {
         return signedBy(editLeaf([](Node& t) {
           // BMPString has two bytes to a character, so this is a well-formed "x" of a type the
           // profile does not take.
           subjectValue(t, oid::kCommonName) = Node::primitive(der::kBmpString, {0x00, 'x'});
         }));
       },
       false, std::nullopt},
      {"O of invalid UTF-8",
       [&] {
         return signedBy(editLeaf([](Node& t) {
           // 0xC3 opens a two-byte UTF-8 sequence and must be followed by a byte from 0x80 to
           // 0xBF; 0x28 is not one.
           subjectValue(t, "2.5.4.10").bytes = {'T', 0xC3, 0x28};
         }));
       },
       false, std::nullopt},
      {"two values in one set",
       [&] {
         return signedBy(editLeaf([](Node& t) {
           // The first set of the subject gets a second type and value pair. X.509 allows that;
           // the profile wants one to a set.
           Node& rdn = t.children.at(5).children.at(0);
           rdn.children.push_back(
               Node::of(der::kSequence, {Node::oid("2.5.4.10"), Node::utf8("Z")}));
           // Sorted, so that the row is refused for the second pair and not for the order of the
           // two.
           sortSet(rdn);
         }));
       },
       false, std::nullopt},
      {"critical flag as BOOLEAN 0x01",
       [&] {
         // BER takes any byte but zero as TRUE; DER takes 0xFF alone. Position 1 is the critical
         // flag, which the leaf's key usage extension carries.
         return signedBy(editLeaf(
             [](Node& t) { extensionIn(t, oid::kKeyUsage)->children.at(1).bytes = {0x01}; }));
       },
       false, std::nullopt},
      {"cA FALSE written out",
       [&] {
         // FALSE is the default of cA, and DER leaves defaults out: the same statement in DER is
         // an empty SEQUENCE.
         return signedBy(editLeaf([](Node& t) {
           setExtension(t, oid::kBasicConstraints, true,
                        Node::of(der::kSequence, {Node::primitive(der::kBoolean, {0x00})}));
         }));
       },
       false, std::nullopt},
      {"path length on a leaf",
       [&] {
         // The SEQUENCE holds a path length of 0 and no cA flag. A path length has a meaning for
         // authorities alone.
         return signedBy(editLeaf([](Node& t) {
           setExtension(t, oid::kBasicConstraints, true,
                        Node::of(der::kSequence, {Node::integer(0)}));
         }));
       },
       false, std::nullopt},
      {"unique identifier",
       [&] {
         return signedBy(editLeaf([](Node& t) {
           // The unique identifiers come after the public key and before the extensions, hence one
           // before the end. The first content byte says that no bits are unused.
           t.children.insert(t.children.end() - 1,
                             Node::primitive(der::contextTag(1, false), {0x00, 0x01}));
         }));
       },
       false, std::nullopt},
      {"policyConstraints not critical",
       [&] {
         return signedBy(editIntermediate([](Node& t) {
           // 0x80 is requireExplicitPolicy, with the value 0. The profile refuses the extension
           // although it is not marked critical, so it is not passed over as unknown.
           setExtension(t, kPolicyConstraints, false,
                        Node::of(der::kSequence, {Node::primitive(0x80, {0x00})}));
         }));
       },
       false, std::nullopt},
      {"subjectAltName",
       [&] {
         // 0x82 is a dNSName. The extension is well formed and not critical, and it is refused for
         // being there.
         return signedBy(editLeaf([](Node& t) {
           setExtension(t, kSubjectAltName, false,
                        Node::of(der::kSequence, {Node::primitive(0x82, {'x'})}));
         }));
       },
       false, std::nullopt},
      {"critical marker",
       [&] {
         return signedBy(editLeaf([](Node& t) {
           setExtension(t, kDeveloperIdLeafOid, true, Node::primitive(der::kNull, {}));
         }));
       },
       false, std::nullopt},

      // Chains: every candidate is tried, in order, with backtracking.
      {"expired root ahead in the anchors",
       [] {
         // Both anchors have the same name and key, so the leaf's chain fits either of them. The
         // search has to go past the expired one and find the valid one behind it.
         World w = world();
         w.anchors.insert(w.anchors.begin(),
                          issue(expiredTwin(rootSpec()), keys().root, nullptr).certificate);
         return signedBy(w);
       },
       true, true},
      {"expired intermediate carried first",
       [] { return signedBy(withIntermediateTwin([](CertSpec& t) { t = expiredTwin(t); })); }, true,
       true},
      {"an intermediate of another key carried first",
       [&] {
         // This certificate has the issuer's name but another key, so the leaf's authority key
         // identifier does not point to it and its key does not verify the leaf.
         World w = world();
         w.carried.insert(w.carried.begin(), issue(intermediateSpec(), other, &w.root).certificate);
         return signedBy(w);
       },
       true, true},
      // OpenSSL takes the first candidate valid now and does not look further when it fails,
      // so neither may we.
      {"an intermediate twin that may not issue carried first",
       [] {
         // An empty SEQUENCE leaves cA at its default, FALSE. Name, key and dates are right, so
         // OpenSSL settles on this twin and the genuine one behind it does not help.
         return signedBy(withIntermediateTwin({}, [](Node& t) {
           setExtension(t, oid::kBasicConstraints, true, Node::of(der::kSequence, {}));
         }));
       },
       false, false},
      {"an intermediate twin with a broken signature carried first",
       [&] {
         World w = withIntermediateTwin();
         // withIntermediateTwin puts the twin at the front, so front() is the twin. Signing it
         // with a key that is not the root's breaks its signature and nothing else.
         resignCertificate(w.carried.front(), other);
         return signedBy(w);
       },
       false, false},
      {"an intermediate twin named in other case carried first",
       [] {
         // OpenSSL compares names without regard to case, so to it the lower-case twin is still
         // the leaf's issuer.
         return signedBy(withIntermediateTwin([](CertSpec& twin) {
           // The parameter is unsigned char because std::tolower is undefined for negative values,
           // which a plain char may have.
           std::transform(twin.commonName.begin(), twin.commonName.end(), twin.commonName.begin(),
                          [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
         }));
       },
       false, true},
      {"only an expired intermediate",
       [] {
         World w = world();
         // The whole list is replaced, so no valid intermediate is left to fall back on, unlike
         // the rows above.
         w.carried = {
             w.leaf.certificate,
             issue(expiredTwin(intermediateSpec()), keys().intermediate, &w.root).certificate};
         return signedBy(w);
       },
       false, false},
      {"a maze of self-issued authorities",
       [] {
         // Fifteen authorities of one name and key, each issued by that name: every order of
         // them is a path, none reaching an anchor.
         World w = world();
         CertSpec maze = intermediateSpec();
         maze.commonName = "Maze";
         // Issued without an issuer, so it is self-signed. The leaf names it, but it is not put
         // among the carried certificates.
         Identity first = issue(maze, keys().intermediate, nullptr);
         w.leaf = issue(leafSpec(), keys().leaf, &first);
         w.carried = {w.leaf.certificate};
         // Serials 2 to 16 make fifteen different certificates, and any of them can be the issuer
         // of any other. Their orders number 15!, about 1.3 million million, so a search without a
         // bound would not come to an end.
         for (uint64_t i = 0; i < 15; ++i) {
           maze.serial = i + 2;
           w.carried.push_back(issue(maze, keys().intermediate, &first).certificate);
         }
         return signedBy(w);
       },
       false, false},

      // The rest of the profile: what both refuse.
      {"content attached",
       [] {
         return afterSigning([](Node& cms) {
           // The attached content is the directory that was signed, so our refusal is for its
           // being attached at all. It goes in an explicit [0] after the content type.
           signedDataOf(cms).children.at(2).children.push_back(Node::of(
               der::contextTag(0, true), {Node::primitive(der::kOctetString, directory())}));
         });
       },
       false, std::nullopt},
      {"content of another type",
       [] {
         return afterSigning([](Node& cms) {
           // The signed contentType attribute still names the old type, so the two no longer
           // agree.
           signedDataOf(cms).children.at(2).children.at(0) = Node::oid("1.2.840.113549.1.7.5");
         });
       },
       false, false},
      {"two signers",
       [] {
         return afterSigning([](Node& cms) {
           Node& infos = signedDataOf(cms).children.back();
           // The second signer info is a copy of the first, so its signature is as good; what is
           // wrong is that there are two.
           infos.children.push_back(infos.children.at(0));
         });
       },
       false, false},
      {"signature algorithm with NULL parameters",
       [] {
         return afterSigning([](Node& cms) {
           // SignerInfo's fields by index: 0 version, 1 signer, 2 digest algorithm, 3 signed
           // attributes, 4 signature algorithm, 5 signature. ECDSA with SHA-256 has its parameters
           // left out, not NULL.
           signerInfoOf(cms).children.at(4).children.push_back(Node::primitive(der::kNull, {}));
         });
       },
       false, std::nullopt},
      {"message digest of other content",
       [] {
         return signedBy(world(), [](Node& cms) {
           // One bit of the digest is flipped before signing. The signature over the attributes
           // verifies, so the comparison with the directory's own digest has to catch this.
           for (Node& a : signedAttributesOf(cms).children)
             if (der::oidText(a.children.at(0).bytes) == oid::kMessageDigestAttribute)
               a.children.at(1).children.at(0).bytes.at(0) ^= 1;
         });
       },
       false, false},
      {"another team",
       [&] {
         return signedBy(editLeaf([](Node& t) {
           // The leaf's organizational unit is where its team stands. The chain stays valid and
           // just the policy on the team fails.
           subjectValue(t, oid::kOrganizationalUnit) = Node::utf8("TEAM000002");
         }));
       },
       false, false},
      {"no code-signing usage",
       [&] {
         // X.509 itself does not restrict a certificate without this extension, so the refusal
         // comes from requiring the usage to be stated.
         return signedBy(editLeaf([](Node& t) { removeExtension(t, oid::kExtendedKeyUsage); }));
       },
       false, false},
      {"leaf key usage without digitalSignature",
       [&] { return signedBy(editLeaf([](Node& t) {
               // 0x40 with six unused bits is nonRepudiation alone, the bit next to
               // digitalSignature.
               setKeyUsage(t, {0x06, 0x40});
             })); }, false,
       false},
      {"expired leaf",
       [&] {
         // Validity is field 4, with the start at 0 and the end at 1. This row and the next two
         // fix the limits: the start must be at or before now, and the end after it.
         return signedBy(
             editLeaf([](Node& t) { t.children.at(4).children.at(1) = timeNode(kNow - 1); }));
       },
       false, false},
      {"now the leaf's last second",
       [&] {
         // The end itself no longer counts as valid. OpenSSL refuses a certificate whose end
         // equals the time of checking, and we must not accept what it refuses.
         return signedBy(
             editLeaf([](Node& t) { t.children.at(4).children.at(1) = timeNode(kNow); }));
       },
       false, false},
      {"now the leaf's first second",
       [&] {
         return signedBy(
             editLeaf([](Node& t) { t.children.at(4).children.at(0) = timeNode(kNow); }));
       },
       true, true},
      {"path length exceeded",
       [] {
         // A path length of 0 on the root allows no authority beneath it, and the genuine chain
         // has one, the intermediate.
         return signedBy(world([](Node& t) {
           setExtension(t, oid::kBasicConstraints, true,
                        Node::of(der::kSequence,
                                 {Node::primitive(der::kBoolean, {0xFF}), Node::integer(0)}));
         }));
       },
       false, false},
      {"intermediate not an authority",
       [&] {
         return signedBy(editIntermediate([](Node& t) {
           setExtension(t, oid::kBasicConstraints, true, Node::of(der::kSequence, {}));
         }));
       },
       false, false},

      // Narrower than OpenSSL on purpose.
      {"length in the long form",
       [] {
         Scenario s = signedBy(world());
         // The ContentInfo's OID again, its length 0x09 written as 0x81 0x09.
         s.cms.insert(s.cms.begin() + 5, 0x81);
         // The OID grew by one byte, so the SEQUENCE around it must too. The carry has to reach
         // the high byte: 0x05FF becomes 0x0600. This relies on the outer length being in two
         // bytes, as the 0x82 says.
         size_t length = (size_t{s.cms[2]} << 8 | s.cms[3]) + 1;  // 30 82 hi lo
         s.cms[2] = static_cast<uint8_t>(length >> 8);
         s.cms[3] = static_cast<uint8_t>(length);
         return s;
       },
       false, true},
      {"indefinite length",
       [] {
         Scenario s = signedBy(world());
         // The outer SEQUENCE again with an indefinite length and end-of-contents.
         std::optional<Node> outer = Node::parse(s.cms);
         // 0x80 as a length means that the content runs until two zero bytes. The children keep
         // their DER encoding, so the outer header is the one thing changed.
         std::vector<uint8_t> ber = {0x30, 0x80};
         for (const Node& c : outer->children) {
           std::vector<uint8_t> e = c.encode();
           ber.insert(ber.end(), e.begin(), e.end());
         }
         ber.insert(ber.end(), {0x00, 0x00});
         s.cms = ber;
         return s;
       },
       false, true},
      {"v1 root",
       [] {
         // The intermediate is issued under the same name and key as the v3 root.
         World w = world();
         Identity v1 = issue(rootSpec(), keys().root, nullptr, [](Node& t) {
           // With no version field a certificate is v1, and v1 has no extensions, so both have to
           // go.
           t.children.erase(t.children.begin());  // version
           t.children.pop_back();                 // extensions
         });
         w.root.certificate = v1.certificate;
         // The authority key identifier is taken out because the v1 root carries no subject key
         // identifier for it to match.
         w.intermediate = issue(intermediateSpec(), keys().intermediate, &w.root,
                                [](Node& t) { removeExtension(t, oid::kAuthorityKeyId); });
         w.leaf = issue(leafSpec(), keys().leaf, &w.intermediate);
         // Both lists are filled again after the certificates are reissued; otherwise the scenario
         // would still carry and trust the earlier ones.
         w.carried = {w.leaf.certificate, w.intermediate.certificate};
         w.anchors = {w.root.certificate};
         return signedBy(w);
       },
       false, true},
      {"other curve",
       [] {
         World w = world();
         // Just the intermediate's key is on the other curve. The leaf keeps its usual key, so the
         // signature over the attributes is an ordinary one.
         w.intermediate = issue(intermediateSpec(), Key::generate("P-384"), &w.root);
         // The certificate names ECDSA with SHA-256 and is signed with a P-384 key.
         w.leaf = issue(leafSpec(), keys().leaf, &w.intermediate);
         w.carried = {w.leaf.certificate, w.intermediate.certificate};
         return signedBy(w);
       },
       false, true},
      {"compressed point",
       [] {
         World w = world({}, [](Node& t) {
           // The public key's BIT STRING is 66 bytes: the count of unused bits, the 04 of an
           // uncompressed point, then x and y of 32 bytes each.
           std::vector<uint8_t>& bits = t.children.at(6).children.at(1).bytes;  // 00 04 x y
           // A compressed point is 02 or 03 followed by x, the choice being whether y is even or
           // odd. The last bit of y decides: a y ending in 0x5B is odd and gives 03. The result
           // has 34 bytes.
           std::vector<uint8_t> compressed = {0x00, static_cast<uint8_t>(0x02 | (bits.back() & 1))};
           compressed.insert(compressed.end(), bits.begin() + 2, bits.begin() + 34);
           bits = compressed;
         });
         return signedBy(w);
       },
       false, true},
      {"chain of 9",
       [] {
         World w = world();
         w.carried = {};
         Identity issuer = w.root;
         // Seven intermediates, each issued by the one before, make nine certificates with the
         // leaf and the root. Inserting at the front leaves the list running from the leaf up to
         // the root.
         for (uint64_t i = 0; i < 7; ++i) {
           CertSpec spec = intermediateSpec();
           spec.commonName += " " + std::to_string(i);
           issuer = issue(spec, keys().intermediate, &issuer);
           w.carried.insert(w.carried.begin(), issuer.certificate);
         }
         w.leaf = issue(leafSpec(), keys().leaf, &issuer);
         w.carried.insert(w.carried.begin(), w.leaf.certificate);
         return signedBy(w);
       },
       false, true},
      {"signer by key identifier",
       [] {
         World w = world();
         return signedBy(w, {}, [&](Node& cms) {
           Node& info = signerInfoOf(cms);
           // CMS wants version 3 in the SignerInfo when the signer is named by key identifier, and
           // then in the SignedData too. None of these fields is covered by the signature, so they
           // can change after signing.
           info.children.at(0) = Node::integer(3);
           info.children.at(1) = Node::primitive(der::contextTag(0, false), keys().leaf.keyId());
           signedDataOf(cms).children.at(0) = Node::integer(3);
         });
       },
       false, true},
  };
}

// A verdict is empty for acceptance and otherwise gives the reason for refusal. The checks are
// EXPECTs, so a failing row does not keep the rows after it from running.
TEST(Profile, WhatWeAcceptOpenSslAcceptsAndEachRuleHolds) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Scenario s = c.make();
    std::string ours = ourVerdict(s), theirs = opensslVerdict(s);
    EXPECT_EQ(ours.empty(), c.weAccept) << "ours: " << ours;
    if (c.opensslAccepts) {
      EXPECT_EQ(theirs.empty(), *c.opensslAccepts) << "OpenSSL: " << theirs;
    }
    // Checked whatever the row states, so an acceptance by us that OpenSSL does not share fails
    // even where the row leaves OpenSSL's verdict open.
    if (ours.empty()) {
      EXPECT_EQ(theirs, "") << "we accept what OpenSSL refuses";
    }
  }
}

}  // namespace
}  // namespace tavlen::codesign::testing
