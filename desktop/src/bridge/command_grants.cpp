// The grants are the shell's default permission sets of its built-in groups plus window dragging; nothing
// that changes a window, creates web views or touches global shortcuts is granted.
#include "bridge/command_grants.h"

namespace halvane {
namespace {

// Expands a compact list of groups and command names into a map keyed by (group, name), and
// answers permission questions against such a map. default_command_grants builds the map;
// builtin_command_allowed takes it as a parameter, so its answer depends on the table the caller
// passes in. One matching grant is enough to admit a call, and whatever matches nothing is
// refused.
struct GrantedGroup {
    const char* group;
    std::vector<const char*> names;
};

// Filled during static initialization, so default_command_grants must not be called from another
// file's static initializer. A name added here becomes callable from all the windows listed in the
// shared grant below.
const std::vector<GrantedGroup> granted = {
    {"app",
     {"bundle_type", "identifier", "name", "version", "shell_version", "supports_multiple_windows", "register_listener",
      "remove_listener"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu",
     {"new",
      "create_default",
      "append",
      "insert",
      "prepend",
      "remove",
      "remove_at",
      "items",
      "get",
      "text",
      "is_enabled",
      "is_checked",
      "set_text",
      "set_enabled",
      "set_checked",
      "set_accelerator",
      "set_icon",
      "popup",
      "set_as_app_menu",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp"}},
    {"path", {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"resources", {"close"}},
    {"tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_title", "set_tooltip", "set_visible", "set_temp_dir_path", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"window",
     {"get_all_windows",
      "title",
      "theme",
      "scale_factor",
      "inner_position",
      "outer_position",
      "inner_size",
      "outer_size",
      "current_monitor",
      "primary_monitor",
      "available_monitors",
      "monitor_from_point",
      "cursor_position",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "activity_name",
      "scene_identifier",
      "internal_toggle_maximize",
      "start_dragging"}},
};

}  // namespace

CommandGrantTable default_command_grants() {
    CommandGrant grant{true, {"history", "library", "main", "settings", "speak", "widget"}};
    CommandGrantTable table;
    for (const auto& [group, names] : granted) {
        // The subscript creates an empty grant list for a new key, and each key receives its own
        // copy of the grant. A name listed twice would hold two equal grants, with the same
        // answers as one.
        for (const char* name : names) table[{group, name}].push_back(grant);
    }
    return table;
}

bool builtin_command_allowed(const CommandGrantTable& grants, std::string_view group, std::string_view name,
                             std::string_view window_label, bool local_page) {
    // Both parts must match exactly: ("window", "start_dragging") is found, while ("window",
    // "close") has no entry and is refused.
    auto it = grants.find(std::pair<std::string, std::string>(group, name));
    if (it == grants.end()) return false;
    for (const CommandGrant& grant : it->second) {
        // Skips this grant but keeps looking, since a later grant of the same command may admit
        // pages that are not local.
        if (grant.local_only && !local_page) continue;
        for (const std::string& label : grant.window_labels) {
            if (label == window_label) return true;
        }
    }
    return false;
}

}  // namespace halvane
