#include "platform/keychain/fake_secret_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "platform/dbus/marshal.h"
#include "platform/dbus/message_parser.h"
#include "platform/dbus/test_messages.h"
#include "platform/keychain/secret_session.h"

namespace tavlen::keychain::testing {

using dbus::Message;
using dbus::Value;
using dbus::Writer;

struct Connection {
  SecretSession session;
  uint32_t serial = 0;
};

namespace {

constexpr const char* kCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

std::map<std::string, std::string> dictionary(const Value& v) {
  std::map<std::string, std::string> out;
  for (const Value& entry : v.children)
    out[entry.children[0].text] = entry.children[1].text;
  return out;
}

}  // namespace

FakeSecretService::FakeSecretService() {
  char dir[] = "/tmp/fake-secrets.XXXXXX";
  dir_ = mkdtemp(dir);
  path_ = dir_ + "/bus";
  listener_ = dbus::UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path_.copy(sa.sun_path, path_.size());
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) ||
      listen(listener_.get(), 8))
    std::abort();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC))
    std::abort();
  stop_[0] = dbus::UniqueFd(fds[0]);
  stop_[1] = dbus::UniqueFd(fds[1]);
  if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    savedAddress_ = saved;
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
  thread_ = std::thread([this] { run(); });
}

FakeSecretService::~FakeSecretService() {
  (void)!write(stop_[1].get(), "x", 1);
  thread_.join();
  if (savedAddress_)
    setenv("DBUS_SESSION_BUS_ADDRESS", savedAddress_->c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unlink(path_.c_str());
  rmdir(dir_.c_str());
}

std::string FakeSecretService::addItem(FakeItem item) {
  std::string path = std::string(kCollection) + "/" + std::to_string(nextItem_++);
  items[path] = std::move(item);
  return path;
}

void FakeSecretService::run() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents)
      return;
    if (p[0].revents & POLLIN)
      serve(dbus::UniqueFd(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)));
  }
}

// One client until it hangs up (or the service is stopped): authentication, then messages.
void FakeSecretService::serve(dbus::UniqueFd client) {
  Connection connection;
  std::vector<uint8_t> in;
  bool authenticated = false;
  bool introduced = false;  // the first call to the service has come
  for (;;) {
    pollfd p[2] = {{client.get(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents)
      return;
    uint8_t chunk[8192];
    ssize_t n = read(client.get(), chunk, sizeof chunk);
    if (n <= 0)
      return;
    in.insert(in.end(), chunk, chunk + n);
    {
      std::lock_guard guard(mutex_);
      wire.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
    if (!authenticated) {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      size_t begin = text.find("BEGIN\r\n");
      if (begin == std::string_view::npos)
        continue;
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(begin + 7));
      std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
      if (write(client.get(), ok.data(), ok.size()) != static_cast<ssize_t>(ok.size()))
        return;
      authenticated = true;
    }
    while (in.size() >= dbus::kFixedHeaderSize) {
      std::optional<size_t> size = dbus::messageSize(std::span(in).first(dbus::kFixedHeaderSize));
      if (!size)
        return;
      if (in.size() < *size)
        break;
      dbus::ParseResult parsed = dbus::parseMessage(std::span(in).first(*size));
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(*size));
      if (!parsed.ok())
        return;
      if (!introduced && parsed.message.member != "Hello") {
        introduced = true;
        std::lock_guard guard(mutex_);
        firstCallJoined.push_back(!in.empty());  // more had come before we answered
      }
      std::vector<uint8_t> reply;
      {
        std::lock_guard guard(mutex_);
        reply = answer(parsed.message, connection);
      }
      if (!reply.empty() &&
          write(client.get(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return;
    }
  }
}

std::vector<uint8_t> FakeSecretService::answer(const Message& call, Connection& c) {
  const std::string& member = call.member;
  calls.push_back(member);
  auto reply = [&](std::string signature, auto&& write) {
    return dbus::testing::encode(
        {.serial = ++c.serial, .replySerial = call.serial, .signature = signature},
        dbus::testing::body(write));
  };
  auto error = [&](std::string name) {
    return dbus::testing::encode({.type = dbus::MessageType::kError,
                                  .serial = ++c.serial,
                                  .replySerial = call.serial,
                                  .errorName = name},
                                 {});
  };
  auto gone = [&](const std::string& path) { return vanished.count(path) || !items.count(path); };

  if (silent.count(member))
    return {};
  if (failures.count(member))
    return error(failures[member]);
  if (wrongSignature.count(member))
    return reply("s", [](Writer& w) { w.string("unexpected"); });
  if (member == "Hello")
    return reply("s", [](Writer& w) { w.string(":1.1"); });
  if (member == "OpenSession") {
    if (call.body[0].text != SecretSession::kAlgorithm ||
        !c.session.agree(call.body[1].children[0].bytes))
      return error("org.freedesktop.DBus.Error.NotSupported");
    return reply("vo", [&](Writer& w) {
      w.signature("ay");
      w.byteArray(c.session.publicKey());
      w.objectPath(kSessionPath);
    });
  }
  if (member == "SearchItems") {
    std::map<std::string, std::string> query = dictionary(call.body[0]);
    std::vector<std::string> unlocked, locked;
    for (const auto& [path, item] : items) {
      bool match = true;
      for (const auto& [k, v] : query)
        match = match && item.attributes.count(k) && item.attributes.at(k) == v;
      if (match)
        (item.locked || collectionLocked ? locked : unlocked).push_back(path);
    }
    return reply("aoao", [&](Writer& w) {
      for (const auto* list : {&unlocked, &locked}) {
        Writer::ArrayMark a = w.openArray(4);
        for (const std::string& p : *list)
          w.objectPath(p);
        w.closeArray(a);
      }
    });
  }
  if (member == "GetSecrets") {
    return reply("a{o(oayays)}", [&](Writer& w) {
      Writer::ArrayMark a = w.openArray(8);
      for (const Value& p : call.body[0].children) {
        if (gone(p.text) || items[p.text].locked)
          continue;
        SecretSession::Sealed sealed;
        c.session.seal(items[p.text].secret, &sealed);
        w.openStruct();
        w.objectPath(p.text);
        w.openStruct();
        w.objectPath(kSessionPath);
        w.byteArray(sealed.iv);
        w.byteArray(sealed.ciphertext);
        w.string(items[p.text].contentType);
      }
      w.closeArray(a);
    });
  }
  if (member == "SetSecret" || member == "Delete") {
    if (gone(call.path))
      return error("org.freedesktop.DBus.Error.UnknownMethod");
    if (member == "Delete") {
      if (deletePrompt == "/")
        items.erase(call.path);
      return reply("o", [&](Writer& w) { w.objectPath(deletePrompt); });
    }
    const Value& secret = call.body[0];
    secure::SecretBytes plain;
    if (!c.session.open(secret.children[1].bytes, secret.children[2].bytes, &plain))
      return error("org.freedesktop.DBus.Error.InvalidArgs");
    items[call.path].secret.assign(plain.data(), plain.data() + plain.size());
    items[call.path].contentType = secret.children[3].text;
    return reply("", [](Writer&) {});
  }
  if (member == "ReadAlias")
    return reply("o", [](Writer& w) { w.objectPath(kCollection); });
  if (member == "Get") {
    return reply("v", [&](Writer& w) {
      w.signature("b");
      w.boolean(collectionLocked);
    });
  }
  if (member == "CreateItem") {
    FakeItem item;
    for (const Value& entry : call.body[0].children) {
      const Value& v = entry.children[1].children[0];
      if (entry.children[0].text == "org.freedesktop.Secret.Item.Label")
        item.label = v.text;
      if (entry.children[0].text == "org.freedesktop.Secret.Item.Attributes")
        item.attributes = dictionary(v);
    }
    const Value& secret = call.body[1];
    secure::SecretBytes plain;
    if (!c.session.open(secret.children[1].bytes, secret.children[2].bytes, &plain))
      return error("org.freedesktop.DBus.Error.InvalidArgs");
    item.secret.assign(plain.data(), plain.data() + plain.size());
    item.contentType = secret.children[3].text;
    bool replace = call.body[2].number != 0;
    createReplace.push_back(replace);
    if (createPrompt != "/")
      return reply("oo", [&](Writer& w) {
        w.objectPath("/");
        w.objectPath(createPrompt);
      });
    std::string path;
    for (auto& [p, existing] : items)
      if (replace && existing.attributes == item.attributes)
        path = p;
    if (path.empty())
      path = addItem(item);
    else
      items[path] = item;
    return reply("oo", [&](Writer& w) {
      w.objectPath(path);
      w.objectPath("/");
    });
  }
  return error("org.freedesktop.DBus.Error.UnknownMethod");
}

}  // namespace tavlen::keychain::testing
