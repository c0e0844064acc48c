// The context is data: changing a window or the identity means building the program again.
#include "bridge/app_context.h"

#include <stdexcept>

namespace halvane {
namespace {

// Assembles the start-up context from fixed values. page_windows makes its records through
// page_window and then changes single fields, check_url and parse_semantic_version test the
// address and the version, and generated_context collects the parts in a local AppContext. The
// move into the caller's optional is the last step, so a throw from a check leaves that optional
// as it was.
WindowRecord page_window(std::string label, std::string url, std::string title, double width, double height) {
    WindowRecord w;
    w.label = std::move(label);
    w.url = std::move(url);
    w.title = std::move(title);
    w.width = width;
    w.height = height;
    // Overrides the record's default of true, so a caller that wants its window visible has to set
    // the flag again, as page_windows does for main.
    w.visible = false;
    return w;
}

std::vector<WindowRecord> page_windows() {
    WindowRecord main = page_window("main", "index.html", "Halvane", 600, 680);
    main.visible = true;
    main.minWidth = 460;
    main.minHeight = 520;

    WindowRecord widget = page_window("widget", "widget.html", "Halvane", 340, 84);
    widget.resizable = false;
    widget.decorations = false;
    widget.focus = false;
    widget.focusable = false;
    widget.shadow = false;
    widget.transparent = true;
    widget.alwaysOnTop = true;
    widget.skipTaskbar = true;
    widget.visibleOnAllWorkspaces = true;

    WindowRecord speak = page_window("speak", "speak.html", "Speak", 480, 240);
    speak.resizable = false;
    speak.alwaysOnTop = true;
    speak.skipTaskbar = true;

    return {main,
            widget,
            page_window("settings", "settings.html", "Halvane \u2014 Settings", 640, 720),
            speak,
            page_window("history", "history.html", "Halvane \u2014 History", 680, 720),
            page_window("library", "library.html", "Halvane \u2014 Library", 700, 760)};
}

// Reads the digits from `at` on and leaves `at` on the first character after them. An empty run
// throws, and so does a leading zero: "0" passes, while "06" does not.
unsigned long parse_number(const std::string& text, std::size_t& at) {
    std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start || (text[start] == '0' && at - start > 1)) throw std::invalid_argument("bad version: " + text);
    return std::stoul(text.substr(start, at - start));
}

// A loose check that a fixed address is an absolute http(s) URL with a host.
void check_url(const std::string& url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos ||
        url.substr(0, scheme_end).find_first_not_of("abcdefghijklmnopqrstuvwxyz") != std::string::npos ||
        scheme_end + 3 >= url.size()) {
        throw std::invalid_argument("bad url: " + url);
    }
}

}  // namespace

SemanticVersion parse_semantic_version(const std::string& text) {
    SemanticVersion v;
    std::size_t at = 0;
    v.major = parse_number(text, at);
    // The length test comes first because the text may end after the number. The increment steps
    // over the dot, so the next parse_number starts right behind it.
    if (at >= text.size() || text[at++] != '.') throw std::invalid_argument("bad version: " + text);
    v.minor = parse_number(text, at);
    if (at >= text.size() || text[at++] != '.') throw std::invalid_argument("bad version: " + text);
    v.patch = parse_number(text, at);
    std::string rest = text.substr(at);
    // A pre-release must begin directly after the patch number; in "1.2.3+a-b" the hyphen stays
    // part of the build metadata.
    if (!rest.empty() && rest[0] == '-') {
        auto plus = rest.find('+');
        // For "1.2.3-rc.1+b5" the rest is "-rc.1+b5" and plus is 5, so four characters from index
        // 1 give "rc.1" and the rest becomes "+b5".
        v.pre_release = rest.substr(1, plus == std::string::npos ? std::string::npos : plus - 1);
        rest = plus == std::string::npos ? "" : rest.substr(plus);
        if (v.pre_release.empty()) throw std::invalid_argument("bad version: " + text);
    }
    if (!rest.empty()) {
        // Rejects stray text as in "1.2.3x" and an empty build part as in "1.2.3+".
        if (rest[0] != '+' || rest.size() == 1) throw std::invalid_argument("bad version: " + text);
        v.build_metadata = rest.substr(1);
    }
    return v;
}

// The result points into `windows`, so it must not be used after that vector is changed or
// destroyed. An unknown label gives nullptr.
const WindowRecord* AppContext::window(std::string_view label) const {
    for (const WindowRecord& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

void generated_context(std::optional<AppContext>& place, PageAssetTable pages) {
    AppContext context;
    context.pages = pages;
    context.product_name = "Halvane";
    context.version = "0.6.0";
    context.identifier = "dev.vantorel.halvane";
    context.windows = page_windows();
    context.dev_url = "http://localhost:1424/";
    check_url(context.dev_url);
    context.frontend_dist = "../dist";
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/512x512.png"};
    context.external_binaries = {"binaries/mellorin_server"};
    // Filled by position in the order of PackageIdentity's fields. context.version must already be
    // set here; "0.6.0" becomes major 0, minor 6, patch 0.
    context.package = {"Halvane", parse_semantic_version(context.version), "",
                       "Local audio AI engine \u2014 supervises mellorin and exposes it on your machine.", "halvane"};
    context.grants = default_command_grants();
    auto icon = default_window_icon();
    context.default_window_icon.assign(icon.begin(), icon.end());
    place = std::move(context);
}

}  // namespace halvane
