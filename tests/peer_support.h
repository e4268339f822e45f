// Test-only: signed peer programs, their connections, and the authorizer's verdict on them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/codesign/signing.h"

namespace tavlen::e2e {

// A copy of from at to (folders made as needed), signed as told.
void placeSigned(const std::string& from, const std::string& to, const std::string& identifier,
                 const std::optional<codesign::SigningFiles>& identity);

// A peer program started through launchPath, connected to a socket of ours in folder. The
// command form starts it through another program (such as setpriv): the socket's path follows
// the command, then the extra arguments.
class PeerConnection {
 public:
  PeerConnection(const std::string& launchPath, const std::string& folder,
                 std::vector<std::string> extraArgs = {})
      : PeerConnection(std::vector<std::string>{launchPath}, folder, std::move(extraArgs)) {}
  PeerConnection(const std::vector<std::string>& command, const std::string& folder,
                 std::vector<std::string> extraArgs);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;
  int fd() const { return fd_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

// The authorizer's output with fd as its descriptor 3.
std::string verdictOf(const std::string& authorizer, int fd);

// The development PKI's signing identity as run-unprivileged hands it over.
codesign::SigningFiles developmentIdentity();

}  // namespace tavlen::e2e
