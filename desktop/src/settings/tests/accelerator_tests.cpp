// Accelerator validation and conversion, as a table of accelerators with their facility form and verdict.
#include <gtest/gtest.h>

#include "settings/accelerator.h"

namespace halvane {
namespace {

// Runs every accelerator through both functions and compares the results with one table row. The
// two are checked independently: conversion still yields text for input that validation refuses,
// such as "<Win>a", which becomes "Win+A". Rows with outer spaces show that validation ignores
// them while conversion keeps the trailing one.
TEST(Accelerator, table_of_conversions_and_validation_verdicts) {
    struct Case {
        std::string accelerator;
        std::string facility;
        // Empty means the accelerator is accepted; otherwise this is the exact message, so
        // rewording a message means changing the table.
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"<Control>space", "Control+Space", std::nullopt},
        {"<Control><Shift>space", "Control+Shift+Space", std::nullopt},
        {"<ctrl>a", "Control+A", std::nullopt},
        {"<CONTROL>a", "Control+A", std::nullopt},
        {"<Primary>a", "Control+A", std::nullopt},
        {"<Meta>x", "Super+X", std::nullopt},
        {"<Alt>F5", "Alt+F5", std::nullopt},
        {"<Shift>Page_Up", "Shift+Page_Up", std::nullopt},
        {"<Control><Control>a", "Control+Control+A", std::nullopt},
        {"<Win>a", "Win+A", "'win' is not a modifier. Use Control, Shift, Alt or Super."},
        {"<>a", "+A", "'' is not a modifier. Use Control, Shift, Alt or Super."},
        {"space", "Space", "'space' has no modifier. A bare key would be captured from every application you type in."},
        {"<Control>", "Control", "'<Control>' has modifiers but no key. Add one, e.g. <Control>space."},
        {"<Control>x<Shift>", "Control+Shift",
         "'<Control>x<Shift>' has modifiers but no key. Add one, e.g. <Control>space."},
        {"<Control", "<Control", "Unbalanced angle brackets in '<Control'. Modifiers look like <Control><Shift>."},
        {" <Control>space ", "Control+Space ", std::nullopt},
        {"", "", "A shortcut is required \u2014 for example <Control>space."},
        {"   ", "   ", "A shortcut is required \u2014 for example <Control>space."},
        {"\u3000\u00a0", "\u3000\u00a0", "A shortcut is required \u2014 for example <Control>space."},
        {"x<Alt>y", "Alt+Y", std::nullopt},
        {"<Shift>\u00e9", "Shift+\u00e9", std::nullopt},
        {"<Super>Return", "Super+Return", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(settings::plugin_shortcut(c.accelerator), c.facility) << c.accelerator;
        // The accelerator is streamed into each failure because all rows share these two lines.
        EXPECT_EQ(validate_shortcut(c.accelerator), c.error) << c.accelerator;
    }
}

// Shift is accepted, then Hyper and Fn are both unknown. Only Hyper is reported, in lower case, so
// the message depends on reading order.
TEST(Accelerator, unknown_modifier_is_the_first_unknown_in_order) {
    EXPECT_EQ(validate_shortcut("<Shift><Hyper><Fn>a"), "'hyper' is not a modifier. Use Control, Shift, Alt or Super.");
}

}  // namespace
}  // namespace halvane
