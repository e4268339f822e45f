// Fuzzes the signature block at the end of a file and its CMS: the verdict on the bytes in
// memory is the verdict on the same bytes read through a descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/codesign.h"

using namespace tavlen;

namespace {

// An anchors file that does not exist: parsing and the CMS are exercised, no chain can verify.
const std::string kNoAnchors = "/nonexistent/tavlen-fuzz-anchors.pem";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codesign::Validation inMemory = codesign::validateBytes({data, size}, kNoAnchors);
  int fd = memfd_create("signature-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  codesign::Validation throughFd = codesign::validate(fd, kNoAnchors);
  close(fd);
  FUZZ_CHECK(throughFd.valid == inMemory.valid);
  FUZZ_CHECK(throughFd.problem == inMemory.problem);
  FUZZ_CHECK(throughFd.identity.cdhash == inMemory.identity.cdhash);
  return 0;
}
