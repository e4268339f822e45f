// Rules kept here, since other programs decide whom to trust by what this file says:
//  1. The signature is the one form the signing tool makes: ContentInfo of detached SignedData
//     over id-data, every digest SHA-256, exactly one signer whose signed attributes hold one
//     content type (id-data) and one message digest equal to the directory's SHA-256; the
//     signature is over those attributes as DER. Any other form, or bytes left over, is refused.
//  2. The chain is built from the signer's certificate up through the certificates the
//     signature carries, each link checked by its issuer's signature, and must end in one of the
//     installation's anchors (their file alone: no default paths), and only in a root there (a
//     certificate of the file that names and signs itself); a carried certificate is never
//     trusted for being self-signed. At most kMaxChain certificates.
//  3. Every certificate in the chain, the anchor included, is within its validity at the time
//     given and has no critical extension not understood here; every issuer is a CA whose key
//     usage, when stated, allows signing certificates, within its path length.
//  4. The leaf allows code signing in its extended key usage and, when stated, digital
//     signatures in its key usage; its single subject OU is the team of the code directory.

#include "platform/codesign/cms_verify.h"

#include <fcntl.h>
#include <nettle/sha2.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/codesign/certificate.h"
#include "platform/codesign/der.h"
#include "platform/codesign/oids.h"
#include "platform/codesign/signature_format.h"
#include "platform/foundation/io.h"

namespace tavlen::codesign {
namespace {

using der::Element;
using der::Reader;

constexpr size_t kMaxChain = 8;
constexpr size_t kMaxCarried = 16;

bool oidIs(const std::optional<Element>& e, std::string_view oid) {
  return e && e->tag == der::kOid && der::oidText(e->content) == oid;
}

// An AlgorithmIdentifier naming oid, with absent or NULL parameters.
bool algorithmIs(const std::optional<Element>& e, std::string_view oid) {
  if (!e || e->tag != der::kSequence)
    return false;
  Reader r(e->content);
  if (!oidIs(r.next(), oid))
    return false;
  if (std::optional<Element> null = r.next(der::kNull); null && !null->content.empty())
    return false;
  return r.atEnd();
}

// The installation's anchors, parsed once for as long as their file stays the same: a process
// that checks two programs, or an agent that checks every client, reads them once.
struct Anchors {
  std::vector<std::vector<uint8_t>> der;
  std::vector<Certificate> certificates;  // views into der
};

std::shared_ptr<const Anchors> anchorsAt(const std::string& path) {
  struct Cached {
    std::string path;
    struct stat st {};
    std::shared_ptr<const Anchors> anchors;
  };
  static std::mutex lock;
  static Cached cached;
  // The file judged is the file read: its identity comes from the descriptor opened.
  struct stat st {};
  platform::UniqueFd fd = platform::openRegular(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, &st);
  if (!fd)
    return nullptr;
  std::lock_guard<std::mutex> hold(lock);
  if (cached.anchors && cached.path == path && cached.st.st_dev == st.st_dev &&
      cached.st.st_ino == st.st_ino && cached.st.st_size == st.st_size &&
      cached.st.st_mtim.tv_sec == st.st_mtim.tv_sec &&
      cached.st.st_mtim.tv_nsec == st.st_mtim.tv_nsec)
    return cached.anchors;
  std::vector<uint8_t> text;
  if (!platform::readAll(fd.get(), text, 1 << 20))
    return nullptr;
  auto anchors = std::make_shared<Anchors>();
  anchors->der = certificatesInPem({reinterpret_cast<const char*>(text.data()), text.size()});
  // An anchor is a root: a certificate that names and signs itself. Any other in the file
  // (an intermediate put there by mistake) anchors nothing, as no chain may end short of a root.
  for (const std::vector<uint8_t>& der : anchors->der)
    if (std::optional<Certificate> c = parseCertificate(der))
      if (std::ranges::equal(c->subject, c->issuer) && signedBy(*c, *c))
        anchors->certificates.push_back(*c);
  if (anchors->certificates.empty())
    return nullptr;
  cached = {path, st, anchors};
  return anchors;
}

struct Signer {
  std::vector<Certificate> carried;
  const Certificate* leaf = nullptr;
};

// The signer's certificate among those carried: by issuer and serial number, or by subject key
// identifier.
const Certificate* findSigner(const std::vector<Certificate>& carried, const Element& sid) {
  for (const Certificate& c : carried) {
    if (sid.tag == der::kSequence) {
      Reader r(sid.content);
      std::optional<Element> issuer = r.next(der::kSequence);
      std::optional<Element> serial = r.next(der::kInteger);
      if (issuer && serial && r.atEnd() && std::ranges::equal(issuer->whole, c.issuer) &&
          std::ranges::equal(serial->content, c.serial))
        return &c;
    } else if (sid.tag == der::contextTag(0, false)) {
      if (c.subjectKeyId && std::ranges::equal(*c.subjectKeyId, sid.content))
        return &c;
    }
  }
  return nullptr;
}

// Checks the signed attributes: exactly one content type, id-data, and exactly one message
// digest, the directory's.
bool attributesBind(const Element& attributes, std::span<const uint8_t> directory) {
  std::vector<uint8_t> digest = sha256(directory);
  int contentTypes = 0, digests = 0;
  for (Reader r(attributes.content); !r.atEnd();) {
    std::optional<Element> attribute = r.next(der::kSequence);
    if (!attribute)
      return false;
    Reader a(attribute->content);
    std::optional<Element> type = a.next(der::kOid);
    std::optional<Element> values = a.next(der::kSet);
    if (!type || !values || !a.atEnd())
      return false;
    std::optional<Element> value = der::only(values->content);
    if (oidIs(type, oid::kContentTypeAttribute)) {
      if (++contentTypes > 1 || !oidIs(value, oid::kData))
        return false;
    } else if (oidIs(type, oid::kMessageDigestAttribute)) {
      if (++digests > 1 || !value || value->tag != der::kOctetString ||
          !std::ranges::equal(value->content, digest))
        return false;
    }
  }
  return contentTypes == 1 && digests == 1;
}

// The signer, once its signature over the attributes verifies; why not otherwise.
std::string checkSigner(const Element& signerInfos, std::span<const uint8_t> directory, Signer& s) {
  std::optional<Element> info = der::only(signerInfos.content);
  if (!info || info->tag != der::kSequence)
    return "the signature needs exactly one signer";
  Reader r(info->content);
  std::optional<Element> version = r.next(der::kInteger);
  std::optional<Element> sid = r.next();
  if (!version || !sid)
    return "the signer is malformed";
  if (!algorithmIs(r.next(), oid::kSha256))
    return "the signature uses a digest other than SHA-256";
  std::optional<Element> attributes = r.next(der::contextTag(0, true));
  if (!attributes)
    return "the signature has no signed attributes";
  std::optional<Element> algorithm = r.next();
  std::optional<Element> signature = r.next(der::kOctetString);
  r.next(der::contextTag(1, true));  // unsigned attributes say nothing we rely on
  if (!algorithmIs(algorithm, oid::kEcdsaSha256) || !signature || !r.atEnd())
    return "the signer is malformed";
  if (!attributesBind(*attributes, directory))
    return "the CMS signature does not verify over the code directory";
  s.leaf = findSigner(s.carried, *sid);
  if (!s.leaf)
    return "the signer's certificate is not in the signature";
  // What was signed is the attributes as a SET, not under the implicit tag they carry here.
  uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_ctx hash;
  sha256_init(&hash);
  sha256_update(&hash, 1, &der::kSet);
  sha256_update(&hash, attributes->whole.size() - 1, attributes->whole.data() + 1);
  sha256_digest(&hash, sizeof digest, digest);
  if (!verifyEcdsaP256Sha256Digest(s.leaf->publicKey, digest, signature->content))
    return "the CMS signature does not verify over the code directory";
  return "";
}

bool currentAndUnderstood(const Certificate& c, int64_t now) {
  return c.notBefore <= now && now <= c.notAfter && !c.unknownCriticalExtension;
}

// The chain from the leaf to an anchor, leaf first; why not otherwise.
std::string buildChain(const Signer& s, const Anchors& anchors,
                       std::vector<const Certificate*>& chain) {
  chain = {s.leaf};
  while (chain.size() < kMaxChain) {
    const Certificate& current = *chain.back();
    for (const Certificate& anchor : anchors.certificates) {
      if (std::ranges::equal(anchor.der, current.der)) {
        chain.back() = &anchor;  // the certificate is an anchor itself
        return "";
      }
      if (std::ranges::equal(anchor.subject, current.issuer) && signedBy(current, anchor)) {
        chain.push_back(&anchor);
        return "";
      }
    }
    const Certificate* next = nullptr;
    for (const Certificate& c : s.carried)
      if (std::find(chain.begin(), chain.end(), &c) == chain.end() &&
          std::ranges::equal(c.subject, current.issuer) && signedBy(current, c)) {
        next = &c;
        break;
      }
    if (!next)
      return "the certificate chain does not verify: unable to get local issuer certificate";
    chain.push_back(next);
  }
  return "the certificate chain does not verify: the chain is too long";
}

std::string checkChain(const std::vector<const Certificate*>& chain, int64_t now) {
  for (size_t i = 0; i < chain.size(); ++i) {
    const Certificate& c = *chain[i];
    if (!currentAndUnderstood(c, now))
      return c.notBefore > now || c.notAfter < now
                 ? "the certificate chain does not verify: a certificate is not valid now"
                 : "the certificate chain does not verify: unhandled critical extension";
    if (i == 0)
      continue;
    bool mayIssue = c.isCa && (!c.keyUsage || (*c.keyUsage & kKeyUsageCertSign));
    if (!mayIssue)
      return "the certificate chain does not verify: an issuer is not a certificate authority";
    // The certificate authorities between this issuer and the leaf, which its path length bounds.
    if (c.pathLength && i - 1 > *c.pathLength)
      return "the certificate chain does not verify: path length constraint exceeded";
  }
  return "";
}

}  // namespace

std::string verifySignedDirectory(std::span<const uint8_t> cmsDer,
                                  std::span<const uint8_t> directory, const std::string& team,
                                  const std::string& anchorsPath, int64_t now, CodeIdentity& id) {
  // ContentInfo { signedData, [0] { SignedData } }
  std::optional<Element> contentInfo = der::only(cmsDer);
  if (!contentInfo || contentInfo->tag != der::kSequence)
    return "the signature is not a CMS structure";
  Reader ci(contentInfo->content);
  if (!oidIs(ci.next(), oid::kSignedData))
    return "the signature is not a CMS structure";
  std::optional<Element> explicitContent = ci.next(der::contextTag(0, true));
  std::optional<Element> signedData =
      explicitContent ? der::only(explicitContent->content) : std::nullopt;
  if (!signedData || signedData->tag != der::kSequence || !ci.atEnd())
    return "the signature is not a CMS structure";

  Reader sd(signedData->content);
  std::optional<Element> version = sd.next(der::kInteger);
  std::optional<Element> digestAlgorithms = sd.next(der::kSet);
  std::optional<Element> encapsulated = sd.next(der::kSequence);
  if (!version || !digestAlgorithms || !encapsulated)
    return "the signature is not a CMS structure";
  for (Reader d(digestAlgorithms->content); !d.atEnd();)
    if (!algorithmIs(d.next(), oid::kSha256))
      return "the signature uses a digest other than SHA-256";
  Reader ec(encapsulated->content);
  if (!oidIs(ec.next(), oid::kData))
    return "the signature is over content of another type";
  if (!ec.atEnd())
    return "the signature is not detached";

  Signer s;
  if (std::optional<Element> certificates = sd.next(der::contextTag(0, true))) {
    for (Reader c(certificates->content); !c.atEnd();) {
      std::optional<Element> cert = c.next(der::kSequence);
      std::optional<Certificate> parsed = cert ? parseCertificate(cert->whole) : std::nullopt;
      if (!parsed || s.carried.size() == kMaxCarried)
        return "the signature carries a certificate that cannot be read";
      s.carried.push_back(*parsed);
    }
  }
  sd.next(der::contextTag(1, true));  // revocation lists are not consulted
  std::optional<Element> signerInfos = sd.next(der::kSet);
  if (!signerInfos || !sd.atEnd())
    return "the signature is not a CMS structure";
  if (std::string why = checkSigner(*signerInfos, directory, s); !why.empty())
    return why;

  std::shared_ptr<const Anchors> anchors = anchorsAt(anchorsPath);
  if (!anchors)
    return "no trust anchors are installed";
  std::vector<const Certificate*> chain;
  if (std::string why = buildChain(s, *anchors, chain); !why.empty())
    return why;
  if (std::string why = checkChain(chain, now); !why.empty())
    return why;
  const Certificate& leaf = *chain.front();
  const auto& usages = leaf.extendedKeyUsages;
  if (!usages ||
      std::find(usages->begin(), usages->end(), oid::kCodeSigningUsage) == usages->end() ||
      (leaf.keyUsage && !(*leaf.keyUsage & kKeyUsageDigitalSignature)))
    return "the signing certificate does not allow code signing";
  std::vector<std::string> ous = leaf.subjectEntries(oid::kOrganizationalUnit);
  if (ous.size() != 1 || team.empty() || ous[0] != team)
    return "the team identifier is not the signing certificate's organizational unit";

  for (const Certificate* c : chain) {
    CertificateFacts f;
    f.organizationalUnits = c->subjectEntries(oid::kOrganizationalUnit);
    f.commonNames = c->subjectEntries(oid::kCommonName);
    for (const Extension& e : c->extensions)
      f.extensionOids.insert(e.oid);
    id.chain.push_back(std::move(f));
  }
  id.platformAnchored = true;
  return "";
}

}  // namespace tavlen::codesign
