/*
 * Checks one option declaration step by step: name, type, enum source, required flag, default,
 * bounds and description. The first fault throws, and later steps rely on what earlier ones
 * proved, so the order matters: the default is compared through the string and number fields
 * directly, which is meaningful only once its kind has been matched to the type. The name rule
 * depends on the scope, and the dotted form of it is shared with the dependency conditions. The
 * shared option types and the presets come from tables that are only looked up here.
 */
#include "engine/model_spec/contract_options.h"

#include <algorithm>

#include "engine/model_spec/option_presets.h"

namespace engine::model_spec {
namespace {

const KeywordSet& option_type_names() {
    static const KeywordSet types = {"bool",       "int",         "float",      "string",    "enum",           "path",
                                     "audio_path", "string_list", "float_list", "path_list", "audio_path_list"};
    return types;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), text) != words.end();
}

// The eleven types of the vocabulary are spread over the four groups tested below. A type added to
// option_type_names() but to none of these groups would have a default of any kind except null
// accepted.
void check_default_kind(const io::json::Value& value, const std::string& type, const std::string& place) {
    if (value.is_null()) {
        raise_model_spec_error(place, "use absent default instead of null");
    }
    if (type == "bool" && !value.is_bool()) {
        raise_model_spec_error(place, "expected bool default");
    }
    if (is_one_of(type, {"int", "float"}) && !value.is_number()) {
        raise_model_spec_error(place, "expected numeric default");
    }
    if (is_one_of(type, {"string", "path", "audio_path", "enum"}) && !value.is_string()) {
        raise_model_spec_error(place, "expected string default");
    }
    if (is_one_of(type, {"string_list", "path_list", "float_list", "audio_path_list"}) && !value.is_array()) {
        raise_model_spec_error(place, "expected array default");
    }
}

}  // namespace

const KeywordSet& option_scope_names() {
    static const KeywordSet scopes = {"load", "session", "request"};
    return scopes;
}

void validate_dotted_option_name(std::string_view name, std::string_view family, const std::string& place) {
    if (name.find('.') == std::string_view::npos) {
        return;
    }
    const std::string prefix = std::string(family) + ".";
    // The prefix includes the dot, so for family "abc" the name "abcd.x" does not match. The size
    // test refuses the bare "abc.", which equals the prefix and has no name after it. Further dots
    // are allowed, as in "abc.x.y".
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
        return;
    }
    raise_model_spec_error(place, "dotted request option '" + std::string(name) + "' must use namespace " +
                                      std::string(family) + ".<name>");
}

// The scope text is not checked here: any text other than "request" gets the rule for local names.
// Callers therefore have to pass one of the three scope names.
void validate_option_declaration(const io::json::Value& declaration, std::string_view family, std::string_view scope,
                                 const std::string& place) {
    if (!declaration.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    const std::string name_place = place + ".name";
    const std::string name = require_non_empty_string(require_field(declaration, "name", place), name_place);
    // Outside the request scope the family is put in front when the public key is derived, so a
    // dotted name would carry it twice: "abc.x" in family "abc" would become "abc.abc.x".
    if (scope != "request") {
        if (name.find('.') != std::string::npos) {
            raise_model_spec_error(name_place, std::string(scope) +
                                                   " option must be local; the public key is derived as " +
                                                   std::string(family) + ".<name>");
        }
    } else {
        validate_dotted_option_name(name, family, name_place);
    }

    const std::string type_place = place + ".type";
    const std::string type = require_non_empty_string(require_field(declaration, "type", place), type_place);
    parse_enum_keyword(type, option_type_names(), "option type", type_place);
    const SharedOptionTypeTable& shared = shared_option_types();
    // The lookup uses the name exactly as declared. A name that is not in the table may take any
    // type of the vocabulary, while a registered one is held to the set of types stored for it,
    // which may contain more than one.
    if (const auto registered = shared.find(name); registered != shared.end() && !registered->second.contains(type)) {
        raise_model_spec_error(type_place, "shared option '" + name + "' must use its registered type");
    }

    const io::json::Value* preset = declaration.find("preset");
    const io::json::Value* values = declaration.find("values");
    const std::string values_place = place + ".values";
    // Declared outside the block because the default check further down needs the name again; it
    // stays empty when there is no preset.
    std::string preset_name;
    if (preset != nullptr) {
        const std::string preset_place = place + ".preset";
        preset_name = require_non_empty_string(*preset, preset_place);
        if (type != "enum") {
            raise_model_spec_error(preset_place, "presets are allowed only for enum options");
        }
        // Membership is settled here, so the later find_option_preset call is made only with a
        // name that the table holds.
        if (!option_presets().contains(preset_name)) {
            raise_model_spec_error(preset_place, "unknown option preset '" + preset_name + "'");
        }
        if (values != nullptr) {
            raise_model_spec_error(values_place, "enum options must use either preset or values, not both");
        }
    }
    // After this block an enum has exactly one of preset and values, and values, if given, is a
    // non-empty array of non-empty strings. The default check relies on this when it dereferences
    // values without a null test.
    if (type == "enum") {
        if (values == nullptr && preset == nullptr) {
            raise_model_spec_error(values_place, "enum option requires values or preset");
        }
        if (values != nullptr) {
            validate_string_array(*values, nullptr, values_place, "enum value");
            // The shared array check accepts an empty array, so emptiness needs its own test. It
            // has to come second, since as_array() is used only after the value is known to be an
            // array.
            if (values->as_array().empty()) {
                raise_model_spec_error(values_place, "enum option values must not be empty");
            }
        }
    } else if (values != nullptr) {
        raise_model_spec_error(values_place, "values are allowed only for enum options");
    }

    if (!require_field(declaration, "required", place).is_bool()) {
        raise_model_spec_error(place + ".required", "expected bool");
    }

    const io::json::Value* default_value = declaration.find("default");
    const std::string default_place = place + ".default";
    if (default_value != nullptr) {
        // Must come before the comparisons below: for an enum it guarantees a string, so
        // default_value->string holds the declared text.
        check_default_kind(*default_value, type, default_place);
        if (type == "enum") {
            if (preset != nullptr) {
                const std::vector<std::string>& allowed = find_option_preset(preset_name);
                if (std::find(allowed.begin(), allowed.end(), default_value->string) == allowed.end()) {
                    raise_model_spec_error(default_place, "default is not in preset values");
                }
            } else {
                const io::json::Value::Array& allowed = values->as_array();
                // Exact, case-sensitive comparison: with values ["fast", "slow"] a default of
                // "Fast" is not listed.
                const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const io::json::Value& value) {
                    return value.string == default_value->string;
                });
                if (!listed) {
                    raise_model_spec_error(default_place, "default is not in enum values");
                }
            }
        }
    }

    const io::json::Value* min = declaration.find("min");
    const io::json::Value* max = declaration.find("max");
    if (min != nullptr || max != nullptr) {
        if (!is_one_of(type, {"int", "float", "float_list"})) {
            raise_model_spec_error(place, "min/max are allowed only for int or float options");
        }
        if (min != nullptr && !min->is_number()) {
            raise_model_spec_error(place + ".min", "expected numeric min");
        }
        if (max != nullptr && !max->is_number()) {
            raise_model_spec_error(place + ".max", "expected numeric max");
        }
        // Both bounds are known to be numbers by now. Equal bounds pass and leave a single value,
        // so min 2 with max 2 is accepted, while min 3 with max 2 is reported at min.
        if (min != nullptr && max != nullptr && min->number > max->number) {
            raise_model_spec_error(place + ".min", "min must not exceed max");
        }
    }
    // The bounds are inclusive: with min 1 and max 4 the defaults 1 and 4 pass, 0 is below min and
    // 5 exceeds max. One bound may be given without the other.
    if (default_value != nullptr && default_value->is_number()) {
        if (min != nullptr && default_value->number < min->number) {
            raise_model_spec_error(default_place, "default is below min");
        }
        if (max != nullptr && default_value->number > max->number) {
            raise_model_spec_error(default_place, "default exceeds max");
        }
    }

    // Checked last, so a missing description is reported only when everything before it holds.
    require_non_empty_string(require_field(declaration, "description", place), place + ".description");
}

}  // namespace engine::model_spec
