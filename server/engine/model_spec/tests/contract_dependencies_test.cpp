/*
 * Checks what validate_dependencies reports for a contract's dependency list, given the family
 * "demo" and the options it declares in each scope. One table covers the dependency objects
 * themselves, the other the required_when conditions, which are wrapped in a dependency that is
 * valid apart from them. The dependency's option is looked up by its local name, while a
 * condition's option_key is looked up by its public key. Both tables compare full messages, so
 * they also fix which fault comes first.
 */
#include "engine/model_spec/contract_dependencies.h"

#include <gtest/gtest.h>

#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

using engine::testing::thrown_message;
using test_support::json;

// Family "demo" declaring the request options "vad_model" and "voice" and the session option "weight_type".
const DeclaredOptionsByScope kDeclared = {
    {"request", {{"vad_model", "voice"}, {"vad_model", "voice"}}},
    {"session", {{"weight_type"}, {"demo.weight_type"}}},
    {"load", {}},
};

// The family and the label are fixed here, so faults of the first entry start with
// "L.dependencies[0]" and namespace messages name demo.
std::string dependency_fault(const std::string& dependencies) {
    return thrown_message([&] { validate_dependencies(json(dependencies), "demo", kDeclared, "L.dependencies"); });
}

// Puts the condition's JSON text unchanged into an optional dependency that is otherwise valid, so
// a fault can only come from the condition. "required" must be false here, because a required
// dependency may not carry conditions at all.
std::string with_condition(const std::string& condition) {
    return R"([{"kind": "model", "family": "x", "scope": "request", "option": "vad_model", "required": false,
               "required_when": [)" +
           condition + "]}]";
}

// "required" and "required_when" depend on each other. With true, the mere presence of
// required_when is a fault, even as an empty array; with false, a non-empty array of conditions is
// needed. So a missing list, [] and {} each fail with a message of their own.
TEST(ContractDependencies, dependencies_report_their_first_fault) {
    struct Case {
        const char* dependencies;
        const char* fault;
    };
    // Some rows hold several faults to fix the order of the checks. The "Model" row also lacks a
    // family, yet its kind is reported; the "runtime" row also lacks an option, yet its scope is
    // reported; the "silero_vad.threshold" row lacks "required", yet the dotted option is
    // reported. "required_for" and "package" are refused even when null, since their presence
    // alone counts. "path" is needed and checked only for bundled_model, so the value 5 passes for
    // kind "model".
    const Case cases[] = {
        {"[]", "no error"},
        {"{}", "L.dependencies: expected array"},
        {"[1]", "L.dependencies[0]: expected object"},
        {R"([{"kind": "model", "family": "silero_vad", "scope": "request", "option": "vad_model", "required": true}])",
         "no error"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "vad_model", "required": false}])",
         "L.dependencies[0].required_when: optional dependencies require typed conditions"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "vad_model", "required": true,
              "required_when": []}])",
         "L.dependencies[0].required_when: required dependencies must not have conditions"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "vad_model", "required": false,
              "required_when": []}])",
         "L.dependencies[0].required_when: required_when must not be empty"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "vad_model", "required": false,
              "required_when": {}}])",
         "L.dependencies[0].required_when: expected array"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "vad_model", "required": "true"}])",
         "L.dependencies[0].required: expected bool"},
        {R"([{"kind": "Model", "scope": "request"}])", "L.dependencies[0].kind: unknown dependency kind 'Model'"},
        {R"([{"kind": "model", "family": "s", "scope": "runtime"}])",
         "L.dependencies[0].scope: unknown dependency scope 'runtime'"},
        {R"([{"kind": "model", "scope": "request"}])", "L.dependencies[0]: missing required field 'family'"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "silero_vad.threshold"}])",
         "L.dependencies[0].option: dependency option must be local; the public key is derived as demo.<option>"},
        {R"([{"kind": "model", "family": "s", "scope": "session", "option": "voice", "required": true}])",
         "L.dependencies[0].option: dependency option 'voice' is not declared in options.session"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "voice", "required": true,
              "required_for": null}])",
         "L.dependencies[0].required_for: use typed required_when conditions"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "voice", "required": true,
              "package": null}])",
         "L.dependencies[0].package: dependency package hints are not part of the core contract"},
        {R"([{"kind": "bundled_model", "family": "s", "scope": "request", "option": "voice", "required": true}])",
         "L.dependencies[0]: missing required field 'path'"},
        {R"([{"kind": "bundled_model", "family": "s", "scope": "request", "option": "voice", "required": true,
              "path": ""}])",
         "L.dependencies[0].path: expected non-empty string"},
        {R"([{"kind": "model", "family": "s", "scope": "request", "option": "voice", "required": true,
              "path": 5}])",
         "no error"},
    };
    for (const Case& c : cases) {
        // Every row fails at this same line, so the JSON text is streamed to tell which one it
        // was.
        EXPECT_EQ(dependency_fault(c.dependencies), c.fault) << c.dependencies;
    }
}

// In the session scope the two names of an option differ: "weight_type" is local and
// "demo.weight_type" is public. A condition must use the public one, so the bare name counts as
// undeclared there. In the request scope of kDeclared both names are the same, which is why plain
// "voice" is accepted.
TEST(ContractDependencies, conditions_name_public_keys_of_their_own_scope) {
    // with_condition builds one dependency with one condition, so both indexes are 0 in every row.
    const std::string place = "L.dependencies[0].required_when[0]";
    struct Case {
        const char* condition;
        std::string fault;
    };
    // The namespace is checked before the declaration: "other.weight_type" is reported for its
    // prefix, not as undeclared. For "equals" the JSON kind decides and not the truth of the
    // value, so false and 0 pass, while null and an array are refused and a string must not be
    // empty.
    const Case cases[] = {
        {R"({"scope": "session", "option_key": "weight_type", "equals": "f16"})",
         place + ".option_key: required_when option_key 'weight_type' is not declared in options.session"},
        {R"({"scope": "session", "option_key": "demo.weight_type", "equals": "f16"})", "no error"},
        {R"({"scope": "session", "option_key": "other.weight_type", "equals": "f16"})",
         place + ".option_key: dotted request option 'other.weight_type' must use namespace demo.<name>"},
        {R"({"scope": "request", "option_key": "voice", "equals": false})", "no error"},
        {R"({"scope": "request", "option_key": "voice", "equals": 0})", "no error"},
        {R"({"scope": "request", "option_key": "voice", "equals": ""})", place + ".equals: expected non-empty string"},
        {R"({"scope": "request", "option_key": "voice", "equals": null})",
         place + ".equals: expected bool, number, or string"},
        {R"({"scope": "request", "option_key": "voice", "equals": [1]})",
         place + ".equals: expected bool, number, or string"},
        {R"({"scope": "request", "option_key": "voice"})", place + ": missing required field 'equals'"},
        {R"({"scope": "Load", "option_key": "voice", "equals": 1})", place + ".scope: unknown dependency scope 'Load'"},
        {R"("voice")", place + ": expected object"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dependency_fault(with_condition(c.condition)), c.fault) << c.condition;
    }
}

}  // namespace
}  // namespace engine::model_spec
