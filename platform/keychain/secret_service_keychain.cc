// Rules kept here:
//  1. No prompt is ever shown or waited for: the service object's prompt methods fail at once,
//     and locked collections and items answer errSecInteractionNotAllowed before any call that
//     would unlock them.
//  2. No bus is started on our behalf: without a session bus address (or the bus socket in
//     XDG_RUNTIME_DIR) the answer is errSecInteractionNotAllowed, before GLib could autolaunch.
//  3. Nothing blocks for long: every call runs under a watchdog that cancels it.
//  4. Secrets travel only as bytes with their length (application/octet-stream), never as C
//     strings, and are never logged or put into an error.
//  5. One item per service and account, whatever runs at the same time: an item is created
//     with the Secret Service's replace, which the keyring carries out as one step, and an item
//     that another client deleted between our search and our call counts as absent.
//  6. One Secret Service connection and session per keychain object, shared by the threads that
//     use it; every call has a cancellable of its own.

#include "platform/keychain/secret_service_keychain.h"

// The item, collection and search calls are in the part of libsecret it calls unstable.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// A SecretService whose prompts fail at once, so no dialog ever appears.
struct NoPromptService {
  SecretService parent;
};
struct NoPromptServiceClass {
  SecretServiceClass parent_class;
};

G_DEFINE_TYPE(NoPromptService, no_prompt_service, SECRET_TYPE_SERVICE)

GQuark noPromptQuark() { return g_quark_from_static_string("tavlen-no-prompt"); }

GVariant* promptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                     GError** error) {
  g_set_error_literal(error, noPromptQuark(), 1, "prompting is not allowed");
  return nullptr;
}

void promptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                 GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(self, nullptr, callback, data);
  g_task_return_new_error(task, noPromptQuark(), 1, "prompting is not allowed");
  g_object_unref(task);
}

GVariant* promptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void no_prompt_service_class_init(NoPromptServiceClass* klass) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = promptSync;
  service->prompt_async = promptAsync;
  service->prompt_finish = promptFinish;
}

void no_prompt_service_init(NoPromptService*) {}

const SecretSchema kSchema = {
    "com.tavlen.account-credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

constexpr keychain::Status errSecParam = -50;

bool sessionBusReachable() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address)
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime)
    return false;
  struct stat st;
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels the calls made while it lives once the time is up; each call gets its own, so that
// one call's time running out never cancels another's.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), thread_([this, timeout] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable_);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* cancellable() const { return cancellable_; }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  std::thread thread_;
};

template <typename T>
struct GPtr {
  T* p = nullptr;
  ~GPtr() {
    if (p)
      g_object_unref(p);
  }
};

struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e)
      g_error_free(e);
  }
};

// The object paths of the items a search found, unlocked and locked.
struct Paths {
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  ~Paths() {
    g_strfreev(unlocked);
    g_strfreev(locked);
  }
  bool anyLocked() const { return locked && locked[0]; }
  bool anyUnlocked() const { return unlocked && unlocked[0]; }
};

const std::string* stringIn(const keychain::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const secure::SecretBytes* bytesIn(const keychain::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<secure::SecretBytes>(&it->second);
}

// The item is no longer there: another client deleted it after our search found it.
bool vanished(const GError* e) {
  return e && (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
               g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
               g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT));
}

}  // namespace

namespace keychain {

struct SecretServiceKeychain::Impl {
  explicit Impl(std::chrono::milliseconds t) : timeout(t) {}
  std::chrono::milliseconds timeout;
  std::mutex openLock;  // guards service until it is set; it never changes after
  SecretService* service = nullptr;

  ~Impl() {
    if (service)
      g_object_unref(service);
  }

  Status statusOf(const GError* e, bool timedOut) const {
    if (timedOut)
      return errSecNotAvailable;
    if (!e)
      return errSecInternalComponent;
    if (e->domain == noPromptQuark() || g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED))
      return errSecInteractionNotAllowed;
    if (g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      return errSecNotAvailable;
    return errSecInternalComponent;
  }

  // The service, opened on first use. A bus we cannot reach counts as no usable session.
  Status open(Watchdog& dog) {
    std::lock_guard lock(openLock);
    if (service)
      return errSecSuccess;
    if (!sessionBusReachable())
      return errSecInteractionNotAllowed;
    ErrorPtr err;
    service = secret_service_open_sync(no_prompt_service_get_type(), nullptr,
                                       SECRET_SERVICE_OPEN_SESSION, dog.cancellable(), &err.e);
    if (service)
      return errSecSuccess;
    if (err.e && err.e->domain == G_IO_ERROR && !dog.fired())
      return errSecInteractionNotAllowed;  // the bus address leads nowhere
    return statusOf(err.e, dog.fired());
  }

  // Items of class generic password with the query's service and account.
  Status search(const Dictionary& query, Watchdog& dog, Paths& out) {
    const std::string* cls = stringIn(query, kSecClass);
    const std::string* svc = stringIn(query, kSecAttrService);
    const std::string* acct = stringIn(query, kSecAttrAccount);
    if (!cls || *cls != kSecClassGenericPassword || !svc || !acct)
      return errSecParam;
    if (Status s = open(dog))
      return s;
    GHashTable* attrs = attributes(*svc, *acct);
    ErrorPtr err;
    bool ok = secret_service_search_for_dbus_paths_sync(service, &kSchema, attrs, dog.cancellable(),
                                                        &out.unlocked, &out.locked, &err.e);
    g_hash_table_unref(attrs);
    if (!ok)
      return statusOf(err.e, dog.fired());
    return out.anyUnlocked() || out.anyLocked() ? errSecSuccess : errSecItemNotFound;
  }

  // The same, refusing when any of them is locked: changing it would need an unlock prompt.
  Status searchUnlocked(const Dictionary& query, Watchdog& dog, Paths& out) {
    if (Status s = search(query, dog, out))
      return s;
    return out.anyLocked() ? errSecInteractionNotAllowed : errSecSuccess;
  }

  // The item attributes; the strings stay owned by the caller.
  static GHashTable* attributes(const std::string& service, const std::string& account) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return attrs;
  }

  static SecretValue* valueOf(const secure::SecretBytes& bytes) {
    return secret_value_new(reinterpret_cast<const gchar*>(bytes.data()),
                            static_cast<gssize>(bytes.size()), "application/octet-stream");
  }
};

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout)
    : impl_(new Impl(timeout)) {}

SecretServiceKeychain::~SecretServiceKeychain() { delete impl_; }

Status SecretServiceKeychain::copyMatching(const Dictionary& query,
                                           std::optional<secure::SecretBytes>* result) {
  Watchdog dog(impl_->timeout);
  Paths found;
  if (Status s = impl_->searchUnlocked(query, dog, found))
    return s;  // nothing, or something locked that only an unlock prompt would show
  auto wantData = query.find(kSecReturnData);
  bool returnData = wantData != query.end() && std::get_if<bool>(&wantData->second) &&
                    std::get<bool>(wantData->second) && result;
  bool any = false;
  for (gchar** path = found.unlocked; path && *path; ++path) {
    if (!returnData)
      return errSecSuccess;
    ErrorPtr err;
    SecretValue* value =
        secret_service_get_secret_for_dbus_path_sync(impl_->service, *path, dog.cancellable(), &err.e);
    if (!value && (!err.e || vanished(err.e)))
      continue;  // deleted since the search
    if (!value)
      return impl_->statusOf(err.e, dog.fired());
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    *result = secure::SecretBytes(std::span(reinterpret_cast<const uint8_t*>(bytes), length));
    secret_value_unref(value);
    any = true;
    break;
  }
  return any ? errSecSuccess : errSecItemNotFound;
}

Status SecretServiceKeychain::update(const Dictionary& query, const Dictionary& attributes) {
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  if (!data || attributes.size() != 1)
    return errSecParam;
  Watchdog dog(impl_->timeout);
  Paths found;
  if (Status s = impl_->searchUnlocked(query, dog, found))
    return s;
  SecretValue* value = Impl::valueOf(*data);
  Status status = errSecItemNotFound;  // until one item takes the value
  for (gchar** path = found.unlocked; path && *path; ++path) {
    ErrorPtr err;
    GPtr<SecretItem> item;
    item.p = secret_item_new_for_dbus_path_sync(impl_->service, *path, SECRET_ITEM_NONE,
                                                dog.cancellable(), &err.e);
    if (item.p && secret_item_set_secret_sync(item.p, value, dog.cancellable(), &err.e)) {
      status = errSecSuccess;
      continue;
    }
    if (vanished(err.e))
      continue;
    status = impl_->statusOf(err.e, dog.fired());
    break;
  }
  secret_value_unref(value);
  return status;
}

// Replaces an item of the same service and account rather than answering errSecDuplicateItem:
// the Secret Service cannot create an item only when there is none in one step, and a search
// before the create would leave room for a second item.
Status SecretServiceKeychain::add(const Dictionary& attributes) {
  const std::string* cls = stringIn(attributes, kSecClass);
  const std::string* svc = stringIn(attributes, kSecAttrService);
  const std::string* acct = stringIn(attributes, kSecAttrAccount);
  const std::string* label = stringIn(attributes, kSecAttrLabel);
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  if (!cls || *cls != kSecClassGenericPassword || !svc || !acct || !data)
    return errSecParam;
  Watchdog dog(impl_->timeout);
  if (Status s = impl_->open(dog))
    return s;

  ErrorPtr err;
  GPtr<SecretCollection> collection;
  collection.p = secret_collection_for_alias_sync(impl_->service, SECRET_COLLECTION_DEFAULT,
                                                  SECRET_COLLECTION_NONE, dog.cancellable(), &err.e);
  if (!collection.p)
    return err.e ? impl_->statusOf(err.e, dog.fired()) : errSecNotAvailable;
  if (secret_collection_get_locked(collection.p))
    return errSecInteractionNotAllowed;

  GHashTable* attrs = Impl::attributes(*svc, *acct);
  SecretValue* value = Impl::valueOf(*data);
  GPtr<SecretItem> item;
  item.p = secret_item_create_sync(collection.p, &kSchema, attrs, label ? label->c_str() : "",
                                   value, SECRET_ITEM_CREATE_REPLACE, dog.cancellable(), &err.e);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  // The keyring made the item, and another client deleted it before libsecret could look at
  // it: the add took place all the same, the delete after it.
  if (item.p || vanished(err.e))
    return errSecSuccess;
  return impl_->statusOf(err.e, dog.fired());
}

Status SecretServiceKeychain::remove(const Dictionary& query) {
  Watchdog dog(impl_->timeout);
  Paths found;
  if (Status s = impl_->searchUnlocked(query, dog, found))
    return s;
  for (gchar** path = found.unlocked; path && *path; ++path) {
    ErrorPtr err;
    if (!secret_service_delete_item_dbus_path_sync(impl_->service, *path, dog.cancellable(), &err.e) &&
        !vanished(err.e))
      return impl_->statusOf(err.e, dog.fired());
  }
  return errSecSuccess;  // what another client deleted meanwhile is gone all the same
}

}  // namespace keychain
