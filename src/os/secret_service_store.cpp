#include "os/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>

// Every call runs libsecret's asynchronous API on one private GLib main context that
// the calling thread iterates itself, with a GCancellable cancelled at the deadline.
// libsecret's synchronous calls can block for the D-Bus default of 25 s or more when
// the daemon is frozen, and its convenience calls unlock (and so prompt) on demand;
// here nothing waits unbounded and no call but `open` asks to unlock or to create a
// collection.

namespace velvane::os {
namespace {

// Time allowed after cancelling for an operation to report back before we stop waiting.
constexpr guint kGraceMs = 1000;

// One process-wide context, so that signal subscriptions libsecret keeps on its shared
// service object are dispatched (drained) by later calls rather than piling up.
GMainContext* store_context() {
  static GMainContext* context = g_main_context_new();
  return context;
}

// Calls are serialized: the context can be iterated by one thread at a time.
std::mutex& store_gate() {
  static std::mutex gate;
  return gate;
}

template <class T>
struct GObjectPtr {
  T* p = nullptr;
  GObjectPtr() = default;
  explicit GObjectPtr(T* raw) : p(raw) {}
  GObjectPtr(GObjectPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
  GObjectPtr& operator=(GObjectPtr&&) = delete;
  ~GObjectPtr() {
    if (p) g_object_unref(p);
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct ErrorSink {
  GError* error = nullptr;
  ~ErrorSink() { g_clear_error(&error); }
  GError** out() { return &error; }
  explicit operator bool() const { return error != nullptr; }
};

// The landing place of one asynchronous result. When an operation outlives its wait
// (it ignored cancellation), the slot is abandoned and the late callback frees it.
struct Slot {
  GAsyncResult* result = nullptr;
  bool abandoned = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  auto* slot = static_cast<Slot*>(data);
  if (slot->abandoned) {
    delete slot;
    return;
  }
  slot->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean on_give_up(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// One store call: owns the gate, the context for this thread, the cancellable and the
// two timers (cancel at the limit, stop waiting a grace period later).
class Call {
 public:
  explicit Call(std::chrono::milliseconds limit)
      : gate_(store_gate()), context_(store_context()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
    auto ms = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(limit.count(), 1));
    deadline_ = g_timeout_source_new(ms);
    g_source_set_callback(deadline_, on_deadline, cancellable_.get(), nullptr);
    g_source_attach(deadline_, context_);
    give_up_ = g_timeout_source_new(ms + kGraceMs);
    g_source_set_callback(give_up_, on_give_up, &gave_up_, nullptr);
    g_source_attach(give_up_, context_);
  }

  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  ~Call() {
    g_source_destroy(deadline_);
    g_source_unref(deadline_);
    g_source_destroy(give_up_);
    g_source_unref(give_up_);
    g_main_context_pop_thread_default(context_);
  }

  GCancellable* cancellable() const { return cancellable_.get(); }

  // Starts an operation with `start(callback, data)` and iterates the context until it
  // reports; empty when it has not reported by the end of the grace period.
  template <class Start>
  GObjectPtr<GAsyncResult> wait(Start&& start) {
    if (gave_up_) return {};
    auto* slot = new Slot;
    start(on_ready, slot);
    while (slot->result == nullptr && !gave_up_) g_main_context_iteration(context_, TRUE);
    if (slot->result == nullptr) {
      slot->abandoned = true;
      return {};
    }
    GObjectPtr<GAsyncResult> result(slot->result);
    delete slot;
    return result;
  }

 private:
  std::lock_guard<std::mutex> gate_;
  GMainContext* context_;
  GObjectPtr<GCancellable> cancellable_;
  GSource* deadline_ = nullptr;
  GSource* give_up_ = nullptr;
  bool gave_up_ = false;
};

// The shared Secret Service proxy with a transfer session open. `absent`, when given, is
// set when the call failed because there is no session bus or nothing serves the Secret
// Service on it (rather than by running out of time).
GObjectPtr<SecretService> connect(Call& call, bool* absent = nullptr) {
  // GDBus by default ends the process (SIGTERM) when the session bus goes away; a
  // vanished keyring must only make store calls fail.
  auto bus_result = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
    g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), cb, data);
  });
  if (!bus_result) return {};
  ErrorSink bus_error;
  GObjectPtr<GDBusConnection> bus(g_bus_get_finish(bus_result.get(), bus_error.out()));
  if (!bus) {
    if (absent) *absent = !g_error_matches(bus_error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    return {};
  }
  g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

  auto result = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_get(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), cb, data);
  });
  if (!result) return {};
  ErrorSink error;
  GObjectPtr<SecretService> service(secret_service_get_finish(result.get(), error.out()));
  if (!service && absent) *absent = !g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  return service;
}

// The collection behind the "default" alias, or none when the alias names nothing.
// False when the lookup itself failed.
bool default_collection(Call& call, SecretService* secrets, GObjectPtr<SecretCollection>& out) {
  auto alias = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_collection_for_alias(secrets, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable(), cb, data);
  });
  if (!alias) return false;
  ErrorSink error;
  GObjectPtr<SecretCollection> found(secret_collection_for_alias_finish(alias.get(), error.out()));
  if (error) return false;
  std::swap(out.p, found.p);
  return true;
}

// The attributes addressing one credential; the strings must outlive the table.
struct Attributes {
  std::string service;
  std::string user;
  GHashTable* table;

  Attributes(std::string_view s, std::string_view u)
      : service(s), user(u), table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("username"), user.data());
  }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() { g_hash_table_unref(table); }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// Every item matching `attributes`, locked ones included; unlocked ones with their
// secrets when `with_secrets`. False when the search failed.
bool search(Call& call, SecretService* service, const Attributes& attributes, bool with_secrets,
            ItemList& out) {
  int flags = SECRET_SEARCH_ALL;
  if (with_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
  auto result = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_search(service, nullptr, attributes.table, static_cast<SecretSearchFlags>(flags),
                          call.cancellable(), cb, data);
  });
  if (!result) return false;
  ErrorSink error;
  out.items = secret_service_search_finish(service, result.get(), error.out());
  return !error;
}

// The prelude of a read and a removal: connect, then every item stored for
// `service`/`user` (`found.items` stays empty when there is none).
std::expected<void, StoreError> find(Call& call, std::string_view service, std::string_view user,
                                     bool with_secrets, ItemList& found) {
  auto secrets = connect(call);
  if (!secrets) return std::unexpected(StoreError::failed);
  Attributes attributes(service, user);
  if (!search(call, secrets.get(), attributes, with_secrets, found)) {
    return std::unexpected(StoreError::failed);
  }
  return {};
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds limit) : limit_(limit) {}

std::expected<std::string, StoreError> SecretServiceStore::read(std::string_view service,
                                                                std::string_view user) {
  Call call(limit_);
  ItemList found;
  if (auto searched = find(call, service, user, true, found); !searched) {
    return std::unexpected(searched.error());
  }
  if (found.items == nullptr) return std::unexpected(StoreError::not_found);

  // Duplicates can exist (another collection, another program); the latest write wins.
  SecretItem* best = nullptr;
  for (GList* l = found.items; l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    if (secret_item_get_locked(item)) continue;
    if (best == nullptr || secret_item_get_modified(item) > secret_item_get_modified(best)) {
      best = item;
    }
  }
  if (best == nullptr) return std::unexpected(StoreError::failed);
  SecretValue* value = secret_item_get_secret(best);
  if (value == nullptr) return std::unexpected(StoreError::failed);
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::string text(bytes, length);
  secret_value_unref(value);
  return text;
}

std::expected<void, StoreError> SecretServiceStore::write(std::string_view service,
                                                          std::string_view user,
                                                          std::string_view text) {
  Call call(limit_);
  auto secrets = connect(call);
  if (!secrets) return std::unexpected(StoreError::failed);

  GObjectPtr<SecretCollection> collection;
  if (!default_collection(call, secrets.get(), collection) || !collection ||
      secret_collection_get_locked(collection.get())) {
    return std::unexpected(StoreError::failed);
  }

  Attributes attributes(service, user);
  std::string label = "Velvane: " + attributes.user;
  SecretValue* value =
      secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  auto created = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_item_create(collection.get(), nullptr, attributes.table, label.c_str(), value,
                       SECRET_ITEM_CREATE_REPLACE, call.cancellable(), cb, data);
  });
  secret_value_unref(value);
  if (!created) return std::unexpected(StoreError::failed);
  ErrorSink error;
  GObjectPtr<SecretItem> item(secret_item_create_finish(created.get(), error.out()));
  if (!item) return std::unexpected(StoreError::failed);
  return {};
}

std::expected<void, StoreError> SecretServiceStore::remove(std::string_view service,
                                                           std::string_view user) {
  Call call(limit_);
  ItemList found;
  if (auto searched = find(call, service, user, false, found); !searched) {
    return std::unexpected(searched.error());
  }
  if (found.items == nullptr) return std::unexpected(StoreError::not_found);
  for (GList* l = found.items; l != nullptr; l = l->next) {
    if (secret_item_get_locked(SECRET_ITEM(l->data))) return std::unexpected(StoreError::failed);
  }
  for (GList* l = found.items; l != nullptr; l = l->next) {
    auto* item = SECRET_ITEM(l->data);
    auto result = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
      secret_item_delete(item, call.cancellable(), cb, data);
    });
    if (!result) return std::unexpected(StoreError::failed);
    ErrorSink error;
    if (!secret_item_delete_finish(item, result.get(), error.out())) {
      return std::unexpected(StoreError::failed);
    }
  }
  return {};
}

StoreAccess SecretServiceStore::open(std::chrono::milliseconds limit) {
  Call call(limit);
  bool absent = false;
  auto secrets = connect(call, &absent);
  if (!secrets) return absent ? StoreAccess::no_provider : StoreAccess::failed;

  GObjectPtr<SecretCollection> collection;
  if (!default_collection(call, secrets.get(), collection)) return StoreAccess::failed;
  if (!collection) {
    // No default collection yet (a first login without one): the provider asks its owner
    // for the new collection's password. "Login" is what desktops call that collection.
    auto created = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
      secret_collection_create(secrets.get(), "Login", SECRET_COLLECTION_DEFAULT,
                               SECRET_COLLECTION_CREATE_NONE, call.cancellable(), cb, data);
    });
    if (!created) return StoreAccess::locked;
    ErrorSink error;
    GObjectPtr<SecretCollection> made(secret_collection_create_finish(created.get(), error.out()));
    return made ? StoreAccess::ready : StoreAccess::locked;
  }
  if (!secret_collection_get_locked(collection.get())) return StoreAccess::ready;

  // The provider shows its own unlock prompt; the count says whether it was unlocked.
  GList objects{collection.get(), nullptr, nullptr};
  auto unlocked = call.wait([&](GAsyncReadyCallback cb, gpointer data) {
    secret_service_unlock(secrets.get(), &objects, call.cancellable(), cb, data);
  });
  if (!unlocked) return StoreAccess::locked;
  ErrorSink error;
  GList* done = nullptr;
  gint count = secret_service_unlock_finish(secrets.get(), unlocked.get(), &done, error.out());
  g_list_free_full(done, g_object_unref);
  return count > 0 ? StoreAccess::ready : StoreAccess::locked;
}

}  // namespace velvane::os
