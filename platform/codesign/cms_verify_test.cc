#include "platform/codesign/cms_verify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/codesign/certificate.h"
#include "platform/codesign/der.h"
#include "platform/codesign/pki.h"
#include "platform/codesign/signature_format.h"
#include "platform/codesign/signing.h"
#include "platform/fs/files.h"

namespace tavlen::codesign {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list)
    out.push_back(static_cast<uint8_t>(b));
  return out;
}

TEST(Der, AcceptsOnlyDefiniteMinimalLengthsThatFit) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool ok;
  } cases[] = {
      {"short form", bytes({0x04, 0x02, 0xAA, 0xBB}), true},
      {"long form of 128",
       [] {
         std::vector<uint8_t> v = bytes({0x04, 0x81, 0x80});
         v.resize(3 + 128, 0x11);
         return v;
       }(),
       true},
      {"long form of a length the short form takes", bytes({0x04, 0x81, 0x02, 0xAA, 0xBB}), false},
      {"a leading zero length byte", bytes({0x04, 0x82, 0x00, 0x02, 0xAA, 0xBB}), false},
      {"indefinite length", bytes({0x30, 0x80, 0x00, 0x00}), false},
      {"length past the end", bytes({0x04, 0x03, 0xAA, 0xBB}), false},
      {"a five-byte length", bytes({0x04, 0x85, 0x01, 0x00, 0x00, 0x00, 0x00}), false},
      {"a multi-byte tag", bytes({0x1F, 0x81, 0x01, 0x00}), false},
      {"bytes after the element", bytes({0x05, 0x00, 0x00}), false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(der::only(c.data).has_value(), c.ok) << c.name;
}

// The values DER has one encoding for are read only in it: INTEGERs without a byte that repeats
// the sign, BOOLEAN TRUE as 0xFF, named bit lists with no trailing zero bits and every unused bit
// clear.
TEST(Der, ValuesHaveOneForm) {
  auto element = [](uint8_t tag, std::vector<uint8_t> content) {
    static std::vector<std::vector<uint8_t>> kept;  // the views below point into these
    kept.push_back(std::move(content));
    return der::Element{tag, kept.back(), {}};
  };
  struct IntegerCase {
    std::vector<uint8_t> content;
    bool minimal, positive;
  } integers[] = {
      {bytes({0x01}), true, true},
      {bytes({0x00, 0x80}), true, true},
      {bytes({0x00, 0x01}), false, false},
      {bytes({0xFF, 0x80}), false, false},
      {bytes({0x80}), true, false},
      {bytes({0x00}), true, false},
      {{}, false, false},
  };
  for (const IntegerCase& c : integers) {
    EXPECT_EQ(der::isMinimalInteger(c.content), c.minimal) << c.content.size();
    EXPECT_EQ(der::isPositiveInteger(element(der::kInteger, c.content)), c.positive);
  }
  EXPECT_TRUE(der::isTrue(element(der::kBoolean, bytes({0xFF}))));
  EXPECT_FALSE(der::isTrue(element(der::kBoolean, bytes({0x01}))));
  EXPECT_FALSE(der::isTrue(element(der::kBoolean, bytes({0xFF, 0xFF}))));
  struct BitsCase {
    std::vector<uint8_t> content;
    std::optional<uint16_t> bits;
  } bitLists[] = {
      {bytes({0x07, 0x80}), 0x0001},              // digitalSignature
      {bytes({0x01, 0x06}), 0x0060},              // keyCertSign, cRLSign
      {bytes({0x07, 0x80, 0x80}), 0x0101},        // digitalSignature, decipherOnly
      {bytes({0x07, 0x80, 0x00}), std::nullopt},  // a trailing zero byte
      {bytes({0x00, 0x80}), std::nullopt},        // seven trailing zero bits, not marked unused
      {bytes({0x03, 0x86}), std::nullopt},        // bits set among the unused ones
      {bytes({0x08, 0x80}), std::nullopt},        // more than seven unused bits
      {bytes({0x00}), 0},
  };
  for (const BitsCase& c : bitLists)
    EXPECT_EQ(der::namedBitsOf(element(der::kBitString, c.content)), c.bits)
        << int(c.content[0]) << " " << c.content.size();
}

TEST(Der, ReadsIdentifiersAndTimes) {
  EXPECT_EQ(der::oidText(bytes({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x63, 0x64, 0x06, 0x02, 0x06})),
            "1.2.840.113635.100.6.2.6");
  EXPECT_EQ(der::oidText(bytes({0x55, 0x04, 0x0B})), "2.5.4.11");
  EXPECT_FALSE(der::oidText(bytes({0x55, 0x80, 0x04})).has_value());  // a padded arc
  EXPECT_FALSE(der::oidText(bytes({0x55, 0x84})).has_value());        // cut in an arc

  auto time = [](uint8_t tag, const std::string& text) {
    der::Element e{tag, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, {}};
    return der::timeOf(e);
  };
  EXPECT_EQ(time(der::kUtcTime, "700101000000Z"), 0);
  EXPECT_EQ(time(der::kUtcTime, "491231235959Z"), 2524607999);  // 2049
  EXPECT_EQ(time(der::kUtcTime, "500101000000Z"), -631152000);  // 1950
  EXPECT_EQ(time(der::kGeneralizedTime, "20000229120000Z"), 951825600);
  for (const char* bad : {"20010229120000Z", "20001301000000Z", "20000101240000Z",
                          "20000101000000+0100", "2000010100000Z", "20000101000000z"})
    EXPECT_FALSE(time(der::kGeneralizedTime, bad).has_value()) << bad;
}

// A name's entries are all counted: one in a string form not read here stands as "", so a
// second OU cannot hide behind its encoding.
TEST(Der, EveryNameEntryCounts) {
  std::vector<uint8_t> name = bytes({0x30, 0x1E,                                            //
                                     0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0B,  //
                                     0x0C, 0x04, 'T',  'E',  'A',  'M',                     //
                                     0x31, 0x0D, 0x30, 0x0B, 0x06, 0x03, 0x55, 0x04, 0x0B,  //
                                     0x1C, 0x04, 0x00, 0x00, 0x00, 'X'});
  Certificate c;
  c.subject = name;
  EXPECT_EQ(c.subjectEntries("2.5.4.11"), (std::vector<std::string>{"TEAM", ""}));
  EXPECT_TRUE(c.subjectEntries("2.5.4.3").empty());
}

// Chains made to order under one development root, checked at chosen times.
class Chains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/cms-verify-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
    makeDevelopmentPki(dir_, kTeam);
  }
  static void TearDownTestSuite() { std::system(("rm -rf " + dir_).c_str()); }

  static std::string read(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  // The CMS signature over directory by the identity, and the verdict on it at time now.
  static std::string verdict(const SigningFiles& identity, int64_t now, CodeIdentity* id = nullptr,
                             const std::string& anchors = dir_ + "/root.crt") {
    std::vector<uint8_t> code(4096, 0x90);
    std::vector<uint8_t> file = sign(code, "tavlen", identity);
    std::optional<SignatureLayout> layout = findSignature(file);
    EXPECT_TRUE(layout.has_value());
    CodeIdentity scratch;
    return verifySignedDirectory(layout->cms, layout->directory, kTeam, anchors, now,
                                 id ? *id : scratch);
  }

  static inline const std::string kTeam = "TEAM000001";
  static std::string dir_;
};

std::string Chains::dir_;

TEST_F(Chains, EveryCertificateMustBeValidAtTheTime) {
  SigningFiles team{dir_ + "/team.key", dir_ + "/team.crt", dir_ + "/chain.crt"};
  // The times when all three are valid: the certificates were made a moment apart, so their
  // dates can differ by a second.
  int64_t from = INT64_MIN, until = INT64_MAX;
  for (const char* name : {"/team.crt", "/intermediate.crt", "/root.crt"}) {
    std::vector<std::vector<uint8_t>> der = certificatesInPem(read(dir_ + name));
    ASSERT_EQ(der.size(), 1u) << name;
    std::optional<Certificate> c = parseCertificate(der[0]);
    ASSERT_TRUE(c.has_value()) << name;
    from = std::max(from, c->notBefore);
    until = std::min(until, c->notAfter);
  }
  CodeIdentity id;
  EXPECT_EQ(verdict(team, time(nullptr), &id), "");
  ASSERT_EQ(id.chain.size(), 3u);
  EXPECT_EQ(id.chain[0].organizationalUnits, std::vector<std::string>{kTeam});
  EXPECT_TRUE(id.chain[1].extensionOids.count(kDeveloperIdIntermediateOid));
  EXPECT_TRUE(id.platformAnchored);
  EXPECT_NE(verdict(team, from - 1), "");
  EXPECT_EQ(verdict(team, from), "");
  EXPECT_EQ(verdict(team, until - 1), "");
  EXPECT_NE(verdict(team, until), "");  // notAfter's own second is past, as OpenSSL counts it
}

TEST_F(Chains, OnlyCertificateAuthoritiesIssue) {
  // A certificate that may not issue, between our intermediate and a team leaf.
  std::string base = dir_ + "/not-ca";
  issueCertificate({"Not An Authority", {}, false, false, {kDeveloperIdIntermediateOid}},
                   base + ".crt", base + ".key", dir_ + "/intermediate.crt",
                   dir_ + "/intermediate.key");
  std::string leaf = dir_ + "/under-not-ca";
  issueCertificate({"Developer ID Application", {kTeam}, false, true, {kDeveloperIdLeafOid}},
                   leaf + ".crt", leaf + ".key", base + ".crt", base + ".key");
  std::ofstream(dir_ + "/not-ca-chain.crt") << read(base + ".crt") << read(dir_ + "/chain.crt");
  std::string why =
      verdict({leaf + ".key", leaf + ".crt", dir_ + "/not-ca-chain.crt"}, time(nullptr));
  EXPECT_NE(why.find("not a certificate authority"), std::string::npos) << why;
}

TEST_F(Chains, CertificatesParseOnlyWhole) {
  std::vector<std::vector<uint8_t>> der = certificatesInPem(read(dir_ + "/team.crt"));
  ASSERT_EQ(der.size(), 1u);
  ASSERT_TRUE(parseCertificate(der[0]).has_value());
  for (size_t cut : {size_t{1}, size_t{10}, der[0].size() / 2})
    EXPECT_FALSE(parseCertificate(std::span(der[0]).first(der[0].size() - cut)).has_value());
  std::vector<uint8_t> longer = der[0];
  longer.push_back(0);
  EXPECT_FALSE(parseCertificate(longer).has_value());
}

// Chains end in a root of the anchors file: an intermediate there anchors nothing.
TEST_F(Chains, OnlyRootsAnchor) {
  SigningFiles team{dir_ + "/team.key", dir_ + "/team.crt", dir_ + "/chain.crt"};
  std::string intermediateOnly = dir_ + "/intermediate-only.pem";
  std::string both = dir_ + "/intermediate-and-root.pem";
  std::ofstream(intermediateOnly) << read(dir_ + "/intermediate.crt");
  std::ofstream(both) << read(dir_ + "/intermediate.crt") << read(dir_ + "/root.crt");
  EXPECT_NE(verdict(team, time(nullptr), nullptr, intermediateOnly), "");
  EXPECT_EQ(verdict(team, time(nullptr), nullptr, both), "");
}

// ECDSA signatures are read in DER's one form: the same integers with a needless leading zero
// are refused, though they are the same numbers.
TEST_F(Chains, SignatureIntegersHaveOneForm) {
  std::vector<std::vector<uint8_t>> teamDer = certificatesInPem(read(dir_ + "/team.crt"));
  std::vector<std::vector<uint8_t>> issuerDer = certificatesInPem(read(dir_ + "/intermediate.crt"));
  ASSERT_EQ(teamDer.size(), 1u);
  ASSERT_EQ(issuerDer.size(), 1u);
  std::optional<Certificate> team = parseCertificate(teamDer[0]);
  std::optional<Certificate> issuer = parseCertificate(issuerDer[0]);
  ASSERT_TRUE(team && issuer);
  // SEQUENCE { INTEGER r, INTEGER s }, all lengths short: r again with a zero in front.
  std::vector<uint8_t> sig(team->signature.begin(), team->signature.end());
  ASSERT_EQ(sig[2], der::kInteger);
  std::vector<uint8_t> padded = {sig[0], static_cast<uint8_t>(sig[1] + 1), sig[2],
                                 static_cast<uint8_t>(sig[3] + 1), 0x00};
  padded.insert(padded.end(), sig.begin() + 4, sig.end());
  EXPECT_TRUE(verifyEcdsaP256Sha256(issuer->publicKey, team->tbs, sig));
  EXPECT_FALSE(verifyEcdsaP256Sha256(issuer->publicKey, team->tbs, padded));
}

// A link that verified is remembered, but only for the very same certificate and issuer key:
// another issuer, or the certificate with one byte of its signature changed, is verified anew.
TEST_F(Chains, RememberedLinksAreTheExactOnes) {
  auto only = [&](const std::string& file) {
    std::vector<std::vector<uint8_t>> der = certificatesInPem(read(dir_ + "/" + file));
    EXPECT_EQ(der.size(), 1u);
    return der.at(0);
  };
  std::vector<uint8_t> teamDer = only("team.crt"), intermediateDer = only("intermediate.crt"),
                       rootDer = only("root.crt");
  std::vector<uint8_t> alteredDer = teamDer;
  alteredDer.back() ^= 0x01;  // the last byte of the signature's s
  std::optional<Certificate> team = parseCertificate(teamDer),
                             intermediate = parseCertificate(intermediateDer),
                             root = parseCertificate(rootDer),
                             altered = parseCertificate(alteredDer);
  ASSERT_TRUE(team && intermediate && root && altered);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(signedBy(*team, *intermediate));
    EXPECT_FALSE(signedBy(*team, *root));
    EXPECT_FALSE(signedBy(*altered, *intermediate));
  }
}

}  // namespace
}  // namespace tavlen::codesign
