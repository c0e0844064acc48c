// Fakes of the shell and the hotkey facility that record what the application asked of them.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "commands/shell.h"

namespace halvane::testing {

// Stands in for the window shell and the hotkey facility, so commands can run without a desktop
// and tests can read back what was asked for. `FakeShell` keeps windows by label, updates them on
// request and writes show, hide and move requests to `calls` in order, even for labels it does not
// know. The methods that use the windows or the two records take `lock`, but tests read those
// members directly, so the commands must have finished by then. `FakeHotkeys` records shortcuts in
// the same way and refuses those a test has put in `taken`.
class FakeShell : public Shell {
public:
    struct Window {
        bool visible = false;
        int x = 0, y = 0;
        // Each window starts with the size of the widget, so expected corner positions can be
        // worked out from 340 x 84.
        WindowSize outer{340, 84};
    };
    // `std::less<>` lets `find` and `count` take a `string_view` without building a string first.
    std::map<std::string, Window, std::less<>> windows;
    std::optional<MonitorGeometry> monitor = MonitorGeometry{0, 0, 1920, 1080, 1.0};
    std::vector<std::string> calls;
    std::vector<std::string> events;
    std::optional<int> exit_code;
    std::mutex lock;

    FakeShell() {
        for (const char* label : {"main", "widget", "settings", "speak", "history", "library"}) windows[label] = {};
    }
    bool has_window(std::string_view label) override {
        std::lock_guard g(lock);
        return windows.count(label) > 0;
    }
    void show_window(std::string_view label) override {
        std::lock_guard g(lock);
        calls.push_back("show " + std::string(label));
        if (auto it = windows.find(label); it != windows.end()) it->second.visible = true;
    }
    void hide_window(std::string_view label) override {
        std::lock_guard g(lock);
        calls.push_back("hide " + std::string(label));
        if (auto it = windows.find(label); it != windows.end()) it->second.visible = false;
    }
    // An empty result means there is no such window, which is different from a hidden one.
    std::optional<bool> window_visible(std::string_view label) override {
        std::lock_guard g(lock);
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second.visible;
    }
    std::optional<MonitorGeometry> window_monitor(std::string_view) override { return monitor; }
    std::optional<MonitorGeometry> primary_monitor() override { return monitor; }
    std::optional<WindowSize> outer_size(std::string_view label) override {
        std::lock_guard g(lock);
        auto it = windows.find(label);
        if (it == windows.end()) return std::nullopt;
        return it->second.outer;
    }
    void move_window(std::string_view label, int x, int y) override {
        std::lock_guard g(lock);
        calls.push_back("move " + std::string(label) + " " + std::to_string(x) + " " + std::to_string(y));
        if (auto it = windows.find(label); it != windows.end()) {
            it->second.x = x;
            it->second.y = y;
        }
    }
    void emit_event(std::string_view target, std::string_view event, std::string_view payload) override {
        std::lock_guard g(lock);
        events.push_back(std::string(target) + "|" + std::string(event) + "|" + std::string(payload));
    }
    void exit(int code) override { exit_code = code; }
};

// `calls` keeps each attempt, refused ones included, while `registered` lists what is held now and
// is emptied by `unregister_all`.
class FakeHotkeys : public HotkeyFacility {
public:
    std::set<std::string> taken;  // shortcuts another program holds
    std::vector<std::string> registered;
    std::vector<std::string> calls;

    std::optional<std::string> register_shortcut(const std::string& form) override {
        calls.push_back("register " + form);
        // Text means refusal and an empty result means success. The commands quote this text in
        // their answers.
        if (taken.count(form)) return std::string("the shortcut is already grabbed by another client");
        registered.push_back(form);
        return std::nullopt;
    }
    void unregister_all() override {
        calls.push_back("unregister all");
        registered.clear();
    }
    // Accepts any text and uses its hash as the id, so equal forms get equal ids within a run.
    // Refusing bad accelerators is therefore not tested through this method.
    std::optional<Shortcut> parse(const std::string& form) override {
        return Shortcut{static_cast<std::uint32_t>(std::hash<std::string>{}(form)), 0};
    }
};

}  // namespace halvane::testing
