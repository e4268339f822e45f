// Test-only: certificates and CMS signatures of the signing tool's profile, made to order in
// memory with OpenSSL keys, so that any part can be changed and signed again (the profile table
// and the differential fuzz target). The programs never link this.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codesign/testing/der_tree.h"

namespace tavlen::codesign::testing {

// A P-256 key pair.
class Key {
 public:
  // curve: an OpenSSL group name; P-256 is the profile's, others make keys outside it.
  static Key generate(const char* curve = "P-256");
  // nullopt unless pem is an EC private key on P-256.
  static std::optional<Key> fromPem(std::string_view pem);
  std::vector<uint8_t> subjectPublicKeyInfo() const;
  // An ECDSA signature of message's SHA-256, as DER.
  std::vector<uint8_t> sign(std::span<const uint8_t> message) const;
  // The key identifier certificates of this key carry (20 bytes of its SHA-256).
  std::vector<uint8_t> keyId() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// 2026-01-01, 2027-06-01 and 2036-01-01 at midnight UTC: the forged certificates' validity by
// default, and the time the verdicts are asked for.
inline constexpr int64_t kValidFrom = 1767225600;
inline constexpr int64_t kNow = 1811808000;
inline constexpr int64_t kValidUntil = 2082758400;

struct CertSpec {
  std::string commonName;
  std::vector<std::string> organizationalUnits;
  bool authority = false;
  bool codeSigning = false;
  std::vector<std::string> markers;  // non-critical extensions of the platform's arc
  int64_t notBefore = kValidFrom, notAfter = kValidUntil;
  uint64_t serial = 1;
};

// A certificate and the key that belongs to it.
struct Identity {
  Key key;
  Node certificate;
  const Node& tbs() const { return certificate.children.at(0); }
  // The subject, after the validity (a version 1 certificate has no version first).
  const Node& subject() const;
};

// The certificate of spec for key, issued by issuer (nullptr: by itself), as pki.cc writes one;
// edit, when given, changes the signed part before it is signed.
Identity issue(const CertSpec& spec, const Key& key, const Identity* issuer,
               const std::function<void(Node& tbs)>& edit = {});
// Signs the certificate's signed part again with key.
void resignCertificate(Node& certificate, const Key& key);

// The extension oid in tbs, or nullptr.
Node* extensionIn(Node& tbs, const std::string& oid);
// Replaces extension oid in tbs or adds it at the end: extnValue holds value.
void setExtension(Node& tbs, const std::string& oid, bool critical, const Node& value);
void removeExtension(Node& tbs, const std::string& oid);

// The signature of directory by signer, carrying certificates in that order, as signing.cc
// makes it (the attributes content type, signing time and message digest).
Node signDirectory(std::span<const uint8_t> directory, const Identity& signer,
                   const std::vector<Node>& certificates, int64_t signingTime = kNow);
// The parts of a ContentInfo of SignedData as signDirectory makes it.
Node& signedDataOf(Node& contentInfo);
Node& signerInfoOf(Node& contentInfo);
Node& signedAttributesOf(Node& contentInfo);
// Puts the signed attributes in DER's order and signs them again with key.
void resignAttributes(Node& contentInfo, const Key& key, bool sort = true);

// DER's order of a SET OF: by encoding, the shorter as though padded with zeros.
void sortSet(Node& set);

// Time as UTCTime before 2050, GeneralizedTime from then, as RFC 5280 has it.
Node timeNode(int64_t t);

// A PEM block of a certificate.
std::string pemOf(std::span<const uint8_t> der);

}  // namespace tavlen::codesign::testing
