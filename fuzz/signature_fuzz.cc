// Fuzzes the signature block at the end of a file and its CMS: the verdict on the bytes in
// memory is the verdict on the same bytes read through a descriptor, and a valid signature's
// designated requirement is the one read from the descriptor alone. The parts a signature is
// found to have are the whole file: written again, they are the same bytes, and so is a code
// directory that decodes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "platform/codesign/codesign.h"

using namespace tavlen;

namespace {

// The fuzz PKI's anchors: its signed seeds verify, so every step after the CMS is reached too.
const std::string kAnchors = TAVLEN_FUZZ_ANCHORS;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  codesign::Validation inMemory = codesign::validateBytes({data, size}, kAnchors);
  int fd = memfd_create("signature-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    FUZZ_CHECK(n > 0);
    done += static_cast<size_t>(n);
  }
  codesign::Validation throughFd = codesign::validate(fd, kAnchors);
  std::optional<std::string> requirement = codesign::designatedRequirementOf(fd);
  close(fd);
  if (inMemory.valid)
    FUZZ_CHECK(requirement == codesign::designatedRequirement(inMemory));
  std::span<const uint8_t> file(data, size);
  if (std::optional<codesign::SignatureLayout> layout = codesign::findSignature(file)) {
    std::vector<uint8_t> again =
        codesign::appendSignature(file.first(layout->codeLimit), layout->directory, layout->cms);
    FUZZ_CHECK(std::ranges::equal(again, file));
    if (std::optional<codesign::CodeDirectory> cd =
            codesign::CodeDirectory::decode(layout->directory))
      FUZZ_CHECK(std::ranges::equal(cd->encode(), layout->directory));
  }
  FUZZ_CHECK(throughFd.valid == inMemory.valid);
  FUZZ_CHECK(throughFd.problem == inMemory.problem);
  FUZZ_CHECK(throughFd.identity.cdhash == inMemory.identity.cdhash);
  return 0;
}
