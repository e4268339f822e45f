/*
 * Derives a three-level certificate chain and a scenario signed by its leaf. makeWorld must issue
 * from the root down, since each later certificate takes its issuer's name and key from the one
 * before. signedBy then signs the fixed directory and encodes everything into a Scenario.
 */
#include "platform/codesign/testing/world.h"

#include "platform/codesign/pki.h"
#include "platform/codesign/signature_format.h"

namespace tavlen::codesign::testing {

CertSpec rootSpec() {
  return {"Tavlen Development Root", {}, true, false, {}};
}

CertSpec intermediateSpec() {
  return {
      "Tavlen Development Developer ID Authority", {}, true, false, {kDeveloperIdIntermediateOid}};
}

CertSpec leafSpec() {
  return {"Developer ID Application: Tavlen (" + kForgedTeam + ")",
          {kForgedTeam},
          false,
          true,
          {kDeveloperIdLeafOid}};
}

CertSpec expiredTwin(CertSpec spec) {
  spec.notAfter = kNow - 86400;
  spec.serial = 2;
  return spec;
}

World makeWorld(const Keys& keys, const Edit& root, const Edit& intermediate, const Edit& leaf) {
  World w{issue(rootSpec(), keys.root, nullptr, root), {}, {}, {}, {}};
  w.intermediate = issue(intermediateSpec(), keys.intermediate, &w.root, intermediate);
  w.leaf = issue(leafSpec(), keys.leaf, &w.intermediate, leaf);
  // These are copies: changing w.leaf afterwards leaves the carried certificate as it was.
  w.carried = {w.leaf.certificate, w.intermediate.certificate};
  w.anchors = {w.root.certificate};
  return w;
}

const std::vector<uint8_t>& forgedDirectory() {
  static const std::vector<uint8_t> d = [] {
    CodeDirectory cd;
    cd.identifier = "tavlen";
    cd.team = kForgedTeam;
    cd.codeLimit = 4096;
    cd.codeHash = sha256(std::vector<uint8_t>(4096, 0x90));
    return cd.encode();
  }();
  return d;
}

Scenario signedBy(const World& w, const Edit& attributes, const Edit& after, bool sortAttributes) {
  Node cms = signDirectory(forgedDirectory(), w.leaf, w.carried);
  // An edit here is signed again with the leaf's key, so the signature still matches; after runs
  // later and is not followed by signing, so it can break the match.
  if (attributes) {
    attributes(cms);
    resignAttributes(cms, w.leaf.key, sortAttributes);
  }
  if (after)
    after(cms);
  Scenario s;
  s.cms = cms.encode();
  s.directory = forgedDirectory();
  s.team = kForgedTeam;
  for (const Node& a : w.anchors)
    s.anchors.push_back(a.encode());
  return s;
}

}  // namespace tavlen::codesign::testing
