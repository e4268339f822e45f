// The command line of tavlen-account-credentials: one request per run, the value of "set" on
// standard input, the value of "get" on standard output, and one fixed line for every failure.
#pragma once

#include <string>
#include <vector>

#include "platform/keychain/keychain.h"

namespace credentials {

inline constexpr const char* kVersionText = "tavlen.account-credential-store.v1";
inline constexpr const char* kFailureLine = "Tavlen operating-system credential access is unavailable\n";
inline constexpr const char* kAgentArgument = "account-credential-agent";

struct CommandLine {
  // args without the program path; in, out and err are descriptors. Returns the exit status.
  static int main(const std::vector<std::string>& args, int in, int out, int err,
                  keychain::Keychain& keychain);
};

}  // namespace credentials
