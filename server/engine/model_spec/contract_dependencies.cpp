/*
 * Walks the dependency array in document order and throws at the first fault, so a normal return
 * means that the whole array passed. An entry is checked for its kind, family and scope, then its
 * option is looked up among the names declared for that scope, and last come the rules that tie
 * required to required_when. The declared names come from the caller, so they must be collected
 * before this check runs. Entries look up local names while conditions look up public keys, which
 * is why both sets are passed along for a scope.
 */
#include "engine/model_spec/contract_dependencies.h"

#include "engine/model_spec/contract_options.h"

namespace engine::model_spec {
namespace {

const KeywordSet& dependency_kind_names() {
    static const KeywordSet kinds = {"model", "bundled_model"};
    return kinds;
}

// Declared names of a scope; a scope that the contract check did not fill has none.
const DeclaredOptionNames& declared_in(const DeclaredOptionsByScope& declared, const std::string& scope) {
    // Static because a reference to it is returned; a plain local would be gone by the time the
    // caller reads it. With an unfilled scope the caller's contains() is false, and the ordinary
    // "is not declared" fault follows.
    static const DeclaredOptionNames none;
    const auto found = declared.find(scope);
    return found == declared.end() ? none : found->second;
}

std::string require_scope(const io::json::Value& object, const std::string& place) {
    const std::string scope_place = place + ".scope";
    const std::string scope = require_non_empty_string(require_field(object, "scope", place), scope_place);
    parse_enum_keyword(scope, option_scope_names(), "dependency scope", scope_place);
    return scope;
}

void validate_condition(const io::json::Value& condition, std::string_view family,
                        const DeclaredOptionsByScope& declared, const std::string& place) {
    if (!condition.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    const std::string scope = require_scope(condition, place);
    const std::string key_place = place + ".option_key";
    const std::string option_key = require_non_empty_string(require_field(condition, "option_key", place), key_place);
    // The namespace rule runs before the lookup, so a foreign prefix is reported as such and not
    // as an undeclared key. With family "abc", "abc.x" goes on to the lookup, while "xyz.x" and
    // "abc." stop here.
    validate_dotted_option_name(option_key, family, key_place);
    // The condition has to spell the public key. A session option "x" of family "abc" is listed
    // here as "abc.x", so a plain "x" passes the namespace rule above but fails this lookup.
    if (!declared_in(declared, scope).public_keys.contains(option_key)) {
        raise_model_spec_error(key_place,
                               "required_when option_key '" + option_key + "' is not declared in options." + scope);
    }
    const io::json::Value& equals = require_field(condition, "equals", place);
    const std::string equals_place = place + ".equals";
    // Null, arrays and objects are refused. The values false and 0 pass as ordinary values to
    // compare with; among strings only the empty one is turned away below.
    if (!equals.is_bool() && !equals.is_number() && !equals.is_string()) {
        raise_model_spec_error(equals_place, "expected bool, number, or string");
    }
    if (equals.is_string() && equals.string.empty()) {
        raise_model_spec_error(equals_place, "expected non-empty string");
    }
}

void validate_dependency(const io::json::Value& dependency, std::string_view family,
                         const DeclaredOptionsByScope& declared, const std::string& place) {
    if (!dependency.is_object()) {
        raise_model_spec_error(place, "expected object");
    }
    const std::string kind_place = place + ".kind";
    const std::string kind = require_non_empty_string(require_field(dependency, "kind", place), kind_place);
    parse_enum_keyword(kind, dependency_kind_names(), "dependency kind", kind_place);

    require_non_empty_string(require_field(dependency, "family", place), place + ".family");
    const std::string scope = require_scope(dependency, place);

    const std::string option_place = place + ".option";
    const std::string option = require_non_empty_string(require_field(dependency, "option", place), option_place);
    // Tested before the lookup so that a public key written by mistake gets this message. The rule
    // holds for the request scope too, where a declaration may itself carry a dotted name; such an
    // option cannot be named by a dependency.
    if (option.find('.') != std::string::npos) {
        raise_model_spec_error(option_place, "dependency option must be local; the public key is derived as " +
                                                 std::string(family) + ".<option>");
    }
    if (!declared_in(declared, scope).names.contains(option)) {
        raise_model_spec_error(option_place, "dependency option '" + option + "' is not declared in options." + scope);
    }

    const io::json::Value& required = require_field(dependency, "required", place);
    if (!required.is_bool()) {
        raise_model_spec_error(place + ".required", "expected bool");
    }
    // Presence alone is the fault here: has_member also counts a null value, so the member must be
    // left out entirely.
    if (has_member(dependency, "required_for")) {
        raise_model_spec_error(place + ".required_for", "use typed required_when conditions");
    }
    if (has_member(dependency, "package")) {
        raise_model_spec_error(place + ".package", "dependency package hints are not part of the core contract");
    }

    const std::string when_place = place + ".required_when";
    // Two forms are legal: required true without required_when, or required false with a non-empty
    // array of conditions. An empty array is therefore refused in both cases, and required must
    // already be known to be a bool when this point is reached.
    if (const io::json::Value* required_when = dependency.find("required_when")) {
        if (required.boolean) {
            raise_model_spec_error(when_place, "required dependencies must not have conditions");
        }
        if (!required_when->is_array()) {
            raise_model_spec_error(when_place, "expected array");
        }
        const io::json::Value::Array& conditions = required_when->as_array();
        if (conditions.empty()) {
            raise_model_spec_error(when_place, "required_when must not be empty");
        }
        for (std::size_t j = 0; j < conditions.size(); ++j) {
            validate_condition(conditions[j], family, declared, element_place(when_place, j));
        }
    } else if (!required.boolean) {
        raise_model_spec_error(when_place, "optional dependencies require typed conditions");
    }

    // Only a bundled model needs a path; for the kind "model" a path member is not looked at.
    if (kind == "bundled_model") {
        require_non_empty_string(require_field(dependency, "path", place), place + ".path");
    }
}

}  // namespace

void validate_dependencies(const io::json::Value& dependencies, std::string_view family,
                           const DeclaredOptionsByScope& declared, const std::string& place) {
    if (!dependencies.is_array()) {
        raise_model_spec_error(place, "expected array");
    }
    const io::json::Value::Array& entries = dependencies.as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        validate_dependency(entries[i], family, declared, element_place(place, i));
    }
}

}  // namespace engine::model_spec
