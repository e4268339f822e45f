// The keychain on the Secret Service, spoken to over our own session-bus client.
//
// Rules kept here:
//  1. No unlock is ever asked for: Unlock is never called, and only unlocked collections are
//     searched (secret_service_link.h). What is not found while a collection is locked, which may
//     hold it, answers errSecInteractionNotAllowed, never "not found"; so does an item found whose
//     secret does not come because it is locked now. A prompt an item's creation or deletion
//     answers with is completed; one dismissed, or not done in time, answers
//     errSecInteractionNotAllowed.
//  2. No bus is started on our behalf: without a session bus address (or the bus socket in
//     XDG_RUNTIME_DIR), or when nothing answers at any of its entries, the answer is
//     errSecInteractionNotAllowed. Replies count only from the service's owner of the moment.
//  3. Nothing blocks for long: each operation, connection included, ends by one deadline (a
//     prompt by its own, longer one).
//  4. Secrets cross the bus only encrypted under the session's key, as bytes with their length
//     (application/octet-stream). Plaintext is held only in SecretBytes or the caller's buffers,
//     and never put into a message, a log or an error.
//  5. One item per service and account: an unlocked item found is changed in place, never
//     created again; items are created with replace set, so the service swaps an item with the
//     same attributes for the new one instead of adding a second. A change that fails as if the
//     item were gone counts as gone only when a fresh search no longer finds it.
//  6. A call the service refuses because it lost our session took no effect: it is made again in
//     a new session (a read within its looks, a creation or a change once).
//  7. Writes take turns with the user's other writers (WriteTurn); reads never wait for them.

#include "platform/keychain/secret_service_keychain.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "platform/dbus/message_parser.h"
#include "platform/keychain/secret_service_link.h"
#include "platform/keychain/write_turn.h"

namespace tavlen::keychain {

namespace {

using dbus::Message;
using dbus::Writer;
using secret_service::kCollectionInterface;
using secret_service::kItemInterface;
using secret_service::kServiceInterface;
using secret_service::kServicePath;
using secret_service::Lookup;
using secret_service::Operation;
using secret_service::sessionLost;
using secret_service::statusOf;
using secret_service::Target;
using secret_service::vanished;

// The schema name recorded on our items (xdg:schema), as items stored through libsecret with our
// schema carry it; searches leave it out, so items that other tools stored are found too.
constexpr const char* kSchemaName = "com.tavlen.account-credential";
constexpr const char* kContentType = "application/octet-stream";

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

bool promptNeeded(const dbus::Value& prompt) {
  return prompt.text != "/";
}

void writeSecret(Writer& w, const std::string& session, const SecretSession::Sealed& sealed) {
  w.openStruct();
  w.objectPath(session);
  w.byteArray(sealed.iv);
  w.byteArray(sealed.ciphertext);
  w.string(kContentType);
}

// Nothing found: "not found" only when no locked collection could hold it.
Status nothingFound(const Lookup& found) {
  return found.anyLocked ? errSecInteractionNotAllowed : errSecItemNotFound;
}

}  // namespace

struct SecretServiceKeychain::Impl {
  Impl(std::chrono::milliseconds t, std::chrono::milliseconds p) : timeout(t), promptTimeout(p) {}
  std::chrono::milliseconds timeout, promptTimeout;
  std::timed_mutex lock;  // one operation at a time on the shared connection
  std::optional<secret_service::Link> link;

  Operation operation() { return Operation(lock, link, timeout, promptTimeout); }
};

namespace {

// How many times an operation looks again when what it found changed under it (an item gone,
// replaced or locked between the search and the call on it) before it gives up.
constexpr int kLooks = 3;

Status copyMatchingWith(Operation& op, const Dictionary& query,
                        std::optional<secure::SecretBytes>* result) {
  Target target;
  if (Status s = targetOf(query, &target))
    return s;
  auto wantData = query.find(kSecReturnData);
  bool returnData = result && wantData != query.end() && std::get_if<bool>(&wantData->second) &&
                    std::get<bool>(wantData->second);
  for (int look = 0; look < kLooks; ++look) {
    // The search and the session go together; the secret needs both answers.
    Lookup found;
    if (Status s = op.lookup(target, returnData, &found))
      return s;
    if (found.items.empty())
      return nothingFound(found);
    if (!returnData)
      return errSecSuccess;

    // All of them in one call: the first the search found that comes with its secret answers.
    uint32_t get = op.call(kServicePath, kServiceInterface, "GetSecrets", "aoo", [&](Writer& w) {
      Writer::ArrayMark paths = w.openArray(4);
      for (const std::string& item : found.items)
        w.objectPath(item);
      w.closeArray(paths);
      w.objectPath(op.sessionPath());
    });
    std::vector<Message> replies;
    if (Status s = op.wait({get}, &replies))
      return s;
    if (sessionLost(replies[0]) && look + 1 < kLooks) {
      if (Status s = op.renewSession())
        return s;
      continue;
    }
    if (Status s = statusOf(replies[0], "a{o(oayays)}"))
      return s;
    // The first item the search found that came with its secret answers.
    const dbus::Value* secret = nullptr;
    for (const std::string& item : found.items)
      for (const dbus::Value& entry : replies[0].body[0].children)
        if (!secret && entry.children[0].text == item)
          secret = &entry.children[1];
    if (secret) {
      secure::SecretBytes value;
      if (op.session().open(secret->children[1].bytes, secret->children[2].bytes, &value)) {
        *result = std::move(value);
        return errSecSuccess;
      }
      // Not sealed under our key: kwalletd has been seen to do so about once in a thousand
      // sessions. A read may safely be made again, in a new session.
      if (Status s = op.renewSession())
        return s;
      if (look + 1 == kLooks)
        return errSecInternalComponent;
      continue;
    }
    // None came with its secret: gnome-keyring answers so for items locked since the search as
    // for items gone. An item that says it is locked answers; otherwise the next look tells.
    std::vector<uint32_t> serials;
    for (const std::string& item : found.items)
      serials.push_back(op.getProperty(item, kItemInterface, "Locked"));
    if (Status s = op.wait(serials, &replies))
      return s;
    for (const Message& reply : replies)
      if (statusOf(reply, "v") == errSecSuccess && reply.body[0].children[0].signature == "b" &&
          reply.body[0].children[0].number)
        return errSecInteractionNotAllowed;
  }
  return errSecInteractionNotAllowed;  // found each time, never given
}

// Sets the secret of the items given; *failed receives those whose call failed as if they were
// gone, or for a session the service lost.
Status setSecretsOnce(Operation& op, const std::vector<std::string>& items,
                      const secure::SecretBytes& data, std::vector<std::string>* failed) {
  std::vector<uint32_t> serials;
  for (const std::string& item : items) {
    SecretSession::Sealed sealed;
    if (!op.seal(data, &sealed))
      return errSecInternalComponent;
    serials.push_back(op.call(item, kItemInterface, "SetSecret", "(oayays)",
                              [&](Writer& w) { writeSecret(w, op.sessionPath(), sealed); }));
  }
  std::vector<Message> replies;
  if (Status s = op.wait(serials, &replies))
    return s;
  failed->clear();
  for (size_t i = 0; i < replies.size(); ++i) {
    if (vanished(replies[i]) || sessionLost(replies[i]))
      failed->push_back(items[i]);
    else if (Status s = statusOf(replies[i], ""))
      return s;
  }
  return errSecSuccess;
}

// Sets the secret of the items found. Items whose call failed as if they were gone are looked for
// again: *gone counts those really gone. Those still there failed for another reason: kwalletd
// answers so when it has lost our session, so they are tried once more in a new session, and
// failing again is an error, not an item gone.
Status setSecrets(Operation& op, const Target& target, const std::vector<std::string>& items,
                  const secure::SecretBytes& data, size_t* gone) {
  std::vector<std::string> failed;
  if (Status s = setSecretsOnce(op, items, data, &failed))
    return s;
  *gone = 0;
  if (failed.empty())
    return errSecSuccess;
  Lookup again;
  if (Status s = op.lookup(target, true, &again))
    return s;
  std::vector<std::string> present;
  for (const std::string& item : failed) {
    if (std::find(again.items.begin(), again.items.end(), item) != again.items.end())
      present.push_back(item);
    else
      ++*gone;
  }
  if (present.empty())
    return errSecSuccess;
  if (Status s = op.renewSession())
    return s;
  if (Status s = setSecretsOnce(op, present, data, &failed))
    return s;
  return failed.empty() ? errSecSuccess : errSecInternalComponent;
}

Status updateWith(Operation& op, const Dictionary& query, const Dictionary& attributes) {
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  if (!data || attributes.size() != 1)
    return errSecParam;
  Target target;
  if (Status s = targetOf(query, &target))
    return s;
  Lookup found;
  if (Status s = op.lookup(target, true, &found))
    return s;
  if (found.items.empty())
    return nothingFound(found);
  size_t gone = 0;
  if (Status s = setSecrets(op, target, found.items, *data, &gone))
    return s;
  return gone == found.items.size() ? errSecItemNotFound : errSecSuccess;
}

void writeAttributes(Writer& w, const Target& t) {
  Writer::ArrayMark attrs = w.openArray(8);
  for (auto [k, v] : {std::pair{"service", t.service.c_str()},
                      {"account", t.account.c_str()},
                      {"xdg:schema", kSchemaName}}) {
    w.openStruct();
    w.string(k);
    w.string(v);
  }
  w.closeArray(attrs);
}

// CreateItem, sealed under the session of the moment; its reply in (*replies)[0].
Status createOnce(Operation& op, const Target& target, const std::string& collection,
                  const std::string* label, const secure::SecretBytes& data,
                  std::vector<Message>* replies) {
  SecretSession::Sealed sealed;
  if (!op.seal(data, &sealed))
    return errSecInternalComponent;
  uint32_t serial =
      op.call(collection, kCollectionInterface, "CreateItem", "a{sv}(oayays)b", [&](Writer& w) {
        Writer::ArrayMark props = w.openArray(8);
        w.openStruct();
        w.string("org.freedesktop.Secret.Item.Label");
        w.signature("s");
        w.string(label ? *label : "");
        w.openStruct();
        w.string("org.freedesktop.Secret.Item.Attributes");
        w.signature("a{ss}");
        writeAttributes(w, target);
        w.closeArray(props);
        writeSecret(w, op.sessionPath(), sealed);
        w.boolean(true);  // replace an item with the same attributes: never two of them
      });
  return op.wait({serial}, replies);
}

// Creates the item in the default collection (or, without one, the first unlocked collection).
// A creation refused because the service lost our session made nothing: it is made once more, in
// a new session.
Status create(Operation& op, const Target& target, const std::string& collection,
              const std::string* label, const secure::SecretBytes& data) {
  std::vector<Message> replies;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0)
      if (Status s = op.renewSession())
        return s;
    if (Status s = createOnce(op, target, collection, label, data, &replies))
      return s;
    if (!sessionLost(replies[0]))
      break;
  }
  if (Status s = statusOf(replies[0], "oo"))
    return s;
  std::string item = replies[0].body[0].text;
  if (promptNeeded(replies[0].body[1])) {
    dbus::Value result;
    if (Status s = op.prompt(replies[0].body[1].text, &result))
      return s;
    item = result.signature == "o" ? result.text : "/";
  }
  return item == "/" ? errSecInternalComponent : errSecSuccess;
}

Status addWith(Operation& op, const Dictionary& attributes) {
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  const std::string* label = stringIn(attributes, kSecAttrLabel);
  Target target;
  if (!data || (label && !dbus::validString(*label)))
    return errSecParam;
  if (Status s = targetOf(attributes, &target))
    return s;
  for (int look = 0; look < kLooks; ++look) {
    Lookup found;
    std::vector<Message> alias;
    auto readAlias = [&]() -> std::vector<uint32_t> {
      return {op.call(kServicePath, kServiceInterface, "ReadAlias", "s",
                      [](Writer& w) { w.string("default"); })};
    };
    if (Status s = op.lookup(target, true, &found, &alias, readAlias))
      return s;
    if (!found.items.empty()) {
      // Stored already, by a writer before us: changed in place, never made twice.
      size_t gone = 0;
      if (Status s = setSecrets(op, target, found.items, *data, &gone))
        return s;
      if (gone < found.items.size())
        return errSecSuccess;
      continue;  // all gone since: look again
    }
    if (found.anyLocked)
      return errSecInteractionNotAllowed;  // a locked collection may hold it
    if (Status s = statusOf(alias[0], "o"))
      return s;
    std::string collection = alias[0].body[0].text;
    if (collection == "/" && !found.unlocked.empty())
      collection = found.unlocked[0];
    if (collection == "/")
      return errSecNotAvailable;  // no collection to put it in
    if (std::find(found.unlocked.begin(), found.unlocked.end(), collection) == found.unlocked.end())
      return errSecInteractionNotAllowed;  // the default collection is locked (or gone)
    return create(op, target, collection, label, *data);
  }
  return errSecNotAvailable;  // the item kept changing under us
}

Status removeWith(Operation& op, const Dictionary& query) {
  Target target;
  if (Status s = targetOf(query, &target))
    return s;
  Lookup found;
  if (Status s = op.lookup(target, false, &found))
    return s;
  if (found.items.empty())
    return nothingFound(found);
  std::vector<uint32_t> serials;
  for (const std::string& item : found.items)
    serials.push_back(op.call(item, kItemInterface, "Delete", "", [](Writer&) {}));
  std::vector<Message> replies;
  if (Status s = op.wait(serials, &replies))
    return s;
  for (const Message& reply : replies) {
    if (vanished(reply))
      continue;  // removed by someone else: as good as removed by us
    if (Status s = statusOf(reply, "o"))
      return s;
    dbus::Value result;
    if (promptNeeded(reply.body[0]))
      if (Status s = op.prompt(reply.body[0].text, &result))
        return s;
  }
  // A locked collection may hold another: not known to be gone.
  return found.anyLocked ? errSecInteractionNotAllowed : errSecSuccess;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout,
                                             std::chrono::milliseconds promptTimeout)
    : impl_(new Impl(timeout, promptTimeout)) {}

SecretServiceKeychain::~SecretServiceKeychain() {
  delete impl_;
}

void SecretServiceKeychain::prepare() {
  Operation op = impl_->operation();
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
  Operation op = impl_->operation();
  return op.finish(copyMatchingWith(op, query, result));
}

Status SecretServiceKeychain::update(const Dictionary& query, const Dictionary& attributes) {
  Operation op = impl_->operation();
  WriteTurn turn;
  if (!turn.take(op.deadline()))
    return errSecNotAvailable;  // other writers kept the keychain past our time
  return op.finish(updateWith(op, query, attributes));
}

Status SecretServiceKeychain::add(const Dictionary& attributes) {
  Operation op = impl_->operation();
  WriteTurn turn;
  if (!turn.take(op.deadline()))
    return errSecNotAvailable;  // other writers kept the keychain past our time
  return op.finish(addWith(op, attributes));
}

Status SecretServiceKeychain::remove(const Dictionary& query) {
  Operation op = impl_->operation();
  WriteTurn turn;
  if (!turn.take(op.deadline()))
    return errSecNotAvailable;  // other writers kept the keychain past our time
  return op.finish(removeWith(op, query));
}

}  // namespace tavlen::keychain
