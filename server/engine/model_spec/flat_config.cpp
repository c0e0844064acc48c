/*
 * Reads configuration text into a flat map from names to texts, choosing the parser by file
 * extension. JSON scalars are turned into text, so callers get the same map type from each format
 * and interpret the values themselves. The JSON and key/value readers work on text alone and can
 * be used without a file.
 */
#include "engine/model_spec/flat_config.h"

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "engine/core/text_utils.h"
#include "engine/io/json_value.h"
#include "engine/model_spec/yaml_config.h"

namespace engine::model_spec {
namespace {

// Whole numbers up to this magnitude fit a signed 64-bit integer exactly; larger ones keep the
// general notation, since converting them would overflow.
constexpr double kLargestPlainWholeNumber = 9.2e18;

// Whole values lose their decimal form: 3.0 gives "3" and 2.5 gives "2.5", while 1e19 lies beyond
// the limit and gives "1e+19". The range test has to precede the cast.
std::string number_text(double value) {
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) <= kLargestPlainWholeNumber) {
        return std::to_string(static_cast<int64_t>(value));
    }
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string scalar_text(const io::json::Value& value) {
    switch (value.kind) {
        case io::json::Value::Kind::String:
            return value.string;
        case io::json::Value::Kind::Bool:
            return value.boolean ? "true" : "false";
        case io::json::Value::Kind::Null:
            return "null";
        case io::json::Value::Kind::Number:
            return number_text(value.number);
        // Arrays and objects end up here; nested values are refused, not flattened into longer
        // names.
        default:
            throw std::runtime_error("flat json config values must be scalar");
    }
}

}  // namespace

FlatConfig read_flat_config(const std::filesystem::path& path) {
    const std::string text = core::read_text_file(path);
    const std::string extension = path.extension().string();
    // The extension is compared case-sensitively, and whatever matches neither this test nor
    // ".json", a missing extension included, is read as key=value lines.
    if (extension == ".yml" || extension == ".yaml") {
        return parse_flat_yaml(text);
    }
    if (extension == ".json") {
        return read_flat_json_config(text);
    }
    return read_key_value_config(text, '=');
}

FlatConfig read_flat_json_config(std::string_view text) {
    const io::json::Value root = io::json::parse_json(text);
    const io::json::Object& members = root.as_object();
    FlatConfig config;
    config.reserve(members.size());
    for (const auto& [name, value] : members) {
        config[name] = scalar_text(value);
    }
    return config;
}

FlatConfig read_key_value_config(std::string_view text, char separator) {
    FlatConfig config;
    std::size_t line_begin = 0;
    // The <= allows a pass at the very end of the text, where the line is empty and skipped. For
    // "a=1" line_end is 3, line_begin becomes 4 and the loop ends.
    while (line_begin <= text.size()) {
        std::size_t line_end = text.find('\n', line_begin);
        if (line_end == std::string_view::npos) {
            line_end = text.size();
        }
        const std::string line = core::trim_whitespace(std::string(text.substr(line_begin, line_end - line_begin)));
        // Advanced before any continue below; otherwise a skipped line would be read again
        // forever.
        line_begin = line_end + 1;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Only the first separator splits, so "a=b=c" gives key "a" and value "b=c".
        const std::size_t split = line.find(separator);
        if (split == std::string::npos) {
            continue;
        }
        std::string key = core::trim_whitespace(line.substr(0, split));
        std::string value = core::trim_whitespace(line.substr(split + 1));
        // The size test keeps a lone quote from counting as a pair. One matching pair is removed
        // after trimming, so blanks inside the quotes survive.
        if (value.size() >= 2 && value.front() == value.back() && (value.front() == '\'' || value.front() == '"')) {
            value = value.substr(1, value.size() - 2);
        }
        if (!key.empty()) {
            // A repeated key keeps its last value, and a line with nothing before the separator is
            // dropped.
            config[std::move(key)] = std::move(value);
        }
    }
    return config;
}

}  // namespace engine::model_spec
