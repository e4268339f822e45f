// X.509 certificates as code signatures carry them: parsed from DER into views of their parts,
// and the one signature scheme the signing identities use (ECDSA on P-256 with SHA-256).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlen::codesign {

struct Extension {
  std::string oid;
  bool critical = false;
  std::span<const uint8_t> value;  // the content of extnValue
};

// Views into the DER the certificate was parsed from, which must outlive it.
struct Certificate {
  std::span<const uint8_t> der;      // the whole certificate
  std::span<const uint8_t> tbs;      // the signed part, as signed
  std::span<const uint8_t> serial;   // the serial number's content bytes
  std::span<const uint8_t> issuer;   // the issuer's Name, whole
  std::span<const uint8_t> subject;  // the subject's Name, whole
  int64_t notBefore = 0, notAfter = 0;
  std::span<const uint8_t> publicKey;  // an uncompressed P-256 point (65 bytes)
  std::span<const uint8_t> signature;  // the issuer's ECDSA-Sig-Value
  std::vector<Extension> extensions;
  // What the extensions say.
  bool isCa = false;
  std::optional<uint64_t> pathLength;
  std::optional<uint16_t> keyUsage;  // bit 0 (digitalSignature) is 0x0001, keyCertSign 0x0020
  std::optional<std::vector<std::string>> extendedKeyUsages;
  std::optional<std::span<const uint8_t>> subjectKeyId;
  std::optional<std::span<const uint8_t>> authorityKeyId;  // the issuer's key identifier
  bool unknownCriticalExtension = false;

  const Extension* extension(std::string_view oid) const;
  // The subject's attributes of one type ("2.5.4.11" for OU), in order, as UTF-8. Names are
  // checked when parsed; a value in a string form not understood here (in a Name made by hand)
  // is there as "", which no team or name equals.
  std::vector<std::string> subjectEntries(std::string_view typeOid) const;
};

inline constexpr uint16_t kKeyUsageDigitalSignature = 0x0001;
inline constexpr uint16_t kKeyUsageCertSign = 0x0020;

// nullopt for anything but a v3 certificate of the profile certificate.cc states: an ECDSA P-256
// key, signed with ECDSA and SHA-256, every part in DER and nothing after it.
std::optional<Certificate> parseCertificate(std::span<const uint8_t> der);

// A Name (DER) reduced to its attribute types and values, ASCII letters in lower case and every
// whitespace character left out: names that OpenSSL compares as equal (it folds case and runs
// of whitespace, and the string types ours allow) are equal here too. "" for no Name.
std::string looseNameOf(std::span<const uint8_t> name);

// Whether signature (an ECDSA-Sig-Value in DER) is the P-256 key's signature of message's
// SHA-256, or of the SHA-256 digest given.
bool verifyEcdsaP256Sha256(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature);
bool verifyEcdsaP256Sha256Digest(std::span<const uint8_t> publicKey,
                                 std::span<const uint8_t, 32> digest,
                                 std::span<const uint8_t> signature);

// Whether issuer's key signed cert. A link found good is remembered for the process and not
// verified again: the answer depends on nothing but the certificate's bytes and the issuer's
// key, and both are compared whole. (A program that checks its own signature and then a peer's,
// signed by the same team, meets the same chain twice, and each verification is costly.)
bool signedBy(const Certificate& cert, const Certificate& issuer);

// The DER of every certificate in PEM text ("-----BEGIN CERTIFICATE-----" blocks); others are
// skipped.
std::vector<std::vector<uint8_t>> certificatesInPem(std::string_view pem);

}  // namespace tavlen::codesign
