// Fuzzes the CMS signature of a code directory and the chain it carries, checked against a
// fixed development root (the seed was signed by its PKI) at a fixed time, so that chains can
// verify and every step of the check is reached. The verdict must not depend on anything but the
// bytes, and a signature that verifies must name the team and carry the chain's facts.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/cms_verify.h"

using namespace tavlen;

namespace {

const char kRoot[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBvjCCAWSgAwIBAgIQE/6xxa3dU0h3WTGQ1UnODTAKBggqhkjOPQQDAjA/MSAw\n"
    "HgYDVQQDDBdUYXZsZW4gRGV2ZWxvcG1lbnQgUm9vdDEbMBkGA1UECgwSVGF2bGVu\n"
    "IERldmVsb3BtZW50MB4XDTI2MTIxNzAxNDkyN1oXDTM2MTIxNDAyNDkyN1owPzEg\n"
    "MB4GA1UEAwwXVGF2bGVuIERldmVsb3BtZW50IFJvb3QxGzAZBgNVBAoMElRhdmxl\n"
    "biBEZXZlbG9wbWVudDBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABJ1Rj39ILcU9\n"
    "vPkh7KBKi9cdWrMlHL7+H8Dz81uwckoPCORUPG5HHfhM7uJH9EyZwyS8p51UNfJN\n"
    "wZptUUgKgEKjQjBAMA8GA1UdEwEB/wQFMAMBAf8wDgYDVR0PAQH/BAQDAgEGMB0G\n"
    "A1UdDgQWBBQc+/lbx+8RZHfZxvrZqOzOyp4Y8TAKBggqhkjOPQQDAgNIADBFAiAb\n"
    "JVM+k49nwG3Prl3cwCztHW6XW4FCGGLgmS7jjnNNHAIhAMkdfiBbFhasXixLSF1E\n"
    "iUIegOGvpeydT2nIQsapvkMW\n"
    "-----END CERTIFICATE-----\n";

// The code directory the seed signature covers.
const uint8_t kDirectory[] = {
    0x54, 0x56, 0x43, 0x44, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x74, 0x61, 0x76, 0x6c, 0x65, 0x6e, 0x0a, 0x00,
    0x54, 0x45, 0x41, 0x4d, 0x30, 0x30, 0x30, 0x30, 0x30, 0x31, 0x02, 0xe1, 0xc1, 0xce, 0x0e,
    0xb4, 0x26, 0xcb, 0x78, 0x6d, 0xcc, 0x2e, 0x22, 0x98, 0x8e, 0x95, 0x8e, 0xa2, 0x3f, 0x15,
    0xdb, 0xfd, 0x9e, 0xae, 0x58, 0xee, 0xdd, 0x42, 0x62, 0x01, 0xf4, 0x41};

const std::string kTeam = "TEAM000001";
constexpr int64_t kNow = 1811808000;  // 2027-06-01, within the seed chain's validity

// The anchors live in an anonymous memory file, named through /proc: nothing is left on disk
// however the run ends (libFuzzer leaves through _Exit on a finding, skipping exit handlers).
const std::string& anchorsPath() {
  static const std::string path = [] {
    int fd = memfd_create("fuzz-anchors", 0);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(write(fd, kRoot, sizeof kRoot - 1) == static_cast<ssize_t>(sizeof kRoot - 1));
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codesign::CodeIdentity first, second;
  std::string verdict =
      codesign::verifySignedDirectory({data, size}, kDirectory, kTeam, anchorsPath(), kNow, first);
  FUZZ_CHECK(verdict == codesign::verifySignedDirectory({data, size}, kDirectory, kTeam,
                                                        anchorsPath(), kNow, second));
  if (verdict.empty()) {
    FUZZ_CHECK(first.platformAnchored && first.chain.size() >= 2);
    FUZZ_CHECK(first.chain.front().organizationalUnits == std::vector<std::string>{kTeam});
  } else {
    FUZZ_CHECK(!first.platformAnchored && first.chain.empty());
  }
  return 0;
}
