/*
 * Checks where a contract is looked for and in which order. Two searches share the context set by
 * ModelSpecResolutionScope: resolve_model_spec_path, which accepts legacy contracts and files
 * beside the model, and resolve_model_contract_spec_path, which is stricter about what it accepts.
 * Both return a path that may be virtual, starting with "@gguf" or "@builtin", and
 * read_model_spec_json turns such a path into a validated document. The order is observed by
 * placing several contracts and seeing which one wins, and the failure cases compare the full
 * hints given to the user.
 */
#include "engine/model_spec/model_spec_search.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/assets/tests/gguf_test_files.h"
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
using test_files::GgufFile;
using test_support::kValidContract;

// There is no "schema_version", which makes the contract a legacy one. An empty "sources" array is
// enough to pass validation.
constexpr const char* kLegacySpec = R"({"family": "demo", "sources": []})";

// The smallest legacy contract for any family. The name is pasted in without escaping, so it must
// not contain quotes or backslashes.
std::string spec_for(const std::string& family) {
    return R"({"family": ")" + family + R"(", "sources": []})";
}

// Runs each test from <tmp>/work/deep, so that the walk up from the current folder sees the test's
// "model_specs" folders first.
class ModelSpecSearch : public ::testing::Test {
protected:
    // The current folder belongs to the whole process, so it is saved first and must be restored
    // for the tests that follow. The folder has to exist before it can be entered.
    void SetUp() override {
        saved_cwd_ = fs::current_path();
        fs::create_directories(cwd());
        fs::current_path(cwd());
    }
    // This runs before the fixture's members are destroyed, so the process has left the temporary
    // folder by the time root_ goes away.
    void TearDown() override { fs::current_path(saved_cwd_); }

    fs::path cwd() const { return root_ / "work" / "deep"; }

    TempFolder root_;
    fs::path saved_cwd_;
};

TEST_F(ModelSpecSearch, an_override_file_or_folder_is_taken_without_looking_further) {
    const fs::path file = write_file(root_ / "override" / "demo.json", spec_for("demo"));
    // The model embeds a contract for another family. Without the override, asking for "demo"
    // would end in a family mismatch, so the results below show that the GGUF has no say.
    const fs::path model = GgufFile().embed_spec("other", spec_for("other")).write(root_ / "m" / "model.gguf");
    {
        const ModelSpecResolutionScope scope(root_ / "override", model);
        EXPECT_EQ(resolve_model_spec_path("demo"), file);
        EXPECT_EQ(resolve_model_contract_spec_path("demo"), file);
        // An override folder without the family's file is an error; the search does not fall back
        // to other places.
        EXPECT_EQ(thrown_message([] { resolve_model_spec_path("missing"); }),
                  "model spec override not found: " + (root_ / "override" / "missing.json").string());
    }
    // Paths compare element by element, and "." counts as an element. The result equals the plain
    // path only because the search normalizes it.
    const ModelSpecResolutionScope scope(root_ / "override" / "." / "demo.json", model);
    EXPECT_EQ(resolve_model_spec_path("demo"), file);
}

// A contract inside the GGUF has no path on disk, so it is named by the virtual path
// "@gguf/<family>.json". That path is meaningful only while a scope for the same model is open,
// because reading it goes back to the context.
TEST_F(ModelSpecSearch, a_current_contract_embedded_in_the_gguf_is_found_by_both_searches_and_read) {
    const fs::path model = GgufFile().embed_spec("demo", std::string(kValidContract)).write(root_ / "m" / "x.gguf");
    const ModelSpecResolutionScope scope(std::nullopt, model);
    const fs::path embedded = fs::path("@gguf") / "demo.json";
    EXPECT_EQ(resolve_model_spec_path("demo"), embedded);
    EXPECT_EQ(resolve_model_contract_spec_path("demo"), embedded);
    EXPECT_EQ(read_model_spec_json(embedded).at("display_name").as_string(), "Demo");
    EXPECT_EQ(describe_model_spec_source(embedded), "embedded GGUF model spec for family 'demo'");
    // An embedded contract of another family ends both searches with an error; it is not passed
    // over like a file of another family.
    EXPECT_EQ(thrown_message([] { resolve_model_spec_path("other"); }),
              "GGUF embeds model spec for family 'demo', not 'other'");
    EXPECT_EQ(thrown_message([] { resolve_model_contract_spec_path("other"); }),
              "GGUF embeds model spec for family 'demo', not 'other'");
    EXPECT_EQ(thrown_message([] { read_model_spec_json("@gguf/other.json"); }),
              "embedded GGUF model spec is not available for: other");
}

TEST_F(ModelSpecSearch, embedded_contract_is_validated_under_its_label_and_its_family_must_match) {
    // The family stored beside the contract is right, but the document lacks "sources", so
    // validation fails and the message starts with the label of the embedded contract.
    const fs::path invalid = GgufFile().embed_spec("demo", R"({"family": "demo"})").write(root_ / "a" / "x.gguf");
    {
        const ModelSpecResolutionScope scope(std::nullopt, invalid);
        EXPECT_EQ(thrown_message([] { read_model_spec_json("@gguf/demo.json"); }),
                  "embedded GGUF model spec for family 'demo': missing required field 'sources'");
    }
    // The family is stated twice in a GGUF, once as metadata and once inside the JSON. Here the
    // metadata says "demo" and the JSON "other", which is refused.
    const fs::path mismatch = GgufFile().embed_spec("demo", spec_for("other")).write(root_ / "b" / "x.gguf");
    const ModelSpecResolutionScope scope(std::nullopt, mismatch);
    EXPECT_EQ(thrown_message([] { read_model_spec_json("@gguf/demo.json"); }),
              "embedded GGUF model spec family metadata does not match its JSON");
}

// The two searches part here. The first takes the legacy contract at once; the second needs a
// current one, goes on to the "model_specs" folders and fails until one is installed there.
TEST_F(ModelSpecSearch, a_legacy_embedded_contract_warns_once_and_the_contract_search_walks_model_specs) {
    const fs::path model = GgufFile().embed_spec("demo", kLegacySpec).write(root_ / "m" / "x.gguf");
    const ModelSpecResolutionScope scope(std::nullopt, model);
    EXPECT_EQ(resolve_model_spec_path("demo"), fs::path("@gguf") / "demo.json");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(thrown_message([] { resolve_model_contract_spec_path("demo"); }),
              "GGUF for family 'demo' embeds a legacy model spec, but no current schema-v1 model contract was found. "
              "Install model_specs/demo.json, enable MELLORIN_DEPLOYMENT_BUILD, regenerate the GGUF, or pass "
              "--model-spec-override.");
    // The current folder is work/deep, so this file is found one step up the walk.
    const fs::path installed = write_file(root_ / "work" / "model_specs" / "demo.json", std::string(kValidContract));
    EXPECT_EQ(resolve_model_contract_spec_path("demo"), installed);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    // The contract search ran twice while stderr was captured, yet the text appears once.
    EXPECT_EQ(warnings,
              "[warning][model_spec] GGUF for family 'demo' embeds a legacy model spec. Using the current schema-v1 "
              "model contract from the installed mellorin runtime for option validation. Regenerate the GGUF to "
              "make the package fully standalone.\n");
}

TEST_F(ModelSpecSearch, spec_search_looks_beside_the_model_before_walking_up_from_the_current_folder) {
    const fs::path model = GgufFile().write(root_ / "models" / "a" / "x.gguf");
    // The list is in order of priority: four places around the model, then the walk from work/deep
    // up to the root of the temporary folder. The model is given as a file, so "beside" means the
    // folder that holds it.
    const std::vector<fs::path> candidates = {
        root_ / "models" / "a" / "model_specs" / "demo.json",
        root_ / "models" / "a" / "demo.json",
        root_ / "models" / "a" / "model_spec.json",
        root_ / "models" / "model_specs" / "demo.json",
        root_ / "work" / "deep" / "model_specs" / "demo.json",
        root_ / "work" / "model_specs" / "demo.json",
        root_ / "model_specs" / "demo.json",
    };
    for (const fs::path& candidate : candidates) {
        write_file(candidate, spec_for("demo"));
    }
    const ModelSpecResolutionScope scope(std::nullopt, model);
    for (const fs::path& expected : candidates) {
        // All candidates exist at the start. Removing the winner each time uncovers the next one,
        // so a single loop checks the whole order, and it also shows that a search result is not
        // kept from one call to the next.
        EXPECT_EQ(resolve_model_spec_path("demo"), expected);
        fs::remove(expected);
    }
}

// The demo.json lying directly beside the weights satisfies the first search but is ignored by the
// contract search, which goes on to the "model_specs" folder above the current one.
TEST_F(ModelSpecSearch, contract_search_walks_only_the_model_specs_folders) {
    const fs::path model_folder = root_ / "models" / "st";
    write_file(model_folder / "model.safetensors", "x");
    write_file(model_folder / "demo.json", spec_for("demo"));
    const fs::path walked = write_file(root_ / "model_specs" / "demo.json", spec_for("demo"));
    const ModelSpecResolutionScope scope(std::nullopt, model_folder);
    EXPECT_EQ(resolve_model_spec_path("demo"), model_folder / "demo.json");
    EXPECT_EQ(resolve_model_contract_spec_path("demo"), walked);
}

// A server started from any folder finds the contracts of the families this repository ships; a
// "model_specs" folder on the walk still overrides the compiled-in contract of the runtime search.
TEST_F(ModelSpecSearch, the_repositorys_contracts_are_compiled_in_for_both_searches) {
    // The folder holds weights but no contract, and none lies on the walk, so the compiled-in one
    // is the answer for both searches.
    const fs::path model_folder = root_ / "models" / "pt";
    write_file(model_folder / "model.safetensors", "x");
    const ModelSpecResolutionScope scope(std::nullopt, model_folder);
    for (const char* family : {"pocket_tts", "sense_asr"}) {
        const fs::path builtin = fs::path("@builtin") / (std::string(family) + ".json");
        EXPECT_EQ(resolve_model_spec_path(family), builtin);
        EXPECT_EQ(resolve_model_contract_spec_path(family), builtin);
        EXPECT_EQ(read_model_spec_json(builtin).at("family").as_string(), family);
    }
    const fs::path walked = write_file(root_ / "model_specs" / "pocket_tts.json", spec_for("pocket_tts"));
    EXPECT_EQ(resolve_model_contract_spec_path("pocket_tts"), walked);
}

TEST_F(ModelSpecSearch, candidates_of_another_family_are_passed_over_and_broken_ones_end_the_search) {
    const fs::path folder = root_ / "models" / "st";
    // A file with the right name but another family inside is skipped without an error, and the
    // next candidate is used.
    write_file(folder / "model_specs" / "demo.json", spec_for("other"));
    fs::create_directories(folder / "model_spec.json");
    const fs::path second = write_file(folder / "demo.json", spec_for("demo"));
    const ModelSpecResolutionScope scope(std::nullopt, folder);
    EXPECT_EQ(resolve_model_spec_path("demo"), second);

    // This candidate comes before the valid demo.json. A file that cannot be parsed stops the
    // search there, so the good one behind it is not used in silence.
    const fs::path broken = write_file(folder / "model_specs" / "demo.json", "{not json");
    // rfind with position 0 can match only at the start, so the result 0 means "begins with". The
    // parser's own text follows the prefix and is left open.
    EXPECT_EQ(thrown_message([] {
                  resolve_model_spec_path("demo");
              }).rfind("invalid candidate model spec '" + broken.string() + "' while resolving family 'demo': ", 0),
              0u);
    // Valid JSON without a "family" cannot be judged as belonging to another family, so it counts
    // as broken and not as a candidate to pass over.
    write_file(broken, R"({"name": "demo"})");
    EXPECT_EQ(thrown_message([] { resolve_model_spec_path("demo"); }),
              "invalid candidate model spec '" + broken.string() +
                  "' while resolving family 'demo': missing required json key: family");
}

// The hint depends on what the model path is: a folder with one GGUF, a folder with several, a
// file named directly, or no path at all. The two searches word the hint for a single GGUF
// differently but share the one for several files.
TEST_F(ModelSpecSearch, nothing_found_gives_the_hint_of_what_lies_beside_the_model) {
    const fs::path one = root_ / "one";
    const fs::path single = GgufFile().write(one / "weights.gguf");
    {
        const ModelSpecResolutionScope scope(std::nullopt, one);
        EXPECT_EQ(thrown_message([] { resolve_model_spec_path("demo"); }),
                  "GGUF has no embedded model spec for family 'demo': " + single.string() +
                      "; install model_specs/demo.json next to it, or pass --model-spec-override");
        EXPECT_EQ(thrown_message([] { resolve_model_contract_spec_path("demo"); }),
                  "GGUF for family 'demo' does not embed an mellorin model spec: " + single.string() +
                      ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                      "--model-spec-override.");
    }
    {
        // A GGUF file named directly has no folder listing, so no hint.
        const ModelSpecResolutionScope scope(std::nullopt, single);
        EXPECT_EQ(thrown_message([] { resolve_model_spec_path("demo"); }),
                  "model spec not found for family 'demo' (provide --model-spec-override, embed it in the GGUF, "
                  "enable MELLORIN_DEPLOYMENT_BUILD, or install model_specs/demo.json)");
    }
    const fs::path two = root_ / "two";
    // Written in reverse order, so the sorted names in the message do not come from directory
    // order.
    GgufFile().write(two / "b.gguf");
    GgufFile().write(two / "a.gguf");
    {
        const ModelSpecResolutionScope scope(std::nullopt, two);
        EXPECT_EQ(thrown_message([] { resolve_model_spec_path("demo"); }),
                  "model directory contains 2 GGUF files: " + two.string() +
                      "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a single GGUF in "
                      "the directory");
        EXPECT_EQ(thrown_message([] { resolve_model_contract_spec_path("demo"); }),
                  "model directory contains 2 GGUF files: " + two.string() +
                      "; found: a.gguf, b.gguf; pass one of them directly with --model, or keep a single GGUF in "
                      "the directory");
    }
    // An empty path leaves the context without a model, so there is nothing to inspect and the
    // general message is used.
    const ModelSpecResolutionScope scope(std::nullopt, fs::path());
    EXPECT_EQ(thrown_message([] { resolve_model_contract_spec_path("demo"); }),
              "model contract spec not found for family 'demo' (provide --model-spec-override, install "
              "model_specs/demo.json, enable MELLORIN_DEPLOYMENT_BUILD, or embed it in the GGUF)");
}

TEST_F(ModelSpecSearch, the_one_family_without_embedded_contracts_may_use_an_installed_one) {
    const fs::path model = GgufFile().write(root_ / "m" / "model.gguf");
    const ModelSpecResolutionScope scope(std::nullopt, model);
    // With nothing installed the family fails like others whose GGUF embeds no contract. Only the
    // start of the message is compared.
    EXPECT_EQ(thrown_message([] {
                  resolve_model_contract_spec_path("minimax_h3");
              }).rfind("GGUF for family 'minimax_h3' does not embed an mellorin model spec: ", 0),
              0u);
    // The scope is still the same one. The file is found although it was written after a failed
    // search, so the failure for a missing contract is not remembered.
    const fs::path installed = write_file(root_ / "work" / "model_specs" / "minimax_h3.json", spec_for("minimax_h3"));
    EXPECT_EQ(resolve_model_contract_spec_path("minimax_h3"), installed);
}

TEST_F(ModelSpecSearch, an_unreadable_gguf_fails_every_search_of_its_scope) {
    const fs::path broken = write_file(root_ / "m" / "model.gguf", "definitely not a GGUF file");
    // A usable contract lies on the walk, but it must not hide the damaged model file: both
    // searches fail before they get that far.
    write_file(root_ / "model_specs" / "demo.json", spec_for("demo"));
    const std::string failure = "failed to read GGUF metadata: " + broken.string();
    const ModelSpecResolutionScope scope(std::nullopt, root_ / "m");
    EXPECT_EQ(thrown_message([] { resolve_model_spec_path("demo"); }), failure);
    // The second call repeats the first to show that the failure lasts for the whole scope and
    // does not turn into "nothing embedded" on a later try.
    EXPECT_EQ(thrown_message([] { resolve_model_spec_path("demo"); }), failure);
    EXPECT_EQ(thrown_message([] { resolve_model_contract_spec_path("demo"); }), failure);
    EXPECT_EQ(thrown_message([] { read_model_spec_json("@gguf/demo.json"); }), failure);
    // The context counts as primed even though reading failed.
    EXPECT_TRUE(model_spec_context().primed);
}

TEST_F(ModelSpecSearch, contract_files_are_validated_under_their_label) {
    // "sources" is an object here, and the message adds the member to the file's label, as in
    // "model spec '...'.sources".
    const fs::path file = write_file(root_ / "specs" / "demo.json", R"({"family": "demo", "sources": {}})");
    EXPECT_EQ(thrown_message([&] { read_model_spec_json(file); }),
              "model spec '" + file.string() + "'.sources: expected array");
    // The same path is overwritten with a valid contract, and the new content is what gets loaded.
    EXPECT_EQ(load_model_spec(write_file(file, spec_for("demo"))).at("family").as_string(), "demo");
    // Nothing is compiled in: an "@builtin" path is read as a file relative to the current folder.
    write_file(cwd() / "@builtin" / "demo.json", spec_for("demo"));
    EXPECT_EQ(read_model_spec_json("@builtin/demo.json").at("family").as_string(), "demo");
    // The description follows from the shape of the path alone: it says "builtin" although this
    // contract was read from a file.
    EXPECT_EQ(describe_model_spec_source("@builtin/demo.json"), "builtin model spec for family 'demo'");
    // "@gguf" has a special meaning only as the first element; further down it is an ordinary
    // folder name.
    EXPECT_EQ(describe_model_spec_source("x/@gguf/demo.json"), "model spec 'x/@gguf/demo.json'");
}

// The check needs the file to exist and be a regular file: a folder with the right extension is
// refused. Only the last extension counts, so "x.gguf.bak" is no GGUF path.
TEST_F(ModelSpecSearch, gguf_paths_are_existing_files_with_the_extension_in_any_case) {
    EXPECT_TRUE(is_gguf_path(GgufFile().write(root_ / "UPPER.GGUF")));
    EXPECT_FALSE(is_gguf_path(root_ / "missing.gguf"));
    fs::create_directories(root_ / "folder.gguf");
    EXPECT_FALSE(is_gguf_path(root_ / "folder.gguf"));
    EXPECT_FALSE(is_gguf_path(write_file(root_ / "x.gguf.bak", "x")));
}

}  // namespace
}  // namespace engine::model_spec
