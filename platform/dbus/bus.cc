/*
 * Collects D-Bus calls in a byte buffer and moves them over a non-blocking unix socket until the
 * wanted replies or signals are in. After open, the methods queue, follow and watch just append to
 * out_; exchange and awaitSignal run pump, which polls, sends, and passes what it receives to
 * takeInput and on to take. Until the bus lets us in, unacknowledged_ mirrors everything queued,
 * so that fail can replay it at the next address. A well-known name must be followed before it is
 * called, because replies are checked against owners_.
 */
#include "platform/dbus/bus.h"

#include <errno.h>
#include <poll.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/dbus/marshal.h"
#include "platform/dbus/message_parser.h"
#include "platform/dbus/sasl.h"

namespace tavlen::dbus {

namespace {

constexpr const char* kBusPath = "/org/freedesktop/DBus";

// A rule's value between single quotes: a quote inside ends the quoting, is escaped, and starts it
// again, as the match rule syntax has it.
std::string quoted(std::string_view v) {
  // For example, it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : v) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

int Bus::millisecondsLeft() const {
  // Rounding up keeps a remaining 0.4 ms as 1, so that 0 means the deadline has been reached. The
  // lower bound matters because poll takes a negative timeout as "wait forever"; the upper one,
  // about 12 days, keeps the value within an int.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), 1 << 30)));
}

BusError Bus::open(std::span<const BusAddress> addresses, Deadline deadline) {
  deadline_ = deadline;
  addresses_.assign(addresses.begin(), addresses.end());
  next_ = 0;
  authenticated_ = false;
  in_.clear();
  out_.clear();
  std::string opening = saslOpening(geteuid());
  // The authentication bytes go into unacknowledged_ alone, and Hello is queued right behind them,
  // as the bus wants it before any other call. connectNext then overwrites out_ with this whole
  // buffer, so the copy of Hello that queue put into out_ is not sent twice.
  unacknowledged_.assign(opening.begin(), opening.end());
  queue({kBusName, kBusPath, kBusName, "Hello", "", {}});
  return connectNext();
}

BusError Bus::connectNext() {
  socket_ = UniqueFd();
  if (addresses_.empty())
    return BusError::kNoAddress;
  while (next_ < addresses_.size()) {
    // next_ moves on before the attempt and is kept between calls, so an address that fails later,
    // during authentication, is not tried again.
    const BusAddress& address = addresses_[next_++];
    UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0)
      return BusError::kUnreachable;
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    size_t offset = address.abstract ? 1 : 0;  // an abstract name follows a NUL byte
    if (address.path.size() + offset >= sizeof(sa.sun_path))
      continue;
    std::memcpy(sa.sun_path + offset, address.path.data(), address.path.size());
    // The length tells the kernel where the name ends. On Linux the path "/tmp/bus" gives 2 + 0 +
    // 8 + 1 = 11, with its NUL; the abstract name "b" gives 2 + 1 + 1 = 4, without one, since a
    // trailing NUL would become part of an abstract name.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset +
                                              address.path.size() + (address.abstract ? 0 : 1));
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) {
      if (errno != EINPROGRESS)
        continue;
      pollfd p{s.get(), POLLOUT, 0};
      int error = 0;
      socklen_t errorLength = sizeof error;
      if (poll(&p, 1, millisecondsLeft()) != 1)
        return BusError::kTimeout;
      // Writable says only that the attempt has ended; SO_ERROR tells whether it succeeded.
      if (getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &error, &errorLength) != 0 || error)
        continue;
    }
    socket_ = std::move(s);
    // A new bus needs the opening from its first byte, so whatever part the last one had taken is
    // put back, and a half-read answer from it is thrown away.
    out_ = unacknowledged_;
    in_.clear();
    return BusError::kNone;
  }
  return BusError::kUnreachable;
}

// What a failing socket means: before we were let in, the next address is tried (kNone when one
// takes us); after, the bus has hung up.
BusError Bus::fail(BusError afterIn) {
  // By now unacknowledged_ has been cleared, so there is nothing left to replay elsewhere.
  if (authenticated_)
    return afterIn;
  BusError e = connectNext();
  return e == BusError::kNoAddress ? BusError::kUnreachable : e;
}

uint32_t Bus::queue(const Call& call) {
  // Incrementing first makes the first serial 1; 0 is not a valid D-Bus serial, and take relies on
  // it to mark an empty reply slot.
  std::vector<uint8_t> message = encodeCall(call, ++serial_);
  out_.insert(out_.end(), message.begin(), message.end());
  if (!authenticated_)
    unacknowledged_.insert(unacknowledged_.end(), message.begin(), message.end());
  // take checks the sender of the reply against this entry and removes it once a reply is
  // accepted.
  destinations_[serial_] = std::string(call.destination);
  return serial_;
}

void Bus::follow(std::string_view name) {
  std::string key(name);
  if (owners_.count(key) || unowned_.count(key))
    return;
  // The empty owner marks the question as asked; until the answer arrives, fromOwner refuses
  // replies and signals for this name.
  owners_[key] = "";
  std::vector<uint8_t> body;
  Writer w(body);
  w.string(name);
  uint32_t serial = queue({kBusName, kBusPath, kBusName, "GetNameOwner", "s", std::move(body)});
  ownerQueries_[serial] = key;
}

bool Bus::fromOwner(const Message& m, const std::string& name) const {
  if (name.empty() || m.sender.empty())
    return false;
  if (name[0] == ':')  // a unique name answers for itself
    return m.sender == name;
  auto it = owners_.find(name);
  return it != owners_.end() && !it->second.empty() && it->second == m.sender;
}

uint32_t Bus::watch(std::string_view from, std::string_view path, std::string_view interface,
                    std::string_view member, std::string_view arg0) {
  // With the values of a simple watch this reads
  // type='signal',sender='org.example',path='/p',interface='org.example.I',member='Done'.
  std::string rule = "type='signal',sender=" + quoted(from) + ",path=" + quoted(path) +
                     ",interface=" + quoted(interface) + ",member=" + quoted(member);
  if (!arg0.empty())
    rule += ",arg0=" + quoted(arg0);
  // There is one watch per path: watching the same path again replaces the entry. Unless `from` is
  // the bus or a unique name, it must also be followed, or take drops its signals.
  watches_[std::string(path)] = Watch{std::string(from), std::string(interface),
                                      std::string(member), std::string(arg0), rule};
  std::vector<uint8_t> body;
  Writer w(body);
  w.string(rule);
  return queue({kBusName, kBusPath, kBusName, "AddMatch", "s", std::move(body)});
}

void Bus::unwatch(std::string_view path) {
  auto it = watches_.find(path);
  if (it == watches_.end())
    return;
  std::vector<uint8_t> body;
  Writer w(body);
  // The bus finds the rule to remove by its content, hence the text saved by watch; it is read
  // before the entry is erased.
  w.string(it->second.rule);
  queue({kBusName, kBusPath, kBusName, "RemoveMatch", "s", std::move(body)});
  watches_.erase(it);
  // Signals already kept for this path go too, so a later awaitSignal cannot return a stale one.
  std::erase_if(signals_, [&](const Message& m) { return m.path == path; });
}

BusError Bus::send() {
  if (socket_.get() < 0)
    return BusError::kUnreachable;
  // As much as the socket takes now, not platform::writeAll: the rest waits for the next poll,
  // under the deadline; an interrupted send is simply tried again then.
  ssize_t n = ::send(socket_.get(), out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // When fail finds another address it returns kNone, and out_ then holds the whole opening and
  // the calls again.
  if (n < 0 && errno != EAGAIN && errno != EINTR)
    return fail(BusError::kClosed);
  if (n > 0)
    out_.erase(out_.begin(), out_.begin() + n);
  return BusError::kNone;
}

// One message read: an owner we asked for, a reply we wait for, a signal we watch; the rest is
// dropped.
void Bus::take(Message& m, std::span<const uint32_t> serials, std::vector<Message>* replies,
               size_t* missing) {
  if (m.type == MessageType::kSignal) {
    auto w = watches_.find(m.path);
    if (w == watches_.end() || m.interface != w->second.interface || m.member != w->second.member)
      return;
    // The bus signs its signals with its well-known name, not a unique one, so they are compared
    // directly and need no follow.
    bool from = w->second.from == kBusName ? m.sender == kBusName : fromOwner(m, w->second.from);
    bool arg0 = w->second.arg0.empty() ||
                (!m.body.empty() && m.body[0].signature == "s" && m.body[0].text == w->second.arg0);
    if (from && arg0)
      signals_.push_back(std::move(m));
    return;
  }
  if (m.type != MessageType::kMethodReturn && m.type != MessageType::kError)
    return;  // a type of a later protocol: ignored, as the protocol asks
  // A serial that was never used, or whose reply was already accepted, has no entry here, so
  // duplicates are dropped.
  auto d = destinations_.find(m.replySerial);
  if (d == destinations_.end())
    return;
  bool fromBus = m.sender == kBusName;
  // A call without a destination goes to the peer of a direct connection (a service's private
  // socket, no bus between), which alone can answer it, with or without naming itself.
  bool direct = d->second.empty();
  // For a call to org.example owned by :1.7, a return or error from :1.7 is accepted, and so is an
  // error from the bus; a return from the bus or anything from :1.9 is not.
  bool accepted = d->second == kBusName ? fromBus
                                        : direct || fromOwner(m, d->second) ||
                                              (fromBus && m.type == MessageType::kError);
  if (!accepted)
    return;  // someone else answering in the callee's place
  // Removed only after acceptance, so a stray answer does not use up the call and the real one can
  // still arrive.
  destinations_.erase(d);
  if (auto q = ownerQueries_.find(m.replySerial); q != ownerQueries_.end()) {
    // The signature check guarantees an argument to read. Any other answer moves the name to
    // unowned_, which makes takeInput fail the calls to it.
    if (m.type == MessageType::kMethodReturn && m.signature == "s")
      owners_[q->second] = m.body[0].text;
    else
      unowned_.insert(q->second), owners_.erase(q->second);
    ownerQueries_.erase(q);
    return;
  }
  // A reply whose serial is not being waited for is lost here, and its call is already forgotten.
  // Serials whose replies matter therefore belong in the same exchange.
  auto it = std::find(serials.begin(), serials.end(), m.replySerial);
  if (it == serials.end())
    return;
  // The slot follows the position of the serial, not the arrival: with serials 3 and 4, a reply to
  // 4 goes to slot 1 even when it comes first.
  Message& slot = (*replies)[static_cast<size_t>(it - serials.begin())];
  if (slot.serial == 0 && *missing > 0) {
    slot = std::move(m);
    --*missing;
  }
}

BusError Bus::takeInput(std::span<const uint32_t> serials, std::vector<Message>* replies,
                        size_t* missing) {
  size_t at = 0;
  if (!authenticated_) {
    SaslReply reply = readSaslReply(in_);
    if (reply.state == SaslState::kIncomplete)
      return BusError::kNone;
    // If another address takes us, this returns kNone with in_ emptied, and the loop in pump
    // carries on there.
    if (reply.state == SaslState::kRejected)
      return fail(BusError::kUnreachable);
    authenticated_ = true;
    unacknowledged_.clear();
    // Messages may arrive in the same read as the authentication reply, so parsing starts just
    // behind it.
    at = reply.consumed;
  }
  BusError result = BusError::kNone;
  while (in_.size() - at >= kFixedHeaderSize) {
    std::span<const uint8_t> rest(in_.data() + at, in_.size() - at);
    std::optional<size_t> size = messageSize(rest.first(kFixedHeaderSize));
    if (!size) {
      result = BusError::kMalformed;
      break;
    }
    // An incomplete message stays in in_ until more bytes arrive.
    if (rest.size() < *size)
      break;
    ParseResult parsed = parseMessage(rest.first(*size));
    at += *size;
    if (!parsed.ok()) {
      result = BusError::kMalformed;
      break;
    }
    take(parsed.message, serials, replies, missing);
  }
  // Erased once, after the loop: with a full message of 100 bytes and 40 bytes of the next, `at`
  // is 100 and the 40 move to the front.
  in_.erase(in_.begin(), in_.begin() + static_cast<ptrdiff_t>(at));
  // Calls to a name nobody owns get no answer we could trust: they fail here.
  for (size_t i = 0; i < serials.size() && *missing > 0; ++i) {
    auto d = destinations_.find(serials[i]);
    if ((*replies)[i].serial != 0 || d == destinations_.end() || !unowned_.count(d->second))
      continue;
    Message& slot = (*replies)[i];
    // The made-up error carries the call's own serial, which is not zero, so the slot counts as
    // filled and is not counted off twice.
    slot.type = MessageType::kError;
    slot.serial = serials[i];
    slot.replySerial = serials[i];
    slot.errorName = "org.freedesktop.DBus.Error.NameHasNoOwner";
    --*missing;
  }
  return result;
}

BusError Bus::pump(std::span<const uint32_t> serials, std::vector<Message>* replies,
                   size_t* missing, const std::function<bool()>& done) {
  // Done before any waiting: in_ may hold bytes left from an earlier call, and calls to names
  // already known to be unowned can fail at once.
  if (BusError e = takeInput(serials, replies, missing); e != BusError::kNone)
    return e;
  // Even when the answers are in, the loop goes on until out_ is empty, so requests such as
  // RemoveMatch still leave.
  while (!out_.empty() || !done()) {
    int wait = millisecondsLeft();
    if (wait == 0)
      return BusError::kTimeout;
    // POLLOUT is asked for only with something to send; an idle socket is nearly always writable,
    // and poll would return at once, over and over.
    pollfd p{socket_.get(), static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    int ready = poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR)
      return fail(BusError::kClosed);
    if (ready <= 0)
      continue;
    // send may have moved us to another address, which leaves p describing the old socket. The
    // recv below then reads the new one and, as it does not wait, at worst finds nothing.
    if ((p.revents & POLLOUT) && !out_.empty())
      if (BusError e = send(); e != BusError::kNone)
        return e;
    // A hang-up is read as well: data sent before it is still delivered, and recv returns 0 once
    // that is used up.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      // What is there now, not platform::readAll: the poll above keeps the deadline.
      uint8_t chunk[65536];
      ssize_t n = recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        if (BusError e = fail(BusError::kClosed); e != BusError::kNone)
          return e;
        continue;  // let in elsewhere: everything goes again there
      }
      if (n > 0) {
        in_.insert(in_.end(), chunk, chunk + n);
        if (BusError e = takeInput(serials, replies, missing); e != BusError::kNone)
          return e;
      }
    }
  }
  return BusError::kNone;
}

BusError Bus::exchange(std::span<const uint32_t> serials, std::vector<Message>* replies) {
  if (socket_.get() < 0)
    return BusError::kUnreachable;
  replies->assign(serials.size(), Message{});
  // With no serials this just sends what is queued. List a serial once, since take fills only the
  // first slot that matches.
  size_t missing = serials.size();
  return pump(serials, replies, &missing, [&] { return missing == 0; });
}

BusError Bus::awaitSignal(std::initializer_list<std::string_view> paths, Message* signal) {
  if (socket_.get() < 0)
    return BusError::kUnreachable;
  // Searched afresh each time, as take adds to signals_ while pump runs. Signals kept during an
  // earlier exchange count too.
  auto kept = [&] {
    return std::find_if(signals_.begin(), signals_.end(), [&](const Message& m) {
      return std::find(paths.begin(), paths.end(), m.path) != paths.end();
    });
  };
  // Nothing is missing and no serials are given, so replies arriving during this wait are dropped;
  // collect them with exchange first.
  size_t missing = 0;
  std::vector<Message> none;
  if (BusError e = pump({}, &none, &missing, [&] { return kept() != signals_.end(); });
      e != BusError::kNone)
    return e;
  // pump returns kNone only once its condition holds, so a match exists here.
  auto it = kept();
  *signal = std::move(*it);
  signals_.erase(it);
  return BusError::kNone;
}

}  // namespace tavlen::dbus
