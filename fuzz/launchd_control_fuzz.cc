// Fuzzes the launchd stand-in's control messages: a request that decodes encodes to the same
// bytes, and so does an answer.
#include <optional>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/launchd/control.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  if (std::optional<std::vector<std::string>> args = launchd::decodeRequest(bytes)) {
    std::vector<uint8_t> again = launchd::encodeRequest(*args);
    FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  }
  if (std::optional<int> status = launchd::decodeReply(bytes)) {
    std::string again = launchd::encodeReply(*status);
    FUZZ_CHECK(again == std::string(reinterpret_cast<const char*>(data), size));
  }
  return 0;
}
