/*
 * Checks what validate_package and validate_download report, and what the former returns for a
 * valid package. The package tests start from one valid document and change a single member at a
 * time, so the reported fault belongs to that member. Whether a package may leave out its download
 * depends on a flag that says if the contract's package_defaults supply one. The download tests
 * call validate_download directly with the path "Q", since the required members differ by kind.
 */
#include "engine/model_spec/contract_packages.h"

#include <gtest/gtest.h>

#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

using engine::testing::thrown_message;
using test_support::json;
using test_support::remove_member;

// This must stay valid as a whole: a fault in it could be reported in place of the one a row is
// meant to cause.
constexpr std::string_view kPackage = R"({"id": "q8", "display_name": "Q8", "format": "gguf", "precision": "q8_0",
    "target_directory": "models/q8", "files": ["model.gguf"], "default": true,
    "download": {"kind": "local_snapshot", "path": "weights"}})";

// A null pointer removes the member; any other text is parsed and set, which replaces a member
// such as "format" or adds one that kPackage lacks, such as "strip_prefix". The document is parsed
// anew on each call, so no change carries over to the next row.
io::json::Value package_with(const char* member, const char* value_json) {
    io::json::Value package = json(kPackage);
    if (value_json == nullptr) {
        remove_member(package, member);
    } else {
        package.as_object().set(member, json(value_json));
    }
    return package;
}

// The default is the stricter case, in which the package must bring its own download.
std::string package_fault(const io::json::Value& package,
                          PackageDefaultsDownload defaults = PackageDefaultsDownload::absent) {
    return thrown_message([&] { validate_package(package, "L.packages[0]", defaults); });
}

TEST(ContractPackages, a_valid_package_returns_its_id_and_default_flag) {
    const PackageCheckResult result = validate_package(json(kPackage), "L", PackageDefaultsDownload::absent);
    EXPECT_EQ(result.id, "q8");
    EXPECT_TRUE(result.is_default);
    // Leaving out "default" is no fault and counts as false.
    EXPECT_FALSE(validate_package(package_with("default", nullptr), "L", PackageDefaultsDownload::absent).is_default);
}

TEST(ContractPackages, package_members_report_their_first_fault) {
    struct Case {
        const char* member;
        const char* value;  // null: the member is removed
        const char* fault;
    };
    // Formats and precisions are matched with their case, so "GGUF" and "Q8_0" fail. The file list
    // must not be empty, but a repeated file name passes. "strip_prefix" and "description" may be
    // left out, yet once present they must be non-empty strings.
    const Case cases[] = {
        {"precision", R"("Q8_0")", "L.packages[0].precision: unknown precision 'Q8_0'"},
        {"precision", R"("q4_0")", "L.packages[0].precision: unknown precision 'q4_0'"},
        {"precision", R"("orig")", "no error"},
        {"precision", R"("native")", "no error"},
        {"format", R"("onnx")", "no error"},
        {"format", R"("GGUF")", "L.packages[0].format: unknown format 'GGUF'"},
        {"files", "[]", "L.packages[0].files: files must not be empty"},
        {"files", R"(["model.gguf", ""])", "L.packages[0].files[1]: expected non-empty string"},
        {"files", R"(["model.gguf", "model.gguf"])", "no error"},
        {"files", R"("model.gguf")", "L.packages[0].files: expected array"},
        {"default", R"("true")", "L.packages[0].default: expected bool"},
        {"strip_prefix", R"("")", "L.packages[0].strip_prefix: expected non-empty string"},
        {"description", R"("")", "L.packages[0].description: expected non-empty string"},
        {"id", nullptr, "L.packages[0]: missing required field 'id'"},
        {"target_directory", R"(7)", "L.packages[0].target_directory: expected non-empty string"},
        {"download", nullptr, "L.packages[0].download: missing package download and package_defaults.download"},
        {"download", R"("weights")", "L.packages[0].download: expected object"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(package_fault(package_with(c.member, c.value)), c.fault) << c.member;
    }
    // The same package failed in the table above; only the flag differs, so the defaults alone
    // make up for the missing download.
    EXPECT_EQ(package_fault(package_with("download", nullptr), PackageDefaultsDownload::present), "no error");
    EXPECT_EQ(package_fault(json("[]")), "L.packages[0]: expected object");
}

TEST(ContractPackages, downloads_require_the_members_of_their_kind) {
    struct Case {
        const char* download;
        const char* fault;
    };
    // Only the members that belong to the kind are looked at. A local_snapshot with "exclude" 5
    // and "gated" "x" passes, whereas huggingface_snapshot checks both. There the optional members
    // may be absent but not null, and "include" may be an empty array. A converter needs a
    // description besides its name, and "unsupported" needs a reason.
    const Case cases[] = {
        {R"({"kind": "huggingface_snapshot"})", "Q: missing required field 'repo'"},
        {R"({"kind": "huggingface_snapshot", "repo": "r", "gated": "no"})", "Q.gated: expected bool"},
        {R"({"kind": "huggingface_snapshot", "repo": "r", "gated": null})", "Q.gated: expected bool"},
        {R"({"kind": "huggingface_snapshot", "repo": "r", "revision": null})", "Q.revision: expected non-empty string"},
        {R"({"kind": "huggingface_snapshot", "repo": "r", "include": []})", "no error"},
        {R"({"kind": "huggingface_snapshot", "repo": "r", "exclude": ["a", 1]})",
         "Q.exclude[1]: expected non-empty string"},
        {R"({"kind": "huggingface_snapshot", "repo": "r", "include": "a"})", "Q.include: expected array"},
        {R"({"kind": "local_snapshot", "path": "weights", "exclude": 5, "gated": "x"})", "no error"},
        {R"({"kind": "converter", "converter": "to_gguf"})", "Q: missing required field 'description'"},
        {R"({"kind": "converter", "converter": "to_gguf", "description": "d", "repo": 1})", "no error"},
        {R"({"kind": "unsupported"})", "Q: missing required field 'reason'"},
        {R"({"kind": "git"})", "Q.kind: unknown download kind 'git'"},
        {R"({"kind": ""})", "Q.kind: expected non-empty string"},
        {R"("local")", "Q: expected object"},
        {R"({})", "Q: missing required field 'kind'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message([&] { validate_download(json(c.download), "Q"); }), c.fault) << c.download;
    }
}

}  // namespace
}  // namespace engine::model_spec
