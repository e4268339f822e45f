/*
 * Runs a scripted Secret Service on a Unix socket, served by one background thread. The thread
 * accepts a client, goes through the D-Bus handshake, cuts the byte stream into messages and hands
 * each to answer(), which consults the knobs and items that tests set and returns the bytes to
 * send back. Those knobs, the items and the recorded calls are shared with the test thread under
 * one mutex. A pipe wakes the thread for shutdown, and the bus address in the environment is
 * replaced for as long as the object lives.
 */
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

// State of one client: the encrypted session agreed with it and the serial of the last message
// sent to it. Serials are incremented before use, so the first is 1; D-Bus does not allow 0.
struct Connection {
  SecretSession session;
  uint32_t serial = 0;
};

namespace {

constexpr const char* kOwner = ":1.1";  // the service's unique name on the bus
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

// Flattens a string-to-string dictionary: each entry has the key as its first child and the value
// as its second. If a key comes twice, the later value wins.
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
  // copy() adds no terminator; the zeroed sockaddr_un supplies it. The path is 28 characters, 24
  // for the folder and 4 for "/bus", well within sun_path.
  path_.copy(sa.sun_path, path_.size());
  if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) ||
      listen(listener_.get(), 8))
    std::abort();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC))
    std::abort();
  stop_[0] = dbus::UniqueFd(fds[0]);
  stop_[1] = dbus::UniqueFd(fds[1]);
  // Copied before the variable is overwritten, since the pointer from getenv may not outlive
  // setenv. If the variable was not set, savedAddress_ stays empty and the destructor unsets it
  // again.
  if (const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    savedAddress_ = saved;
  // The socket is already listening here, so a client that follows the address can connect even
  // before the thread first accepts. The thread starts last because it uses the listener and the
  // stop pipe.
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path_).c_str(), 1);
  thread_ = std::thread([this] { run(); });
}

// The byte is never read, so the pipe stays readable and ends both the poll in serve() and then
// the one in run(). The join comes before the cleanup, because the thread uses the members until
// it returns.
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

// Takes no lock itself: answer() calls it with mutex_ already held, and locking again would
// deadlock. A test that adds items while the thread serves clients must hold lock(). The first
// item added to the login collection gets the path kLogin + "/1"; numbers are not reused after a
// delete.
std::string FakeSecretService::addItem(FakeItem item, const std::string& collection) {
  std::string path = collection + "/" + std::to_string(nextItem_++);
  items[path] = std::move(item);
  return path;
}

void FakeSecretService::run() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    if (poll(p, 2, -1) < 0 || p[1].revents)
      return;
    // serve() runs on this same thread, so a second client waits in the listen backlog until the
    // first one hangs up.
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
    // A read may end in the middle of a message or bring several, so bytes gather here until a
    // whole message can be taken off the front.
    in.insert(in.end(), chunk, chunk + n);
    {
      std::lock_guard guard(mutex_);
      // Recorded raw, before any parsing, so the handshake is in it too.
      wire.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(n));
    }
    // Nothing is sent until BEGIN has come, so the client must send its whole handshake without
    // waiting for the OK.
    if (!authenticated) {
      std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
      size_t begin = text.find("BEGIN\r\n");
      if (begin == std::string_view::npos)
        continue;
      // 7 is the length of "BEGIN\r\n". What follows it in the buffer is kept, as it already
      // belongs to the first message.
      in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(begin + 7));
      std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
      if (write(client.get(), ok.data(), ok.size()) != static_cast<ssize_t>(ok.size()))
        return;
      authenticated = true;
    }
    // Takes every complete message in the buffer before reading again; a partial one stays for the
    // next read. A header or message that does not parse ends the connection, since the next
    // boundary can no longer be found.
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
      // The current call has already been taken out of the buffer, so whatever is left came after
      // it. If one read brings Hello, OpenSession and ReadAlias, the flag is true, because
      // ReadAlias is still waiting when OpenSession is handled.
      if (!introduced && parsed.message.destination != "org.freedesktop.DBus") {
        introduced = true;
        std::lock_guard guard(mutex_);
        firstCallJoined.push_back(!in.empty());  // more had come before we answered
      }
      std::vector<uint8_t> reply;
      {
        // Held only while the answer is made, not during the write, so a client that is slow to
        // read does not keep a test from taking the lock.
        std::lock_guard guard(mutex_);
        reply = answer(parsed.message, connection);
      }
      if (!reply.empty() &&
          write(client.get(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
        return;
    }
  }
}

// Must be called with mutex_ held. Returns the bytes to send, which may be several messages in a
// row, or nothing when the call is to stay unanswered. The order of the checks matters: calls to
// the bus itself escape all the misbehaviour, silence also mutes the impostor, and failures come
// before wrong signatures.
std::vector<uint8_t> FakeSecretService::answer(const Message& call, Connection& c) {
  const std::string& member = call.member;
  calls.push_back(member);
  bool toBus = call.destination == "org.freedesktop.DBus";
  std::string sender = toBus ? "org.freedesktop.DBus" : kOwner;
  // The helpers below take a serial at the moment they are called, so the order in which messages
  // are built, not the order in which they are sent, decides their numbers.
  auto reply = [&](std::string signature, auto&& write) {
    return dbus::testing::encode({.serial = ++c.serial,
                                  .replySerial = call.serial,
                                  .signature = signature,
                                  .sender = sender},
                                 dbus::testing::body(write));
  };
  auto error = [&](std::string name) {
    return dbus::testing::encode({.type = dbus::MessageType::kError,
                                  .serial = ++c.serial,
                                  .replySerial = call.serial,
                                  .errorName = name,
                                  .sender = sender},
                                 {});
  };
  auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  auto completed = [&](const std::string& prompt, bool dismissed, const std::string& result) {
    return dbus::testing::encode({.type = dbus::MessageType::kSignal,
                                  .serial = ++c.serial,
                                  .replySerial = 0,
                                  .signature = "bv",
                                  .sender = kOwner,
                                  .path = prompt,
                                  .interface = "org.freedesktop.Secret.Prompt",
                                  .member = "Completed"},
                                 dbus::testing::body([&](Writer& w) {
                                   w.boolean(dismissed);
                                   w.signature("o");
                                   w.objectPath(result);
                                 }));
  };
  // Cuts the last path component: "/org/freedesktop/secrets/collection/login/3" gives
  // "/org/freedesktop/secrets/collection/login".
  auto collectionOf = [](const std::string& item) { return item.substr(0, item.rfind('/')); };
  // The count() comes first because operator[] would add an unknown path to others and so turn it
  // into a collection.
  auto locked = [&](const std::string& collection) {
    return collection == kLogin ? collectionLocked : others.count(collection) && others[collection];
  };
  auto isCollection = [&](const std::string& path) { return path == kLogin || others.count(path); };
  // A vanished item is found by the search before it, and gone from the first call on it.
  auto gone = [&](const std::string& path) {
    if (vanished.erase(path))
      items.erase(path);
    return !items.count(path);
  };
  // Only for paths known to be in items: operator[] would create an empty item for any other. The
  // callers check that first.
  auto itemLocked = [&](const std::string& path) {
    return items[path].locked || locked(collectionOf(path));
  };
  auto newPrompt = [&] {
    return std::string("/org/freedesktop/secrets/prompt/p") + std::to_string(nextPrompt_++);
  };

  if (toBus) {
    if (member == "Hello")
      return reply("s", [](Writer& w) { w.string(":1.5"); });
    if (member == "GetNameOwner")
      return reply("s", [](Writer& w) { w.string(kOwner); });
    if (member == "AddMatch" || member == "RemoveMatch")
      return reply("", [](Writer&) {});
    return error("org.freedesktop.DBus.Error.UnknownMethod");
  }
  std::vector<uint8_t> first;  // what an impostor says before the service
  if (impostor) {
    // Carries the right reply serial but a sender other than kOwner, so a client can tell it from
    // the real answer, which follows in the same write, only by the sender.
    first = dbus::testing::encode({.type = dbus::MessageType::kError,
                                   .serial = ++c.serial,
                                   .replySerial = call.serial,
                                   .errorName = "org.freedesktop.Secret.Error.NoSuchObject",
                                   .sender = ":1.66"},
                                  {});
  }
  auto answered = [&](std::vector<uint8_t> r) { return first.empty() ? r : join(first, r); };

  if (silent.count(member))
    return {};
  // With failuresLeft at 2, the next two calls to any listed member fail and later ones are
  // answered normally. A negative count is never lowered, so the failures go on.
  if (failures.count(member) && failuresLeft != 0) {
    if (failuresLeft > 0)
      --failuresLeft;
    return answered(error(failures[member]));
  }
  if (wrongSignature.count(member))
    return answered(reply("s", [](Writer& w) { w.string("unexpected"); }));
  if (member == "OpenSession") {
    // agree() takes the client's public key out of the variant. It has to succeed before anything
    // can be sealed or opened on this connection.
    if (call.body[0].text != SecretSession::kAlgorithm ||
        !c.session.agree(call.body[1].children[0].bytes))
      return answered(error("org.freedesktop.DBus.Error.NotSupported"));
    return answered(reply("vo", [&](Writer& w) {
      w.signature("ay");
      std::vector<uint8_t> key(publicKeyPadding, 0);
      std::vector<uint8_t> ours = c.session.publicKey();
      key.insert(key.end(), ours.begin(), ours.end());
      w.byteArray(key);
      w.objectPath(kSessionPath);
    }));
  }
  if (member == "Get") {
    const std::string& property = call.body[1].text;
    if (call.path == kServicePath && property == "Collections") {
      return answered(reply("v", [&](Writer& w) {
        w.signature("ao");
        Writer::ArrayMark a = w.openArray(4);
        w.objectPath(kLogin);
        for (const auto& [path, l] : others)
          w.objectPath(path);
        w.closeArray(a);
      }));
    }
    // A vanished item is already unknown to Get, but its mark is not used up here; gone() does
    // that in the calls that act on the item.
    bool isItem = items.count(call.path) && !vanished.count(call.path);
    if (property != "Locked" || (!isCollection(call.path) && !isItem))
      return answered(error("org.freedesktop.DBus.Error.UnknownObject"));
    bool l = isItem ? itemLocked(call.path) : locked(call.path);
    return answered(reply("v", [&](Writer& w) {
      w.signature("b");
      w.boolean(l);
    }));
  }
  if (member == "SearchItems") {
    // On a collection, as we search; the service's own search is answered as gnome-keyring
    // answers it, locked items apart.
    bool inCollection = call.interface == "org.freedesktop.Secret.Collection";
    if (inCollection && !isCollection(call.path))
      return answered(error("org.freedesktop.DBus.Error.UnknownObject"));
    if (inCollection)
      searched.push_back(call.path);
    std::map<std::string, std::string> query = dictionary(call.body[0]);
    std::vector<std::string> unlocked, lockedItems;
    for (const auto& [path, item] : items) {
      if (inCollection && collectionOf(path) != call.path)
        continue;
      bool match = true;
      // Every attribute asked for must be present with the same value, and further attributes on
      // the item do not matter. An empty query therefore matches all items.
      for (const auto& [k, v] : query)
        match = match && item.attributes.count(k) && item.attributes.at(k) == v;
      if (match)
        (itemLocked(path) ? lockedItems : unlocked).push_back(path);
    }
    if (inCollection) {
      // Every item, locked or not; like KeePassXC, a locked collection shows nothing.
      if (locked(call.path))
        unlocked.clear();
      else
        unlocked.insert(unlocked.end(), lockedItems.begin(), lockedItems.end());
      return answered(reply("ao", [&](Writer& w) {
        Writer::ArrayMark a = w.openArray(4);
        for (const std::string& p : unlocked)
          w.objectPath(p);
        w.closeArray(a);
      }));
    }
    return answered(reply("aoao", [&](Writer& w) {
      // The order is fixed by the reply: the unlocked paths first, then the locked ones, each list
      // written even if empty.
      for (const auto* list : {&unlocked, &lockedItems}) {
        Writer::ArrayMark a = w.openArray(4);
        for (const std::string& p : *list)
          w.objectPath(p);
        w.closeArray(a);
      }
    }));
  }
  if (member == "GetSecrets") {
    // Locked before the reply is built, so the loop below already skips the items of the login
    // collection.
    if (lockBeforeGetSecrets)
      collectionLocked = true;
    return answered(reply("a{o(oayays)}", [&](Writer& w) {
      Writer::ArrayMark a = w.openArray(8);
      for (const Value& p : call.body[0].children) {
        // Missing and locked items are left out of the dictionary without an error, so the reply
        // may be empty. gone() must come first, since itemLocked() needs an existing item.
        if (gone(p.text) || itemLocked(p.text))
          continue;
        SecretSession::Sealed sealed;
        c.session.seal(items[p.text].secret, &sealed);
        if (badSealsLeft > 0) {
          --badSealsLeft;
          sealed.ciphertext.pop_back();  // whole blocks no longer: no key opens it
        }
        // A dictionary entry is laid out on the wire like a struct, so openStruct() serves for the
        // entry as well as for the secret inside it.
        w.openStruct();
        w.objectPath(p.text);
        w.openStruct();
        w.objectPath(kSessionPath);
        w.byteArray(sealed.iv);
        w.byteArray(sealed.ciphertext);
        w.string(items[p.text].contentType);
      }
      w.closeArray(a);
    }));
  }
  if (member == "SetSecret" || member == "Delete") {
    if (gone(call.path))
      return answered(error("org.freedesktop.DBus.Error.UnknownMethod"));
    if (itemLocked(call.path))
      return answered(error("org.freedesktop.Secret.Error.IsLocked"));
    if (member == "Delete") {
      // "/" tells the client that no prompt is needed. Otherwise the item stays in place until the
      // prompt completes, and only its path is remembered under the prompt.
      std::string prompt = "/";
      if (deletePrompt == Prompt::kNone)
        items.erase(call.path);
      else
        pendingDelete_[prompt = newPrompt()] = call.path;
      return answered(reply("o", [&](Writer& w) { w.objectPath(prompt); }));
    }
    // The secret is a struct of session path, IV, ciphertext and content type, which are children
    // 0 to 3.
    const Value& secret = call.body[0];
    secure::SecretBytes plain;
    if (!c.session.open(secret.children[1].bytes, secret.children[2].bytes, &plain))
      return answered(error("org.freedesktop.DBus.Error.InvalidArgs"));
    items[call.path].secret.assign(plain.data(), plain.data() + plain.size());
    items[call.path].contentType = secret.children[3].text;
    return answered(reply("", [](Writer&) {}));
  }
  if (member == "ReadAlias")
    return answered(reply("o", [&](Writer& w) { w.objectPath(noDefault ? "/" : kLogin); }));
  if (member == "CreateItem") {
    FakeItem item;
    for (const Value& entry : call.body[0].children) {
      // The properties map names to variants: children[1] is the variant and its first child the
      // value inside.
      const Value& v = entry.children[1].children[0];
      if (entry.children[0].text == "org.freedesktop.Secret.Item.Label")
        item.label = v.text;
      if (entry.children[0].text == "org.freedesktop.Secret.Item.Attributes")
        item.attributes = dictionary(v);
    }
    const Value& secret = call.body[1];
    secure::SecretBytes plain;
    if (!c.session.open(secret.children[1].bytes, secret.children[2].bytes, &plain))
      return answered(error("org.freedesktop.DBus.Error.InvalidArgs"));
    item.secret.assign(plain.data(), plain.data() + plain.size());
    item.contentType = secret.children[3].text;
    bool replace = call.body[2].number != 0;
    createReplace.push_back(replace);
    std::string path;
    std::string prompt = "/";
    // With a prompt nothing is stored yet: the reply gives "/" as the item and the prompt's path,
    // and the item waits in pendingCreate_.
    if (createPrompt != Prompt::kNone) {
      pendingCreate_[prompt = newPrompt()] = {call.path, item};
    } else {
      for (auto& [p, existing] : items)
        if (replace && existing.attributes == item.attributes)
          path = p;
      if (path.empty())
        path = addItem(item, call.path);
      else
        items[path] = item;
    }
    return answered(reply("oo", [&](Writer& w) {
      w.objectPath(path.empty() ? "/" : path);
      w.objectPath(prompt);
    }));
  }
  if (member == "Prompt" || member == "Dismiss") {
    bool creating = pendingCreate_.count(call.path);
    if (!creating && !pendingDelete_.count(call.path))
      return answered(error("org.freedesktop.DBus.Error.UnknownObject"));
    // Read when the call comes and not when the prompt was made, so a test can change the mode in
    // between.
    Prompt mode = creating ? createPrompt : deletePrompt;
    std::vector<uint8_t> r = reply("", [](Writer&) {});
    if (member == "Dismiss" || mode == Prompt::kDismissed) {
      // The path is in just one of the two maps; erasing it from the other does nothing.
      pendingCreate_.erase(call.path);
      pendingDelete_.erase(call.path);
      return answered(join(r, completed(call.path, true, "/")));
    }
    // The call is answered but no Completed follows. The pending entry stays, so that a later
    // Dismiss still finds it.
    if (mode == Prompt::kWaits)
      return answered(r);
    if (mode == Prompt::kLeaves) {
      return answered(join(r, dbus::testing::encode({.type = dbus::MessageType::kSignal,
                                                     .serial = ++c.serial,
                                                     .replySerial = 0,
                                                     .signature = "sss",
                                                     .sender = "org.freedesktop.DBus",
                                                     .path = "/org/freedesktop/DBus",
                                                     .interface = "org.freedesktop.DBus",
                                                     .member = "NameOwnerChanged"},
                                                    dbus::testing::body([](Writer& w) {
                                                      // The three strings are the name, its old owner and
                                                      // its new owner; an empty new owner means that
                                                      // nobody holds the name any more.
                                                      w.string("org.freedesktop.secrets");
                                                      w.string(kOwner);
                                                      w.string("");
                                                    }))));
    }
    std::string result = "/";
    if (creating) {
      // A copy, not a reference, because the next line destroys the map entry that addItem() would
      // otherwise read from.
      auto [collection, item] = pendingCreate_[call.path];
      pendingCreate_.erase(call.path);
      result = addItem(item, collection);
    } else {
      // The item's path is read out of the pending entry, so that entry must go second.
      items.erase(pendingDelete_[call.path]);
      pendingDelete_.erase(call.path);
    }
    // The signal first, as KeePassXC sends it: the reply to Prompt follows.
    return answered(join(completed(call.path, false, result), r));
  }
  // Refused whatever the path, so a client cannot get at locked items by asking for them to be
  // unlocked.
  if (member == "Unlock")
    return answered(error("org.freedesktop.DBus.Error.AccessDenied"));
  return answered(error("org.freedesktop.DBus.Error.UnknownMethod"));
}

}  // namespace tavlen::keychain::testing
