// A connection to the session bus for one short exchange of method calls.
//
// Rules kept here:
//  1. Nothing blocks past the deadline given at open (or set later): the socket is non-blocking
//     and every wait is a poll for the time left.
//  2. No bus is started on our behalf: only an address from the environment is connected to.
//  3. Every byte read goes through readSaslReply and parseMessage; anything malformed ends the
//     exchange with kMalformed.
//  4. Calls are pipelined: authentication, Hello and the calls queued so far leave in one write,
//     and replies are matched to their calls by serial.
#pragma once

#include "platform/foundation/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <span>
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

class Bus {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects and queues authentication and Hello; only the connection itself is waited for.
  BusError open(const BusAddress& address, Deadline deadline);
  // The time by which the next exchanges must be done, for a connection kept for another task.
  void setDeadline(Deadline deadline) { deadline_ = deadline; }
  // Queues a method call; returns its serial.
  uint32_t queue(const Call& call);
  // Sends what the socket takes now of everything queued, without waiting, so that the bus can
  // work on it while we do something else; exchange sends the rest.
  BusError send();
  // Sends everything queued and waits for the replies (returns or errors) to the serials given,
  // in their order. Other messages (signals, Hello's reply) are read and dropped.
  BusError exchange(std::span<const uint32_t> serials, std::vector<Message>* replies);

 private:
  BusError takeInput(std::span<const uint32_t> serials, std::vector<Message>* replies,
                     size_t* missing);
  int millisecondsLeft() const;

  UniqueFd socket_;
  Deadline deadline_{};
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
  bool authenticated_ = false;
  uint32_t serial_ = 0;
};

}  // namespace tavlen::dbus
