// Rules kept here:
//  1. Client and agent each demand of the other the tool's own designated requirement, so both
//     ends are copies of the same signed program; the agent also refuses peers of another user.
//  2. The agent answers only messages that expect a reply; it never logs or echoes a value.
//  3. The activity lock guards only the request count and the time; it is never held across a
//     keychain call or a reply.

#include "credentials/agent_protocol.h"

#include <unistd.h>

#include <cstdlib>

#include "credentials/account_credential_store.h"
#include "credentials/agent_identity.h"
#include "platform/keychain/secret_service_keychain.h"
#include "platform/xpc/connection.h"

namespace credentials {

xpc::Dictionary agentRequest(std::string_view action, std::string_view account,
                             const std::optional<secure::SecretBytes>& value) {
  xpc::Dictionary d{{"action", std::string(action)}, {"key", std::string(account)}};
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
    throw platform::Error(accountErrorDomain, static_cast<long>(code),
                          "The macOS desktop credential service could not complete the Keychain request");
  auto value = reply->find("value");
  if (value == reply->end() || !std::holds_alternative<secure::SecretBytes>(value->second))
    return {};
  return std::get<secure::SecretBytes>(value->second);
}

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

bool AccountCredentialAgent::idleCheck(Activity& activity, dispatch::Clock& clock) {
  double idle;
  {
    std::lock_guard lock(activity.lock);
    if (activity.requests != 0)
      return false;
    idle = clock.uptime() - activity.last;
  }
  return idle > kIdleLimit;
}

std::optional<xpc::Message> AccountCredentialAgent::handleEvent(
    const std::optional<xpc::Message>& event, uid_t peerEuid, uid_t ownEuid,
    keychain::Keychain& keychain, Activity& activity, dispatch::Clock& clock) {
  if (!event || peerEuid != ownEuid)
    return std::nullopt;
  std::optional<xpc::Message> reply = xpc::PeerConnection::createReply(*event);
  if (!reply)
    return std::nullopt;
  {
    std::lock_guard lock(activity.lock);
    ++activity.requests;
    activity.last = clock.uptime();
  }
  const xpc::Dictionary& body = event->body;
  auto text = [&](const char* key) -> const std::string* {
    auto it = body.find(key);
    return it == body.end() ? nullptr : std::get_if<std::string>(&it->second);
  };
  const std::string* action = text("action");
  const std::string* account = text("key");
  std::optional<secure::SecretBytes> value;
  if (auto it = body.find("value"); it != body.end())
    if (auto* data = std::get_if<secure::SecretBytes>(&it->second))
      value = *data;
  try {
    if (!action || !account || (value && value->size() > maxValueLength))
      throw platform::Error(accountErrorDomain, kInvalidRequestCode);
    secure::SecretBytes result = AccountCredentialStore::perform(keychain, *action, *account, value);
    reply->body["status"] = int64_t{0};
    reply->body["value"] = std::move(result);
  } catch (const platform::Error& e) {
    reply->body["status"] = static_cast<int64_t>(e.code());
  }
  {
    std::lock_guard lock(activity.lock);
    --activity.requests;
    activity.last = clock.uptime();
  }
  return reply;
}

platform::Error AccountCredentialAgent::runAgent() {
  std::string requirement;
  try {
    requirement = currentCodeRequirement();
  } catch (const platform::Error& e) {
    return e;
  }
  static dispatch::SystemClock clock;
  static Activity activity(clock.uptime());
  // One keychain for every request: its Secret Service session lasts as long as the agent
  // does, and requests of different connections share it.
  static keychain::SecretServiceKeychain store;
  const std::string& label = agentLabel();
  static dispatch::SerialQueue idleQueue(label + ".idle");
  static dispatch::TimerSource timer(idleQueue, kFirstIdleCheck, kIdleCheckInterval, [] {
    // Ends at once: the queues and threads that statics own are left to the kernel.
    if (idleCheck(activity, clock))
      std::_Exit(0);
  });
  timer.resume();

  std::unique_ptr<xpc::Listener> listener = xpc::Listener::forService(label);
  if (!listener)
    return desktopSessionError();
  listener->setHandler([requirement](std::shared_ptr<xpc::PeerConnection> connection) {
    if (!connection->setPeerRequirement(requirement)) {
      connection->cancel();
      return;
    }
    connection->setHandler([](xpc::PeerConnection& c, const std::optional<xpc::Message>& event) {
      std::optional<xpc::Message> reply =
          handleEvent(event, c.euid(), geteuid(), store, activity, clock);
      if (reply)
        c.send(*reply);
      else
        c.cancel();
    });
    connection->resume();
  });
  listener->resume();
  listener.release();  // serves for the life of the process
  dispatch::parkMainThread();
}

}  // namespace credentials
