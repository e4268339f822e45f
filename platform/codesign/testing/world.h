// Test-only: the development PKI as the signing tool makes it (root, Developer ID intermediate,
// team leaf), forged with given keys so that any certificate can be changed before it is signed,
// and the signature of a fixed code directory by its leaf. Shared by the profile table and the
// differential fuzz target.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/codesign/testing/forge.h"
#include "platform/codesign/testing/reference.h"

namespace tavlen::codesign::testing {

inline const std::string kForgedTeam = "TEAM000001";

struct Keys {
  Key root, intermediate, leaf;
};

CertSpec rootSpec();
CertSpec intermediateSpec();
CertSpec leafSpec();

// A twin of spec's certificate (another serial) that expired a day before kNow.
CertSpec expiredTwin(CertSpec spec);

// The certificates of one signature and its anchors, before the signature is made.
struct World {
  Identity root, intermediate, leaf;
  std::vector<Node> carried;  // in the signature, in order: the leaf, the intermediate
  std::vector<Node> anchors;  // in the anchors file, in order: the root
};

using Edit = std::function<void(Node&)>;

// Each edit, when given, changes that certificate's signed part before it is signed.
World makeWorld(const Keys& keys, const Edit& root = {}, const Edit& intermediate = {},
                const Edit& leaf = {});

// The code directory the forged signatures cover.
const std::vector<uint8_t>& forgedDirectory();

// The signature of the world's leaf over forgedDirectory(): attributes changes the signed
// attributes before they are signed again (put in DER's order first when sortAttributes), after
// changes the signature once signed.
Scenario signedBy(const World& w, const Edit& attributes = {}, const Edit& after = {},
                  bool sortAttributes = true);

}  // namespace tavlen::codesign::testing
