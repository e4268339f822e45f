// The credential agent: the request and reply messages, the client that forwards a request to
// it, and the agent service itself.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string_view>

#include "credentials/launch_agent.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "platform/secure/secret_bytes.h"
#include "platform/xpc/message.h"

namespace credentials {

// {"action", "key", and "value" only when a value is given}.
xpc::Dictionary agentRequest(std::string_view action, std::string_view account,
                             const std::optional<secure::SecretBytes>& value);

// The result bytes of a reply, or its error: code 7 when there is no dictionary or no int64
// "status", the status as code when it is not 0.
secure::SecretBytes interpretAgentReply(const std::optional<xpc::Dictionary>& reply);

// Forwards one request to this copy's agent, provisioning it first. Throws.
secure::SecretBytes requestThroughAgent(Launchctl& launchctl, std::string_view action,
                                        std::string_view account,
                                        const std::optional<secure::SecretBytes>& value);

struct AccountCredentialAgent {
  // Shared by the idle timer and every connection handler.
  class Activity {
   public:
    explicit Activity(double now) : last(now) {}
    std::mutex lock;
    int64_t requests = 0;
    double last;
  };

  static constexpr double kFirstIdleCheck = 65;
  static constexpr double kIdleCheckInterval = 10;
  static constexpr double kIdleLimit = 60;

  // The idle check: true when the agent is to exit.
  static bool idleCheck(Activity& activity, dispatch::Clock& clock);

  // One event of a peer connection. The reply to send, or nullopt when the connection is to be
  // cancelled without one. keychainFor gives the keychain a request runs against.
  static std::optional<xpc::Message> handleEvent(const std::optional<xpc::Message>& event,
                                                 uid_t peerEuid, uid_t ownEuid,
                                                 keychain::Keychain& keychain, Activity& activity,
                                                 dispatch::Clock& clock);

  // Serves the agent's service until it has been idle long enough, then exits the process with
  // status 0. Returns only with the error that kept it from starting.
  static platform::Error runAgent();
};

}  // namespace credentials
