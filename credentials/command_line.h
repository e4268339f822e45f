// The command line of tavlen-account-credentials: one request per run, the value of "set" on
// standard input, the value of "get" on standard output, and one fixed line for every failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "platform/secure/secret_bytes.h"

namespace tavlen::credentials {

// What the command line hands to the credential agent.
struct AgentHooks {
  // Forwards a request that the keychain refused for want of a desktop session. Throws.
  std::function<secure::SecretBytes(const std::string& action, const std::string& account,
                                    const std::optional<secure::SecretBytes>& value)>
      forward;
  // Becomes the agent; returns only with the error that kept it from starting.
  std::function<platform::Error()> runAgent;
};

struct CommandLine {
  // args without the program path; in, out and err are descriptors. Returns the exit status.
  static int main(const std::vector<std::string>& args, int in, int out, int err,
                  keychain::Keychain& keychain, const AgentHooks& agent = {});
};

}  // namespace tavlen::credentials
