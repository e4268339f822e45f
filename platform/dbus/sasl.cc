/*
 * Builds the client's one opening write and judges the server's one-line answer to it.
 * readSaslReply keeps nothing between calls, so each call needs the reply from its first byte,
 * until the state is no longer kIncomplete.
 */
#include "platform/dbus/sasl.h"

#include <string_view>

namespace tavlen::dbus {

namespace {

constexpr size_t kMaxLine = 512;

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::string saslOpening(uid_t uid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (char c : std::to_string(uid)) {
    hex.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    hex.push_back(kHex[c & 0xF]);
  }
  return std::string(1, '\0') + "AUTH EXTERNAL " + hex + "\r\nBEGIN\r\n";
}

SaslReply readSaslReply(std::span<const uint8_t> received) {
  std::string_view text(reinterpret_cast<const char*>(received.data()), received.size());
  size_t end = text.find("\r\n");
  if (end == std::string_view::npos)
    return {text.size() < kMaxLine ? SaslState::kIncomplete : SaslState::kRejected, 0};
  // end + 2 counts the CRLF: a line end found at offset 510 makes exactly 512 and passes, one at
  // 511 does not.
  if (end + 2 > kMaxLine)
    return {SaslState::kRejected, 0};
  std::string_view line = text.substr(0, end);
  bool ok = line.size() == 35 && line.substr(0, 3) == "OK ";
  for (size_t i = 3; ok && i < line.size(); ++i)
    ok = hexDigit(line[i]);
  return {ok ? SaslState::kAccepted : SaslState::kRejected, end + 2};
}

}  // namespace tavlen::dbus
