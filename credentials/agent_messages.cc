/*
 * Builds the dictionary a client sends to the agent, and turns the agent's answer into result
 * bytes or an exception. Neither function keeps state or touches a connection.
 */
#include "credentials/agent_messages.h"

#include "credentials/account_credential_store.h"
#include "platform/foundation/error.h"

namespace tavlen::credentials {

xpc::Dictionary agentRequest(std::string_view action, std::string_view account,
                             const std::optional<secure::SecretBytes>& value) {
  xpc::Dictionary d{{"action", std::string(action)}, {"key", std::string(account)}};
  // An empty value is still sent, as empty bytes; only nullopt leaves the key out.
  if (value)
    d["value"] = *value;
  return d;
}

secure::SecretBytes interpretAgentReply(const std::optional<xpc::Dictionary>& reply) {
  if (!reply)
    throw desktopSessionError();
  auto status = reply->find("status");
  if (status == reply->end() || !std::holds_alternative<int64_t>(status->second))
    throw desktopSessionError();
  int64_t code = std::get<int64_t>(status->second);
  if (code != 0)
    throw platform::Error(
        accountErrorDomain, static_cast<long>(code),
        "The macOS desktop credential service could not complete the Keychain request");
  // Once the status is 0, a missing or mistyped value counts as an empty result, not an error.
  auto value = reply->find("value");
  if (value == reply->end() || !std::holds_alternative<secure::SecretBytes>(value->second))
    return {};
  return std::get<secure::SecretBytes>(value->second);
}

}  // namespace tavlen::credentials
