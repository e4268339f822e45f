// Test-only: the two verdicts the differential checks compare on the same inputs, ours and
// OpenSSL's CMS_verify followed by the policy we declare (one signer, SHA-256, ECDSA on P-256,
// the code-signing usage, the team as the leaf's single OU). OpenSSL is linked into the tests
// and fuzz targets alone, never into a program that verifies.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/codesign/testing/forge.h"

namespace tavlen::codesign::testing {

// Everything a verdict depends on.
struct Scenario {
  std::vector<uint8_t> cms;
  std::vector<uint8_t> directory;
  std::vector<std::vector<uint8_t>> anchors;  // certificates, in the anchors file's order
  std::string team = "TEAM000001";
  int64_t now = kNow;
};

// "" when accepted, otherwise why not. ourVerdict writes the anchors to a file of its own under
// /tmp and removes it again.
std::string ourVerdict(const Scenario& s);
std::string opensslVerdict(const Scenario& s);

}  // namespace tavlen::codesign::testing
