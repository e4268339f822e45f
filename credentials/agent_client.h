// The client side of the credential agent: a request that the keychain refused for want of a
// desktop session goes to this copy's own agent, provisioned first.
#pragma once

#include <optional>
#include <string_view>

#include "credentials/launch_agent.h"
#include "platform/secure/secret_bytes.h"

namespace tavlen::credentials {

// Forwards one request to this copy's agent, provisioning it first. Throws the credential
// errors (code 7 when the agent cannot be reached or asked) or the provisioning's unchanged.
secure::SecretBytes requestThroughAgent(Launchctl& launchctl, std::string_view action,
                                        std::string_view account,
                                        const std::optional<secure::SecretBytes>& value);

}  // namespace tavlen::credentials
