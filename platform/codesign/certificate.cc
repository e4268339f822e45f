// Rules kept here, since a certificate decides whose code is trusted:
//  1. Parsing is strict DER (der.h): a certificate with any part out of place, an unknown
//     version or trailing bytes is no certificate.
//  2. One scheme only: ECDSA on P-256 with SHA-256, for keys and for signatures, and the signed
//     part must name the same algorithm as the outer signature. Anything else is refused rather
//     than half understood.
//  3. Each extension may appear once; one marked critical that is not understood here is
//     recorded, and the chain check refuses the certificate for it.
//  4. A signature counts only when nettle's ECDSA verification accepts it for a point that lies
//     on the curve, its integers in DER's one form. Only a link that verified is remembered
//     (signedBy), under the whole certificate and the whole issuer key.

#include "platform/codesign/certificate.h"

#include <nettle/base64.h>
#include <nettle/ecc-curve.h>
#include <nettle/ecc.h>
#include <nettle/ecdsa.h>

#include <algorithm>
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
    if (ca->content.size() != 1 || ca->content[0] != 0xFF)
      return false;  // FALSE is the default and must be left out; TRUE is 0xFF
    c.isCa = true;
  }
  if (std::optional<Element> length = r.next(der::kInteger)) {
    if (!(c.pathLength = der::smallUnsigned(*length)))
      return false;
  }
  return r.atEnd();
}

bool parseKeyUsage(std::span<const uint8_t> value, Certificate& c) {
  std::optional<Element> bits = der::only(value);
  if (!bits || bits->tag != der::kBitString || bits->content.size() < 2 ||
      bits->content.size() > 3 || bits->content[0] > 7)
    return false;
  uint16_t usage = 0;
  for (size_t i = 1; i < bits->content.size(); ++i)  // bit n of the string is value bit n
    for (int b = 0; b < 8; ++b)
      if (bits->content[i] & (0x80 >> b))
        usage |= static_cast<uint16_t>(1u << ((i - 1) * 8 + static_cast<size_t>(b)));
  c.keyUsage = usage;
  return true;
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
      if (critical->content.size() != 1 || critical->content[0] != 0xFF)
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
      if (!id || id->tag != der::kOctetString)
        return false;
      c.subjectKeyId = id->content;
    } else if (x.oid != oid::kAuthorityKeyId) {
      understood = false;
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
bool isName(const std::optional<Element>& e) {
  if (!e || e->tag != der::kSequence)
    return false;
  for (Reader rdns(e->content); !rdns.atEnd();) {
    std::optional<Element> rdn = rdns.next(der::kSet);
    if (!rdn || rdn->content.empty())
      return false;
    for (Reader attrs(rdn->content); !attrs.atEnd();) {
      std::optional<Element> attr = attrs.next(der::kSequence);
      if (!attr)
        return false;
      Reader a(attr->content);
      if (!oidOf(a.next()) || !a.next() || !a.atEnd())
        return false;
    }
  }
  return true;
}

// An attribute value as UTF-8; nullopt for a string type not used in names of ours.
std::optional<std::string> utf8Of(const Element& v) {
  std::string s;
  switch (v.tag) {
    case der::kUtf8String:
      s.assign(v.content.begin(), v.content.end());
      return text::validUtf8(s) ? std::optional(s) : std::nullopt;
    case der::kPrintableString:
    case der::kIa5String:
      for (uint8_t b : v.content)
        if (b >= 0x80)
          return std::nullopt;
      return std::string(v.content.begin(), v.content.end());
    case der::kT61String:  // read as Latin-1, as the platform's tools do
      for (uint8_t b : v.content)
        text::appendUtf8(s, b);
      return s;
    case der::kBmpString:
      if (v.content.size() % 2)
        return std::nullopt;
      for (size_t i = 0; i < v.content.size(); i += 2) {
        uint32_t u = static_cast<uint32_t>(v.content[i] << 8 | v.content[i + 1]);
        if (u >= 0xD800 && u <= 0xDFFF)
          return std::nullopt;
        text::appendUtf8(s, u);
      }
      return s;
    default: return std::nullopt;
  }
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
  if (!serial || serial->content.empty() || serial->content.size() > 20)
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
  r.next(der::contextTag(1, false));  // unique identifiers, unused
  r.next(der::contextTag(2, false));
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
