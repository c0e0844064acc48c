/*
 * Pins two lookup tables: named presets, which come back as ordered value lists, and shared option
 * names, each with the set of types it may have. Exact sizes are asserted next to sampled entries,
 * so adding or removing an entry needs a change here even if the samples still hold.
 */
#include "engine/model_spec/option_presets.h"

#include <gtest/gtest.h>

#include <thread>

namespace engine::model_spec {
namespace {

using Values = std::vector<std::string>;

// Vector comparison is sensitive to order, so swapping two values of a preset fails here even
// though the set stays the same.
TEST(OptionPresets, presets_keep_their_value_order) {
    EXPECT_EQ(find_option_preset("weight_type_full"), (Values{"native", "f32", "f16", "bf16", "q8_0"}));
    EXPECT_EQ(find_option_preset("weight_type_conv"), (Values{"native", "f32", "f16"}));
    EXPECT_EQ(find_option_preset("perf_mode_flash_attention"), (Values{"off", "flash_attention"}));
    EXPECT_EQ(find_option_preset("text_chunk_mode_full"), (Values{"word_budget", "tag_aware", "japanese", "endline"}));
    EXPECT_EQ(option_presets().size(), 6u);
}

TEST(OptionPresets, unknown_preset_names_are_refused_exactly_as_passed) {
    // Covers case, the empty name and a trailing space: the lookup neither folds nor trims, and
    // the message repeats the name unchanged.
    for (const std::string name : {"WEIGHT_TYPE_FULL", "", "weight_type_full "}) {
        try {
            find_option_preset(name);
            FAIL() << name;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), "unknown model spec option preset: " + name);
        }
    }
}

TEST(SharedOptionTypes, registered_names_carry_their_types) {
    const SharedOptionTypeTable& table = shared_option_types();
    EXPECT_EQ(table.size(), 75u);
    struct Case {
        const char* name;
        const char* type;
        bool allowed;
    };
    // Types aren't widened: duration_sec takes float and float_list but refuses int, so an integer
    // type has to be registered by itself, as it is for split_center_sec.
    const Case cases[] = {
        {"duration_sec", "float_list", true},
        {"duration_sec", "float", true},
        {"duration_sec", "int", false},
        {"guidance_rescale", "string", true},
        {"guidance_rescale", "float", false},
        {"seed", "float", false},
        {"seed", "int", true},
        {"weight_type", "string", false},
        {"split_center_sec", "int", true},
        {"source_audio", "audio_path", true},
        {"do_sample", "bool", true},
    };
    for (const Case& c : cases) {
        // Ends the test on a missing name, because the at call below needs the entry to exist.
        ASSERT_TRUE(table.contains(c.name)) << c.name;
        EXPECT_EQ(table.at(c.name).contains(c.type), c.allowed) << c.name << " as " << c.type;
    }
    EXPECT_FALSE(table.contains("sense_asr.weight_type"));
    EXPECT_FALSE(table.contains("num_overlap"));
}

TEST(SharedOptionTypes, concurrent_first_calls_see_one_complete_table) {
    // Each thread writes its own slot and both are joined before the slots are read, so the test
    // needs no lock.
    const SharedOptionTypeTable* seen[2] = {nullptr, nullptr};
    std::thread first([&] { seen[0] = &shared_option_types(); });
    std::thread second([&] { seen[1] = &shared_option_types(); });
    first.join();
    second.join();
    // Equal addresses prove that both callers got the same table and not two equal ones.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->size(), 75u);
}

}  // namespace
}  // namespace engine::model_spec
