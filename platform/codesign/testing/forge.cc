/*
 * Builds certificates and CMS signatures as trees of DER nodes that stay editable until they are
 * encoded. issue and signDirectory both lay out the whole structure with an empty signature first,
 * then have resignCertificate or resignAttributes encode the signed part and fill the signature
 * in, so a caller can edit a tree and sign it again the same way. Parts are found by position or
 * tag, and the references handed out point into the caller's tree. Failing key operations throw,
 * except that fromPem returns nullopt.
 */
#include "platform/codesign/testing/forge.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <time.h>

#include <algorithm>
#include <stdexcept>

#include "platform/codesign/der.h"
#include "platform/codesign/oids.h"

namespace tavlen::codesign::testing {
namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("forge: ") + what);
}

std::vector<uint8_t> sha256Of(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(bytes.data(), bytes.size(), out.data());
  return out;
}

Node algorithm(const char* oid) {
  return Node::of(der::kSequence, {Node::oid(oid)});
}

Node nameOf(const CertSpec& spec) {
  Node name = Node::of(der::kSequence, {});
  auto add = [&](const char* type, const std::string& value) {
    name.children.push_back(
        Node::of(der::kSet, {Node::of(der::kSequence, {Node::oid(type), Node::utf8(value)})}));
  };
  add(oid::kCommonName, spec.commonName);
  for (const std::string& ou : spec.organizationalUnits)
    add(oid::kOrganizationalUnit, ou);
  add("2.5.4.10", "Tavlen Development");
  return name;
}

Node extension(const std::string& oid, bool critical, const Node& value) {
  Node e = Node::of(der::kSequence, {Node::oid(oid)});
  // DER leaves out a value equal to its default, so critical is written only when true.
  if (critical)
    e.children.push_back(Node::primitive(der::kBoolean, {0xFF}));
  e.children.push_back(Node::primitive(der::kOctetString, value.encode()));
  return e;
}

// Relies on the extensions being the last child of tbs; when they are not there, an empty list is
// appended. The reference is good until tbs.children changes.
Node& extensionList(Node& tbs) {
  if (tbs.children.empty() || tbs.children.back().tag != der::contextTag(3, true))
    tbs.children.push_back(Node::of(der::contextTag(3, true), {Node::of(der::kSequence, {})}));
  return tbs.children.back().children.at(0);
}

bool isExtension(const Node& e, const std::string& oid) {
  return !e.children.empty() && e.children[0].tag == der::kOid &&
         der::oidText(e.children[0].bytes) == oid;
}

}  // namespace

Key Key::generate(const char* curve) {
  Key k;
  // Copies of a Key share this one EVP_PKEY, freed with the last of them.
  k.key_.reset(EVP_EC_gen(curve), EVP_PKEY_free);
  if (!k.key_)
    fail("cannot make a key");
  return k;
}

std::optional<Key> Key::fromPem(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> in(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  Key k;
  k.key_.reset(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr,
               EVP_PKEY_free);
  // OpenSSL reports P-256 under the name prime256v1, so a PEM key on another curve, or one without
  // a group, gives nullopt.
  char group[32] = {};
  if (!k.key_ || !EVP_PKEY_get_group_name(k.key_.get(), group, sizeof group, nullptr) ||
      std::string_view(group) != "prime256v1")
    return std::nullopt;
  return k;
}

std::vector<uint8_t> Key::subjectPublicKeyInfo() const {
  unsigned char* made = nullptr;
  int n = i2d_PUBKEY(key_.get(), &made);
  if (n <= 0)
    fail("cannot encode a public key");
  std::vector<uint8_t> out(made, made + n);
  OPENSSL_free(made);
  return out;
}

std::vector<uint8_t> Key::sign(std::span<const uint8_t> message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size()) != 1)
    fail("cannot sign");
  // The first call gave only the largest possible size. A P-256 signature takes at most 72 bytes
  // but is often shorter, since its two integers vary in length, so the second call's n trims the
  // buffer.
  std::vector<uint8_t> out(n);
  if (EVP_DigestSign(ctx.get(), out.data(), &n, message.data(), message.size()) != 1)
    fail("cannot sign");
  out.resize(n);
  return out;
}

// Hashes the whole SubjectPublicKeyInfo, not just the key bits. issue uses this for both the
// subject and the authority identifier, so the two agree along a chain.
std::vector<uint8_t> Key::keyId() const {
  std::vector<uint8_t> id = sha256Of(subjectPublicKeyInfo());
  id.resize(20);
  return id;
}

Node timeNode(int64_t t) {
  time_t seconds = static_cast<time_t>(t);
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char text[32];
  // UTCTime has a two-digit year, read as 1950 to 2049. kValidUntil gives tm_year 136, hence 2036
  // and "360101000000Z"; the first second of 2050 becomes "20500101000000Z".
  bool utc = parts.tm_year + 1900 < 2050;
  strftime(text, sizeof text, utc ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &parts);
  std::string s = text;
  return Node::primitive(utc ? der::kUtcTime : der::kGeneralizedTime, {s.begin(), s.end()});
}

const Node& Identity::subject() const {
  const std::vector<Node>& parts = tbs().children;
  return parts.at(parts.at(0).tag == der::contextTag(0, true) ? 5 : 4);
}

Identity issue(const CertSpec& spec, const Key& key, const Identity* issuer,
               const std::function<void(Node& tbs)>& edit) {
  std::optional<Node> spki = Node::parse(key.subjectPublicKeyInfo());
  if (!spki)
    fail("cannot read a public key");
  Node subject = nameOf(spec);
  // The integer 2 means version 3, which extensions need. The issuer's subject is copied as it
  // stands, so an edit made to it carries over to this issuer field and the names still chain.
  Node tbs =
      Node::of(der::kSequence,
               {Node::of(der::contextTag(0, true), {Node::integer(2)}), Node::integer(spec.serial),
                algorithm(oid::kEcdsaSha256), issuer ? issuer->subject() : subject,
                Node::of(der::kSequence, {timeNode(spec.notBefore), timeNode(spec.notAfter)}),
                subject, *spki});
  // An end-entity certificate gets an empty sequence, because cA is false by default and DER omits
  // it.
  setExtension(tbs, oid::kBasicConstraints, true,
               spec.authority ? Node::of(der::kSequence, {Node::primitive(der::kBoolean, {0xFF})})
                              : Node::of(der::kSequence, {}));
  // The first byte counts the unused low bits of the second: 0x01, 0x06 sets bits 5 and 6
  // (certificate and CRL signing), 0x07, 0x80 sets bit 0 alone (digital signature).
  setExtension(tbs, oid::kKeyUsage, true,
               Node::primitive(der::kBitString, spec.authority ? std::vector<uint8_t>{0x01, 0x06}
                                                               : std::vector<uint8_t>{0x07, 0x80}));
  setExtension(tbs, oid::kSubjectKeyId, false, Node::primitive(der::kOctetString, key.keyId()));
  if (issuer)
    setExtension(tbs, oid::kAuthorityKeyId, false,
                 Node::of(der::kSequence,
                          {Node::primitive(der::contextTag(0, false), issuer->key.keyId())}));
  if (spec.codeSigning)
    setExtension(tbs, oid::kExtendedKeyUsage, false,
                 Node::of(der::kSequence, {Node::oid(oid::kCodeSigningUsage)}));
  for (const std::string& marker : spec.markers)
    setExtension(tbs, marker, false, Node::primitive(der::kNull, {}));
  // Runs after the extensions are in place, so it can change or remove them, and before signing,
  // so the signature covers the result.
  if (edit)
    edit(tbs);
  Identity made{key, Node::of(der::kSequence, {tbs, algorithm(oid::kEcdsaSha256),
                                               Node::primitive(der::kBitString, {0})})};
  resignCertificate(made.certificate, issuer ? issuer->key : key);
  return made;
}

void resignCertificate(Node& certificate, const Key& key) {
  std::vector<uint8_t> signature = key.sign(certificate.children.at(0).encode());
  signature.insert(signature.begin(), 0);  // no unused bits
  certificate.children.at(2).bytes = signature;
}

Node* extensionIn(Node& tbs, const std::string& oid) {
  if (tbs.children.empty() || tbs.children.back().tag != der::contextTag(3, true))
    return nullptr;
  for (Node& e : tbs.children.back().children.at(0).children)
    if (isExtension(e, oid))
      return &e;
  return nullptr;
}

// Replaces the first match whole, criticality included, and keeps its place in the list;
// removeExtension drops every match.
void setExtension(Node& tbs, const std::string& oid, bool critical, const Node& value) {
  Node made = extension(oid, critical, value);
  if (Node* e = extensionIn(tbs, oid))
    *e = made;
  else
    extensionList(tbs).children.push_back(made);
}

void removeExtension(Node& tbs, const std::string& oid) {
  std::vector<Node>& list = extensionList(tbs).children;
  std::erase_if(list, [&](const Node& e) { return isExtension(e, oid); });
}

void sortSet(Node& set) {
  // The three attributes of signDirectory begin 30 18, 30 1C and 30 2F, so the length byte alone
  // settles their order, which is already the sorted one.
  auto encodings = [](const Node& a, const Node& b) {
    std::vector<uint8_t> x = a.encode(), y = b.encode();
    size_t n = std::max(x.size(), y.size());
    x.resize(n, 0);
    y.resize(n, 0);
    return x < y;
  };
  std::stable_sort(set.children.begin(), set.children.end(), encodings);
}

Node signDirectory(std::span<const uint8_t> directory, const Identity& signer,
                   const std::vector<Node>& certificates, int64_t signingTime) {
  auto attribute = [](const char* type, Node value) {
    return Node::of(der::kSequence, {Node::oid(type), Node::of(der::kSet, {std::move(value)})});
  };
  Node attributes = Node::of(der::contextTag(0, true),
                             {attribute(oid::kContentTypeAttribute, Node::oid(oid::kData)),
                              attribute(oid::kSigningTimeAttribute, timeNode(signingTime)),
                              attribute(oid::kMessageDigestAttribute,
                                        Node::primitive(der::kOctetString, sha256Of(directory)))});
  const Node& tbs = signer.tbs();
  // Names the signer by issuer (child 3) and serial (child 1), positions that count the version as
  // child 0. The last octet string is the signature, empty until resignAttributes fills it.
  Node signerInfo =
      Node::of(der::kSequence, {Node::integer(1),
                                Node::of(der::kSequence, {tbs.children.at(3), tbs.children.at(1)}),
                                algorithm(oid::kSha256), attributes, algorithm(oid::kEcdsaSha256),
                                Node::primitive(der::kOctetString, {})});
  // The content info holds only its type: the directory itself stays outside, so the signature is
  // detached.
  Node signedData =
      Node::of(der::kSequence, {Node::integer(1), Node::of(der::kSet, {algorithm(oid::kSha256)}),
                                Node::of(der::kSequence, {Node::oid(oid::kData)}),
                                Node::of(der::contextTag(0, true), certificates),
                                Node::of(der::kSet, {signerInfo})});
  Node contentInfo = Node::of(der::kSequence, {Node::oid(oid::kSignedData),
                                               Node::of(der::contextTag(0, true), {signedData})});
  resignAttributes(contentInfo, signer.key);
  return contentInfo;
}

Node& signedDataOf(Node& contentInfo) {
  return contentInfo.children.at(1).children.at(0);
}

Node& signerInfoOf(Node& contentInfo) {
  return signedDataOf(contentInfo).children.back().children.at(0);
}

Node& signedAttributesOf(Node& contentInfo) {
  for (Node& n : signerInfoOf(contentInfo).children)
    if (n.tag == der::contextTag(0, true))
      return n;
  fail("no signed attributes");
}

void resignAttributes(Node& contentInfo, const Key& key, bool sort) {
  Node& attributes = signedAttributesOf(contentInfo);
  if (sort)
    sortSet(attributes);
  // CMS signs the attributes under the SET OF tag (0x31), although SignerInfo stores them as [0]
  // (0xA0); a signature over the stored encoding would not verify.
  Node asSet = Node::of(der::kSet, attributes.children);
  // Only direct children are looked at, so the octet string inside the message digest attribute is
  // left alone.
  for (Node& n : signerInfoOf(contentInfo).children)
    if (n.tag == der::kOctetString)
      n.bytes = key.sign(asSet.encode());
}

std::string pemOf(std::span<const uint8_t> der) {
  // Four characters for each three bytes begun, plus the NUL that EVP_EncodeBlock writes: 100
  // bytes need 137, and n is then 136, which prints as lines of 64, 64 and 8.
  std::string base64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(),
                          static_cast<int>(der.size()));
  base64.resize(static_cast<size_t>(n));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (size_t at = 0; at < base64.size(); at += 64)
    pem += base64.substr(at, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

}  // namespace tavlen::codesign::testing
