#include <signal.h>
#include <unistd.h>

#include "credentials/agent_client.h"
#include "credentials/agent_service.h"
#include "credentials/command_line.h"
#include "platform/dispatch/dispatch.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/secure/process_protection.h"

using namespace tavlen;

int main(int argc, char** argv) {
  // A peer or reader that goes away makes a write fail, which ends in the failure line; the
  // signal would end the process with nothing said.
  signal(SIGPIPE, SIG_IGN);
  // Before any secret is read: no core file, and no other process of the user reading our
  // memory. The agent's roads give the second back (see below); buffers that hold a secret stay
  // out of core files on every road.
  secure::keepOutOfCoreDumps();
  // The one keychain of the process, whatever role it plays: the agent serves every request
  // with it, on one connection and session to the keychain's service.
  keychain::SecretServiceKeychain keychain;
  dispatch::SystemClock clock;
  credentials::SystemLaunchctl launchctl;
  credentials::AgentHooks agent{
      [&](const std::string& action, const std::string& account,
          const std::optional<secure::SecretBytes>& value) {
        // The agent identifies us from its side (our executable and code in /proc), which a
        // non-dumpable process hides from processes of its user; and we identify it alike.
        secure::allowPeerInspection();
        return credentials::requestThroughAgent(launchctl, action, account, value);
      },
      [&] {
        secure::allowPeerInspection();
        return credentials::AccountCredentialAgent::runAgent(keychain, clock);
      }};
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return credentials::CommandLine::main(args, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, keychain,
                                        agent);
}
