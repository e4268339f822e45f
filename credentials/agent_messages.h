// The messages between the credential tool and its agent: the request {"action", "key", and
// "value" only when a value is given} and the reply {"status", and "value" on success}. The
// client builds requests and reads replies here; the agent reads requests and fills replies
// with the same keys.
#pragma once

#include <optional>
#include <string_view>

#include "platform/secure/secret_bytes.h"
#include "platform/xpc/message.h"

namespace tavlen::credentials {

// {"action", "key", and "value" only when a value is given}.
xpc::Dictionary agentRequest(std::string_view action, std::string_view account,
                             const std::optional<secure::SecretBytes>& value);

// The result bytes of a reply, or its error: code 7 when there is no dictionary or no int64
// "status", the status as code when it is not 0.
secure::SecretBytes interpretAgentReply(const std::optional<xpc::Dictionary>& reply);

}  // namespace tavlen::credentials
