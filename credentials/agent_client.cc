// Rules kept here:
//  1. The agent must meet the tool's own designated requirement, so the request only ever goes
//     to a copy of the same signed program; without a requirement nothing is sent.
//  2. One connection per request, cancelled on every outcome once made.

#include "credentials/agent_client.h"

#include "credentials/account_credential_store.h"
#include "credentials/agent_identity.h"
#include "credentials/agent_messages.h"
#include "platform/xpc/connection.h"

namespace tavlen::credentials {

secure::SecretBytes requestThroughAgent(Launchctl& launchctl, std::string_view action,
                                        std::string_view account,
                                        const std::optional<secure::SecretBytes>& value) {
  std::string requirement = currentCodeRequirement();
  ensureLaunchAgent(launchctl, currentLaunchAgentContext());
  xpc::Connection connection(agentLabel());
  if (!connection.setPeerRequirement(requirement)) {
    connection.cancel();
    throw desktopSessionError();
  }
  std::optional<xpc::Dictionary> reply =
      connection.sendWithReplySync(agentRequest(action, account, value));
  connection.cancel();
  return interpretAgentReply(reply);
}

}  // namespace tavlen::credentials
