// Rules kept here:
//  1. No prompt is ever shown or waited for: the service object's prompt methods fail at once,
//     and locked collections and items answer errSecInteractionNotAllowed before any call that
//     would unlock them.
//  2. No bus is started on our behalf: without a session bus address (or the bus socket in
//     XDG_RUNTIME_DIR) the answer is errSecInteractionNotAllowed, before GLib could autolaunch.
//  3. Nothing blocks for long: every call runs under a watchdog that cancels it.
//  4. Secrets travel only as bytes with their length (application/octet-stream), never as C
//     strings, and are never logged or put into an error.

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

// Cancels the calls made while it lives once the time is up.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
            fired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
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

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

const std::string* stringIn(const keychain::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<std::string>(&it->second);
}

const secure::SecretBytes* bytesIn(const keychain::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : std::get_if<secure::SecretBytes>(&it->second);
}

}  // namespace

namespace keychain {

struct SecretServiceKeychain::Impl {
  std::chrono::milliseconds timeout;
  GCancellable* cancellable = g_cancellable_new();
  SecretService* service = nullptr;

  ~Impl() {
    if (service)
      g_object_unref(service);
    g_object_unref(cancellable);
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
    if (service)
      return errSecSuccess;
    if (!sessionBusReachable())
      return errSecInteractionNotAllowed;
    ErrorPtr err;
    service = secret_service_open_sync(no_prompt_service_get_type(), nullptr,
                                       SECRET_SERVICE_OPEN_SESSION, cancellable, &err.e);
    if (service)
      return errSecSuccess;
    if (err.e && err.e->domain == G_IO_ERROR && !dog.fired())
      return errSecInteractionNotAllowed;  // the bus address leads nowhere
    return statusOf(err.e, dog.fired());
  }

  // Items of class generic password with the query's service and account.
  Status search(const Dictionary& query, Watchdog& dog, ItemList& out) {
    const std::string* cls = stringIn(query, kSecClass);
    const std::string* svc = stringIn(query, kSecAttrService);
    const std::string* acct = stringIn(query, kSecAttrAccount);
    if (!cls || *cls != kSecClassGenericPassword || !svc || !acct)
      return errSecParam;
    if (Status s = open(dog))
      return s;
    GHashTable* attrs = attributes(*svc, *acct);
    ErrorPtr err;
    out.items = secret_service_search_sync(service, &kSchema, attrs, SECRET_SEARCH_ALL,
                                           cancellable, &err.e);
    g_hash_table_unref(attrs);
    if (err.e)
      return statusOf(err.e, dog.fired());
    return out.items ? errSecSuccess : errSecItemNotFound;
  }

  // The same, refusing when any of them is locked: changing it would need an unlock prompt.
  Status searchUnlocked(const Dictionary& query, Watchdog& dog, ItemList& out) {
    if (Status s = search(query, dog, out))
      return s;
    for (GList* l = out.items; l; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data)))
        return errSecInteractionNotAllowed;
    return errSecSuccess;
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
    : impl_(new Impl{timeout}) {}

SecretServiceKeychain::~SecretServiceKeychain() { delete impl_; }

Status SecretServiceKeychain::copyMatching(const Dictionary& query,
                                           std::optional<secure::SecretBytes>* result) {
  Watchdog dog(impl_->cancellable, impl_->timeout);
  auto wantData = query.find(kSecReturnData);
  bool returnData = wantData != query.end() && std::get_if<bool>(&wantData->second) &&
                    std::get<bool>(wantData->second) && result;
  if (returnData) {
    // The common case in one search and one read: a lookup only ever reads unlocked items.
    const std::string* cls = stringIn(query, kSecClass);
    const std::string* svc = stringIn(query, kSecAttrService);
    const std::string* acct = stringIn(query, kSecAttrAccount);
    if (!cls || *cls != kSecClassGenericPassword || !svc || !acct)
      return errSecParam;
    if (Status s = impl_->open(dog))
      return s;
    GHashTable* attrs = Impl::attributes(*svc, *acct);
    ErrorPtr err;
    SecretValue* value =
        secret_service_lookup_sync(impl_->service, &kSchema, attrs, impl_->cancellable, &err.e);
    g_hash_table_unref(attrs);
    if (err.e)
      return impl_->statusOf(err.e, dog.fired());
    if (value) {
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      *result = secure::SecretBytes(std::span(reinterpret_cast<const uint8_t*>(bytes), length));
      secret_value_unref(value);
      return errSecSuccess;
    }
  }
  // Nothing unlocked answered: tell a locked item from none at all.
  ItemList found;
  return impl_->searchUnlocked(query, dog, found);
}

Status SecretServiceKeychain::update(const Dictionary& query, const Dictionary& attributes) {
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  if (!data || attributes.size() != 1)
    return errSecParam;
  Watchdog dog(impl_->cancellable, impl_->timeout);
  ItemList found;
  if (Status s = impl_->searchUnlocked(query, dog, found))
    return s;
  SecretValue* value = Impl::valueOf(*data);
  Status status = errSecSuccess;
  for (GList* l = found.items; l && status == errSecSuccess; l = l->next) {
    ErrorPtr err;
    if (!secret_item_set_secret_sync(SECRET_ITEM(l->data), value, impl_->cancellable, &err.e))
      status = impl_->statusOf(err.e, dog.fired());
  }
  secret_value_unref(value);
  return status;
}

Status SecretServiceKeychain::add(const Dictionary& attributes) {
  const std::string* svc = stringIn(attributes, kSecAttrService);
  const std::string* acct = stringIn(attributes, kSecAttrAccount);
  const std::string* label = stringIn(attributes, kSecAttrLabel);
  const secure::SecretBytes* data = bytesIn(attributes, kSecValueData);
  if (!svc || !acct || !data)
    return errSecParam;
  Watchdog dog(impl_->cancellable, impl_->timeout);
  ItemList existing;
  Status s = impl_->search(attributes, dog, existing);
  if (s == errSecSuccess)
    return errSecDuplicateItem;
  if (s != errSecItemNotFound)
    return s;

  ErrorPtr err;
  GPtr<SecretCollection> collection;
  collection.p = secret_collection_for_alias_sync(impl_->service, SECRET_COLLECTION_DEFAULT,
                                                  SECRET_COLLECTION_NONE, impl_->cancellable, &err.e);
  if (!collection.p)
    return err.e ? impl_->statusOf(err.e, dog.fired()) : errSecNotAvailable;
  if (secret_collection_get_locked(collection.p))
    return errSecInteractionNotAllowed;

  GHashTable* attrs = Impl::attributes(*svc, *acct);
  SecretValue* value = Impl::valueOf(*data);
  GPtr<SecretItem> item;
  item.p = secret_item_create_sync(collection.p, &kSchema, attrs, label ? label->c_str() : "",
                                   value, SECRET_ITEM_CREATE_NONE, impl_->cancellable, &err.e);
  secret_value_unref(value);
  g_hash_table_unref(attrs);
  return item.p ? errSecSuccess : impl_->statusOf(err.e, dog.fired());
}

Status SecretServiceKeychain::remove(const Dictionary& query) {
  Watchdog dog(impl_->cancellable, impl_->timeout);
  ItemList found;
  if (Status s = impl_->searchUnlocked(query, dog, found))
    return s;
  for (GList* l = found.items; l; l = l->next) {
    ErrorPtr err;
    if (!secret_item_delete_sync(SECRET_ITEM(l->data), impl_->cancellable, &err.e))
      return impl_->statusOf(err.e, dog.fired());
  }
  return errSecSuccess;
}

}  // namespace keychain
