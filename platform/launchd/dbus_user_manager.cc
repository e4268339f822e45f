// Rules kept here:
//  1. Every call is bounded by a deadline; no bus or manager is started on our behalf.
//  2. A reply counts only when it is the method return of the call, with the signature asked
//     for; anything else (an error, a malformed message) is the manager not answering.

#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <vector>

#include "platform/dbus/address.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/marshal.h"
#include "platform/launchd/runtime.h"
#include "platform/launchd/units.h"
#include "platform/launchd/user_manager.h"

namespace tavlen::launchd {
namespace {

constexpr const char* kManagerName = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
// A reload reads every unit again: seconds on a busy machine, never this long.
constexpr std::chrono::seconds kCallLimit{30};

class DbusUserManager : public UserManager {
 public:
  explicit DbusUserManager(std::string runtime) : runtime_(std::move(runtime)) {}

  bool answers() override { return connected(); }

  bool reload() override {
    return connected() && call(kManagerPath, kManagerInterface, "Reload", "", {}, "");
  }

  bool startUnit(const std::string& name) override {
    std::vector<uint8_t> body;
    dbus::Writer w(body);
    w.string(name);
    w.string("replace");
    return connected() && call(kManagerPath, kManagerInterface, "StartUnit", "ss", body, "o");
  }

  std::string activeState(const std::string& name) override {
    std::vector<uint8_t> body;
    dbus::Writer w(body);
    w.string("org.freedesktop.systemd1.Unit");
    w.string("ActiveState");
    std::optional<dbus::Message> reply;
    if (!connected() || !(reply = call(unitObjectPath(name), kProperties, "Get", "ss", body, "v")))
      return "";
    const dbus::Value& v = reply->body[0];
    if (v.children.size() != 1 || v.children[0].signature != "s")
      return "";
    return v.children[0].text;
  }

 private:
  // The manager's Version property: answered by any systemd manager, on either road.
  bool probe() {
    std::vector<uint8_t> body;
    dbus::Writer w(body);
    w.string(kManagerInterface);
    w.string("Version");
    return call(kManagerPath, kProperties, "Get", "ss", body, "v").has_value();
  }

  // The entries of an address in turn, as the bus client tries them.
  bool tryAddress(std::span<const dbus::BusAddress> addresses, bool direct) {
    if (addresses.empty())
      return false;
    bus_.emplace();
    direct_ = direct;
    if (bus_->open(addresses, std::chrono::steady_clock::now() + kCallLimit) !=
        dbus::BusError::kNone) {
      bus_.reset();
      return false;
    }
    if (!direct)
      bus_->follow(kManagerName);  // on a bus, replies are taken from the name's owner alone
    if (probe())
      return true;
    bus_.reset();
    return false;
  }

  // The manager's own socket first, as systemctl --user does: it answers without a bus daemon
  // in between (one hop instead of two on every call, and no Hello); the session bus where the
  // socket does not answer.
  bool connected() {
    if (bus_)
      return true;
    if (tried_)
      return false;
    tried_ = true;
    dbus::BusAddress own{false, managerPrivateSocket(runtime_)};
    if (tryAddress({&own, 1}, true))
      return true;
    std::vector<dbus::BusAddress> user;
    if (const char* env = getenv("DBUS_SESSION_BUS_ADDRESS"))
      user = dbus::parseBusAddress(env);
    else if (struct stat st; stat((runtime_ + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      user.push_back(dbus::BusAddress{false, runtime_ + "/bus"});
    return tryAddress(user, false);
  }

  std::optional<dbus::Message> call(const std::string& path, const char* interface,
                                    const char* member, const char* signature,
                                    std::vector<uint8_t> body, std::string_view replySignature) {
    // On the private socket there is no bus to route by name: the manager is the peer.
    dbus::Call c{direct_ ? "" : kManagerName, path, interface, member, signature, std::move(body)};
    bus_->setDeadline(std::chrono::steady_clock::now() + kCallLimit);
    uint32_t serial = bus_->queue(c);
    std::vector<dbus::Message> replies;
    if (bus_->exchange({&serial, 1}, &replies) != dbus::BusError::kNone) {
      bus_.reset();
      return std::nullopt;
    }
    if (replies[0].type != dbus::MessageType::kMethodReturn ||
        replies[0].signature != replySignature)
      return std::nullopt;
    return std::move(replies[0]);
  }

  std::string runtime_;
  std::optional<dbus::Bus> bus_;
  bool direct_ = false;
  bool tried_ = false;
};

}  // namespace

std::unique_ptr<UserManager> connectUserManager(const std::string& runtime) {
  return std::make_unique<DbusUserManager>(runtime);
}

}  // namespace tavlen::launchd
