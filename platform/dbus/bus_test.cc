// The connection against a scripted bus on a socket of its own.
#include "platform/dbus/bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/dbus/message_parser.h"
#include "platform/dbus/test_messages.h"

namespace tavlen::dbus {
namespace {

const std::string kOk = "OK 0123456789abcdef0123456789abcdef\r\n";

// Accepts one client, checks its opening, answers kOk (or what it is told), reads `calls`
// messages and answers them with what `respond` makes of them, then hangs up or waits for the
// client to.
class ScriptedBus {
 public:
  using Respond = std::function<std::vector<uint8_t>(const std::vector<Message>&)>;

  ScriptedBus(size_t calls, Respond respond, bool hangUp, std::string saslReply = kOk) {
    char dir[] = "/tmp/dbus-test.XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/bus";
    listener_ = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path_.copy(sa.sun_path, path_.size());
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(listen(listener_.get(), 1), 0);
    thread_ = std::thread(
        [this, calls, respond, hangUp, saslReply] { serve(calls, respond, hangUp, saslReply); });
  }
  ~ScriptedBus() {
    thread_.join();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  BusAddress address() const { return {false, path_}; }
  std::string opening;  // what the client sent before its first message

 private:
  void serve(size_t calls, const Respond& respond, bool hangUp, const std::string& saslReply) {
    UniqueFd client(accept(listener_.get(), nullptr, nullptr));
    std::vector<uint8_t> in;
    auto readMore = [&] {
      uint8_t chunk[4096];
      ssize_t n = read(client.get(), chunk, sizeof chunk);
      if (n > 0)
        in.insert(in.end(), chunk, chunk + n);
      return n > 0;
    };
    std::string_view begin = "BEGIN\r\n";
    while (std::string_view(reinterpret_cast<const char*>(in.data()), in.size()).find(begin) ==
           std::string_view::npos)
      if (!readMore())
        return;
    size_t at = std::string_view(reinterpret_cast<const char*>(in.data()), in.size()).find(begin) +
                begin.size();
    opening.assign(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    // MSG_NOSIGNAL: a client that has given up may be gone by now; that must not end the test.
    EXPECT_EQ(send(client.get(), saslReply.data(), saslReply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(saslReply.size()));
    std::vector<Message> received;
    while (received.size() < calls) {
      std::optional<size_t> size =
          in.size() >= 16 ? messageSize(std::span(in).first(16)) : std::nullopt;
      if (size && in.size() >= *size) {
        ParseResult p = parseMessage(std::span(in).first(*size));
        EXPECT_TRUE(p.ok());
        received.push_back(p.message);
        in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(*size));
      } else if (!readMore()) {
        return;
      }
    }
    std::vector<uint8_t> out = respond(received);
    if (!out.empty()) {  // nothing to say to a client that may have hung up already
      EXPECT_EQ(send(client.get(), out.data(), out.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(out.size()));
    }
    while (!hangUp && readMore()) {
    }
  }

  std::string dir_, path_;
  UniqueFd listener_;
  std::thread thread_;
};

constexpr const char* kPeer = ":1.7";  // the unique name that owns org.example

Call ping() {
  return {"org.example", "/", "org.example.I", "Ping", "", {}};
}

std::vector<uint8_t> returnTo(uint32_t serial, uint32_t value, std::string sender = kPeer) {
  return testing::encode(
      {.serial = 100 + serial, .replySerial = serial, .signature = "u", .sender = sender},
      testing::body([&](Writer& w) { w.uint32(value); }));
}

std::vector<uint8_t> errorTo(uint32_t serial, std::string name, std::string sender = kBusName) {
  return testing::encode({.type = MessageType::kError,
                          .serial = 100 + serial,
                          .replySerial = serial,
                          .errorName = name,
                          .sender = sender},
                         {});
}

// The bus's answer to GetNameOwner (or, without an owner, its error).
std::vector<uint8_t> ownerIs(uint32_t serial, std::string owner) {
  if (owner.empty())
    return errorTo(serial, "org.freedesktop.DBus.Error.NameHasNoOwner");
  return testing::encode(
      {.serial = 100 + serial, .replySerial = serial, .signature = "s", .sender = kBusName},
      testing::body([&](Writer& w) { w.string(owner); }));
}

std::vector<uint8_t> helloReply() {
  return testing::encode({.serial = 1, .replySerial = 1, .signature = "s", .sender = kBusName},
                         testing::body([](Writer& w) { w.string(":1.5"); }));
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

auto soon() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

BusError open(Bus& bus, const ScriptedBus& server) {
  BusAddress a = server.address();
  return bus.open(std::span(&a, 1), soon());
}

TEST(Bus, PipelinesCallsAndMatchesRepliesBySerial) {
  // Hello is serial 1, the owner's query 2, the two calls 3 and 4. Their replies come out of
  // order, after one to a call never made.
  ScriptedBus server(
      4,
      [](const std::vector<Message>& got) {
        EXPECT_EQ(got[0].member, "Hello");
        EXPECT_EQ(got[0].destination, "org.freedesktop.DBus");
        EXPECT_EQ(got[1].member, "GetNameOwner");
        EXPECT_EQ(got[2].member, "Ping");
        return join(
            {ownerIs(2, kPeer), returnTo(77, 0), returnTo(4, 44), helloReply(), returnTo(3, 33)});
      },
      false);
  Bus bus;
  ASSERT_EQ(open(bus, server), BusError::kNone);
  bus.follow("org.example");
  uint32_t a = bus.queue(ping());
  uint32_t b = bus.queue(ping());
  std::vector<uint32_t> serials = {a, b};
  std::vector<Message> replies;
  ASSERT_EQ(bus.exchange(serials, &replies), BusError::kNone);
  EXPECT_EQ(replies[0].body.at(0).number, 33u);
  EXPECT_EQ(replies[1].body.at(0).number, 44u);
  EXPECT_EQ(server.opening.substr(0, 15), std::string("\0AUTH EXTERNAL ", 15));
}

// Replies are taken from the callee only: other clients answering first, a message of a type a
// later protocol may add, and a signal are all passed over. The bus may answer for the callee
// with an error; calls to a name nobody owns fail without waiting.
TEST(Bus, RepliesOnlyFromTheCallee) {
  ScriptedBus server(
      7,
      [](const std::vector<Message>& got) {
        EXPECT_EQ(got[3].member, "Ping");
        std::vector<uint8_t> later = testing::encode(
            {.type = static_cast<MessageType>(9), .replySerial = 4, .sender = kPeer}, {});
        std::vector<uint8_t> signal = testing::encode({.type = MessageType::kSignal,
                                                       .replySerial = 4,
                                                       .sender = kPeer,
                                                       .path = "/",
                                                       .interface = "org.example.I",
                                                       .member = "Ping"},
                                                      {});
        // 1 Hello, 2 and 3 the owners of org.example and org.gone, 4 to 7 the calls.
        return join({returnTo(1, 0, kPeer), helloReply(), ownerIs(2, kPeer), ownerIs(3, ""), later,
                     signal, returnTo(4, 666, ":1.9"), returnTo(4, 666, ""),
                     errorTo(4, "org.example.Error", ":1.9"), returnTo(4, 1),
                     returnTo(5, 666, kBusName), errorTo(5, "org.freedesktop.DBus.Error.NoReply"),
                     returnTo(6, 666, ":1.9"), returnTo(7, 7, ":1.9")});
      },
      false);
  Bus bus;
  ASSERT_EQ(open(bus, server), BusError::kNone);
  bus.follow("org.example");
  bus.follow("org.gone");
  bus.follow("org.example");  // asked once per connection
  std::vector<uint32_t> serials{bus.queue(ping()), bus.queue(ping())};
  Call gone = ping();
  gone.destination = "org.gone";
  serials.push_back(bus.queue(gone));
  Call unique = ping();
  unique.destination = ":1.9";
  serials.push_back(bus.queue(unique));
  std::vector<Message> replies;
  ASSERT_EQ(bus.exchange(serials, &replies), BusError::kNone);
  EXPECT_EQ(replies[0].body.at(0).number, 1u);
  EXPECT_EQ(replies[1].errorName, "org.freedesktop.DBus.Error.NoReply");
  EXPECT_EQ(replies[2].errorName, "org.freedesktop.DBus.Error.NameHasNoOwner");
  EXPECT_EQ(replies[3].body.at(0).number, 7u);
}

// On a direct connection (a service's private socket) the calls name no destination, and the
// peer's replies name no sender or one of its own choosing (systemd's manager names its bus
// name): they are taken, where such a reply to a named callee is not (RepliesOnlyFromTheCallee).
TEST(Bus, DirectPeerRepliesWithoutSender) {
  ScriptedBus server(
      2,
      [](const std::vector<Message>& got) {
        EXPECT_EQ(got[1].destination, "");
        return join({returnTo(2, 22, "org.freedesktop.systemd1")});
      },
      false);
  Bus bus;
  ASSERT_EQ(open(bus, server), BusError::kNone);
  Call direct = ping();
  direct.destination = "";
  uint32_t serial = bus.queue(direct);
  std::vector<Message> replies;
  ASSERT_EQ(bus.exchange(std::vector<uint32_t>{serial}, &replies), BusError::kNone);
  EXPECT_EQ(replies[0].body.at(0).number, 22u);
}

// The entries of an address are tried in turn: one where nothing listens, one that refuses us
// (everything queued goes again to the next), then one that lets us in.
TEST(Bus, TriesEachAddressInTurn) {
  ScriptedBus refusing(
      0, [](const std::vector<Message>&) { return std::vector<uint8_t>(); }, true,
      "REJECTED EXTERNAL\r\n");
  ScriptedBus good(
      3,
      [](const std::vector<Message>& got) {
        EXPECT_EQ(got[2].member, "Ping");
        return join({helloReply(), ownerIs(2, kPeer), returnTo(3, 3)});
      },
      false);
  std::vector<BusAddress> addresses{
      {false, "/nonexistent/dbus-test/bus"}, refusing.address(), good.address()};
  Bus bus;
  ASSERT_EQ(bus.open(addresses, soon()), BusError::kNone);
  bus.follow("org.example");
  uint32_t serial = bus.queue(ping());
  std::vector<Message> replies;
  ASSERT_EQ(bus.exchange(std::vector<uint32_t>{serial}, &replies), BusError::kNone);
  EXPECT_EQ(replies[0].body.at(0).number, 3u);
}

// A watched signal is kept only from the owner of the name watched, and only for its path.
TEST(Bus, KeepsWatchedSignalsFromTheOwner) {
  ScriptedBus server(
      3,
      [](const std::vector<Message>& got) {
        EXPECT_EQ(got[2].member, "AddMatch");
        auto signal = [](std::string sender, std::string path, uint32_t serial) {
          return testing::encode({.type = MessageType::kSignal,
                                  .serial = serial,
                                  .replySerial = 0,
                                  .sender = sender,
                                  .path = path,
                                  .interface = "org.example.I",
                                  .member = "Done"},
                                 {});
        };
        return join({helloReply(), ownerIs(2, kPeer), returnTo(3, 0, kBusName),
                     signal(":1.9", "/p", 50), signal(kPeer, "/q", 51), signal(kPeer, "/p", 52)});
      },
      false);
  Bus bus;
  ASSERT_EQ(open(bus, server), BusError::kNone);
  bus.follow("org.example");
  uint32_t match = bus.watch("org.example", "/p", "org.example.I", "Done");
  std::vector<Message> replies;
  ASSERT_EQ(bus.exchange(std::vector<uint32_t>{match}, &replies), BusError::kNone);
  Message signal;
  ASSERT_EQ(bus.awaitSignal({"/p"}, &signal), BusError::kNone);
  EXPECT_EQ(signal.serial, 52u);
}

TEST(Bus, Failures) {
  struct Case {
    const char* what;
    std::string sasl;
    std::function<std::vector<uint8_t>(const std::vector<Message>&)> respond;
    BusError error;
  } cases[] = {
      {"authentication refused", "REJECTED EXTERNAL\r\n", nullptr, BusError::kUnreachable},
      {"garbage instead of a message", kOk,
       [](const std::vector<Message>&) { return std::vector<uint8_t>(32, 'x'); },
       BusError::kMalformed},
      {"a reply cut off by the hang-up", kOk,
       [](const std::vector<Message>&) {
         std::vector<uint8_t> r = returnTo(2, 1, kBusName);
         r.pop_back();
         return r;
       },
       BusError::kClosed},
      {"an error for Hello, nothing for the call", kOk,
       [](const std::vector<Message>&) {
         return errorTo(1, "org.freedesktop.DBus.Error.AccessDenied");
       },
       BusError::kClosed},
  };
  for (const Case& c : cases) {
    auto nothing = [](const std::vector<Message>&) { return std::vector<uint8_t>(); };
    ScriptedBus server(c.respond ? 2 : 0, c.respond ? c.respond : nothing, true, c.sasl);
    Bus bus;
    ASSERT_EQ(open(bus, server), BusError::kNone) << c.what;
    uint32_t serial = bus.queue(ping());
    std::vector<Message> replies;
    EXPECT_EQ(bus.exchange(std::vector<uint32_t>{serial}, &replies), c.error) << c.what;
  }
}

TEST(Bus, GivesUpAtTheDeadline) {
  ScriptedBus server(
      2, [](const std::vector<Message>&) { return std::vector<uint8_t>(); }, false);
  Bus bus;
  BusAddress a = server.address();
  ASSERT_EQ(
      bus.open(std::span(&a, 1), std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
      BusError::kNone);
  uint32_t serial = bus.queue(ping());
  std::vector<Message> replies;
  EXPECT_EQ(bus.exchange(std::vector<uint32_t>{serial}, &replies), BusError::kTimeout);
}

TEST(Bus, NothingListening) {
  Bus bus;
  std::vector<BusAddress> nowhere{{false, "/nonexistent/dbus-test/bus"},
                                  {true, "/nonexistent/dbus-test/abstract"}};
  EXPECT_EQ(bus.open(nowhere, soon()), BusError::kUnreachable);
  EXPECT_EQ(bus.open({}, soon()), BusError::kNoAddress);
}

}  // namespace
}  // namespace tavlen::dbus
