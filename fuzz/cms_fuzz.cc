// Fuzzes the CMS signature of a code directory and the chain it carries, checked against fixed
// anchors (fuzz/pki/anchors.pem: the fuzz PKI's root, whose keys signed the seeds, and a
// development root) at a fixed time, so that chains can verify and every rule of the check is
// reached. The verdict must not depend on anything but the bytes, and a signature that verifies
// must name the team and carry the chain's facts.
#include <string>

#include "fuzz/cms_seed_directory.h"
#include "fuzz/fuzz_check.h"
#include "platform/codesign/cms_verify.h"

using namespace tavlen;
using namespace tavlen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codesign::CodeIdentity first, second;
  std::string verdict = codesign::verifySignedDirectory({data, size}, kSeedDirectory, kSeedTeam,
                                                        kSeedAnchors, kSeedNow, first);
  FUZZ_CHECK(verdict == codesign::verifySignedDirectory({data, size}, kSeedDirectory, kSeedTeam,
                                                        kSeedAnchors, kSeedNow, second));
  if (verdict.empty()) {
    FUZZ_CHECK(first.platformAnchored && first.chain.size() >= 2);
    FUZZ_CHECK(first.chain.front().organizationalUnits == std::vector<std::string>{kSeedTeam});
  } else {
    FUZZ_CHECK(!first.platformAnchored && first.chain.empty());
  }
  return 0;
}
