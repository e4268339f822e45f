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

Call ping() {
  return {"org.example", "/", "org.example.I", "Ping", "", {}};
}

std::vector<uint8_t> returnTo(uint32_t serial, uint32_t value) {
  return testing::encode({.serial = 100 + serial, .replySerial = serial, .signature = "u"},
                         testing::body([&](Writer& w) { w.uint32(value); }));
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

TEST(Bus, PipelinesCallsAndMatchesRepliesBySerial) {
  // Hello is serial 1, the two calls 2 and 3. Their replies come out of order, after one to a
  // call never made.
  ScriptedBus server(
      3,
      [](const std::vector<Message>& got) {
        EXPECT_EQ(got[0].member, "Hello");
        EXPECT_EQ(got[0].destination, "org.freedesktop.DBus");
        EXPECT_EQ(got[1].member, "Ping");
        return join({returnTo(77, 0), returnTo(3, 33), returnTo(1, 11), returnTo(2, 22)});
      },
      false);
  Bus bus;
  ASSERT_EQ(bus.open(server.address(), soon()), BusError::kNone);
  uint32_t a = bus.queue(ping());
  uint32_t b = bus.queue(ping());
  std::vector<uint32_t> serials = {a, b};
  std::vector<Message> replies;
  ASSERT_EQ(bus.exchange(serials, &replies), BusError::kNone);
  EXPECT_EQ(replies[0].body.at(0).number, 22u);
  EXPECT_EQ(replies[1].body.at(0).number, 33u);
  EXPECT_EQ(server.opening.substr(0, 15), std::string("\0AUTH EXTERNAL ", 15));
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
         std::vector<uint8_t> r = returnTo(2, 1);
         r.pop_back();
         return r;
       },
       BusError::kClosed},
      {"an error for Hello, nothing for the call", kOk,
       [](const std::vector<Message>&) {
         return testing::encode({.type = MessageType::kError,
                                 .replySerial = 1,
                                 .errorName = "org.freedesktop.DBus.Error.AccessDenied"},
                                {});
       },
       BusError::kClosed},
  };
  for (const Case& c : cases) {
    auto nothing = [](const std::vector<Message>&) { return std::vector<uint8_t>(); };
    ScriptedBus server(c.respond ? 2 : 0, c.respond ? c.respond : nothing, true, c.sasl);
    Bus bus;
    ASSERT_EQ(bus.open(server.address(), soon()), BusError::kNone) << c.what;
    uint32_t serial = bus.queue(ping());
    std::vector<Message> replies;
    EXPECT_EQ(bus.exchange(std::vector<uint32_t>{serial}, &replies), c.error) << c.what;
  }
}

TEST(Bus, GivesUpAtTheDeadline) {
  ScriptedBus server(
      2, [](const std::vector<Message>&) { return std::vector<uint8_t>(); }, false);
  Bus bus;
  ASSERT_EQ(
      bus.open(server.address(), std::chrono::steady_clock::now() + std::chrono::milliseconds(200)),
      BusError::kNone);
  uint32_t serial = bus.queue(ping());
  std::vector<Message> replies;
  EXPECT_EQ(bus.exchange(std::vector<uint32_t>{serial}, &replies), BusError::kTimeout);
}

TEST(Bus, NothingListening) {
  Bus bus;
  EXPECT_EQ(bus.open({false, "/nonexistent/dbus-test/bus"}, soon()), BusError::kUnreachable);
  EXPECT_EQ(bus.open({true, "/nonexistent/dbus-test/abstract"}, soon()), BusError::kUnreachable);
}

}  // namespace
}  // namespace tavlen::dbus
