// libsecret's asynchronous password calls on one private GMainContext: libsecret binds its service proxy
// to the context that first used it, so every call runs on this same context, one at a time.
#include "platform/posix/secret_service.h"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>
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

// One call's outcome, shared by the waiter and the callback: a call that never reports (a Secret Service
// that dies mid-call can leave it so) must not leave the callback a dangling pointer.
struct Call {
    std::atomic<bool> finished{false};
    GAsyncResult* result = nullptr;
    ~Call() {
        if (result) g_object_unref(result);
    }
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
    auto* call = static_cast<std::shared_ptr<Call>*>(data);
    (*call)->result = G_ASYNC_RESULT(g_object_ref(result));
    (*call)->finished = true;
    delete call;
}

// Iterates the private context without ever blocking in it until the call reports or `until` passes.
bool wait_for(GMainContext* context, const Call& call, gint64 until) {
    while (!call.finished && g_get_monotonic_time() < until) {
        g_main_context_iteration(context, FALSE);
        if (!call.finished) g_usleep(2000);
    }
    return call.finished;
}

// Runs `start` (which begins one asynchronous call with the given cancellable, callback and data) on the
// private context and waits for it at most `timeout`; a late call is cancelled. The call's outcome, whose
// result is null when it did not report in time.
template <typename Start>
std::shared_ptr<Call> run_bounded(std::chrono::milliseconds timeout, Start start, GCancellable* cancellable) {
    static GMainContext* context = g_main_context_new();
    static std::mutex lock;
    std::lock_guard guard(lock);
    g_main_context_push_thread_default(context);
    auto call = std::make_shared<Call>();
    start(cancellable, &on_finished, new std::shared_ptr<Call>(call));
    if (!wait_for(context, *call, g_get_monotonic_time() + static_cast<gint64>(timeout.count()) * 1000)) {
        g_cancellable_cancel(cancellable);
        wait_for(context, *call, g_get_monotonic_time() + G_USEC_PER_SEC);
    }
    g_main_context_pop_thread_default(context);
    return call;
}

}  // namespace

SecretLookupResult lookup_storage_key(std::chrono::milliseconds timeout) {
    GCancellable* cancellable = g_cancellable_new();
    std::shared_ptr<Call> call = run_bounded(
        timeout,
        [](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_password_lookup(storage_key_schema(), c, done, data, "purpose", purpose, nullptr);
        },
        cancellable);
    SecretLookupResult outcome;
    if (call->finished && !g_cancellable_is_cancelled(cancellable)) {
        GError* error = nullptr;
        gchar* value = secret_password_lookup_finish(call->result, &error);
        if (value) {
            outcome = {SecretLookup::found, value};
            secret_password_free(value);
        } else if (!error) {
            outcome.state = SecretLookup::missing;
        }
        if (error) g_error_free(error);
    }
    g_object_unref(cancellable);
    return outcome;
}

bool store_storage_key(const std::string& value, std::chrono::milliseconds timeout) {
    GCancellable* cancellable = g_cancellable_new();
    std::shared_ptr<Call> call = run_bounded(
        timeout,
        [&value](GCancellable* c, GAsyncReadyCallback done, gpointer data) {
            secret_password_store(storage_key_schema(), SECRET_COLLECTION_DEFAULT, "Halvane storage key", value.c_str(),
                                  c, done, data, "purpose", purpose, nullptr);
        },
        cancellable);
    bool stored = false;
    if (call->finished && !g_cancellable_is_cancelled(cancellable)) {
        GError* error = nullptr;
        stored = secret_password_store_finish(call->result, &error) == TRUE;
        if (error) g_error_free(error);
    }
    g_object_unref(cancellable);
    return stored;
}

}  // namespace halvane::platform
