// The authorizer's operations on this system's code signing and peer identity.
#pragma once

#include "peer_auth/peer_auth.h"

// Connects the authorizer's checks to the running system. It has no state of its own: what must
// last between calls lives in the Code and Requirement objects it returns, which the caller owns
// and must hand back to this same class, because it casts them to its own types.
class SystemPeerAuthPlatform : public PeerAuthPlatform {
 public:
  bool is_socket(int fd) override;
  bool peer_euid(int fd, uid_t* euid) override;
  uid_t real_uid() override;
  uid_t effective_uid() override;
  int peer_token(int fd, uint8_t* token, size_t size) override;
  uid_t token_euid(const uint8_t* token) override;
  std::optional<std::string> home_directory(uid_t uid) override;
  std::unique_ptr<Code> copy_self() override;
  bool check_validity(Code& code, const Requirement* requirement) override;
  bool copy_signing_information(Code& code, SigningInfo* info) override;
  std::unique_ptr<Code> copy_guest(const uint8_t* token, size_t size) override;
  std::unique_ptr<Requirement> create_requirement(const char* text) override;
  bool is_code_file(Code& code, const char* path) override;
  bool bundle_executable(const char* bundle, char* path, size_t size) override;
};
