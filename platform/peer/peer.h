// The process at the other end of a local socket, standing in for getpeereid,
// getsockopt(LOCAL_PEERTOKEN), audit_token_to_euid and SecCodeCopyGuestWithAttributes with
// kSecGuestAttributeAudit.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/unique_fd.h"

namespace tavlen::peer {

// The platform's layout: auid, euid, egid, ruid, rgid, pid, asid, pid version.
using AuditToken = std::array<uint32_t, 8>;

inline uid_t tokenEuid(const AuditToken& t) {
  return t[1];
}
inline pid_t tokenPid(const AuditToken& t) {
  return static_cast<pid_t>(t[5]);
}

// The peer's effective user and group, as the kernel recorded them for the socket.
bool peerEuid(int fd, uid_t* euid, gid_t* egid);

// The peer's token, pinned to the very process: nullopt when it cannot be had (among others on
// a kernel without SO_PEERPIDFD).
std::optional<AuditToken> peerToken(int fd);

// The token of the process a pidfd pins (such as one the kernel attached to a message).
std::optional<AuditToken> tokenForPidfd(int pidfd);

// The peer's executable, found by its token.
class Guest {
 public:
  Guest(platform::UniqueFd executable, std::string path)
      : executable_(std::move(executable)), path_(std::move(path)) {}
  int executable() const { return executable_.get(); }  // open for reading
  platform::UniqueFd takeExecutable() { return std::move(executable_); }
  const std::string& path() const { return path_; }

 private:
  platform::UniqueFd executable_;
  std::string path_;
};

// nullopt when the token's process has gone, been replaced or run another program since the
// token was taken, or its executable cannot be opened as the file its path names.
std::optional<Guest> guestForToken(const AuditToken& token);

}  // namespace tavlen::peer
