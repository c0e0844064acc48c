/*
 * Covers finding weight files and choosing one: collect_named_candidates turns the listed names
 * that exist in a folder into id and path pairs, and select_candidate picks from such pairs by id,
 * or takes a lone candidate when no id is given. The choice is a pointer into the caller's vector,
 * which must therefore outlive it.
 */
#include "engine/model_spec/weight_candidates.h"

#include <gtest/gtest.h>

#include "engine/assets/tests/gguf_test_files.h"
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

TEST(WeightCandidates, a_requested_id_must_match_exactly) {
    const std::vector<DiscoveredAsset> candidates = {{"a", "/m/a.gguf"}, {"b", "/m/b.gguf"}};
    EXPECT_EQ(select_candidate(candidates, "b", "weight"), &candidates[1]);
    EXPECT_EQ(thrown_message([&] { select_candidate(candidates, "B", "weight"); }), "unknown weight id: B");
    // A lone candidate is no fallback for a wrong id: once an id is requested, it has to match.
    const std::vector<DiscoveredAsset> single = {{"a", "/m/a.gguf"}};
    EXPECT_EQ(thrown_message([&] { select_candidate(single, "other", "weight"); }), "unknown weight id: other");
}

TEST(WeightCandidates, without_a_request_only_a_single_candidate_is_taken) {
    // Having nothing to choose from is not an error without a request; the caller gets null and
    // must check for it.
    EXPECT_EQ(select_candidate({}, std::nullopt, "weight"), nullptr);
    const std::vector<DiscoveredAsset> single = {{"a", "/m/a.gguf"}};
    EXPECT_EQ(select_candidate(single, std::nullopt, "weight"), &single[0]);
    const std::vector<DiscoveredAsset> two = {{"a", "/m/a.gguf"}, {"b", "/m/b.gguf"}};
    EXPECT_EQ(thrown_message([&] { select_candidate(two, std::nullopt, "weight"); }),
              "multiple weight candidates found; specify --weight");
}

TEST(WeightCandidates, named_files_found_in_a_folder_become_candidates) {
    TempFolder folder;
    write_file(folder / "silero_vad_16k.safetensors", "x");
    write_file(folder / "model.gguf", "x");
    write_file(folder / "model.safetensors", "x");
    write_file(folder / "sub" / "extra.bin", "x");
    // Six names are asked for and four exist. The result follows the order of this list, and
    // absent names are dropped silently.
    const std::vector<DiscoveredAsset> candidates =
        collect_named_candidates(folder.path(), {"silero_vad_16k.safetensors", "missing.onnx", "model.gguf",
                                                 "model.safetensors", "sub/extra.bin", "model.onnx"});
    // Stops here on a wrong count, since the indexes below need four entries.
    ASSERT_EQ(candidates.size(), 4u);
    EXPECT_EQ(candidates[0].id, "silero_vad_16k");
    EXPECT_EQ(candidates[0].path, folder / "silero_vad_16k.safetensors");
    // The stem "model" occurs three times among the names, so those keep their names.
    EXPECT_EQ(candidates[1].id, "model.gguf");
    EXPECT_EQ(candidates[2].id, "model.safetensors");
    // The id is the bare stem without the subfolder, while the path keeps "sub".
    EXPECT_EQ(candidates[3].id, "extra");
    EXPECT_EQ(candidates[3].path, folder / "sub" / "extra.bin");
}

}  // namespace
}  // namespace engine::model_spec
