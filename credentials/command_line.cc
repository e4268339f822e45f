// Rules kept here:
//  1. Every failure looks the same from outside: one fixed line and status 2, whatever was
//     thrown. No error's domain, code or message, and never a secret, reaches standard error.
//  2. Standard input is read only for "set", in bounded reads, and a value past the limit is
//     refused before the keychain is touched.
//  3. Buffers that held a value are wiped (SecretBytes).
//  4. Only a refusal for want of a desktop session (-25308) goes to the agent, once.

#include "credentials/command_line.h"

#include <unistd.h>

#include <cstring>

#include "credentials/account_credential_store.h"
#include "credentials/agent_identity.h"
#include "platform/foundation/error.h"
#include "platform/foundation/io.h"

namespace tavlen::credentials {
namespace {

constexpr const char* kVersionText = "tavlen.account-credential-store.v1";
constexpr const char* kFailureLine = "Tavlen operating-system credential access is unavailable\n";
constexpr int kFailureStatus = 2;

// The whole of standard input, at most maxValueLength bytes. Throws code 4 past the limit.
// Read straight into a secret buffer made big enough at once, so that no copy of the value is
// left behind in memory that was given up while growing.
secure::SecretBytes readValue(int in) {
  const size_t chunk = maxValueLength + 1;
  secure::SecretBytes buffer = secure::SecretBytes::withCapacity(maxValueLength + chunk);
  for (;;) {
    ssize_t n = platform::retryOnInterrupt(
        [&] { return ::read(in, buffer.data() + buffer.size(), chunk); });
    if (n < 0)
      throw platform::Error(accountErrorDomain, kInvalidRequestCode);
    if (n == 0)
      return buffer;
    buffer.grow(static_cast<size_t>(n));
    if (buffer.size() > maxValueLength)
      throw platform::Error(accountErrorDomain, kInvalidRequestCode);
  }
}

}  // namespace

int CommandLine::main(const std::vector<std::string>& args, int in, int out, int err,
                      keychain::Keychain& keychain, const AgentHooks& agent) {
  if (args.size() == 1 && args[0] == "--version") {
    std::string line = std::string(kVersionText) + "\n";
    return platform::writeAll(out, line) ? 0 : kFailureStatus;
  }
  try {
    if (args.size() == 1 && args[0] == kAgentArgument && agent.runAgent)
      throw agent.runAgent();
    if (args.size() != 2)
      throw platform::Error(accountErrorDomain, kInvalidRequestCode);
    const std::string& action = args[0];
    const std::string& account = args[1];
    std::optional<secure::SecretBytes> value;
    if (action == "set")
      value = readValue(in);
    secure::SecretBytes result;
    try {
      result = AccountCredentialStore::perform(keychain, action, account, value);
    } catch (const platform::Error& e) {
      // Only a keychain that refuses for want of a desktop session sends the request on, once.
      if (e.domain() != accountErrorDomain || e.code() != keychain::errSecInteractionNotAllowed ||
          !agent.forward)
        throw;
      result = agent.forward(action, account, value);
    }
    if (action == "get" && !platform::writeAll(out, result.data(), result.size()))
      throw platform::Error(accountErrorDomain, kInvalidRequestCode);
    return 0;
  } catch (...) {
    // Every failure, ours or the runtime's (out of memory, say), ends the same way.
    platform::writeAll(err, std::string_view(kFailureLine));
    return kFailureStatus;
  }
}

}  // namespace tavlen::credentials
