// The compiled-in context: identity, the six windows, package identity, the embedded pages and the
// built-in command grants.
#include <gtest/gtest.h>

#include "bridge/app_context.h"

namespace halvane {
namespace {

// Checks the values compiled into the application context, the strict version parser, the embedded
// page table and the default command grants. The context tests start from `build`, which has
// `generated_context` fill an empty optional and then moves the context out, so it relies on that
// call having filled it. The expected values are literals, so a change to the identity, the
// windows or the grants has to be made here too. Each test builds its own objects and does not
// depend on another having run.
AppContext build() {
    std::optional<AppContext> context;
    generated_context(context, PageAssetTable::embedded());
    return std::move(*context);
}

TEST(AppContext, identity_and_package) {
    AppContext c = build();
    EXPECT_EQ(c.product_name, "Halvane");
    EXPECT_EQ(c.version, "0.6.0");
    EXPECT_EQ(c.identifier, "dev.vantorel.halvane");
    EXPECT_EQ(c.package.version, (SemanticVersion{0, 6, 0, "", ""}));
    EXPECT_EQ(c.package.description,
              "Local audio AI engine \u2014 supervises mellorin and exposes it on your machine.");
    EXPECT_EQ(c.package.package_name, "halvane");
    EXPECT_EQ(c.external_binaries, std::vector<std::string>{"binaries/mellorin_server"});
    EXPECT_EQ(c.default_window_icon.size(), 4096u);
}

// Compares the windows by position, so their order counts as much as their settings. The checks
// after the loop rely on index 0 being `main` and index 1 being `widget`.
TEST(AppContext, six_windows_in_order_with_their_settings) {
    AppContext c = build();
    struct Expected {
        const char* label;
        const char* url;
        const char* title;
        double width, height;
        bool visible, resizable, decorations, focusable, transparent, always_on_top, skip_taskbar;
    };
    const Expected expected[] = {
        {"main", "index.html", "Halvane", 600, 680, true, true, true, true, false, false, false},
        {"widget", "widget.html", "Halvane", 340, 84, false, false, false, false, true, true, true},
        {"settings", "settings.html", "Halvane \u2014 Settings", 640, 720, false, true, true, true, false, false,
         false},
        {"speak", "speak.html", "Speak", 480, 240, false, false, true, true, false, true, true},
        {"history", "history.html", "Halvane \u2014 History", 680, 720, false, true, true, true, false, false, false},
        {"library", "library.html", "Halvane \u2014 Library", 700, 760, false, true, true, true, false, false, false},
    };
    // Has to stop the test on a mismatch, because the loop reads `c.windows` up to index 5 and
    // would run past the end of a shorter list.
    ASSERT_EQ(c.windows.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const WindowRecord& w = c.windows[i];
        const Expected& e = expected[i];
        EXPECT_EQ(w.label, e.label);
        EXPECT_EQ(w.url, e.url);
        EXPECT_EQ(w.title, e.title);
        EXPECT_EQ(w.width, e.width);
        EXPECT_EQ(w.height, e.height);
        EXPECT_EQ(w.visible, e.visible) << e.label;
        EXPECT_EQ(w.resizable, e.resizable) << e.label;
        EXPECT_EQ(w.decorations, e.decorations) << e.label;
        EXPECT_EQ(w.focusable, e.focusable) << e.label;
        EXPECT_EQ(w.transparent, e.transparent) << e.label;
        EXPECT_EQ(w.alwaysOnTop, e.always_on_top) << e.label;
        EXPECT_EQ(w.skipTaskbar, e.skip_taskbar) << e.label;
        EXPECT_TRUE(w.create);
        EXPECT_FALSE(w.center);
        EXPECT_FALSE(w.x);
        // A window's URL has no leading slash but the table's paths do, so "index.html" is looked
        // up as "/index.html".
        EXPECT_TRUE(c.pages.get("/" + w.url)) << "the page of " << e.label << " is embedded";
    }
    EXPECT_EQ(c.windows[0].minWidth, 460);
    EXPECT_EQ(c.windows[0].minHeight, 520);
    EXPECT_FALSE(c.windows[1].focus);
    EXPECT_TRUE(c.windows[1].visibleOnAllWorkspaces);
    EXPECT_FALSE(c.windows[1].shadow);
}

// The accepted text shows where each part lands: 1, 22 and 3, then "rc.1" after the hyphen and
// "build.5" after the plus. The refused ones include too few and too many numbers, a leading zero,
// letters, and a hyphen or plus with nothing behind it.
TEST(SemanticVersion, parses_strict_versions_only) {
    EXPECT_EQ(parse_semantic_version("1.22.3-rc.1+build.5"), (SemanticVersion{1, 22, 3, "rc.1", "build.5"}));
    for (const char* bad : {"0.6", "0.6.0.1", "01.6.0", "a.b.c", "0.6.0-", "0.6.0+", ""}) {
        EXPECT_THROW(parse_semantic_version(bad), std::invalid_argument) << bad;
    }
}

TEST(PageAssets, lookup_is_exact_and_reads_are_repeatable) {
    PageAssetTable pages = PageAssetTable::embedded();
    auto first = pages.get("/settings.html");
    // Stops the test when the page is absent, since the next line dereferences the result.
    ASSERT_TRUE(first);
    EXPECT_NE(first->find("<title>Halvane \u2014 Settings</title>"), std::string::npos);
    EXPECT_EQ(pages.get("/settings.html"), first);
    EXPECT_FALSE(pages.get("settings.html"));
    EXPECT_FALSE(pages.get("/assets/settings-XWdj0JOC.js"));
    EXPECT_FALSE(pages.get("/"));
    // Unpacks the whole table, so a single entry that will not decode fails the test and names its
    // path.
    for (const PageAssetEntry& entry : pages.entries()) {
        EXPECT_EQ(entry.path[0], '/');
        auto bytes = pages.get(entry.path);
        ASSERT_TRUE(bytes) << entry.path;
        EXPECT_FALSE(bytes->empty()) << entry.path;
    }
}

TEST(CommandGrants, pages_of_the_six_windows_get_the_granted_built_ins_only) {
    CommandGrantTable grants = default_command_grants();
    EXPECT_EQ(grants.size(), 93u);
    std::map<std::string, int> per_group;
    // The first part of a grant's key is its group. Each key counts once, however long its list
    // is, so the groups add up to the total: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 29 = 93.
    for (const auto& [key, list] : grants) ++per_group[key.first];
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"webview", 4},
                                                     {"window", 29}}));
    EXPECT_TRUE(builtin_command_allowed(grants, "window", "start_dragging", "widget", true));
    EXPECT_TRUE(builtin_command_allowed(grants, "event", "listen", "settings", true));
    // A refusal can come from a group without grants (`global_shortcut` is absent from the counts
    // above), from a remote page (last argument false) even under a known window's label, or from
    // a label outside the six windows.
    EXPECT_FALSE(builtin_command_allowed(grants, "window", "set_position", "widget", true));
    EXPECT_FALSE(builtin_command_allowed(grants, "window", "hide", "main", true));
    EXPECT_FALSE(builtin_command_allowed(grants, "global_shortcut", "register", "main", true));
    EXPECT_FALSE(builtin_command_allowed(grants, "event", "listen", "main", false)) << "remote pages get nothing";
    EXPECT_FALSE(builtin_command_allowed(grants, "event", "listen", "other", true));
}

}  // namespace
}  // namespace halvane
