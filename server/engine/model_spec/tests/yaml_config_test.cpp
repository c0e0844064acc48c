/*
 * Runs YAML text through parse_yaml_config and parse_flat_yaml and checks the resulting values or
 * the refusal. The first flattens nested mappings into dotted keys and keeps scalars and lists
 * apart, both as text; the getters convert that text on request, so a bad number shows up at the
 * getter and not while parsing. The second accepts a single level of scalars. Further tests pin
 * the limits on depth and alias expansion, which stop a short text from growing into a huge config
 * or a deep recursion.
 */
#include "engine/model_spec/yaml_config.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

std::string error_of(std::string_view text) {
    return engine::testing::thrown_message([&] { parse_yaml_config(text); });
}

TEST(YamlConfig, nested_mappings_and_sequences_flatten_to_dotted_keys) {
    const YamlConfig config = parse_yaml_config(
        "a:\n"
        "  b:\n"
        "    c: 7\n"
        "  list: [1, 2, '3']\n"
        "name: \"quoted text\"\n"
        "flag: true\n");
    EXPECT_EQ(config.scalar("a.b.c"), "7");
    EXPECT_EQ(config.get_int("a.b.c"), 7);
    EXPECT_EQ(config.list("a.list"), (std::vector<std::string>{"1", "2", "3"}));
    // The quotes around '3' are gone after parsing, so it converts like the plain numbers.
    EXPECT_EQ(config.get_int_list("a.list"), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(config.scalar("name"), "quoted text");
    EXPECT_TRUE(config.get_bool("flag", false));
}

TEST(YamlConfig, literal_dotted_key_and_nested_key_share_an_entry_and_the_later_wins) {
    // Both spellings flatten to "a.b", and document order decides: the second value replaces the
    // first without an error.
    const YamlConfig config = parse_yaml_config("a.b: first\na:\n  b: second\n");
    EXPECT_EQ(config.scalar("a.b"), "second");
}

TEST(YamlConfig, empty_text_or_comments_give_an_empty_config) {
    for (const char* text : {"", "# only a comment\n"}) {
        const YamlConfig config = parse_yaml_config(text);
        EXPECT_TRUE(config.scalars.empty());
        EXPECT_TRUE(config.lists.empty());
        // A missing key gives the caller's fallback here and an empty optional from find_int,
        // whereas get_int throws.
        EXPECT_TRUE(config.get_bool("x", true));
        EXPECT_FALSE(config.find_int("x").has_value());
    }
}

TEST(YamlConfig, malformed_documents_are_refused_with_their_messages) {
    struct Case {
        const char* text;
        const char* message;
    };
    // Positions count from one: in the last row the surplus bracket is the fourth character of the
    // fifth line. Faults inside the tree name the full dotted key, such as 'a.b'.
    const Case cases[] = {
        {"a: 1\n---\nb: 2\n", "yaml config must contain exactly one document"},
        {"- 1\n- 2\n", "yaml config root must be a mapping"},
        {"just a scalar\n", "yaml config root must be a mapping"},
        {"a:\n  b: [1, {c: 2}]\n", "yaml sequence item for key 'a.b' must be a scalar"},
        {"? [1, 2]\n: x\n", "yaml mapping key must be a scalar"},
        {"a: 1\nb: 2\nc: [\n  1,\n  ]]\n", "yaml parse error: did not find expected key at line 5, column 4"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(c.text), c.message) << c.text;
    }
}

TEST(YamlConfig, empty_keys_are_skipped_at_every_level) {
    // The skipped entries are a scalar at the root and a list inside "a", so just "a.b" remains
    // and no list is stored.
    const YamlConfig config = parse_yaml_config("'': 1\na:\n  '': [x]\n  b: 2\n");
    EXPECT_EQ(config.scalars.size(), 1u);
    EXPECT_EQ(config.scalar("a.b"), "2");
    EXPECT_TRUE(config.lists.empty());
}

TEST(YamlConfig, getters_report_missing_and_invalid_values) {
    const YamlConfig config = parse_yaml_config("empty:\nword: True\nmixed: 12abc\nfraction: 3.75\nnone: []\n");
    EXPECT_EQ(config.scalar("empty"), "");
    // The key exists with empty text, so the number conversion fails with invalid_argument. That
    // is not a runtime_error, the type thrown for a missing key, so a handler for one doesn't
    // catch the other.
    EXPECT_THROW(config.get_int("empty"), std::invalid_argument);
    // Conversion stops at the first character that doesn't fit an integer: "12abc" gives 12 and
    // "3.75" gives 3.
    EXPECT_EQ(config.get_int("mixed"), 12);
    EXPECT_EQ(config.get_int("fraction"), 3);
    EXPECT_FLOAT_EQ(config.get_float("fraction"), 3.75f);
    EXPECT_THROW(config.get_int("nothing"), std::runtime_error);
    try {
        config.get_bool("word", false);
        FAIL();
    } catch (const std::runtime_error& error) {
        // The message ends with the key, which happens to be "word", and not with the refused
        // value "True".
        EXPECT_STREQ(error.what(), "yaml boolean key has invalid value: word");
    }
    // The values are quoted so that each, the empty one included, reaches get_bool as literal
    // text.
    for (const char* text : {"yes", "1", "TRUE", ""}) {
        const YamlConfig one = parse_yaml_config(std::string("v: '") + text + "'\n");
        EXPECT_THROW(one.get_bool("v", false), std::runtime_error) << text;
    }
    try {
        // An empty list reads as a missing one, even though the key is in the document.
        config.list("none");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Missing yaml list key: none");
    }
    try {
        config.scalar("absent");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Missing yaml scalar key: absent");
    }
    // Parsing accepts the number as text; the getter refuses it because it exceeds 2147483647, the
    // largest 32-bit signed integer.
    EXPECT_THROW(parse_yaml_config("big: 3000000000\n").get_int("big"), std::out_of_range);
}

TEST(YamlConfig, aliases_are_copies_of_their_anchored_nodes) {
    const YamlConfig config = parse_yaml_config(
        "base: &b\n"
        "  rate: 16000\n"
        "  dims: [1, 2]\n"
        "copy: *b\n"
        "word: &w hello\n"
        "again: *w\n");
    // The copied values are filed under the alias's own key, for a mapping as well as for a
    // scalar.
    EXPECT_EQ(config.scalar("copy.rate"), "16000");
    EXPECT_EQ(config.list("copy.dims"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(config.scalar("again"), "hello");
}

TEST(YamlConfig, self_referencing_alias_is_refused) {
    // Expanding this would go on as a.b.b.b without end; the reported key is the place of the
    // alias, not of the anchor.
    EXPECT_EQ(error_of("a: &loop\n  b: *loop\n"), "yaml alias refers to a node that contains it at key 'a.b'");
}

TEST(YamlConfig, exponential_alias_expansion_is_refused) {
    std::string text = "l0: &l0 {x: 1, y: 2}\n";
    // Each level refers to the previous one twice, so the scalars double from 2 in l0 to 2097152
    // in l20, while the text grows by one line per level.
    for (int level = 1; level <= 20; ++level) {
        const std::string prev = "*l" + std::to_string(level - 1);
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " {a: " + prev + ", b: " + prev + "}\n";
    }
    EXPECT_EQ(error_of(text), "yaml aliases expand the config beyond 100000 nodes");
}

TEST(YamlConfig, very_deep_nesting_is_refused_instead_of_exhausting_the_stack) {
    std::string text = "k: ";
    for (int i = 0; i < 5000; ++i) {
        text += "{a: ";
    }
    text += "1";
    for (int i = 0; i < 5000; ++i) {
        text += "}";
    }
    // Compares just the start of the message, because the rest of the key is a long run of ".a".
    EXPECT_EQ(error_of(text).rfind("yaml config nests deeper than 256 levels at key 'k.a.a.", 0), 0u) << error_of(text);
}

std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

TEST(YamlConfig, nesting_is_refused_while_parsing_before_the_parser_slows_down) {
    // libyaml's work per event grows with the depth: 100000 levels took 45 s to reach any refusal.
    const std::string brackets = repeated("[", 100000) + repeated("]", 100000);
    struct Case {
        std::string text;
        std::string message;
    };
    // The root has depth 0, so the 258th bracket is the first at depth 257. Sequences add nothing
    // to the key, which is why the second row names plain 'k'. In the last row the 256 mappings
    // fit and the scalar inside them is the level too many.
    const Case cases[] = {
        {brackets, "yaml config nests deeper than 256 levels at line 1, column 258"},
        {"k: " + brackets, "yaml config nests deeper than 256 levels at key 'k'"},
        {"k: " + repeated("{a: ", 100000) + "1" + repeated("}", 100000),
         "yaml config nests deeper than 256 levels at key 'k" + repeated(".a", 256) + "'"},
        // Refused in the flattening, at the same depth and with the same message.
        {"k: " + repeated("{a: ", 256) + "1" + repeated("}", 256),
         "yaml config nests deeper than 256 levels at key 'k" + repeated(".a", 256) + "'"},
    };
    for (const Case& c : cases) {
        // Prints just the start of the text, as some rows hold several hundred thousand
        // characters.
        EXPECT_EQ(error_of(c.text), c.message) << c.text.substr(0, 40);
    }
    // The deepest document accepted: a list at depth 256, inside the root and 255 mappings.
    const YamlConfig deepest = parse_yaml_config("k: " + repeated("{a: ", 255) + "[1, 2]" + repeated("}", 255));
    // The items of the list don't count as a further level, otherwise this document would be
    // refused.
    EXPECT_EQ(deepest.list("k" + repeated(".a", 255)), (std::vector<std::string>{"1", "2"}));
}

TEST(FlatYaml, root_scalars_become_a_plain_map) {
    // The second "a" overwrites the first and the empty key is dropped, which leaves two entries
    // from four lines.
    const auto values = parse_flat_yaml("a: 1\nb: text\na: 3\n'': x\n");
    EXPECT_EQ(values.size(), 2u);
    EXPECT_EQ(values.at("a"), "3");
    EXPECT_EQ(values.at("b"), "text");
}

TEST(FlatYaml, nested_values_are_refused) {
    // The last text shows that the value is checked before an empty key is skipped: a list is
    // refused even under a key that would be dropped.
    for (const char* text : {"a:\n  b: 1\n", "a: [1]\n", "'': [1]\n"}) {
        try {
            parse_flat_yaml(text);
            FAIL() << text;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("must be a scalar"), std::string::npos) << error.what();
        }
    }
    try {
        parse_flat_yaml("a: [1]\n");
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "yaml mapping value for key 'a' must be a scalar");
    }
}

}  // namespace
}  // namespace engine::model_spec
