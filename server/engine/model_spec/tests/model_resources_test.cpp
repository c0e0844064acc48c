/*
 * Checks the way from a model path and a contract to usable files. select_model_source decides
 * between the GGUF and safetensors sources and resolves their roots, references of the form
 * "root:path" are resolved against those roots, and the result is either listed by
 * discover_model_resources or loaded into an AssetRegistry by load_model_resources.
 * load_model_assets adds the search for the contract by family in front of this. Most cases write
 * small files into a temporary folder and compare complete error messages, so a change of wording
 * in the loader has to be repeated here.
 */
#include "engine/model_spec/model_resources.h"

#include <gtest/gtest.h>

#include "engine/assets/tensor_source.h"
#include "engine/assets/tests/gguf_test_files.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "engine/model_spec/model_spec_context.h"
#include "engine/model_spec/tests/contract_test_support.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::model_spec {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;
using runtime::DiscoveredAsset;
using test_files::GgufFile;

// "$gguf" stands for the GGUF file that was found, so a root can be a file as well as a folder.
// "model:" with nothing after the colon therefore names that file itself, while "dir:" paths start
// at the model folder.
constexpr const char* kGgufSource =
    R"({"format": "gguf", "roots": {"model": "$gguf", "dir": "."},
        "files": {"config": "dir:config.json"}, "tensors": {"weights": "model:"}})";
// "extra" is optional: a load succeeds with or without it, but fails when "config" or "weights" is
// missing.
constexpr const char* kSafetensorsSource =
    R"({"format": "safetensors", "roots": {"dir": "."},
        "files": {"config": "dir:config.json"}, "optional_files": {"extra": "dir:extra.txt"},
        "tensors": {"weights": "dir:model.safetensors"}})";

class ModelResources : public ::testing::Test {
protected:
    // A legacy contract of family "demo" with the given sources, written to <tmp>/specs/demo.json.
    fs::path contract(const std::string& sources) {
        // The argument is raw JSON pasted between the brackets, so several sources are joined with
        // ", " by the caller. The path is the same each time: a second call in one test replaces
        // the contract that an earlier returned path points to.
        return write_file(folder_ / "specs" / "demo.json", R"({"family": "demo", "sources": [)" + sources + "]}");
    }
    // Error messages name the contract by this text, so it has to be built from the same path that
    // contract() writes.
    std::string label() const { return "model spec '" + (folder_ / "specs" / "demo.json").string() + "'"; }

    TempFolder folder_;
};

std::vector<std::string> ids_of(const std::vector<DiscoveredAsset>& assets) {
    std::vector<std::string> ids;
    for (const DiscoveredAsset& asset : assets) {
        ids.push_back(asset.id);
    }
    return ids;
}

// The safetensors source comes first in the contract, yet the GGUF one is chosen, because the
// folder's content decides and not the order of the sources. The second GGUF file causes no
// ambiguity since "model.gguf" has priority over other names.
TEST_F(ModelResources, a_folder_with_model_gguf_selects_the_gguf_source) {
    const fs::path spec = contract(std::string(kSafetensorsSource) + ", " + kGgufSource);
    const fs::path model = folder_ / "pkg";
    const fs::path gguf = GgufFile().write(model / "model.gguf");
    GgufFile().write(model / "other.gguf");
    write_file(model / "config.json", "{}");
    const SelectedModelSource selected = select_model_source(model, spec);
    EXPECT_EQ(selected.format, "gguf");
    EXPECT_EQ(selected.model_root, model);
    EXPECT_EQ(selected.roots.at("model"), gguf);
    EXPECT_EQ(selected.label, label());

    const assets::AssetRegistry registry = load_model_resources(model, spec);
    EXPECT_EQ(registry.model_root(), model);
    // A tensor source can be looked up with file_path as well, under the same id it has in
    // "tensors".
    EXPECT_EQ(registry.file_path("weights"), gguf);
    EXPECT_EQ(registry.file_path("config"), model / "config.json");
}

// With a single GGUF in the folder its name does not matter. The second half passes the file
// itself and not its folder, and the extension is matched without regard to case.
TEST_F(ModelResources, the_gguf_file_is_found_by_its_only_name_or_its_capital_extension) {
    const fs::path spec = contract(kGgufSource);
    const fs::path only = GgufFile().write(folder_ / "one" / "weights.gguf");
    EXPECT_EQ(select_model_source(folder_ / "one", spec).roots.at("model"), only);
    const fs::path capital = GgufFile().write(folder_ / "caps" / "W.GGUF");
    EXPECT_EQ(select_model_source(capital, spec).roots.at("model"), capital);
}

TEST_F(ModelResources, several_gguf_files_without_model_gguf_are_refused) {
    const fs::path spec = contract(kGgufSource);
    const fs::path model = folder_ / "two";
    // The files are written in reverse order, so the expected "a.gguf, b.gguf" shows that the
    // message sorts the names and does not depend on directory order.
    GgufFile().write(model / "b.gguf");
    GgufFile().write(model / "a.gguf");
    EXPECT_EQ(thrown_message([&] { select_model_source(model, spec); }),
              "model directory contains 2 GGUF files: " + model.string() +
                  "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a single GGUF in the "
                  "directory");
}

// The GGUF source is listed first but skipped, as the folder holds no GGUF file. Naming the folder
// or the weights file inside it gives the same result: for a file, the model root is the folder
// that holds it.
TEST_F(ModelResources, a_folder_without_gguf_selects_the_first_safetensors_source) {
    const fs::path spec = contract(std::string(kGgufSource) + ", " + kSafetensorsSource);
    const fs::path model = folder_ / "st";
    write_file(model / "model.safetensors", "x");
    write_file(model / "config.json", "{}");
    for (const fs::path& path : {model, model / "model.safetensors"}) {
        const SelectedModelSource selected = select_model_source(path, spec);
        EXPECT_EQ(selected.format, "safetensors");
        EXPECT_EQ(selected.model_root, model);
        EXPECT_EQ(selected.roots.at("dir"), model);
    }
}

// The contract variable changes its content in steps, as all of them share one path. Each
// expectation must therefore run before the next contract is written.
TEST_F(ModelResources, selection_failures_name_the_contract) {
    const fs::path gguf_only = contract(kGgufSource);
    const fs::path model = folder_ / "st";
    write_file(model / "model.safetensors", "x");
    // Neither path exists here. The message is about the model, so the model path is checked
    // before the contract is opened.
    EXPECT_EQ(thrown_message([&] { select_model_source(folder_ / "nothing", folder_ / "no-contract.json"); }),
              "model path does not exist: " + (folder_ / "nothing").string());
    EXPECT_EQ(thrown_message([&] { select_model_source(model, gguf_only); }),
              "no safetensors model source in " + label());

    // A "$gguf" root needs a GGUF file, and a safetensors selection has none to offer. The error
    // names the root, not the placeholder.
    const fs::path wrong_root = contract(R"({"format": "safetensors", "roots": {"model": "$gguf"}})");
    EXPECT_EQ(thrown_message([&] { select_model_source(model, wrong_root); }),
              "failed to select safetensors source from " + label() + ": model source requires a GGUF root: model");
    // Roots must exist on disk when the source is selected; the message shows both the root's name
    // and the full path it led to.
    const fs::path missing_root = contract(R"({"format": "safetensors", "roots": {"w": "weights"}})");
    EXPECT_EQ(thrown_message([&] { select_model_source(model, missing_root); }),
              "failed to select safetensors source from " + label() +
                  ": missing model root: w=" + (model / "weights").string());
    // The label appears twice on purpose of the layers: validation puts it in front of its own
    // message, and the selection then wraps that message with the label again.
    const fs::path invalid = write_file(folder_ / "specs" / "demo.json", R"({"family": "demo"})");
    EXPECT_EQ(thrown_message([&] { select_model_source(model, invalid); }),
              "failed to parse " + label() + ": " + label() + ": missing required field 'sources'");
}

// Nothing here touches the disk, so "/pkg" need not exist.
TEST_F(ModelResources, references_name_a_root_and_a_path_inside_it) {
    const ModelSourceRoots roots = {{"model", "/pkg"}};
    // An empty path must return the root unchanged. Joining it with operator/ would give "/pkg/",
    // which does not compare equal to "/pkg" and would not name a file when the root is one.
    EXPECT_EQ(resolve_resource_reference(roots, "model:"), fs::path("/pkg"));
    EXPECT_EQ(resolve_resource_reference(roots, "model:conf/a.json"), fs::path("/pkg/conf/a.json"));
    EXPECT_EQ(thrown_message([&] { resolve_resource_reference(roots, "config.json"); }),
              "invalid model resource reference: config.json");
    // An empty root name is malformed, which is a different error from a well-formed name that is
    // not among the roots.
    EXPECT_EQ(thrown_message([&] { resolve_resource_reference(roots, ":x"); }), "invalid model resource reference: :x");
    EXPECT_EQ(thrown_message([&] { resolve_resource_reference(roots, "other:x"); }),
              "unknown model resource root: other");
    EXPECT_EQ(thrown_message([&] { make_tensor_resource(roots, test_support::json(R"({"prefix": "a"})")); }),
              "model tensor source object requires source");
    // The object form carries a prefix beside the reference; it ends up as the namespace of the
    // tensors and does not change the path.
    const TensorResourceLocation packed =
        make_tensor_resource(roots, test_support::json(R"({"source": "model:w.gguf", "prefix": "enc"})"));
    EXPECT_EQ(packed.path, fs::path("/pkg/w.gguf"));
    EXPECT_EQ(packed.tensor_namespace, "enc");
}

// Discovery lists required entries even when their file is absent, so an inspection can show what
// is missing, while a load stops at the first such entry. Optional entries are listed only when
// the file exists, which is why "extra" shows up in the second listing and not in the first.
TEST_F(ModelResources, missing_files_fail_the_load_but_show_in_an_inspection) {
    const fs::path spec = contract(kSafetensorsSource);
    const fs::path model = folder_ / "st";
    write_file(model / "model.safetensors", "x");
    EXPECT_EQ(ids_of(discover_model_resources(model, spec, ModelResourceGroup::files)),
              (std::vector<std::string>{"config"}));
    EXPECT_EQ(ids_of(discover_model_resources(model, spec, ModelResourceGroup::tensors)),
              (std::vector<std::string>{"weights"}));
    EXPECT_EQ(thrown_message([&] { load_model_resources(model, spec); }),
              "failed to load model resources using " + label() +
                  " source 'safetensors': missing model package "
                  "file 'config': " +
                  (model / "config.json").string());

    write_file(model / "config.json", "{}");
    write_file(model / "extra.txt", "x");
    EXPECT_EQ(ids_of(discover_model_resources(model, spec, ModelResourceGroup::files)),
              (std::vector<std::string>{"config", "extra"}));
    // The weights file holds a single "x", which is no safetensors content. The load still
    // succeeds, so it checks that the file exists and does not parse it.
    EXPECT_TRUE(load_model_resources(model, spec).has_file("extra"));
    fs::remove(model / "extra.txt");
    EXPECT_FALSE(load_model_resources(model, spec).has_file("extra"));

    // With the weights gone, discovery still gives the path where they were expected, and the load
    // names the same path in its error.
    fs::remove(model / "model.safetensors");
    EXPECT_EQ(discover_model_resources(model, spec, ModelResourceGroup::tensors).at(0).path,
              model / "model.safetensors");
    EXPECT_EQ(thrown_message([&] { load_model_resources(model, spec); }),
              "failed to load model resources using " + label() +
                  " source 'safetensors': missing model tensor "
                  "source 'weights': " +
                  (model / "model.safetensors").string());
}

// The file has one tensor, "encoder/w". Through the source with prefix "encoder" it is read as
// plain "w"; the source without a prefix sees the full name.
TEST_F(ModelResources, tensor_prefixes_become_registry_namespaces) {
    const fs::path spec = contract(R"({"format": "gguf", "roots": {"model": "$gguf"},
        "tensors": {"encoder": {"source": "model:", "prefix": "encoder"}, "whole": {"source": "model:"}}})");
    const fs::path model = folder_ / "packed";
    fs::create_directories(model);
    assets::testing::GgufWriter()
        .tensor("encoder/w", GGML_TYPE_F32, {2}, assets::testing::bytes_of(std::vector<float>{1, 2}))
        .write(model / "model.gguf");
    assets::AssetRegistry registry = load_model_resources(model, spec);
    EXPECT_EQ(registry.tensor_source("encoder")->read_f32("w", std::nullopt), (std::vector<float>{1, 2}));
    EXPECT_TRUE(registry.tensor_source("whole")->has("encoder/w"));
}

TEST_F(ModelResources, registry_failures_arrive_inside_the_load_wrap) {
    const fs::path model = folder_ / "st";
    write_file(model / "model.safetensors", "x");
    // Files and tensors share one set of ids in the registry, so using "x" in both groups is a
    // duplicate even though the groups are separate in the contract.
    const fs::path twice = contract(R"({"format": "safetensors", "roots": {"dir": "."},
        "files": {"x": "dir:model.safetensors"}, "tensors": {"x": "dir:model.safetensors"}})");
    EXPECT_EQ(thrown_message([&] { load_model_resources(model, twice); }),
              "failed to load model resources using " + label() +
                  " source 'safetensors': duplicate asset resource "
                  "id: x");
    // The object form with "source" works for tensors, but an entry of "files" must be a plain
    // string when it is loaded. The accessor's short message gets the same wrap as the registry's.
    const fs::path object_file = contract(R"({"format": "safetensors", "roots": {"dir": "."},
        "files": {"x": {"source": "dir:model.safetensors"}}})");
    EXPECT_EQ(thrown_message([&] { load_model_resources(model, object_file); }),
              "failed to load model resources using " + label() + " source 'safetensors': json value is not a string");
}

TEST_F(ModelResources, load_model_assets_resolves_the_contract_inside_its_own_scope) {
    const fs::path model = folder_ / "st";
    write_file(model / "model.safetensors", "x");
    write_file(model / "config.json", "{}");
    write_file(model / "demo.json", std::string(R"({"family": "demo", "sources": [)") + kSafetensorsSource + "]}");
    const ModelSpecResolutionScope outer(std::nullopt, folder_ / "elsewhere");
    EXPECT_EQ(load_model_assets(model, "demo").file_path("weights"), model / "model.safetensors");
    EXPECT_EQ(model_spec_context().model_path, folder_ / "elsewhere");
    {
        // An override in force is kept: the contract comes from it, not from beside the model.
        const ModelSpecResolutionScope with_override(folder_ / "specs", folder_ / "elsewhere");
        // The contract is written after the scope was opened, which works because the override
        // folder is searched when the family is resolved. The ids tell the two contracts apart:
        // "only" exists in this one, "weights" in the one beside the model.
        contract(R"({"format": "safetensors", "roots": {"dir": "."}, "files": {"only": "dir:config.json"}})");
        const assets::AssetRegistry registry = load_model_assets(model, "demo");
        EXPECT_TRUE(registry.has_file("only"));
        EXPECT_FALSE(registry.has_file("weights"));
        EXPECT_EQ(model_spec_context().spec_override, folder_ / "specs");
    }
}

}  // namespace
}  // namespace engine::model_spec
