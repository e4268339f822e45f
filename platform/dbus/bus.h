// A connection to the session bus for one short exchange of method calls.
//
// Rules kept here:
//  1. Nothing blocks past the deadline given at open (or set later): the socket is non-blocking
//     and every wait is a poll for the time left.
//  2. No bus is started on our behalf: only an address from the environment is connected to. Its
//     unix entries are tried in turn; the first that lets us in is kept.
//  3. Every byte read goes through readSaslReply and parseMessage; anything malformed ends the
//     exchange with kMalformed. Messages of types we do not know are ignored.
//  4. Calls are pipelined: authentication, Hello and the calls queued so far leave in one write,
//     and replies are matched to their calls by serial.
//  5. A reply counts only from the one that was called: the bus itself for calls to the bus; for a
//     well-known name, the unique name that owned it when follow() asked (the bus may answer
//     with an error of its own). Anything else is ignored as a stray signal would be, and so are
//     signals from anyone but the owner of the name a watch names.
#pragma once

#include "platform/foundation/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/dbus/address.h"
#include "platform/dbus/message.h"

namespace tavlen::dbus {

enum class BusError {
  kNone,
  kNoAddress,    // no session bus address in the environment
  kUnreachable,  // nothing answers there, or it would not let us in
  kClosed,       // the bus hung up after letting us in
  kTimeout,
  kMalformed,  // the bus sent bytes that are not a valid message
};

using platform::UniqueFd;

inline constexpr const char* kBusName = "org.freedesktop.DBus";

class Bus {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects to the first address that takes a connection and queues authentication and Hello;
  // only the connection itself is waited for. Should that bus refuse us or hang up before letting
  // us in, the next address is tried, with everything queued so far sent again.
  BusError open(std::span<const BusAddress> addresses, Deadline deadline);
  // The time by which the next exchanges must be done, for a connection kept for another task.
  void setDeadline(Deadline deadline) { deadline_ = deadline; }
  Deadline deadline() const { return deadline_; }
  // Asks the bus who owns a well-known name, once per connection, before the calls to it: their
  // replies are taken only from that owner. When nobody owns it, the calls to it fail with
  // org.freedesktop.DBus.Error.NameHasNoOwner.
  void follow(std::string_view name);
  // Queues a method call; returns its serial.
  uint32_t queue(const Call& call);
  // Sends what the socket takes now of everything queued, without waiting, so that the bus can
  // work on it while we do something else; exchange sends the rest.
  BusError send();
  // Sends everything queued and waits for the replies (returns or errors) to the serials given,
  // in their order. Other messages (signals not watched, Hello's reply) are read and dropped.
  BusError exchange(std::span<const uint32_t> serials, std::vector<Message>* replies);

  // Keeps the signals `member` of `interface` that the owner of the followed name `from` sends
  // from `path`, and asks the bus to route them to us; returns the serial of that request.
  // With arg0, only the signals whose first argument is that string (the bus filters, and so do
  // we). Signals of the bus itself are watched with from = kBusName.
  uint32_t watch(std::string_view from, std::string_view path, std::string_view interface,
                 std::string_view member, std::string_view arg0 = {});
  // Stops keeping them (the bus's answer is not waited for).
  void unwatch(std::string_view path);
  // Waits for a kept signal from one of the paths; the oldest is taken.
  BusError awaitSignal(std::initializer_list<std::string_view> paths, Message* signal);

 private:
  struct Watch {
    std::string from, interface, member, arg0, rule;
  };
  BusError connectNext();
  BusError fail(BusError afterIn);
  BusError pump(std::span<const uint32_t> serials, std::vector<Message>* replies, size_t* missing,
                const std::function<bool()>& done);
  BusError takeInput(std::span<const uint32_t> serials, std::vector<Message>* replies,
                     size_t* missing);
  void take(Message& m, std::span<const uint32_t> serials, std::vector<Message>* replies,
            size_t* missing);
  bool fromOwner(const Message& m, const std::string& name) const;
  int millisecondsLeft() const;

  std::vector<BusAddress> addresses_;
  size_t next_ = 0;  // the address to try after the current one
  UniqueFd socket_;
  Deadline deadline_{};
  std::vector<uint8_t> out_;
  std::vector<uint8_t> unacknowledged_;  // all queued before we were let in, to send elsewhere
  std::vector<uint8_t> in_;
  bool authenticated_ = false;
  uint32_t serial_ = 0;
  std::map<uint32_t, std::string> destinations_;       // of the calls not answered yet
  std::map<uint32_t, std::string> ownerQueries_;       // GetNameOwner serial -> name
  std::map<std::string, std::string> owners_;          // name -> unique name; "" while asked
  std::set<std::string> unowned_;                      // names nobody owned when asked
  std::map<std::string, Watch, std::less<>> watches_;  // by path
  std::deque<Message> signals_;
};

}  // namespace tavlen::dbus
