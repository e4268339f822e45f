// Rules kept here, since a certificate decides whose code is trusted. The profile is the one the
// signing tool writes (pki.cc); anything outside it is refused rather than skipped, so that what
// is accepted here is never more than a general-purpose verifier accepts (profile_test, the
// differential table, keeps that; fuzz/cms_differential_fuzz.cc searches for a counterexample).
//  1. Parsing is strict DER (der.h): a certificate with any part out of place, an unknown
//     version, a padded or non-positive serial, unique identifiers or trailing bytes is no
//     certificate (profile_test: "padded serial", "negative serial", "unique identifier").
//  2. One scheme only: ECDSA on P-256 with SHA-256, for keys and for signatures, and the signed
//     part must name the same algorithm as the outer signature; parameters are absent, points
//     uncompressed (profile_test: "compressed point", "other curve").
//  3. Names hold one attribute per set, each a UTF8String of valid UTF-8 or a PrintableString
//     (profile_test: "CN as T61String", "O of invalid UTF-8", "two values in one set").
//  4. Each extension appears once. Read: basicConstraints (a path length only on a CA), keyUsage
//     (as DER defines a named bit list: profile_test "keyUsage bits in the unused bits"),
//     extendedKeyUsage, subjectKeyIdentifier (never critical: profile_test "SKI critical on the
//     intermediate", "SKI critical on the leaf"), authorityKeyIdentifier (a key identifier alone,
//     never critical: profile_test "AKI critical", "AKI undecodable", "AKI with issuer and
//     serial"). Any other extension is refused unless it is a non-critical marker under the
//     platform's own arc, which no general-purpose verifier interprets (profile_test: the
//     "nameConstraints ..." rows, "policyConstraints not critical", "subjectAltName", "critical
//     marker"). A critical marker is recorded
//     as not understood, and the chain check refuses it.
//  5. A signature counts only when nettle's ECDSA verification accepts it for a point that lies
//     on the curve, its integers in DER's one form. Only a link that verified is remembered
//     (signedBy), under the whole certificate and the whole issuer key (cms_verify_test:
//     Chains.SignatureIntegersHaveOneForm, Chains.RememberedLinksAreTheExactOnes).

#include "platform/codesign/certificate.h"

#include <nettle/base64.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "platform/codesign/der.h"
#include "platform/codesign/oids.h"
#include "platform/codesign/signature_format.h"
#include "platform/text/utf8.h"

namespace tavlen::codesign {
namespace {

using der::Element;
using der::Reader;

std::optional<std::string> oidOf(const std::optional<Element>& e) {
  if (!e || e->tag != der::kOid)
    return std::nullopt;
  return der::oidText(e->content);
}

// An AlgorithmIdentifier: its OID and what follows it (parameters), if anything.
struct Algorithm {
  std::string oid;
  std::optional<Element> parameters;
};

std::optional<Algorithm> algorithmOf(const std::optional<Element>& e) {
  if (!e || e->tag != der::kSequence)
    return std::nullopt;
  Reader r(e->content);
  std::optional<std::string> oid = oidOf(r.next());
  if (!oid)
    return std::nullopt;
  Algorithm a{*oid, std::nullopt};
  if (!r.atEnd() && !(a.parameters = r.next()))
    return std::nullopt;
  return r.atEnd() ? std::optional(a) : std::nullopt;
}

bool isEcdsaSha256(const std::optional<Algorithm>& a) {
  return a && a->oid == oid::kEcdsaSha256 && !a->parameters;
}

bool parseBasicConstraints(std::span<const uint8_t> value, Certificate& c) {
  std::optional<Element> seq = der::only(value);
  if (!seq || seq->tag != der::kSequence)
    return false;
  Reader r(seq->content);
  if (std::optional<Element> ca = r.next(der::kBoolean)) {
    if (!der::isTrue(*ca))
      return false;  // FALSE is the default and must be left out
    c.isCa = true;
  }
  if (std::optional<Element> length = r.next(der::kInteger)) {
    if (!c.isCa || !(c.pathLength = der::smallUnsigned(*length)))
      return false;  // a path length bounds only an authority
  }
  return r.atEnd();
}

bool parseKeyUsage(std::span<const uint8_t> value, Certificate& c) {
  std::optional<Element> bits = der::only(value);
  std::optional<uint16_t> usage = bits ? der::namedBitsOf(*bits) : std::nullopt;
  if (!usage || *usage == 0)
    return false;  // a key usage that allows nothing is not one the signing tool writes
  c.keyUsage = *usage;
  return true;
}

// AuthorityKeyIdentifier as the signing tool writes it: SEQUENCE { [0] keyIdentifier }, the
// issuer's subject key identifier, without the issuer's name and serial.
bool parseAuthorityKeyId(std::span<const uint8_t> value, Certificate& c) {
  std::optional<Element> seq = der::only(value);
  if (!seq || seq->tag != der::kSequence)
    return false;
  std::optional<Element> id = der::only(seq->content);
  if (!id || id->tag != der::contextTag(0, false) || id->content.empty())
    return false;
  c.authorityKeyId = id->content;
  return true;
}

// Extensions no general-purpose verifier interprets: those under the platform's own arc
// (1.2.840.113635), which mark the kind of a certificate and are read by requirements alone.
bool isPlatformMarker(std::string_view oid) {
  return oid.starts_with("1.2.840.113635.");
}

bool parseExtendedKeyUsage(std::span<const uint8_t> value, Certificate& c) {
  std::optional<Element> seq = der::only(value);
  if (!seq || seq->tag != der::kSequence || seq->content.empty())
    return false;
  std::vector<std::string> usages;
  for (Reader r(seq->content); !r.atEnd();) {
    std::optional<std::string> oid = oidOf(r.next());
    if (!oid)
      return false;
    usages.push_back(*oid);
  }
  c.extendedKeyUsages = std::move(usages);
  return true;
}

bool parseExtensions(std::span<const uint8_t> content, Certificate& c) {
  std::optional<Element> list = der::only(content);
  if (!list || list->tag != der::kSequence || list->content.empty())
    return false;
  std::set<std::string> seen;
  for (Reader r(list->content); !r.atEnd();) {
    std::optional<Element> ext = r.next(der::kSequence);
    if (!ext)
      return false;
    Reader e(ext->content);
    Extension x;
    std::optional<std::string> oid = oidOf(e.next());
    if (!oid || !seen.insert(*oid).second)
      return false;
    x.oid = *oid;
    if (std::optional<Element> critical = e.next(der::kBoolean)) {
      if (!der::isTrue(*critical))
        return false;  // DER leaves the default FALSE out
      x.critical = true;
    }
    std::optional<Element> value = e.next(der::kOctetString);
    if (!value || !e.atEnd())
      return false;
    x.value = value->content;
    bool understood = true;
    if (x.oid == oid::kBasicConstraints) {
      if (!parseBasicConstraints(x.value, c))
        return false;
    } else if (x.oid == oid::kKeyUsage) {
      if (!parseKeyUsage(x.value, c))
        return false;
    } else if (x.oid == oid::kExtendedKeyUsage) {
      if (!parseExtendedKeyUsage(x.value, c))
        return false;
    } else if (x.oid == oid::kSubjectKeyId) {
      std::optional<Element> id = der::only(x.value);
      if (x.critical || !id || id->tag != der::kOctetString || id->content.empty())
        return false;  // RFC 5280 has it never critical, and OpenSSL does not handle it so
      c.subjectKeyId = id->content;
    } else if (x.oid == oid::kAuthorityKeyId) {
      if (x.critical || !parseAuthorityKeyId(x.value, c))
        return false;  // RFC 5280 has it never critical
    } else if (isPlatformMarker(x.oid)) {
      understood = false;
    } else {
      return false;  // nameConstraints, policies, alternative names and the rest: not ours
    }
    if (x.critical && !understood)
      c.unknownCriticalExtension = true;
    c.extensions.push_back(std::move(x));
  }
  return true;
}

// The subject public key: an uncompressed point on P-256.
bool parsePublicKey(const std::optional<Element>& spki, Certificate& c) {
  if (!spki || spki->tag != der::kSequence)
    return false;
  Reader r(spki->content);
  std::optional<Algorithm> a = algorithmOf(r.next());
  if (!a || a->oid != oid::kEcPublicKey || !a->parameters || a->parameters->tag != der::kOid ||
      der::oidText(a->parameters->content) != oid::kP256)
    return false;
  std::optional<Element> bits = r.next(der::kBitString);
  std::optional<std::span<const uint8_t>> key = bits ? der::wholeBytesOf(*bits) : std::nullopt;
  if (!key || key->size() != 65 || (*key)[0] != 0x04 || !r.atEnd())
    return false;
  c.publicKey = *key;
  return true;
}

// A Name: a sequence of sets, each of one or more (type, value) pairs. Checked whole, so that
// what is read from it later cannot stop halfway and miss an entry.
// An attribute value as UTF-8; nullopt for a string type not used in names of ours (the signing
// tool writes UTF8String; PrintableString is the other form of plain names) or bytes not valid
// in it.
std::optional<std::string> utf8Of(const Element& v) {
  std::string s(v.content.begin(), v.content.end());
  switch (v.tag) {
    case der::kUtf8String: return text::validUtf8(s) ? std::optional(s) : std::nullopt;
    case der::kPrintableString:
      for (char ch : s)
        if (!std::isalnum(static_cast<unsigned char>(ch)) &&
            std::string_view(" '()+,-./:=?").find(ch) == std::string_view::npos)
          return std::nullopt;
      return s;
    default: return std::nullopt;
  }
}

// A Name: a sequence of sets, each of exactly one (type, value) pair whose value is a string of
// ours. Checked whole, so that what is read from it later cannot stop halfway and miss an entry.
bool isName(const std::optional<Element>& e) {
  if (!e || e->tag != der::kSequence)
    return false;
  for (Reader rdns(e->content); !rdns.atEnd();) {
    std::optional<Element> rdn = rdns.next(der::kSet);
    std::optional<Element> attr = rdn ? der::only(rdn->content) : std::nullopt;
    if (!attr || attr->tag != der::kSequence)
      return false;
    Reader a(attr->content);
    std::optional<Element> type = a.next(), value = a.next();
    if (!oidOf(type) || !value || !a.atEnd() || !utf8Of(*value))
      return false;
  }
  return true;
}

}  // namespace

const Extension* Certificate::extension(std::string_view oid) const {
  for (const Extension& e : extensions)
    if (e.oid == oid)
      return &e;
  return nullptr;
}

std::vector<std::string> Certificate::subjectEntries(std::string_view typeOid) const {
  // The subject was checked whole when the certificate was parsed (isName).
  std::vector<std::string> out;
  std::optional<Element> name = der::only(subject);
  if (!name)
    return out;
  Reader rdns(name->content);
  while (std::optional<Element> rdn = rdns.next()) {
    for (Reader attrs(rdn->content); std::optional<Element> attr = attrs.next();) {
      Reader a(attr->content);
      std::optional<std::string> type = oidOf(a.next());
      std::optional<Element> value = a.next();
      // A value in a form not read here still counts, as text that equals no team or name.
      if (type == typeOid && value)
        out.push_back(utf8Of(*value).value_or(std::string()));
    }
  }
  return out;
}

std::string looseNameOf(std::span<const uint8_t> name) {
  std::optional<Element> whole = der::only(name);
  if (!whole || whole->tag != der::kSequence)
    return "";
  std::string out = "name";
  for (Reader rdns(whole->content); std::optional<Element> rdn = rdns.next();) {
    out += '\x01';
    for (Reader attrs(rdn->content); std::optional<Element> attr = attrs.next();) {
      Reader a(attr->content);
      std::optional<Element> type = a.next(), value = a.next();
      if (!type || !value)
        return "";
      out.append(type->content.begin(), type->content.end());
      out += '\x02';
      for (uint8_t b : value->content)
        if (!std::isspace(b))
          out += static_cast<char>(b < 0x80 ? std::tolower(b) : b);
      out += '\x03';
    }
  }
  return out;
}

std::optional<Certificate> parseCertificate(std::span<const uint8_t> bytes) {
  std::optional<Element> whole = der::only(bytes);
  if (!whole || whole->tag != der::kSequence)
    return std::nullopt;
  Certificate c;
  c.der = whole->whole;
  Reader outer(whole->content);
  std::optional<Element> tbs = outer.next(der::kSequence);
  std::optional<Algorithm> outerAlgorithm = algorithmOf(outer.next());
  std::optional<Element> signatureBits = outer.next(der::kBitString);
  if (!tbs || !isEcdsaSha256(outerAlgorithm) || !signatureBits || !outer.atEnd())
    return std::nullopt;
  std::optional<std::span<const uint8_t>> signature = der::wholeBytesOf(*signatureBits);
  if (!signature)
    return std::nullopt;
  c.tbs = tbs->whole;
  c.signature = *signature;

  Reader r(tbs->content);
  std::optional<Element> version = r.next(der::contextTag(0, true));
  std::optional<Element> number = version ? der::only(version->content) : std::nullopt;
  if (!number || der::smallUnsigned(*number) != 2)
    return std::nullopt;  // only version 3 carries extensions
  std::optional<Element> serial = r.next(der::kInteger);
  if (!serial || !der::isPositiveInteger(*serial) || serial->content.size() > 20)
    return std::nullopt;
  c.serial = serial->content;
  if (!isEcdsaSha256(algorithmOf(r.next())))
    return std::nullopt;
  std::optional<Element> issuer = r.next();
  std::optional<Element> validity = r.next(der::kSequence);
  std::optional<Element> subject = r.next();
  if (!isName(issuer) || !validity || !isName(subject))
    return std::nullopt;
  c.issuer = issuer->whole;
  c.subject = subject->whole;
  Reader times(validity->content);
  std::optional<Element> notBefore = times.next(), notAfter = times.next();
  std::optional<int64_t> from = notBefore ? der::timeOf(*notBefore) : std::nullopt;
  std::optional<int64_t> until = notAfter ? der::timeOf(*notAfter) : std::nullopt;
  if (!from || !until || !times.atEnd())
    return std::nullopt;
  c.notBefore = *from;
  c.notAfter = *until;
  if (!parsePublicKey(r.next(), c))
    return std::nullopt;
  std::optional<Element> extensions = r.next(der::contextTag(3, true));
  if (extensions && !parseExtensions(extensions->content, c))
    return std::nullopt;
  if (!r.atEnd())
    return std::nullopt;
  return c;
}

namespace {

// An INTEGER of an ECDSA signature: positive, minimally encoded, below 2^256.
bool isSignatureInteger(const Element& e) {
  std::span<const uint8_t> v = e.content;
  if (v.empty() || (v[0] & 0x80) || v.size() > 33)
    return false;
  if (v.size() > 1 && v[0] == 0 && !(v[1] & 0x80))
    return false;  // a leading zero that no sign needs: not DER
  return v.size() < 33 || v[0] == 0;
}

}  // namespace

namespace {

struct VerifiedLink {
  std::vector<uint8_t> certificate;
  std::vector<uint8_t> issuerKey;
};

// Enough for every chain a process meets; past it, links are simply verified each time.
constexpr size_t kMaxVerifiedLinks = 64;

}  // namespace

bool signedBy(const Certificate& cert, const Certificate& issuer) {
  static std::mutex lock;
  static std::vector<VerifiedLink> verified;
  {
    std::lock_guard<std::mutex> hold(lock);
    for (const VerifiedLink& link : verified)
      if (std::ranges::equal(link.certificate, cert.der) &&
          std::ranges::equal(link.issuerKey, issuer.publicKey))
        return true;
  }
  if (!verifyEcdsaP256Sha256(issuer.publicKey, cert.tbs, cert.signature))
    return false;
  std::lock_guard<std::mutex> hold(lock);
  if (verified.size() < kMaxVerifiedLinks)
    verified.push_back(
        {{cert.der.begin(), cert.der.end()}, {issuer.publicKey.begin(), issuer.publicKey.end()}});
  return true;
}

bool verifyEcdsaP256Sha256(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature) {
  std::vector<uint8_t> digest = sha256(message);
  return verifyEcdsaP256Sha256Digest(publicKey, std::span<const uint8_t, 32>(digest.data(), 32),
                                     signature);
}

bool verifyEcdsaP256Sha256Digest(std::span<const uint8_t> publicKey,
                                 std::span<const uint8_t, 32> digest,
                                 std::span<const uint8_t> signature) {
  std::optional<Element> seq = der::only(signature);
  if (!seq || seq->tag != der::kSequence || publicKey.size() != 65 || publicKey[0] != 0x04)
    return false;
  Reader r(seq->content);
  std::optional<Element> rElement = r.next(der::kInteger), sElement = r.next(der::kInteger);
  if (!rElement || !sElement || !r.atEnd() || !isSignatureInteger(*rElement) ||
      !isSignatureInteger(*sElement))
    return false;

  mpz_t x, y;
  mpz_init(x);
  mpz_init(y);
  mpz_import(x, 32, 1, 1, 1, 0, publicKey.data() + 1);
  mpz_import(y, 32, 1, 1, 1, 0, publicKey.data() + 33);
  ecc_point point;
  ecc_point_init(&point, nettle_get_secp_256r1());
  dsa_signature sig;
  dsa_signature_init(&sig);
  mpz_import(sig.r, rElement->content.size(), 1, 1, 1, 0, rElement->content.data());
  mpz_import(sig.s, sElement->content.size(), 1, 1, 1, 0, sElement->content.data());
  // ecc_point_set refuses a point off the curve; ecdsa_verify refuses r or s out of range.
  bool ok =
      ecc_point_set(&point, x, y) == 1 && ecdsa_verify(&point, digest.size(), digest.data(), &sig);
  dsa_signature_clear(&sig);
  ecc_point_clear(&point);
  mpz_clear(x);
  mpz_clear(y);
  return ok;
}

std::vector<std::vector<uint8_t>> certificatesInPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; (at = pem.find(kBegin, at)) != std::string_view::npos;) {
    size_t body = at + kBegin.size();
    size_t end = pem.find(kEnd, body);
    if (end == std::string_view::npos)
      break;
    std::string_view text = pem.substr(body, end - body);
    std::vector<uint8_t> der(BASE64_DECODE_LENGTH(text.size()));
    base64_decode_ctx ctx;
    base64_decode_init(&ctx);
    size_t n = der.size();
    if (base64_decode_update(&ctx, &n, der.data(), text.size(), text.data()) &&
        base64_decode_final(&ctx)) {
      der.resize(n);
      out.push_back(std::move(der));
    }
    at = end + kEnd.size();
  }
  return out;
}

}  // namespace tavlen::codesign
