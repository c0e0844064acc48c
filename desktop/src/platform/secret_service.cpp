// libsecret's asynchronous password calls on one private GMainContext: libsecret binds its service proxy
// to the context that first used it, so every call runs on this same context, one at a time.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <mutex>

namespace halvane::platform {
namespace {

const SecretSchema* storage_key_schema() {
    static const SecretSchema schema = {
        "org.halvane.StorageKey",
        SECRET_SCHEMA_NONE,
        {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &schema;
}

constexpr const char* purpose = "storage-secret-key";

struct Call {
    bool finished = false;
    GAsyncResult* result = nullptr;
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(result));
    call->finished = true;
}

// Runs `start` (which begins one asynchronous call with the given cancellable and callback) on the private
// context and waits for it at most `timeout`; a late call is cancelled. Returns the result, or nullptr.
template <typename Start>
GAsyncResult* run_bounded(std::chrono::milliseconds timeout, Start start, GCancellable* cancellable) {
    static GMainContext* context = g_main_context_new();
    static std::mutex lock;
    std::lock_guard guard(lock);
    g_main_context_push_thread_default(context);
    Call call;
    start(cancellable, &on_finished, &call);
    gint64 deadline = g_get_monotonic_time() + static_cast<gint64>(timeout.count()) * 1000;
    while (!call.finished && g_get_monotonic_time() < deadline) {
        g_main_context_iteration(context, FALSE);
        if (!call.finished) g_usleep(2000);
    }
    if (!call.finished) {
        g_cancellable_cancel(cancellable);
        // A cancelled call still reports; wait for it briefly so that its callback never outlives `call`.
        gint64 grace = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        while (!call.finished && g_get_monotonic_time() < grace) g_main_context_iteration(context, TRUE);
    }
    g_main_context_pop_thread_default(context);
    return call.result;
}

}  // namespace

SecretLookupResult lookup_storage_key(std::chrono::milliseconds timeout) {
    GCancellable* cancellable = g_cancellable_new();
    GAsyncResult* result = run_bounded(
        timeout,
        [](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_password_lookup(storage_key_schema(), c, done, data, "purpose", purpose, nullptr);
        },
        cancellable);
    SecretLookupResult outcome;
    if (result && !g_cancellable_is_cancelled(cancellable)) {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_finish(result, &error);
        if (value) {
            outcome = {SecretLookup::found, value};
            secret_password_free(value);
        } else if (!error) {
            outcome.state = SecretLookup::missing;
        }
        if (error) g_error_free(error);
    }
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    return outcome;
}

bool store_storage_key(const std::string& value, std::chrono::milliseconds timeout) {
    GCancellable* cancellable = g_cancellable_new();
    GAsyncResult* result = run_bounded(
        timeout,
        [&value](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_password_store(storage_key_schema(), SECRET_COLLECTION_DEFAULT, "Halvane storage key", value.c_str(),
                                  c, done, data, "purpose", purpose, nullptr);
        },
        cancellable);
    bool stored = false;
    if (result && !g_cancellable_is_cancelled(cancellable)) {
        GError* error = nullptr;
        stored = secret_password_store_finish(result, &error) == TRUE;
        if (error) g_error_free(error);
    }
    if (result) g_object_unref(result);
    g_object_unref(cancellable);
    return stored;
}

}  // namespace halvane::platform
