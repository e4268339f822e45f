// Rules kept here:
//  1. The agent demands of every peer the tool's own designated requirement, so it serves only
//     copies of the same signed program, and refuses peers of another user.
//  2. It answers only messages that expect a reply; it never logs or echoes a value.
//  3. The activity lock guards only the request count and the time; it is never held across a
//     keychain call or a reply.

#include "credentials/agent_service.h"

#include <thread>

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "credentials/account_credential_store.h"
#include "credentials/agent_identity.h"
#include "platform/xpc/connection.h"

namespace tavlen::credentials {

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
    secure::SecretBytes result =
        AccountCredentialStore::perform(keychain, *action, *account, value);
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

platform::Error AccountCredentialAgent::runAgent(keychain::Keychain& keychain,
                                                 dispatch::Clock& clock) {
  std::string requirement;
  try {
    requirement = currentCodeRequirement();
  } catch (const platform::Error& e) {
    return e;
  }
  // Once serving, this frame is never left: what it owns lives as long as the process.
  Activity activity(clock.uptime());
  const std::string& label = agentLabel();
  dispatch::SerialQueue idleQueue(label + ".idle");
  auto exitWhenIdle = [&activity, &clock] {
    // Ends at once: the queues and threads still running are left to the kernel.
    if (idleCheck(activity, clock))
      std::_Exit(0);
  };
  dispatch::TimerSource timer(idleQueue, kFirstIdleCheck, kIdleCheckInterval, exitWhenIdle);
  timer.resume();

  std::unique_ptr<xpc::Listener> listener = xpc::Listener::forService(label);
  if (!listener)
    return desktopSessionError();
  // The agent is started for a request that is already waiting: the keychain gets ready while
  // the two sides check each other's code, instead of after.
  std::thread([&keychain] { keychain.prepare(); }).detach();
  auto serve = [&keychain, &activity, &clock](xpc::PeerConnection& c,
                                              const std::optional<xpc::Message>& event) {
    std::optional<xpc::Message> reply =
        handleEvent(event, c.euid(), geteuid(), keychain, activity, clock);
    if (reply)
      c.send(*reply);
    else
      c.cancel();
  };
  listener->setHandler([requirement, serve](std::shared_ptr<xpc::PeerConnection> connection) {
    if (!connection->setPeerRequirement(requirement)) {
      connection->cancel();
      return;
    }
    connection->setHandler(serve);
    connection->resume();
  });
  listener->resume();
  listener.release();  // serves for the life of the process
  dispatch::parkMainThread();
}

}  // namespace tavlen::credentials
