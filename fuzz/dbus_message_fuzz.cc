// Fuzzes what the credential store reads from the session bus: a message that parses is exactly
// as long as its fixed header announces, and the authentication replies never crash the reader.
#include <optional>

#include "fuzz/fuzz_check.h"
#include "platform/dbus/message_parser.h"
#include "platform/dbus/sasl.h"

using namespace tavlen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  dbus::ParseResult parsed = dbus::parseMessage(bytes);
  if (parsed.ok()) {
    FUZZ_CHECK(size >= 16);
    std::optional<size_t> announced = dbus::messageSize(bytes.first(16));
    FUZZ_CHECK(announced && *announced == size);
  }
  (void)dbus::readSaslReply(bytes);
  return 0;
}
