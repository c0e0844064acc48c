// Widget placement works on the monitor's full rectangle (not its work area) so that the corners match what
// the user sees as the screen's corners.
#include "commands/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "history/history_file.h"

namespace halvane {
namespace {

// Turns window requests into shell calls and works out where the widget belongs. Operations that
// depend on a window first ask whether it exists and do nothing otherwise. Placement collects the
// monitor and the widget's size from the shell, passes them with the settings to a pure
// calculation and sends the resulting point back as a move. No window state is kept here, so each
// call asks the shell afresh.
constexpr std::string_view widget_label = "widget";

// Truncates toward zero into 32 bits, saturating; a non-number gives 0.
int saturating_int(double value) {
    // Converting a NaN or an out-of-range double to int is undefined behaviour, so these cases are
    // settled before the cast.
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

}  // namespace

void show_window(Shell& shell, std::string_view label) {
    shell.show_window(label);
}

void follow_history_changes(Shell& shell) {
    // The listener captures the shell by reference and stays installed after this function
    // returns.
    history::set_change_listener([&shell] { shell.emit_event("history", "hv-history-changed", "null"); });
}

void open_speak_window(Shell& shell) {
    // Without this check the pages would be told of a popup that was never shown.
    if (!shell.has_window("speak")) return;
    shell.show_window("speak");
    shell.emit_event("", "hv-speak-open", "null");
}

void toggle_widget(Shell& shell) {
    if (!shell.has_window(widget_label)) return;
    std::optional<bool> visible = shell.window_visible(widget_label);
    if (!visible || *visible) {
        shell.hide_window(widget_label);
    } else {
        shell.show_window(widget_label);
    }
}

WidgetPoint widget_position(const MonitorGeometry& monitor, WindowSize outer, const Settings& settings) {
    // The sums are done in 64 bits because a saturated margin or a far-off monitor could overflow
    // int.
    long long x = monitor.x, y = monitor.y, w = outer.width, h = outer.height;
    long long right = monitor.x + static_cast<long long>(monitor.width);
    long long bottom = monitor.y + static_cast<long long>(monitor.height);
    if (settings.widgetX && settings.widgetY) {
        // A widget wider than the monitor would give a limit left of it (1920 - 4000 = -2080); the
        // max keeps the limit at the monitor's edge, so the top-left corner stays visible.
        long long right_limit = std::max(x, right - w);
        long long bottom_limit = std::max(y, bottom - h);
        long long px = *settings.widgetX < x ? x : std::min<long long>(*settings.widgetX, right_limit);
        long long py = *settings.widgetY < y ? y : std::min<long long>(*settings.widgetY, bottom_limit);
        return {static_cast<int>(px), static_cast<int>(py)};
    }
    // The margin is set in unscaled units while the rectangle is in physical pixels: 24 at scale
    // 1.5 gives 36.
    long long m = saturating_int(settings.widgetMargin * monitor.scale);
    bool left = settings.widgetCorner == WidgetCorner::top_left || settings.widgetCorner == WidgetCorner::bottom_left;
    bool top = settings.widgetCorner == WidgetCorner::top_left || settings.widgetCorner == WidgetCorner::top_right;
    // The right and bottom corners also subtract the widget's own size, since the result is its
    // top-left point.
    long long px = left ? x + m : right - w - m;
    long long py = top ? y + m : bottom - h - m;
    return {static_cast<int>(px), static_cast<int>(py)};
}

void place_widget(Shell& shell, const Settings& settings) {
    if (!shell.has_window(widget_label)) return;
    std::optional<MonitorGeometry> monitor = shell.window_monitor(widget_label);
    // A window that lies on no monitor is brought back to the primary one.
    if (!monitor) monitor = shell.primary_monitor();
    if (!monitor) return;
    std::optional<WindowSize> outer = shell.outer_size(widget_label);
    if (!outer) return;
    WidgetPoint point = widget_position(*monitor, *outer, settings);
    shell.move_window(widget_label, point.x, point.y);
}

}  // namespace halvane
