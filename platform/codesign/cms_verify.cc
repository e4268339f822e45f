// Rules kept here, since other programs decide whom to trust by what this file says. The
// profile is the one form the signing tool writes (signing.cc), enforced whole: anything outside
// it is refused rather than skipped, so that whatever is accepted here a general-purpose CMS
// verifier given the same anchors and our policy accepts too (profile_test checks each rule
// against OpenSSL; fuzz/cms_differential_fuzz.cc searches for a counterexample).
//  1. The signature: ContentInfo of detached SignedData, version 1, digestAlgorithms exactly
//     { SHA-256 }, id-data without content, certificates present, no CRLs, exactly one signer
//     (profile_test: "SignedData version padded", "digestAlgorithms empty", "CRLs present",
//     "content attached", "two signers").
//  2. The signer: version 1, named by issuer and serial number, SHA-256 and ECDSA with SHA-256
//     without parameters, no unsigned attributes; the signed attributes in DER's order are
//     exactly content type (id-data), signing time and message digest (the directory's SHA-256),
//     each with one value; the signature is over them as DER (profile_test: "SignerInfo version
//     padded", "unsigned attribute", "signingTime twice", "countersignature signed",
//     "attributes out of order", "message digest of other content").
//  3. The chain is built from the signer's certificate up through the certificates the
//     signature carries and must end in a root of the installation's anchors (their file alone:
//     no default paths; a root there is a certificate of the file that names and signs itself);
//     a carried certificate is never trusted for being self-signed. Issuers are chosen as
//     OpenSSL's chain builder chooses them, so that no chain is accepted that OpenSSL would not
//     build: the anchors first, then the carried certificates in order; candidates named as the
//     issuer (names compared at least as loosely as OpenSSL compares them, key identifiers) but
//     not valid now are passed over, so that an expired twin does not hide the valid path; the
//     first valid one must then do, as OpenSSL looks no further (of the anchors, each valid one
//     must, as OpenSSL's order among them is its own). At most kMaxChain certificates and
//     kMaxSignatureChecks signature checks (profile_test: "expired root ahead in the anchors",
//     "expired intermediate carried first", "an intermediate of another key carried first",
//     "an intermediate twin that may not issue carried first", "an intermediate twin with a
//     broken signature carried first", "an intermediate twin named in other case carried first",
//     "a maze of self-issued authorities").
//  4. Every certificate in the chain, the anchor included, is within its validity at the time
//     given (from notBefore up to notAfter, that second excluded) and has no critical extension not
//     understood here; every issuer is a CA whose key usage, when stated, allows signing
//     certificates, within its path length; a certificate's authority key identifier, when present,
//     is its issuer's subject key identifier (profile_test: "expired leaf", "now the leaf's last
//     second", "intermediate not an authority", "keyUsage digitalSignature only on the
//     intermediate", "path length exceeded", "AKI names another key"; cms_verify_test:
//     Chains.EveryCertificateMustBeValidAtTheTime, Chains.OnlyRootsAnchor).
//  5. The leaf allows code signing in its extended key usage and, when stated, digital
//     signatures in its key usage; its single subject OU is the team of the code directory
//     (profile_test: "no code-signing usage", "leaf key usage without digitalSignature",
//     "another team"; codesign_test: Signatures.RefusesDamagedAndUntrustedSignatures).
//
// Narrower than a general-purpose verifier on purpose, each kept as a case of profile_test: BER
// anywhere ("indefinite length", "length in the long form"), version 1 roots ("v1 root"), keys
// other than P-256
// ("other curve"), compressed points ("compressed point"), chains of more than kMaxChain
// certificates ("chain of 9"), a signer named by key identifier ("signer by key identifier"),
// names that differ from the issuer's only in case or spaces ("an intermediate twin named in
// other case carried first").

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
// Enough for every path through a chain of ours with expired twins of each certificate beside
// it; a crafted file that needs more is refused rather than searched.
constexpr size_t kMaxSignatureChecks = 32;

bool oidIs(const std::optional<Element>& e, std::string_view oid) {
  return e && e->tag == der::kOid && der::oidText(e->content) == oid;
}

// An AlgorithmIdentifier naming oid, its parameters absent as the signing tool writes them for
// SHA-256 and ECDSA.
bool algorithmIs(const std::optional<Element>& e, std::string_view oid) {
  if (!e || e->tag != der::kSequence)
    return false;
  std::optional<Element> only = der::only(e->content);
  return oidIs(only, oid);
}

// Whether e is INTEGER n, n small, in its one form.
bool integerIs(const std::optional<Element>& e, uint64_t n) {
  return e && der::smallUnsigned(*e) == n;
}

// Whether the elements of a SET OF are in DER's order: by their encodings, the shorter one as
// though padded with zeros.
bool inDerOrder(std::span<const uint8_t> setContent) {
  std::span<const uint8_t> previous;
  for (Reader r(setContent); !r.atEnd();) {
    std::optional<Element> e = r.next();
    if (!e)
      return false;
    size_t n = std::max(previous.size(), e->whole.size());
    for (size_t i = 0; i < n; ++i) {
      uint8_t p = i < previous.size() ? previous[i] : 0, c = i < e->whole.size() ? e->whole[i] : 0;
      if (p != c) {
        if (p > c)
          return false;
        break;
      }
    }
    previous = e->whole;
  }
  return true;
}

// Whether issuer names the issuer of cert: by name and, when cert states one, by key identifier.
bool namesIssuer(const Certificate& cert, const Certificate& issuer) {
  if (!std::ranges::equal(issuer.subject, cert.issuer))
    return false;
  return !cert.authorityKeyId ||
         (issuer.subjectKeyId && std::ranges::equal(*issuer.subjectKeyId, *cert.authorityKeyId));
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
      if (namesIssuer(*c, *c) && signedBy(*c, *c))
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

// The signer's certificate among those carried, by issuer and serial number.
const Certificate* findSigner(const std::vector<Certificate>& carried, const Element& sid) {
  Reader r(sid.content);
  std::optional<Element> issuer = r.next(der::kSequence);
  std::optional<Element> serial = r.next(der::kInteger);
  if (sid.tag != der::kSequence || !issuer || !serial || !r.atEnd())
    return nullptr;
  for (const Certificate& c : carried)
    if (std::ranges::equal(issuer->whole, c.issuer) &&
        std::ranges::equal(serial->content, c.serial))
      return &c;
  return nullptr;
}

// Checks the signed attributes: in DER's order, exactly one content type (id-data), one signing
// time and one message digest (the directory's), each with exactly one value, and nothing else.
bool attributesBind(const Element& attributes, std::span<const uint8_t> directory) {
  if (!inDerOrder(attributes.content))
    return false;
  std::vector<uint8_t> digest = sha256(directory);
  int contentTypes = 0, signingTimes = 0, digests = 0;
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
    if (!value)
      return false;  // every attribute of ours has exactly one value
    if (oidIs(type, oid::kContentTypeAttribute)) {
      if (++contentTypes > 1 || !oidIs(value, oid::kData))
        return false;
    } else if (oidIs(type, oid::kSigningTimeAttribute)) {
      if (++signingTimes > 1 || !der::timeOf(*value))
        return false;
    } else if (oidIs(type, oid::kMessageDigestAttribute)) {
      if (++digests > 1 || value->tag != der::kOctetString ||
          !std::ranges::equal(value->content, digest))
        return false;
    } else {
      return false;  // countersignatures and the rest: not written by the signing tool
    }
  }
  return contentTypes == 1 && signingTimes == 1 && digests == 1;
}

// The signer, once its signature over the attributes verifies; why not otherwise.
std::string checkSigner(const Element& signerInfos, std::span<const uint8_t> directory, Signer& s) {
  std::optional<Element> info = der::only(signerInfos.content);
  if (!info || info->tag != der::kSequence)
    return "the signature needs exactly one signer";
  Reader r(info->content);
  std::optional<Element> version = r.next(der::kInteger);
  std::optional<Element> sid = r.next(der::kSequence);
  if (!integerIs(version, 1) || !sid)
    return "the signer is malformed";
  if (!algorithmIs(r.next(), oid::kSha256))
    return "the signature uses a digest other than SHA-256";
  std::optional<Element> attributes = r.next(der::contextTag(0, true));
  if (!attributes)
    return "the signature has no signed attributes";
  std::optional<Element> algorithm = r.next();
  std::optional<Element> signature = r.next(der::kOctetString);
  if (!algorithmIs(algorithm, oid::kEcdsaSha256) || !signature || !r.atEnd())
    return "the signer is malformed";  // unsigned attributes included: the tool writes none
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

constexpr char kNotValidNow[] =
    "the certificate chain does not verify: a certificate is not valid now";
constexpr char kNoIssuer[] =
    "the certificate chain does not verify: unable to get local issuer certificate";

// Why c cannot stand at position `at` of a chain (0 for the leaf) at time now, looking at c
// alone; "" when it can.
std::string unfitAt(const Certificate& c, size_t at, int64_t now) {
  // notAfter's second is past, as OpenSSL counts it: a certificate valid here is valid there.
  if (c.notBefore > now || c.notAfter <= now)
    return kNotValidNow;
  if (c.unknownCriticalExtension)
    return "the certificate chain does not verify: unhandled critical extension";
  if (at == 0)
    return "";
  if (!c.isCa || (c.keyUsage && !(*c.keyUsage & kKeyUsageCertSign)))
    return "the certificate chain does not verify: an issuer is not a certificate authority";
  // The certificate authorities between this issuer and the leaf, which its path length bounds.
  if (c.pathLength && at - 1 > *c.pathLength)
    return "the certificate chain does not verify: path length constraint exceeded";
  return "";
}

// The chain from the leaf to an anchor, built as OpenSSL's chain builder builds it, so that no
// chain is accepted here that OpenSSL would not build: at each step the anchors first, then the
// carried certificates in order; of the candidates named as the issuer (by name, as OpenSSL
// compares names, and by key identifier), those not valid now are passed over, which is how an
// expired twin does not hide the valid path, and the first valid one is the issuer. Whatever it
// lacks then is not looked for in another candidate, as OpenSSL does not look further either.
class ChainSearch {
 public:
  ChainSearch(const Signer& s, const Anchors& anchors, int64_t now)
      : s_(s), anchors_(anchors), now_(now) {}

  // The chain from the leaf to an anchor, leaf first; why not otherwise.
  std::string build(std::vector<const Certificate*>& chain) {
    if (std::string why = unfitAt(*s_.leaf, 0, now_); !why.empty())
      return why;
    path_ = {s_.leaf};
    for (;;) {
      const Certificate& current = *path_.back();
      for (const Certificate& anchor : anchors_.certificates)
        if (std::ranges::equal(anchor.der, current.der)) {
          path_.back() = &anchor;  // the certificate is an anchor itself
          chain = path_;
          return "";
        }
      if (path_.size() == kMaxChain)
        return "the certificate chain does not verify: the chain is too long";
      std::string issuer = looseNameOf(current.issuer);
      // The anchors: OpenSSL takes any of those valid now, in an order of its own, so each must
      // do; when all are out of their validity it takes one of those, which fails.
      std::vector<const Certificate*> named, valid;
      for (const Certificate& anchor : anchors_.certificates)
        if (mayBeIssuer(current, issuer, anchor)) {
          named.push_back(&anchor);
          if (validNow(anchor))
            valid.push_back(&anchor);
        }
      if (!named.empty()) {
        if (valid.empty())
          return kNotValidNow;
        for (const Certificate* anchor : valid)
          if (std::string why = link(*anchor); !why.empty())
            return why;
        path_.push_back(valid.front());
        chain = path_;
        return "";
      }
      // The carried certificates, in order, but for those in the path already (as OpenSSL tells
      // them: by their bytes); the leaf is a candidate for its own issuer.
      const Certificate* next = nullptr;
      bool anyNamed = false;
      for (const Certificate& c : s_.carried) {
        bool inPath = std::ranges::any_of(
            path_, [&](const Certificate* p) { return std::ranges::equal(p->der, c.der); });
        bool isLeaf = std::ranges::equal(c.der, s_.leaf->der);
        if ((inPath && !(path_.size() == 1 && isLeaf)) || !mayBeIssuer(current, issuer, c))
          continue;
        anyNamed = true;
        if (validNow(c)) {
          next = &c;
          break;
        }
      }
      if (!next)
        return anyNamed ? kNotValidNow : kNoIssuer;
      if (std::ranges::equal(next->der, s_.leaf->der))
        return "the certificate chain does not verify: self-signed certificate";
      if (std::string why = link(*next); !why.empty())
        return why;
      path_.push_back(next);
    }
  }

 private:
  bool validNow(const Certificate& c) const { return c.notBefore <= now_ && now_ < c.notAfter; }

  // Whether OpenSSL would take candidate for the issuer of cert, whose issuer's loose name is
  // given: that name, and no subject key identifier other than cert's authority key identifier.
  static bool mayBeIssuer(const Certificate& cert, const std::string& issuerName,
                          const Certificate& candidate) {
    if (looseNameOf(candidate.subject) != issuerName)
      return false;
    return !cert.authorityKeyId || !candidate.subjectKeyId ||
           std::ranges::equal(*cert.authorityKeyId, *candidate.subjectKeyId);
  }

  // Why issuer cannot follow the last certificate of the path: not named exactly as its issuer,
  // unfit for its place, or its signature does not verify; "" when it can.
  std::string link(const Certificate& issuer) {
    const Certificate& current = *path_.back();
    if (!namesIssuer(current, issuer))
      return kNoIssuer;
    if (std::string why = unfitAt(issuer, path_.size(), now_); !why.empty())
      return why;
    if (++checks_ > kMaxSignatureChecks)
      return "the certificate chain does not verify: too many candidate issuers";
    if (!signedBy(current, issuer))
      return "the certificate chain does not verify: certificate signature failure";
    return "";
  }

  const Signer& s_;
  const Anchors& anchors_;
  int64_t now_;
  std::vector<const Certificate*> path_;
  size_t checks_ = 0;
};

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
  if (!integerIs(version, 1) || !digestAlgorithms || !encapsulated)
    return "the signature is not a CMS structure";
  if (!algorithmIs(der::only(digestAlgorithms->content), oid::kSha256))
    return "the signature uses a digest other than SHA-256";
  Reader ec(encapsulated->content);
  if (!oidIs(ec.next(), oid::kData))
    return "the signature is over content of another type";
  if (!ec.atEnd())
    return "the signature is not detached";

  Signer s;
  std::optional<Element> certificates = sd.next(der::contextTag(0, true));
  if (!certificates)
    return "the signer's certificate is not in the signature";
  for (Reader c(certificates->content); !c.atEnd();) {
    std::optional<Element> cert = c.next(der::kSequence);
    std::optional<Certificate> parsed = cert ? parseCertificate(cert->whole) : std::nullopt;
    if (!parsed || s.carried.size() == kMaxCarried)
      return "the signature carries a certificate that cannot be read";
    s.carried.push_back(*parsed);
  }
  // Revocation lists, which the signing tool never writes, end up here and are refused.
  std::optional<Element> signerInfos = sd.next(der::kSet);
  if (!signerInfos || !sd.atEnd())
    return "the signature is not a CMS structure";
  if (std::string why = checkSigner(*signerInfos, directory, s); !why.empty())
    return why;

  std::shared_ptr<const Anchors> anchors = anchorsAt(anchorsPath);
  if (!anchors)
    return "no trust anchors are installed";
  std::vector<const Certificate*> chain;
  if (std::string why = ChainSearch(s, *anchors, now).build(chain); !why.empty())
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
