// Window operations of the application on top of the shell: showing page windows, the speak popup with its
// "hv-speak-open" event, the widget's show/hide toggle and its placement from the settings, and the history
// window's "hv-history-changed" event.
// Safe on any thread (each call is a request to the shell); failures end an operation silently.
#pragma once

#include <optional>
#include <string_view>

#include "commands/shell.h"
#include "settings/settings.h"

namespace halvane {

void show_window(Shell& shell, std::string_view label);
// Shows the speak window and tells its page to focus the text ("hv-speak-open"); nothing without the window.
void open_speak_window(Shell& shell);
// From now on every saved change of history.json (a dictation's steps, a retry, a deletion) sends
// "hv-history-changed" to the history window, whose page then lists the entries again, shown or not.
// `shell` must outlive every later change of the history.
void follow_history_changes(Shell& shell);
// Hides a visible widget (or one whose visibility cannot be read), shows a hidden one; never moves it.
void toggle_widget(Shell& shell);

struct WidgetPoint {
    int x = 0;
    int y = 0;
    bool operator==(const WidgetPoint&) const = default;
};

// Where the widget's top-left corner goes on `monitor` for a widget of `outer` size, all in physical pixels:
// the custom position clamped to the monitor when both coordinates are set, else the settings' corner at
// the margin times the scale.
WidgetPoint widget_position(const MonitorGeometry& monitor, WindowSize outer, const Settings& settings);

// Moves the widget to `widget_position` on the monitor that holds it (else the primary one).
void place_widget(Shell& shell, const Settings& settings);

}  // namespace halvane
