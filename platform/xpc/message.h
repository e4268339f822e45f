// XPC dictionaries of strings, data and 64-bit integers, and their framed encoding on a stream
// socket, standing in for xpc_dictionary_* and the transport under xpc_connection_*.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/unique_fd.h"
#include "platform/secure/secret_bytes.h"

namespace tavlen::xpc {

using Value = std::variant<std::string, secure::SecretBytes, int64_t>;
using Dictionary = std::map<std::string, Value>;

// A frame larger than this drops the connection.
inline constexpr size_t kMaxFrame = 1 << 20;

struct Message {
  uint64_t id = 0;
  uint64_t replyTo = 0;  // the id of the message this answers, or 0
  bool expectsReply = false;
  Dictionary body;
};

std::vector<uint8_t> encode(const Message& m);
// nullopt for anything malformed.
std::optional<Message> decode(const uint8_t* body, size_t size);

// Whole frames on a descriptor: false on end of stream, error, or a malformed or oversized
// frame, after which the connection is to be dropped.
bool writeFrame(int fd, const Message& m);
bool readFrame(int fd, Message& m);

// The same, on a socket with SO_PASSPIDFD: sender receives a pidfd of the process that sent
// the frame, as the kernel attached it. False also when the frame came without one, or its
// pieces from different processes; sender then holds none.
bool readFrameFrom(int fd, Message& m, platform::UniqueFd& sender);

}  // namespace tavlen::xpc
