// The credential agent service: what the tool becomes when launchd starts it as its per-user
// LaunchAgent. It serves requests of copies of the same signed program run by the same user,
// against the keychain of the desktop session, and ends itself when idle.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/error.h"
#include "platform/keychain/keychain.h"
#include "platform/xpc/message.h"

namespace tavlen::credentials {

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
  // cancelled without one. The request runs against keychain.
  static std::optional<xpc::Message> handleEvent(const std::optional<xpc::Message>& event,
                                                 uid_t peerEuid, uid_t ownEuid,
                                                 keychain::Keychain& keychain, Activity& activity,
                                                 dispatch::Clock& clock);

  // Serves the agent's service until it has been idle long enough, then exits the process with
  // status 0. Returns only with the error that kept it from starting. Every request of every
  // connection runs against this one keychain, so the agent keeps one connection and session
  // to the keychain's service for its whole life; keychain and clock must outlive the process
  // (main's own objects do: this never returns once serving).
  static platform::Error runAgent(keychain::Keychain& keychain, dispatch::Clock& clock);
};

}  // namespace tavlen::credentials
