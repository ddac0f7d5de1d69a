// libsecret's GLib headers use `signals` as an identifier, which Qt defines
// as a keyword: they come before any Qt header.
#include <libsecret/secret.h>

#include "app/secret_store.h"

#include <algorithm>
#include <memory>

namespace {

// How long a step may run on after its cancellation before it is abandoned.
constexpr int kGraceMs = 500;

const char kSchemaName[] = "ru.orlund.pelmrun.ProxyCredentials";
const char kPathAttribute[] = "settings-file";
const char kItemLabel[] = "pelmrun: учётные данные прокси-сервера";

const SecretSchema* credentials_schema()
{
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = kSchemaName;
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0].name = kPathAttribute;
        s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return &schema;
}

// All our libsecret work runs on this context, iterated only while we wait,
// so nothing of it reaches the application's event loop. libsecret keeps
// its service object (bound to this context) for the whole process.
GMainContext* secret_context()
{
    static GMainContext* context = g_main_context_new();
    return context;
}

template <class T>
struct GDeleter {
    void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GDeleter<T>>;

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct TableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableDeleter>;

// One asynchronous step in flight. When its waiter gives up, the step still
// completes later on our context and then frees this record itself.
struct Pending {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
};

void on_ready(GObject*, GAsyncResult* result, gpointer data)
{
    auto* pending = static_cast<Pending*>(data);
    if (pending->abandoned) {
        delete pending;
        return;
    }
    pending->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer cancellable)
{
    g_cancellable_cancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

gboolean on_wake(gpointer) { return G_SOURCE_REMOVE; }

GSource* attach_timer(gint64 until, GSourceFunc fn, gpointer data)
{
    const gint64 left_ms = std::max<gint64>(0, (until - g_get_monotonic_time()) / 1000);
    GSource* source = g_timeout_source_new(static_cast<guint>(left_ms));
    g_source_set_callback(source, fn, data, nullptr);
    g_source_attach(source, secret_context());
    return source;
}

void drop_timer(GSource* source)
{
    g_source_destroy(source);
    g_source_unref(source);
}

QString timed_out() { return QStringLiteral("the Secret Service did not answer in time"); }

QString error_text(const GError* error)
{
    if (!error)
        return QStringLiteral("unknown failure");
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return timed_out();
    return QString::fromUtf8(error->message);
}

// A sequence of steps sharing one deadline: at the deadline the cancellable
// fires, which ends the running step and makes every later one fail at once.
class Session {
public:
    explicit Session(int timeout_ms)
        : deadline_(g_get_monotonic_time() + gint64(timeout_ms) * 1000),
          cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(secret_context());
    }
    ~Session() { g_main_context_pop_thread_default(secret_context()); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

    // Starts a step through `start(cancellable, callback, data)` and waits
    // for its result; nullptr when it did not finish in time.
    template <class Start>
    GPtr<GAsyncResult> run(Start start) {
        auto* pending = new Pending;
        start(cancellable(), on_ready, pending);
        GSource* deadline = attach_timer(deadline_, on_deadline, cancellable());
        const gint64 give_up = deadline_ + gint64(kGraceMs) * 1000;
        GSource* wake = attach_timer(give_up, on_wake, nullptr);
        while (!pending->result && g_get_monotonic_time() < give_up)
            g_main_context_iteration(secret_context(), TRUE);
        drop_timer(wake);
        drop_timer(deadline);
        if (!pending->result) {
            pending->abandoned = true;
            return nullptr;
        }
        GPtr<GAsyncResult> result(pending->result);
        delete pending;
        return result;
    }

    // Runs a step to its end: `finish(result, &error)` takes what the step
    // made and says whether it is usable. False, with the reason in *error,
    // when the step ran out of time or failed; `nothing` is the reason when
    // it failed without saying why.
    template <class Start, class Finish>
    bool complete(Start start, Finish finish, QString* error, const QString& nothing = QString()) {
        GPtr<GAsyncResult> done = run(start);
        if (!done) {
            *error = timed_out();
            return false;
        }
        GError* raw = nullptr;
        const bool usable = finish(done.get(), &raw);
        ErrorPtr failure(raw);
        if (!usable) {
            *error = failure || nothing.isEmpty() ? error_text(failure.get()) : nothing;
            return false;
        }
        return true;
    }

    // A step whose finish call makes one object: that object, or nullptr
    // with the reason in *error.
    template <class T, class Start>
    GPtr<T> make(Start start, T* (*finish)(GAsyncResult*, GError**), QString* error,
                 const QString& nothing = QString()) {
        GPtr<T> made;
        complete(start,
                 [&made, finish](GAsyncResult* r, GError** e) {
                     made.reset(finish(r, e));
                     return made != nullptr;
                 },
                 error, nothing);
        return made;
    }

private:
    gint64 deadline_;
    GPtr<GCancellable> cancellable_;
};

TablePtr item_attributes(const QString& settings_path)
{
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(table.get(), g_strdup(kPathAttribute),
                        g_strdup(settings_path.toUtf8().constData()));
    return table;
}

// libsecret talks over the process's shared session-bus connection, which
// GDBus makes to raise SIGTERM when the bus goes away. A bus that ends (the
// desktop session closing under us) only means the store is gone, so the
// connection is fetched first, within the deadline, and told not to. It is
// kept for the life of the process: dropped, it would go, and libsecret
// would make a new one with GDBus's default.
bool open_session_bus(Session& session, QString* error)
{
    static GDBusConnection* kept = nullptr;
    GPtr<GDBusConnection> bus = session.make(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, d); },
        g_bus_get_finish, error);
    if (!bus)
        return false;
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (bus.get() != kept) {
        if (kept)
            g_object_unref(kept);
        kept = G_DBUS_CONNECTION(g_object_ref(bus.get()));
    }
    if (g_dbus_connection_is_closed(bus.get())) {
        *error = QStringLiteral("the session bus has gone");
        return false;
    }
    return true;
}

// The service and its default collection, unlocked; nullptr and an error
// text otherwise. A locked or missing collection would need a prompt.
GPtr<SecretCollection> open_default_collection(Session& session, QString* error)
{
    if (!open_session_bus(session, error))
        return nullptr;
    GPtr<SecretService> service = session.make(
        [](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
        },
        secret_service_get_finish, error);
    if (!service)
        return nullptr;

    SecretService* s = service.get();
    GPtr<SecretCollection> collection = session.make(
        [s](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_collection_for_alias(s, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        },
        secret_collection_for_alias_finish, error, QStringLiteral("no default keyring"));
    if (!collection)
        return nullptr;
    if (secret_collection_get_locked(collection.get())) {
        *error = QStringLiteral("the default keyring is locked");
        return nullptr;
    }
    return collection;
}

// Where lookup and store begin: a session with the default collection open,
// and the attributes that name this program's item in it.
struct ItemPlace {
    ItemPlace(int timeout_ms, const QString& settings_path, QString* error)
        : session(timeout_ms)
        , collection(open_default_collection(session, error))
        , attributes(item_attributes(settings_path))
    {
    }

    Session session;
    GPtr<SecretCollection> collection;
    TablePtr attributes;
};

} // namespace

SecretStore::SecretStore(const QString& settings_path, int timeout_ms)
    : settings_path_(settings_path), timeout_ms_(timeout_ms) {}

bool SecretStore::lookup(QString* secret)
{
    error_.clear();
    ItemPlace place(timeout_ms_, settings_path_, &error_);
    if (!place.collection)
        return false;

    SecretCollection* coll = place.collection.get();
    GHashTable* attrs = place.attributes.get();
    GList* items = nullptr;
    const bool searched = place.session.complete(
        [coll, attrs](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_collection_search(coll, credentials_schema(), attrs,
                                     SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                     c, cb, d);
        },
        // No items is an empty list, not a failure.
        [coll, &items](GAsyncResult* r, GError** e) {
            items = secret_collection_search_finish(coll, r, e);
            return *e == nullptr;
        },
        &error_);
    if (!searched)
        return false;

    bool found = false;
    for (GList* i = items; i && !found; i = i->next) {
        auto* item = static_cast<SecretItem*>(i->data);
        if (secret_item_get_locked(item))
            continue;
        SecretValue* value = secret_item_get_secret(item);
        if (!value)
            continue;
        if (const gchar* text = secret_value_get_text(value)) {
            *secret = QString::fromUtf8(text);
            found = true;
        }
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    return found;
}

bool SecretStore::store(const QString& secret)
{
    error_.clear();
    ItemPlace place(timeout_ms_, settings_path_, &error_);
    if (!place.collection)
        return false;

    SecretValue* value = secret_value_new(secret.toUtf8().constData(), -1, "text/plain");
    SecretCollection* coll = place.collection.get();
    GHashTable* attrs = place.attributes.get();
    GPtr<SecretItem> item = place.session.make(
        [coll, attrs, value](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_item_create(coll, credentials_schema(), attrs, kItemLabel, value,
                               SECRET_ITEM_CREATE_REPLACE, c, cb, d);
        },
        secret_item_create_finish, &error_);
    secret_value_unref(value);
    return item != nullptr;
}
