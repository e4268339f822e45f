// Differential fuzzing of the signature verifier against OpenSSL: whatever our verifier accepts,
// OpenSSL's CMS_verify with the same anchors plus our declared policy must accept too
// (testing/reference.h). An input is one flags byte (cms_differential_pki.h) and a CMS
// signature of the fixed code directory; certificates and signed attributes the fuzzer changed
// are signed again with the fuzz PKI's keys when the flags ask, so that what lies behind the
// signatures is reached. The libFuzzer build adds a mutator that changes the DER as a tree
// (cms_differential_mutator.cc).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "fuzz/cms_differential_pki.h"
#include "fuzz/fuzz_check.h"
#include "platform/codesign/cms_verify.h"
#include "platform/codesign/der.h"

using namespace tavlen;
using codesign::testing::Node;

namespace {

struct Fixture {
  codesign::testing::World world = codesign::testing::makeWorld(fuzz::differentialKeys());
  std::vector<uint8_t> root = world.root.certificate.encode();
  std::vector<uint8_t> expiredRoot;
  std::string anchors, twinAnchors;  // files: the root; its expired twin and the root
};

// An anchors file that leaves nothing behind: an anonymous file, named through /proc for as long
// as the process runs.
std::string writeAnchors(const std::vector<std::vector<uint8_t>>& certificates) {
  int fd = memfd_create("anchors", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  std::string pem;
  for (const std::vector<uint8_t>& der : certificates)
    pem += codesign::testing::pemOf(der);
  FUZZ_CHECK(write(fd, pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()));
  return "/proc/self/fd/" + std::to_string(fd);
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture made;
    codesign::testing::CertSpec expired = codesign::testing::rootSpec();
    expired.notAfter = codesign::testing::kNow - 86400;
    expired.serial = 2;
    made.expiredRoot = codesign::testing::issue(expired, fuzz::differentialKeys().root, nullptr)
                           .certificate.encode();
    made.anchors = writeAnchors({made.root});
    made.twinAnchors = writeAnchors({made.expiredRoot, made.root});
    return made;
  }();
  return f;
}

// The child of n with the tag, or nullptr.
Node* childWith(Node& n, uint8_t tag) {
  for (Node& c : n.children)
    if (c.tag == tag)
      return &c;
  return nullptr;
}

// SignedData inside a ContentInfo, or nullptr when the tree is not shaped so.
Node* signedDataIn(Node& contentInfo) {
  Node* explicitContent = childWith(contentInfo, codesign::der::contextTag(0, true));
  return explicitContent && !explicitContent->children.empty() &&
                 explicitContent->children[0].tag == codesign::der::kSequence
             ? &explicitContent->children[0]
             : nullptr;
}

// A signature by key of what was signed, made once: most inputs change one part and leave the
// others as they were signed before, and signing is the most costly step of an input.
std::vector<uint8_t> signedOnce(const codesign::testing::Key& key,
                                const std::vector<uint8_t>& message) {
  static std::map<std::pair<const void*, std::vector<uint8_t>>, std::vector<uint8_t>> made;
  std::pair<const void*, std::vector<uint8_t>> what{&key, message};
  if (auto at = made.find(what); at != made.end())
    return at->second;
  if (made.size() >= 4096)
    made.clear();
  return made[what] = key.sign(message);
}

// Each certificate whose issuer is one of the fuzz PKI's names, signed again with that key.
void resignCertificates(Node& signedData) {
  const codesign::testing::World& w = fixture().world;
  Node* certificates = childWith(signedData, codesign::der::contextTag(0, true));
  if (!certificates)
    return;
  for (Node& c : certificates->children) {
    if (c.tag != codesign::der::kSequence || c.children.size() != 3 ||
        c.children[0].tag != codesign::der::kSequence ||
        c.children[2].tag != codesign::der::kBitString)
      continue;
    const std::vector<Node>& tbs = c.children[0].children;
    size_t at = !tbs.empty() && tbs[0].tag == codesign::der::contextTag(0, true) ? 3 : 2;
    if (tbs.size() <= at)
      continue;
    std::vector<uint8_t> issuer = tbs[at].encode();
    for (const codesign::testing::Identity* by : {&w.root, &w.intermediate, &w.leaf})
      if (issuer == by->subject().encode()) {
        std::vector<uint8_t> signature = signedOnce(by->key, c.children[0].encode());
        signature.insert(signature.begin(), 0);  // no unused bits
        c.children[2].bytes = signature;
        break;
      }
  }
}

// The signer's attributes, in the order they stand, signed again with the leaf's key.
void resignAttributes(Node& signedData) {
  if (signedData.children.empty() || signedData.children.back().tag != codesign::der::kSet ||
      signedData.children.back().children.empty())
    return;
  Node& signer = signedData.children.back().children[0];
  Node* attributes = childWith(signer, codesign::der::contextTag(0, true));
  Node* signature = childWith(signer, codesign::der::kOctetString);
  if (!attributes || !signature)
    return;
  signature->bytes =
      fixture().world.leaf.key.sign(Node::of(codesign::der::kSet, attributes->children).encode());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  const Fixture& f = fixture();
  uint8_t flags = data[0];
  codesign::testing::Scenario s;
  s.cms.assign(data + 1, data + size);
  if (flags & (fuzz::kResignCertificates | fuzz::kResignAttributes)) {
    std::optional<Node> tree = Node::parse(s.cms);
    if (Node* signedData = tree ? signedDataIn(*tree) : nullptr) {
      if (flags & fuzz::kResignCertificates)
        resignCertificates(*signedData);
      if (flags & fuzz::kResignAttributes)
        resignAttributes(*signedData);
      s.cms = tree->encode();
    }
  }
  s.directory = codesign::testing::forgedDirectory();
  s.team = codesign::testing::kForgedTeam;
  if (flags & fuzz::kAtValidFrom)
    s.now = codesign::testing::kValidFrom;
  else if (flags & fuzz::kAtValidUntil)
    s.now = codesign::testing::kValidUntil;
  bool twin = flags & fuzz::kExpiredRootFirst;
  s.anchors = {f.root};
  if (twin)
    s.anchors.insert(s.anchors.begin(), f.expiredRoot);
  codesign::CodeIdentity id;
  std::string ours = codesign::verifySignedDirectory(s.cms, s.directory, s.team,
                                                     twin ? f.twinAnchors : f.anchors, s.now, id);
  if (ours.empty()) {
    std::string theirs = codesign::testing::opensslVerdict(s);
    if (!theirs.empty())
      std::fprintf(stderr, "we accept what OpenSSL refuses: %s\n", theirs.c_str());
    FUZZ_CHECK(theirs.empty());
  }
  return 0;
}
