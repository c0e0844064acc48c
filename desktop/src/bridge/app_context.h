// The application's compiled-in context: identity, the six page windows with their creation settings, the
// build and bundle data, the package identity, the built-in command grants, the default window icon and the
// embedded pages. Built once at start-up, read-only afterwards and safe to read from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "bridge/command_grants.h"
#include "bridge/page_assets.h"

namespace halvane {

// One page window as the shell creates it; sizes in logical pixels.
struct WindowRecord {
    std::string label;
    std::string url;  // relative to the page root
    std::string title;
    double width = 0;
    double height = 0;
    std::optional<double> minWidth, minHeight, maxWidth, maxHeight, x, y;
    bool create = true;
    bool center = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool alwaysOnTop = false;
    bool skipTaskbar = false;
    bool visibleOnAllWorkspaces = false;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool dragDropEnabled = true;
};

struct SemanticVersion {
    unsigned long major = 0, minor = 0, patch = 0;
    std::string pre_release, build_metadata;
    bool operator==(const SemanticVersion&) const = default;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; throws std::invalid_argument on any other text.
SemanticVersion parse_semantic_version(const std::string& text);

struct PackageIdentity {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowRecord> windows;  // main, widget, settings, speak, history, library
    std::string dev_url;                // pages during development
    std::string frontend_dist;          // where the page build is embedded from
    std::vector<std::string> bundle_icons;
    std::vector<std::string> external_binaries;
    PackageIdentity package;
    CommandGrantTable grants;
    std::vector<unsigned char> default_window_icon;  // 32 x 32 RGBA
    PageAssetTable pages;

    const WindowRecord* window(std::string_view label) const;
};

// Fills `place` with the context, moving `pages` into it. Throws when a fixed value does not parse.
void generated_context(std::optional<AppContext>& place, PageAssetTable pages);

}  // namespace halvane
