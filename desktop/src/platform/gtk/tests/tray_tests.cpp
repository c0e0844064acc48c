// The tray icon against a StatusNotifier host of the test's own, on a second connection to the session bus
// under a virtual display. The indicator library's bus requests can be held back: this executable defines
// g_bus_get and g_dbus_proxy_new, which the library's calls reach before GLib's own (GLib's internal calls,
// such as those of its name watching, do not).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/page_script.h"
#include "platform/gtk/tray.h"

namespace {

// When set, the next g_bus_get from outside GLib is answered only once the indicator has asked for its
// proxy of the host: the order in which a busy machine can deliver the two answers.
bool hold_next_bus_answer = false;

struct HeldAnswer {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
    bool proxy_asked = false;
};
HeldAnswer* held = nullptr;

void release_held_answer() {
    if (!held || !held->result || !held->proxy_asked) return;
    HeldAnswer* answer = std::exchange(held, nullptr);
    answer->callback(answer->source, answer->result, answer->data);
    g_object_unref(answer->result);
    delete answer;
}

}  // namespace

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (!std::exchange(hold_next_bus_answer, false)) return real(type, cancellable, callback, data);
    held = new HeldAnswer{callback, data};
    real(
        type, cancellable,
        [](GObject* source, GAsyncResult* result, gpointer) {
            held->source = source;
            held->result = G_ASYNC_RESULT(g_object_ref(result));
            release_held_answer();
        },
        nullptr);
}

extern "C" void g_dbus_proxy_new(GDBusConnection* connection, GDBusProxyFlags flags, GDBusInterfaceInfo* info,
                                 const gchar* name, const gchar* path, const gchar* interface,
                                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    using Real = void (*)(GDBusConnection*, GDBusProxyFlags, GDBusInterfaceInfo*, const gchar*, const gchar*,
                          const gchar*, GCancellable*, GAsyncReadyCallback, gpointer);
    static auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_dbus_proxy_new"));
    // Without a connection GLib only logs a critical and builds nothing, as it does for the library.
    if (connection) real(connection, flags, info, name, path, interface, cancellable, callback, data);
    if (held && g_strcmp0(name, "org.kde.StatusNotifierWatcher") == 0) {
        held->proxy_asked = true;
        g_idle_add(
            [](gpointer) {
                release_held_answer();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
}

namespace halvane::platform {
namespace {

using halvane::testing::spin_until;

constexpr const char* watcher_xml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
</interface></node>)";

std::string without_mnemonics(std::string text) {
    std::erase(text, '_');
    return text;
}

// Owns org.kde.StatusNotifierWatcher on a connection of its own and keeps the items that register.
class FakeHost {
public:
    FakeHost() {
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        bus_ =
            g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        g_free(address);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakeHost::on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(node);
        owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              nullptr, nullptr, nullptr, nullptr);
    }
    ~FakeHost() {
        g_bus_unown_name(owner_);
        g_dbus_connection_close_sync(bus_, nullptr, nullptr);
        g_object_unref(bus_);
    }

    // The name is held once the bus says so to another connection.
    bool owns_name() const {
        GVariant* reply =
            g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetNameOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    // "<bus name> <object path>" of each registered item.
    std::vector<std::string> items;

    // Clicks the entry labelled `label` of the first registered item's menu, as a tray does.
    bool click(const std::string& label) {
        auto space = items.front().find(' ');
        std::string name = items.front().substr(0, space), path = items.front().substr(space + 1);
        GVariant* menu = call(name, path, "org.freedesktop.DBus.Properties", "Get",
                              g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
        if (!menu) return false;
        GVariant* boxed = nullptr;
        g_variant_get(menu, "(v)", &boxed);
        std::string menu_path = g_variant_get_string(boxed, nullptr);
        g_variant_unref(boxed);
        g_variant_unref(menu);
        const gchar* no_properties[] = {nullptr};
        GVariant* layout = call(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii^as)", 0, -1, no_properties));
        if (!layout) return false;
        int entry = -1;
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children) && entry < 0; ++i) {
            GVariant* boxed_child = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed_child);
            gint32 id = 0;
            g_variant_get_child(child, 0, "i", &id);
            GVariant* properties = g_variant_get_child_value(child, 1);
            const gchar* text = nullptr;
            if (g_variant_lookup(properties, "label", "&s", &text) && without_mnemonics(text) == label) entry = id;
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed_child);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        if (entry < 0) return false;
        GVariant* done = call(name, menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", entry, "clicked", g_variant_new_string(""), 0u));
        if (done) g_variant_unref(done);
        return done != nullptr;
    }

private:
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        const gchar* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        static_cast<FakeHost*>(self)->items.push_back(std::string(sender) + " " + service);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The item answers from this process's main loop, so the call is made asynchronously and waited for.
    GVariant* call(const std::string& name, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters) {
        struct Reply {
            bool done = false;
            GVariant* value = nullptr;
        } reply;
        g_dbus_connection_call(
            bus_, name.c_str(), path.c_str(), interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* out = static_cast<Reply*>(data);
                out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                out->done = true;
            },
            &reply);
        spin_until([&] { return reply.done; });
        return reply.value;
    }

    GDBusConnection* bus_ = nullptr;
    guint owner_ = 0;
};

class TrayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }

    std::unique_ptr<Tray> make_tray() {
        return std::make_unique<Tray>(std::vector<TrayItem>{{"open", "Open Halvane"}, {"settings", "Settings"}},
                                      [this](const std::string& id) { activated_.push_back(id); });
    }
    static std::vector<unsigned char> icon() { return std::vector<unsigned char>(32 * 32 * 4, 200); }

    std::vector<std::string> activated_;
};

TEST_F(TrayTest, icon_registers_with_the_host_and_its_menu_reports_the_item_id) {
    FakeHost host;
    ASSERT_TRUE(spin_until([&] { return host.owns_name(); }));
    auto tray = make_tray();
    ASSERT_TRUE(tray->show(icon(), "Halvane"));
    ASSERT_TRUE(spin_until([&] { return !host.items.empty(); })) << "the icon never registered";
    ASSERT_TRUE(host.click("Settings"));
    ASSERT_TRUE(spin_until([&] { return !activated_.empty(); }));
    EXPECT_EQ(activated_, std::vector<std::string>{"settings"});
}

TEST_F(TrayTest, icon_registers_with_a_host_that_starts_after_it) {
    auto tray = make_tray();
    ASSERT_TRUE(tray->show(icon(), "Halvane"));
    FakeHost host;
    ASSERT_TRUE(spin_until([&] { return !host.items.empty(); })) << "the icon never registered";
}

// The indicator hears of the host before it has its own bus connection: it builds no proxy of the host and
// would never register.
TEST_F(TrayTest, icon_registers_when_the_indicator_learns_of_the_host_before_its_bus) {
    FakeHost host;
    ASSERT_TRUE(spin_until([&] { return host.owns_name(); }));
    auto tray = make_tray();
    hold_next_bus_answer = true;
    ASSERT_TRUE(tray->show(icon(), "Halvane"));
    ASSERT_TRUE(spin_until([&] { return held == nullptr; })) << "the held bus answer was never given";
    ASSERT_TRUE(spin_until([&] { return !host.items.empty(); })) << "the icon never registered";
    ASSERT_TRUE(host.click("Open Halvane"));
    ASSERT_TRUE(spin_until([&] { return !activated_.empty(); }));
    EXPECT_EQ(activated_, std::vector<std::string>{"open"});
}

}  // namespace
}  // namespace halvane::platform
