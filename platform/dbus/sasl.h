// The authentication that opens a session-bus connection: EXTERNAL, the kernel vouching for our
// user id. The client sends its whole side at once (NUL byte, AUTH, BEGIN) and reads one line.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tavlen::dbus {

// "\0AUTH EXTERNAL <uid as hex of its decimal digits>\r\nBEGIN\r\n".
std::string saslOpening(uid_t uid);

enum class SaslState { kIncomplete, kAccepted, kRejected };

struct SaslReply {
  SaslState state = SaslState::kIncomplete;
  size_t consumed = 0;  // the bytes of the reply line, CRLF included, once it is complete
};

// Reads the server's answer from the start of what it sent: "OK <32 hex digits>\r\n" accepts;
// any other line, or no line end within the first 512 bytes, rejects. The bytes after the
// line are the first messages.
SaslReply readSaslReply(std::span<const uint8_t> received);

}  // namespace tavlen::dbus
