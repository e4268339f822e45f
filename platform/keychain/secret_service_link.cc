#include "platform/keychain/secret_service_link.h"

#include <algorithm>
#include <map>

namespace tavlen::keychain::secret_service {

using dbus::Message;
using dbus::Writer;

Status statusOf(dbus::BusError e) {
  switch (e) {
    case dbus::BusError::kNone: return errSecSuccess;
    case dbus::BusError::kNoAddress:
    case dbus::BusError::kUnreachable: return errSecInteractionNotAllowed;
    case dbus::BusError::kTimeout: return errSecNotAvailable;
    default: return errSecInternalComponent;
  }
}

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

// gnome-keyring answers a path without an object with UnknownMethod, KeePassXC and kwalletd with
// UnknownObject or NoSuchObject.
bool vanished(const Message& reply) {
  const std::string& name = reply.errorName;
  return reply.type == dbus::MessageType::kError &&
         (name == "org.freedesktop.Secret.Error.NoSuchObject" ||
          name == "org.freedesktop.DBus.Error.UnknownObject" ||
          name == "org.freedesktop.DBus.Error.UnknownMethod");
}

// NoSession, as the Secret Service names it; kwalletd, which has been seen to forget a session it
// has just opened, answers InvalidObjectPath ("Can't find session").
bool sessionLost(const Message& reply) {
  const std::string& name = reply.errorName;
  return reply.type == dbus::MessageType::kError &&
         (name == "org.freedesktop.Secret.Error.NoSession" ||
          name == "org.qtproject.QtDBus.Error.InvalidObjectPath");
}

namespace {

// A property's value from a Get reply: the variant's content when it has the signature given.
const dbus::Value* propertyOf(const Message& reply, std::string_view signature) {
  if (statusOf(reply, "v") != errSecSuccess)
    return nullptr;
  const dbus::Value& v = reply.body[0].children[0];
  return v.signature == signature ? &v : nullptr;
}

}  // namespace

Operation::Operation(std::timed_mutex& lock, std::optional<Link>& link,
                     std::chrono::milliseconds timeout, std::chrono::milliseconds promptTimeout)
    : deadline_(Clock::now() + timeout),
      promptTimeout_(promptTimeout),
      guard_(lock, std::defer_lock),
      link_(link) {}

Status Operation::connect() {
  if (!guard_.owns_lock() && !guard_.try_lock_until(deadline_))
    return errSecNotAvailable;  // other operations kept the connection past our time
  if (link_) {
    link_->bus.setDeadline(deadline_);
    return errSecSuccess;
  }
  std::vector<dbus::BusAddress> addresses = dbus::sessionBusAddress();
  if (addresses.empty())
    return errSecInteractionNotAllowed;
  link_.emplace();
  Status s = statusOf(link_->bus.open(addresses, deadline_));
  if (!s) {
    link_->bus.follow(kDestination);  // to the bus: goes along with the first call
    s = introduce();
  }
  if (s)
    link_.reset();
  return s;
}

// gnome-keyring makes its record of a new client while it answers the client's first call (it
// asks the bus for the caller's process first); a second call that arrives meanwhile, as a
// pipelined one does, finds no record, fails, and has been seen to abort the keyring. So the first
// call of a new connection goes alone, and the others follow its answer. It asks for the
// collections, which the operation needs first.
Status Operation::introduce() {
  std::vector<Message> replies;
  const uint32_t serials[] = {getProperty(kServicePath, kServiceInterface, "Collections")};
  if (Status s = statusOf(link_->bus.exchange(serials, &replies)))
    return s;
  if (statusOf(replies[0], "v") == errSecNotAvailable)
    return errSecNotAvailable;  // nobody serves the name
  link_->collectionsFresh = readCollections(replies[0]) == errSecSuccess;
  return errSecSuccess;
}

Status Operation::readCollections(const Message& reply) {
  const dbus::Value* list = propertyOf(reply, "ao");
  if (!list)
    return reply.type == dbus::MessageType::kError ? statusOf(reply, "v") : errSecInternalComponent;
  link_->collections.clear();
  for (const dbus::Value& v : list->children)
    link_->collections.push_back(v.text);
  return errSecSuccess;
}

Status Operation::finish(Status s) {
  if ((s == errSecInternalComponent || s == errSecNotAvailable) && guard_.owns_lock())
    link_.reset();
  return s;
}

Status Operation::prepareSession() {
  if (link_->agreed || openSerial_)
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

Status Operation::renewSession() {
  link_->agreed = false;
  link_->session.reset();
  if (Status s = prepareSession())
    return s;
  std::vector<Message> replies;
  return wait({}, &replies);
}

uint32_t Operation::getProperty(std::string_view path, std::string_view interface,
                                std::string_view property) {
  return call(path, kPropertiesInterface, "Get", "ss", [&](Writer& w) {
    w.string(interface);
    w.string(property);
  });
}

Status Operation::wait(std::vector<uint32_t> serials, std::vector<Message>* replies) {
  if (openSerial_)
    serials.push_back(openSerial_);
  if (Status s = statusOf(link_->bus.exchange(serials, replies)))
    return s;
  if (!openSerial_)
    return errSecSuccess;
  Message reply = std::move(replies->back());
  replies->pop_back();
  // A shared value with a leading zero byte means a key that services derive differently: such a
  // session is closed and another made, a few times at most (one in 256 each time).
  for (int tries = 0;; ++tries) {
    openSerial_ = 0;
    if (Status s = statusOf(reply, "vo"))
      return s;
    const dbus::Value& output = reply.body[0].children[0];
    if (output.signature != "ay" || !link_->session->agree(output.bytes))
      return errSecInternalComponent;
    if (!link_->session->sharedValueShort() || tries == 4)
      break;
    call(reply.body[1].text, "org.freedesktop.Secret.Session", "Close", "", [](Writer&) {});
    if (Status s = prepareSession())
      return s;
    std::vector<Message> again;
    const uint32_t serials[] = {openSerial_};
    if (Status s = statusOf(link_->bus.exchange(serials, &again)))
      return s;
    reply = std::move(again[0]);
  }
  link_->sessionPath = reply.body[1].text;
  link_->agreed = true;
  return errSecSuccess;
}

Status Operation::lookup(const Target& target, bool withSession, Lookup* out,
                         std::vector<Message>* extra,
                         const std::function<std::vector<uint32_t>()>& more) {
  *out = Lookup();
  if (Status s = connect())
    return s;
  // First round: the list of collections (unless the connection's first call just read it) and
  // the lock of each collection known, with the caller's calls and the session.
  std::vector<uint32_t> serials;
  bool listAsked = !link_->collectionsFresh;
  if (listAsked)
    serials.push_back(getProperty(kServicePath, kServiceInterface, "Collections"));
  link_->collectionsFresh = false;
  std::vector<std::string> asked = link_->collections;
  for (const std::string& c : asked)
    serials.push_back(getProperty(c, kCollectionInterface, "Locked"));
  size_t moreAt = serials.size();
  if (more)
    for (uint32_t serial : more())
      serials.push_back(serial);
  if (withSession)
    if (Status s = prepareSession())
      return s;
  std::vector<Message> replies;
  if (Status s = wait(serials, &replies))
    return s;
  if (extra)
    extra->assign(replies.begin() + static_cast<ptrdiff_t>(moreAt), replies.end());
  if (listAsked)
    if (Status s = readCollections(replies[0]))
      return s;
  std::map<std::string, const Message*> lockReplies;
  for (size_t i = 0; i < asked.size(); ++i)
    lockReplies[asked[i]] = &replies[i + (listAsked ? 1 : 0)];
  // Collections new since the last look are asked for in a round of their own.
  std::vector<std::string> late;
  for (const std::string& c : link_->collections)
    if (!lockReplies.count(c))
      late.push_back(c);
  std::vector<Message> lateReplies;
  if (!late.empty()) {
    serials.clear();
    for (const std::string& c : late)
      serials.push_back(getProperty(c, kCollectionInterface, "Locked"));
    if (Status s = wait(serials, &lateReplies))
      return s;
    for (size_t i = 0; i < late.size(); ++i)
      lockReplies[late[i]] = &lateReplies[i];
  }
  for (const std::string& c : link_->collections) {
    const Message& reply = *lockReplies[c];
    if (vanished(reply))
      continue;  // deleted since the list was read
    const dbus::Value* locked = propertyOf(reply, "b");
    if (!locked)
      return reply.type == dbus::MessageType::kError ? statusOf(reply, "v")
                                                     : errSecInternalComponent;
    if (locked->number)
      out->anyLocked = true;
    else
      out->unlocked.push_back(c);
  }

  // Second round: the search, in each unlocked collection.
  serials.clear();
  for (const std::string& c : out->unlocked)
    serials.push_back(call(c, kCollectionInterface, "SearchItems", "a{ss}", [&](Writer& w) {
      Writer::ArrayMark attrs = w.openArray(8);
      for (auto [k, v] : {std::pair{"service", &target.service}, {"account", &target.account}}) {
        w.openStruct();
        w.string(k);
        w.string(*v);
      }
      w.closeArray(attrs);
    }));
  if (Status s = wait(serials, &replies))
    return s;
  for (const Message& reply : replies) {
    if (vanished(reply))
      continue;
    if (Status s = statusOf(reply, "ao")) {
      if (s != errSecInteractionNotAllowed)
        return s;
      out->anyLocked = true;  // locked since we asked
      continue;
    }
    for (const dbus::Value& v : reply.body[0].children)
      if (std::find(out->items.begin(), out->items.end(), v.text) == out->items.end())
        out->items.push_back(v.text);
  }
  return errSecSuccess;
}

Status Operation::prompt(const std::string& path, dbus::Value* result) {
  dbus::Bus& bus = link_->bus;
  // The service leaving (a crash) ends the wait too: its prompt will never complete.
  constexpr const char* kBusPath = "/org/freedesktop/DBus";
  uint32_t gone =
      bus.watch(dbus::kBusName, kBusPath, dbus::kBusName, "NameOwnerChanged", kDestination);
  uint32_t match = bus.watch(kDestination, path, kPromptInterface, "Completed");
  uint32_t start = call(path, kPromptInterface, "Prompt", "s", [](Writer& w) { w.string(""); });
  auto unwatch = [&] {
    bus.unwatch(path);
    bus.unwatch(kBusPath);
  };
  std::vector<Message> replies;
  Status s = wait({gone, match, start}, &replies);
  for (size_t i = 0; !s && i < replies.size(); ++i)
    s = statusOf(replies[i], "");
  if (s) {
    unwatch();
    return s;
  }
  // A prompt that asks nobody completes at once; one that asks a person gets its own time.
  deadline_ = Clock::now() + promptTimeout_;
  bus.setDeadline(deadline_);
  Message completed;
  dbus::BusError e = bus.awaitSignal({path, kBusPath}, &completed);
  if (e == dbus::BusError::kTimeout) {
    // Nobody answered: take the question away, and give the dismissal a moment of its own.
    call(path, kPromptInterface, "Dismiss", "", [](Writer&) {});
    unwatch();
    deadline_ = Clock::now() + std::chrono::seconds(1);
    bus.setDeadline(deadline_);
    (void)bus.send();
    return errSecInteractionNotAllowed;
  }
  unwatch();
  if (Status s = statusOf(e))
    return s;
  if (completed.path == kBusPath)
    return errSecNotAvailable;  // the service left before completing it
  if (completed.signature != "bv")
    return errSecInternalComponent;
  if (completed.body[0].number)
    return errSecInteractionNotAllowed;  // dismissed
  *result = completed.body[1].children[0];
  return errSecSuccess;
}

}  // namespace tavlen::keychain::secret_service
