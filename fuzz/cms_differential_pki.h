// The fixed keys of the differential fuzz target's PKI, made for it alone and trusted nowhere:
// its seeds (made by cms-differential-seeds) are signed with them, and the target signs what
// the fuzzer changes again with them, so that a changed certificate or attribute is judged on
// its merits and not refused for its broken signature.
#pragma once

#include <cstdlib>

#include "platform/codesign/testing/world.h"

namespace tavlen::fuzz {

inline const codesign::testing::Keys& differentialKeys() {
  static const codesign::testing::Keys keys = [] {
    auto key = [](const char* pem) {
      std::optional<codesign::testing::Key> k = codesign::testing::Key::fromPem(pem);
      if (!k)
        std::abort();
      return *k;
    };
    return codesign::testing::Keys{
        key("-----BEGIN PRIVATE KEY-----\n"
            "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQget5cpZRf0R3lMX5e\n"
            "vn19LPenm8sOJ1S3hgGy+gX6Ye2hRANCAATR1PXBKlQy7O9mZ0zc+u3bV1ol9zVq\n"
            "GihpUJLaII6Py0PIhWHI3U/uWMkViQe8wJrnXhamwTpR/sLpjkfqsgsS\n"
            "-----END PRIVATE KEY-----\n"),
        key("-----BEGIN PRIVATE KEY-----\n"
            "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgfz398rbHUsfwXiXT\n"
            "AFuSYmcIzqfcVeOS3uiG7ZR6//mhRANCAAQ4i9P4ohx6EBoTg1jAfJcBrly3mpM4\n"
            "XqT02Nqr7ynOru7o2NBsOuvTto45QE37ST0UVjoyyztPr6dB4a32LVmT\n"
            "-----END PRIVATE KEY-----\n"),
        key("-----BEGIN PRIVATE KEY-----\n"
            "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgp8gFQ7lZ49r4RNL1\n"
            "8J1/ISysGovIC9QyCcxdOkv9ZqyhRANCAATlfVoN4dK7UWe3wsnwYFDA+CpdpIkG\n"
            "dkLMGMbpDRhlknFCLeg2cJ2+TOcvATFgmQTs1myBsdQ+XqVrvmA47+E1\n"
            "-----END PRIVATE KEY-----\n")};
  }();
  return keys;
}

// The first byte of an input: what the target does before judging the signature after it.
inline constexpr uint8_t kResignCertificates = 0x01;  // each certificate by its issuer's key
inline constexpr uint8_t kResignAttributes = 0x02;    // the signed attributes, as they stand
inline constexpr uint8_t kExpiredRootFirst = 0x04;    // the anchors: an expired twin of the root
                                                      // ahead of it
// The time of the verdict: the forged certificates' first or last second instead of kNow.
inline constexpr uint8_t kAtValidFrom = 0x08;
inline constexpr uint8_t kAtValidUntil = 0x10;

}  // namespace tavlen::fuzz
