// Quoting of the autostart entry's Exec line by the Desktop Entry rules.
#include <gtest/gtest.h>

#include "platform/posix/autostart.h"

namespace halvane::platform {
namespace {

TEST(Autostart, exec_quoting_escapes_reserved_characters_twice_over) {
    const std::pair<const char*, const char*> cases[] = {
        {"/opt/halvane/halvane", R"("/opt/halvane/halvane")"},
        {"/home/a b/halvane", R"("/home/a b/halvane")"},
        {"/x/\"q\"/h", R"("/x/\\"q\\"/h")"},
        {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
        {"/x/back\\slash", R"("/x/back\\\\slash")"},
        {"/x/100%/h", R"("/x/100%%/h")"},
    };
    for (auto [path, quoted] : cases) EXPECT_EQ(desktop_exec_quote(path), quoted) << path;
}

TEST(Autostart, entry_lives_in_the_xdg_autostart_folder) {
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(autostart_entry_path(), "/cfg/autostart/halvane.desktop");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(autostart_entry_path(), "/home/u/.config/autostart/halvane.desktop");
}

}  // namespace
}  // namespace halvane::platform
