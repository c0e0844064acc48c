/*
 * Checks how flat configs become a map from key to text. read_flat_config picks a parser from the
 * file extension, while read_flat_json_config and read_key_value_config take the text directly, so
 * their conversion rules are tested without files. The cases fix which lines are dropped, how
 * scalars are spelled and which errors are thrown.
 */
#include "engine/model_spec/flat_config.h"

#include <gtest/gtest.h>

#include "engine/assets/tests/gguf_test_files.h"
#include "test_support/temp_folder.h"

namespace engine::model_spec {
namespace {

using engine::testing::TempFolder;
using engine::testing::write_file;

TEST(FlatConfig, syntax_follows_the_exact_extension) {
    TempFolder folder;
    const std::string yaml = "key: value\n";
    EXPECT_EQ(read_flat_config(write_file(folder / "a.yaml", yaml)).at("key"), "value");
    EXPECT_EQ(read_flat_config(write_file(folder / "a.yml", yaml)).at("key"), "value");
    EXPECT_EQ(read_flat_config(write_file(folder / "a.json", "{\"key\": \"value\"}")).at("key"), "value");
    // Any other extension, including capitals, is read as key=value lines.
    for (const char* name : {"a.YAML", "a.conf", "noext"}) {
        // The first line has no '=', so the key=value reader drops it and one entry is left. Had
        // the YAML reader been chosen, "key" would be present.
        const FlatConfig config = read_flat_config(write_file(folder / name, "key: value\nother=1\n"));
        EXPECT_EQ(config.size(), 1u) << name;
        EXPECT_EQ(config.at("other"), "1") << name;
    }
    EXPECT_THROW(read_flat_config(folder / "missing.conf"), std::runtime_error);
}

TEST(FlatConfig, json_scalars_become_text) {
    const FlatConfig config = read_flat_json_config(
        R"({"a": 1, "b": 2.5, "c": true, "d": null, "e": "x", "f": -3.0, "g": 0.00001, "h": 1234567.5, "i": false})");
    // Numbers come out with six significant digits and no trailing zeros: 1234567.5 turns into
    // 1.23457e+06, and -3.0 loses its fraction. Null becomes the word "null", not an empty text or
    // a missing key.
    const FlatConfig expected = {{"a", "1"},  {"b", "2.5"},   {"c", "true"},        {"d", "null"}, {"e", "x"},
                                 {"f", "-3"}, {"g", "1e-05"}, {"h", "1.23457e+06"}, {"i", "false"}};
    EXPECT_EQ(config, expected);
}

TEST(FlatConfig, json_non_scalars_and_non_objects_are_refused) {
    for (const char* text : {R"({"a": 1, "b": [1]})", R"({"a": {"b": 1}})"}) {
        try {
            // The scalar "a" before the list does not rescue the first document: one nested value
            // refuses the whole config.
            read_flat_json_config(text);
            FAIL() << text;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "flat json config values must be scalar");
        }
    }
    try {
        read_flat_json_config("[1, 2]");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "json value is not an object");
    }
}

TEST(FlatConfig, key_value_lines_are_trimmed_unquoted_and_the_last_wins) {
    const FlatConfig config = read_key_value_config(
        "  name  =  two words  \r\n"
        "url=x=y\n"
        "# comment=1\n"
        "   # indented comment=1\n"
        "hash=a#b\n"
        "=no key\n"
        "no separator\n"
        "\n"
        "quoted='single'\n"
        "double=\"double\"\n"
        "lone='\n"
        "empty=''\n"
        "mixed='x\"\n"
        "blank=\n"
        "twice=1\n"
        "twice=2",
        '=');
    // The split is at the first '=', so "url=x=y" keeps "x=y". Quotes go only as a matching pair:
    // a lone quote cannot open and close at once and stays, as do the unequal ones. A '#' starts a
    // comment only at the front of the trimmed line.
    const FlatConfig expected = {{"name", "two words"}, {"url", "x=y"}, {"hash", "a#b"}, {"quoted", "single"},
                                 {"double", "double"},  {"lone", "'"},  {"empty", ""},   {"mixed", "'x\""},
                                 {"blank", ""},         {"twice", "2"}};
    EXPECT_EQ(config, expected);
}

}  // namespace
}  // namespace engine::model_spec
