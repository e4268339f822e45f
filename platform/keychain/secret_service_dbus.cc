// The keychain on the Secret Service, spoken to over our own session-bus client.
//
// Rules kept here:
//  1. No prompt is ever shown or waited for: Unlock and Prompt are never called. Locked items
//     and a locked collection answer errSecInteractionNotAllowed before any call that would
//     unlock them, and so does a call that answers with a prompt to complete.
//  2. No bus is started on our behalf: without a session bus address (or the bus socket in
//     XDG_RUNTIME_DIR), or when nothing answers there, the answer is
//     errSecInteractionNotAllowed.
//  3. Nothing blocks for long: each operation, connection included, ends by one deadline.
//  4. Secrets cross the bus only encrypted under the session's key, as bytes with their length
//     (application/octet-stream). Plaintext is held only in SecretBytes or the caller's buffers,
//     and never put into a message, a log or an error.
//  5. One item per service and account: items are created with replace set, so the service
//     swaps an item with the same attributes for the new one instead of adding a second.
//  6. Writes take turns with the user's other writers (WriteTurn); reads never wait for them.
//  7. A new connection's first call goes alone: the service learns who we are while it answers
//     it, and calls pipelined before that answer fail.

#include "platform/keychain/secret_service_keychain.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/dbus/marshal.h"
#include "platform/dbus/message_parser.h"
#include "platform/keychain/secret_session.h"
#include "platform/keychain/write_turn.h"

namespace tavlen::keychain {

namespace {

using dbus::Message;
using dbus::Writer;

constexpr const char* kDestination = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
// The schema name recorded on our items (xdg:schema), as items stored through libsecret with our
// schema carry it; searches leave it out, so items that other tools stored are found too.
constexpr const char* kSchemaName = "com.tavlen.account-credential";
constexpr const char* kContentType = "application/octet-stream";

struct Target {
  std::string service, account;
};

const std::string* stringIn(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const secure::SecretBytes* bytesIn(const Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<secure::SecretBytes>(&it->second);
}

// Generic passwords by service and account, as strings the bus can carry.
Status targetOf(const Dictionary& query, Target* out) {
  const std::string* cls = stringIn(query, kSecClass);
  const std::string* svc = stringIn(query, kSecAttrService);
  const std::string* acct = stringIn(query, kSecAttrAccount);
  if (!cls || *cls != kSecClassGenericPassword || !svc || !acct || !dbus::validString(*svc) ||
      !dbus::validString(*acct))
    return errSecParam;
  *out = {*svc, *acct};
  return errSecSuccess;
}

Status statusOf(dbus::BusError e) {
  switch (e) {
    case dbus::BusError::kNone: return errSecSuccess;
    case dbus::BusError::kNoAddress:
    case dbus::BusError::kUnreachable: return errSecInteractionNotAllowed;
    case dbus::BusError::kTimeout: return errSecNotAvailable;
    default: return errSecInternalComponent;
  }
}

// The status of a reply that should have the given signature.
Status statusOf(const Message& reply, std::string_view signature) {
  if (reply.type == dbus::MessageType::kError) {
    const std::string& name = reply.errorName;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.DBus.Error.NoReply" ||
        name == "org.freedesktop.DBus.Error.Timeout")
      return errSecNotAvailable;
    if (name == "org.freedesktop.Secret.Error.IsLocked")
      return errSecInteractionNotAllowed;
    return errSecInternalComponent;
  }
  return reply.signature == signature ? errSecSuccess : errSecInternalComponent;
}

// An item that went away between the search and the call on it. gnome-keyring answers a path
// without an object with UnknownMethod.
bool vanished(const Message& reply) {
  const std::string& name = reply.errorName;
  return reply.type == dbus::MessageType::kError &&
         (name == "org.freedesktop.Secret.Error.NoSuchObject" ||
          name == "org.freedesktop.DBus.Error.UnknownObject" ||
          name == "org.freedesktop.DBus.Error.UnknownMethod");
}

bool promptNeeded(const dbus::Value& prompt) {
  return prompt.text != "/";
}

void writeAttributes(Writer& w, const Target& t, bool withSchema) {
  Writer::ArrayMark attrs = w.openArray(8);
  auto entry = [&](std::string_view k, std::string_view v) {
    w.openStruct();
    w.string(k);
    w.string(v);
  };
  entry("service", t.service);
  entry("account", t.account);
  if (withSchema)
    entry("xdg:schema", kSchemaName);
  w.closeArray(attrs);
}

void writeSecret(Writer& w, const std::string& session, const SecretSession::Sealed& sealed) {
  w.openStruct();
  w.objectPath(session);
  w.byteArray(sealed.iv);
  w.byteArray(sealed.ciphertext);
  w.string(kContentType);
}

// The unlocked and the locked items a search found.
struct Found {
  std::vector<std::string> unlocked, locked;
};

Status found(const Message& reply, Found* out) {
  if (Status s = statusOf(reply, "aoao"))
    return s;
  for (const dbus::Value& v : reply.body[0].children)
    out->unlocked.push_back(v.text);
  for (const dbus::Value& v : reply.body[1].children)
    out->locked.push_back(v.text);
  return errSecSuccess;
}

// The connection and the encrypted session that one keychain object's operations share.
struct Link {
  dbus::Bus bus;
  std::optional<SecretSession> session;
  bool agreed = false;
  std::string sessionPath;
};

// One operation: its deadline, and the shared connection, which it holds until it ends. The
// connection and the session are made by the first operation that needs them and kept while
// they work; an operation that fails for want of them drops them for the next to start afresh.
class Operation {
 public:
  Operation(std::timed_mutex& lock, std::optional<Link>& link, std::chrono::milliseconds timeout)
      : deadline_(std::chrono::steady_clock::now() + timeout),
        guard_(lock, std::defer_lock),
        link_(link) {}

  Status connect() {
    if (!guard_.try_lock_until(deadline_))
      return errSecNotAvailable;  // other operations kept the connection past our time
    if (link_) {
      link_->bus.setDeadline(deadline_);
      return errSecSuccess;
    }
    std::optional<dbus::BusAddress> address = dbus::sessionBusAddress();
    if (!address)
      return errSecInteractionNotAllowed;
    link_.emplace();
    Status s = statusOf(link_->bus.open(*address, deadline_));
    if (!s)
      s = introduce();
    if (s)
      link_.reset();
    return s;
  }

  // gnome-keyring makes its record of a new client while it answers the client's first call
  // (it asks the bus for the caller's process first); a second call that arrives meanwhile, as
  // a pipelined one does, finds no record, fails, and has been seen to abort the keyring. So the
  // first call of a new connection goes alone, and the others follow its answer. Any answer
  // will do: what the service says is heard again on the calls that follow.
  Status introduce() {
    uint32_t first =
        call(kServicePath, "org.freedesktop.DBus.Properties", "Get", "ss", [](Writer& w) {
          w.string(kServiceInterface);
          w.string("Collections");
        });
    std::vector<Message> replies;
    const uint32_t serials[] = {first};
    return statusOf(link_->bus.exchange(serials, &replies));
  }

  // The operation's outcome; a broken connection, a service gone or out of time, or a reply we
  // could not use leaves nothing behind for the next operation to trip over.
  Status finish(Status s) {
    if ((s == errSecInternalComponent || s == errSecNotAvailable) && guard_.owns_lock())
      link_.reset();
    return s;
  }

  // Asks for the encrypted session unless the connection has one: sends the calls queued so far
  // first, so that the service works on them while we make our key pair.
  Status prepareSession() {
    if (link_->agreed)
      return errSecSuccess;
    (void)link_->bus.send();  // a failure to send shows again, with its status, in wait
    link_->session.emplace();
    if (!link_->session->ok())
      return errSecInternalComponent;
    openSerial_ = call(kServicePath, kServiceInterface, "OpenSession", "sv", [&](Writer& w) {
      w.string(SecretSession::kAlgorithm);
      w.signature("ay");
      w.byteArray(link_->session->publicKey());
    });
    return errSecSuccess;
  }

  template <typename F>
  uint32_t call(std::string_view path, std::string_view interface, std::string_view member,
                std::string_view signature, F&& writeBody) {
    dbus::Call c{kDestination, path, interface, member, signature, {}};
    Writer w(c.body);
    writeBody(w);
    return link_->bus.queue(c);
  }

  // Sends what is queued and waits for the replies to serials, and to OpenSession when it was
  // asked for, whose reply completes the session.
  Status wait(std::vector<uint32_t> serials, std::vector<Message>* replies) {
    if (openSerial_)
      serials.push_back(openSerial_);
    if (Status s = statusOf(link_->bus.exchange(serials, replies)))
      return s;
    if (!openSerial_)
      return errSecSuccess;
    openSerial_ = 0;
    Message reply = std::move(replies->back());
    replies->pop_back();
    if (Status s = statusOf(reply, "vo"))
      return s;
    const dbus::Value& output = reply.body[0].children[0];
    if (output.signature != "ay" || !link_->session->agree(output.bytes))
      return errSecInternalComponent;
    link_->sessionPath = reply.body[1].text;
    link_->agreed = true;
    return errSecSuccess;
  }

  uint32_t search(const Target& t) {
    return call(kServicePath, kServiceInterface, "SearchItems", "a{ss}",
                [&](Writer& w) { writeAttributes(w, t, false); });
  }

  bool seal(const secure::SecretBytes& data, SecretSession::Sealed* out) {
    return link_->session->seal(data.bytes(), out);
  }
  bool hasSession() const { return link_->agreed; }
  const SecretSession& session() const { return *link_->session; }
  const std::string& sessionPath() const { return link_->sessionPath; }
  std::chrono::steady_clock::time_point deadline() const { return deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::unique_lock<std::timed_mutex> guard_;
  std::optional<Link>& link_;
  uint32_t openSerial_ = 0;
};

}  // namespace

struct SecretServiceKeychain::Impl {
  explicit Impl(std::chrono::milliseconds t) : timeout(t) {}
  std::chrono::milliseconds timeout;
  std::timed_mutex lock;  // one operation at a time on the shared connection
  std::optional<Link> link;
};

namespace {

// Connects and searches for the target's items. With withSession the encrypted session is asked
// for on the way, after the search, so that the service works on the search while we make our key
// pair. `more` queues calls to go out with the search; their replies follow its own in *replies.
Status searchItems(Operation& op, const Target& target, bool withSession, Found* items,
                   std::vector<Message>* replies,
                   const std::function<std::vector<uint32_t>()>& more = {}) {
  if (Status s = op.connect())
    return s;
  std::vector<uint32_t> serials{op.search(target)};
  if (more)
    for (uint32_t serial : more())
      serials.push_back(serial);
  if (withSession)
    if (Status s = op.prepareSession())
      return s;
  if (Status s = op.wait(serials, replies))
    return s;
  return found((*replies)[0], items);
}

Status copyMatchingWith(Operation& op, const Dictionary& query,
                        std::optional<secure::SecretBytes>* result) {
  Target target;
  if (Status s = targetOf(query, &target))
    return s;
  auto wantData = query.find(kSecReturnData);
  bool returnData = result && wantData != query.end() && std::get_if<bool>(&wantData->second) &&
                    std::get<bool>(wantData->second);
  // The search and the session go together; the secret needs both answers.
  std::vector<Message> replies;
  Found items;
  if (Status s = searchItems(op, target, returnData, &items, &replies))
    return s;
  if (items.unlocked.empty() || (!returnData && !items.locked.empty()))
    return items.locked.empty() ? errSecItemNotFound : errSecInteractionNotAllowed;
  if (!returnData)
    return errSecSuccess;

  // All of them in one call: the first the search found that is still there answers.
  uint32_t get = op.call(kServicePath, kServiceInterface, "GetSecrets", "aoo", [&](Writer& w) {
    Writer::ArrayMark paths = w.openArray(4);
    for (const std::string& item : items.unlocked)
      w.objectPath(item);
    w.closeArray(paths);
    w.objectPath(op.sessionPath());
  });
  if (Status s = op.wait({get}, &replies))
    return s;
  if (Status s = statusOf(replies[0], "a{o(oayays)}"))
    return s;
  for (const std::string& item : items.unlocked) {
    for (const dbus::Value& entry : replies[0].body[0].children) {
      if (entry.children[0].text != item)
        continue;
      const dbus::Value& secret = entry.children[1];
      secure::SecretBytes value;
      if (!op.session().open(secret.children[1].bytes, secret.children[2].bytes, &value))
        return errSecInternalComponent;
      *result = std::move(value);
      return errSecSuccess;
    }
  }
  return errSecItemNotFound;  // gone since the search
}

Status updateWith(Operation& op, const Dictionary& query, const Dictionary& attributes) {
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  if (!data || attributes.size() != 1)
    return errSecParam;
  Target target;
  if (Status s = targetOf(query, &target))
    return s;
  std::vector<Message> replies;
  Found items;
  if (Status s = searchItems(op, target, true, &items, &replies))
    return s;
  if (!items.locked.empty())
    return errSecInteractionNotAllowed;  // changing it would need an unlock prompt
  if (items.unlocked.empty())
    return errSecItemNotFound;

  std::vector<uint32_t> serials;
  for (const std::string& item : items.unlocked) {
    SecretSession::Sealed sealed;
    if (!op.seal(*data, &sealed))
      return errSecInternalComponent;
    serials.push_back(op.call(item, kItemInterface, "SetSecret", "(oayays)",
                              [&](Writer& w) { writeSecret(w, op.sessionPath(), sealed); }));
  }
  if (Status s = op.wait(serials, &replies))
    return s;
  size_t gone = 0;
  for (const Message& reply : replies) {
    if (vanished(reply))
      ++gone;
    else if (Status s = statusOf(reply, ""))
      return s;
  }
  return gone == replies.size() ? errSecItemNotFound : errSecSuccess;
}

Status addWith(Operation& op, const Dictionary& attributes) {
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  const std::string* label = stringIn(attributes, kSecAttrLabel);
  Target target;
  if (!data || (label && !dbus::validString(*label)))
    return errSecParam;
  if (Status s = targetOf(attributes, &target))
    return s;
  std::vector<Message> replies;
  Found items;
  auto readAlias = [&]() -> std::vector<uint32_t> {
    return {op.call(kServicePath, kServiceInterface, "ReadAlias", "s",
                    [](Writer& w) { w.string("default"); })};
  };
  if (Status s = searchItems(op, target, true, &items, &replies, readAlias))
    return s;
  // The store keeps one item per service and account, made atomically: an existing item is
  // replaced by the keyring (CreateItem with replace), so sets racing on a new account all
  // succeed and leave one item. A locked one is not touched.
  if (!items.locked.empty())
    return errSecInteractionNotAllowed;
  if (Status s = statusOf(replies[1], "o"))
    return s;
  std::string collection = replies[1].body[0].text;
  if (collection == "/")
    return errSecNotAvailable;  // no default collection to put it in

  uint32_t lockedCall =
      op.call(collection, "org.freedesktop.DBus.Properties", "Get", "ss", [](Writer& w) {
        w.string(kCollectionInterface);
        w.string("Locked");
      });
  if (Status s = op.wait({lockedCall}, &replies))
    return s;
  if (Status s = statusOf(replies[0], "v"))
    return s;
  const dbus::Value& isLocked = replies[0].body[0].children[0];
  if (isLocked.signature != "b")
    return errSecInternalComponent;
  if (isLocked.number)
    return errSecInteractionNotAllowed;

  SecretSession::Sealed sealed;
  if (!op.seal(*data, &sealed))
    return errSecInternalComponent;
  uint32_t create =
      op.call(collection, kCollectionInterface, "CreateItem", "a{sv}(oayays)b", [&](Writer& w) {
        Writer::ArrayMark props = w.openArray(8);
        w.openStruct();
        w.string("org.freedesktop.Secret.Item.Label");
        w.signature("s");
        w.string(label ? *label : "");
        w.openStruct();
        w.string("org.freedesktop.Secret.Item.Attributes");
        w.signature("a{ss}");
        writeAttributes(w, target, true);
        w.closeArray(props);
        writeSecret(w, op.sessionPath(), sealed);
        w.boolean(true);  // replace an item with the same attributes: never two of them
      });
  if (Status s = op.wait({create}, &replies))
    return s;
  if (Status s = statusOf(replies[0], "oo"))
    return s;
  if (promptNeeded(replies[0].body[1]))
    return errSecInteractionNotAllowed;
  return replies[0].body[0].text == "/" ? errSecInternalComponent : errSecSuccess;
}

Status removeWith(Operation& op, const Dictionary& query) {
  Target target;
  if (Status s = targetOf(query, &target))
    return s;
  std::vector<Message> replies;
  Found items;
  if (Status s = searchItems(op, target, false, &items, &replies))
    return s;
  if (!items.locked.empty())
    return errSecInteractionNotAllowed;
  if (items.unlocked.empty())
    return errSecItemNotFound;
  std::vector<uint32_t> serials;
  for (const std::string& item : items.unlocked)
    serials.push_back(op.call(item, kItemInterface, "Delete", "", [](Writer&) {}));
  if (Status s = op.wait(serials, &replies))
    return s;
  for (const Message& reply : replies) {
    if (vanished(reply))
      continue;  // removed by someone else: as good as removed by us
    if (Status s = statusOf(reply, "o"))
      return s;
    if (promptNeeded(reply.body[0]))
      return errSecInteractionNotAllowed;
  }
  return errSecSuccess;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout)
    : impl_(new Impl(timeout)) {}

SecretServiceKeychain::~SecretServiceKeychain() {
  delete impl_;
}

void SecretServiceKeychain::prepare() {
  Operation op(impl_->lock, impl_->link, impl_->timeout);
  Status s = op.connect();
  if (!s && !op.hasSession()) {
    std::vector<Message> replies;
    s = op.prepareSession();
    if (!s)
      s = op.wait({}, &replies);
  }
  op.finish(s);
}

Status SecretServiceKeychain::copyMatching(const Dictionary& query,
                                           std::optional<secure::SecretBytes>* result) {
  Operation op(impl_->lock, impl_->link, impl_->timeout);
  return op.finish(copyMatchingWith(op, query, result));
}

Status SecretServiceKeychain::update(const Dictionary& query, const Dictionary& attributes) {
  Operation op(impl_->lock, impl_->link, impl_->timeout);
  WriteTurn turn;
  if (!turn.take(op.deadline()))
    return errSecNotAvailable;  // other writers kept the keychain past our time
  return op.finish(updateWith(op, query, attributes));
}

Status SecretServiceKeychain::add(const Dictionary& attributes) {
  Operation op(impl_->lock, impl_->link, impl_->timeout);
  WriteTurn turn;
  if (!turn.take(op.deadline()))
    return errSecNotAvailable;  // other writers kept the keychain past our time
  return op.finish(addWith(op, attributes));
}

Status SecretServiceKeychain::remove(const Dictionary& query) {
  Operation op(impl_->lock, impl_->link, impl_->timeout);
  WriteTurn turn;
  if (!turn.take(op.deadline()))
    return errSecNotAvailable;  // other writers kept the keychain past our time
  return op.finish(removeWith(op, query));
}

}  // namespace tavlen::keychain
