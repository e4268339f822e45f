// Fuzzes the decoding of XPC frames: a message that decodes encodes to bytes that decode to the
// same message.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/xpc/message.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<xpc::Message> m = xpc::decode(data, size);
  if (!m)
    return 0;
  std::vector<uint8_t> body = xpc::encode(*m);
  std::optional<xpc::Message> again = xpc::decode(body.data(), body.size());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->id == m->id && again->replyTo == m->replyTo &&
             again->expectsReply == m->expectsReply);
  FUZZ_CHECK(xpc::encode(*again) == body);
  return 0;
}
