/*
 * Checks that a JSON index spreading tensors over several safetensors shards reads as a single
 * source. The fixture writes two shards and an index, and the tests open the index through
 * `open_tensor_source`. A lookup goes from the tensor name through `weight_map` to a shard, then
 * to the tensor in that shard, and it can fail at either step with a different message. Faults in
 * the index itself or absent shard files are reported at opening, but a route to a tensor its
 * shard lacks shows up on use.
 */
#include "engine/assets/indexed_tensor_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/safetensors_format.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;
using engine::testing::write_file;
using testing::bytes_of;

// Makes a tensor of shape `{1}` with a single value, so a test can tell by the number which tensor
// it got.
RawTensor f32(std::string name, float value) {
    return RawTensor{TensorInfo{std::move(name), "F32", {1}}, bytes_of(std::vector<float>{value})};
}

std::vector<std::string> names_of(const std::vector<TensorInfo>& infos) {
    std::vector<std::string> names;
    for (const TensorInfo& info : infos) names.push_back(info.name);
    return names;
}

class IndexedTensorSourceTest : public ::testing::Test {
protected:
    // Two mismatches are built in on purpose: `hidden` is stored but not routed, and `ghost` is
    // routed to `a-shard`, which holds just `m`. The tensors of `b-shard` are also written out of
    // name order.
    IndexedTensorSourceTest() {
        write_safetensors(folder / "b-shard.safetensors", {f32("z", 3.0f), f32("hidden", 9.0f), f32("a", 1.0f)});
        write_safetensors(folder / "a-shard.safetensors", {f32("m", 2.0f)});
        write_file(folder / "model.safetensors.index.json",
                   R"({"metadata":{"total_size":12},"weight_map":{"z":"b-shard.safetensors","m":"a-shard.safetensors",)"
                   R"("a":"b-shard.safetensors","ghost":"a-shard.safetensors"}})");
    }
    TempFolder folder;
};

TEST_F(IndexedTensorSourceTest, routed_tensors_of_all_shards_read_as_one_source) {
    const auto source = open_tensor_source(folder / "model.safetensors.index.json");
    EXPECT_EQ(source->path(), folder / "model.safetensors.index.json");
    EXPECT_EQ(source->read_f32("a", std::nullopt), std::vector<float>{1.0f});
    EXPECT_EQ(source->read_f32("m", std::nullopt), std::vector<float>{2.0f});
    EXPECT_EQ(source->load("z").info.name, "z");
    // Only what weight_map routes is visible.
    EXPECT_FALSE(source->has("hidden"));
    EXPECT_EQ(thrown_message([&] { source->info("hidden"); }), "missing indexed tensor route: hidden");
    // A route whose shard lacks the tensor.
    EXPECT_FALSE(source->has("ghost"));
    EXPECT_FALSE(source->try_read_f32("ghost", std::nullopt).has_value());
    // The route exists here, so the message is about the tensor and not about the route as it was
    // for `hidden`. Listing fails in the same way, since one dangling route is enough to stop it.
    EXPECT_EQ(thrown_message([&] { source->info("ghost"); }), "missing tensor: ghost");
    EXPECT_EQ(thrown_message([&] { source->list(); }), "missing tensor: ghost");
    source->release();
    // Loading after `release` must still work, so releasing does not close the source for good.
    EXPECT_EQ(source->load("m").bytes, bytes_of(std::vector<float>{2.0f}));
}

TEST_F(IndexedTensorSourceTest, list_merges_the_shards_in_name_order) {
    // Uses an index without `ghost`, as listing would otherwise throw. `m` from one shard falls
    // between `a` and `z` from the other, so simply joining the shard lists would give the wrong
    // order.
    write_file(folder / "clean.safetensors.index.json",
               R"({"weight_map":{"z":"b-shard.safetensors","m":"a-shard.safetensors","a":"b-shard.safetensors"}})");
    const auto source = open_tensor_source(folder / "clean.safetensors.index.json");
    EXPECT_EQ(names_of(source->list()), (std::vector<std::string>{"a", "m", "z"}));
}

TEST_F(IndexedTensorSourceTest, index_faults_are_reported_at_construction) {
    struct Case {
        std::string index;
        std::string message;
    };
    const auto index = folder / "bad.safetensors.index.json";
    // With two absent shards, `yy` is reported although `zz` comes first in the text, so the order
    // of checking is sorted and does not follow the document. The last case names the index file
    // as its own shard, which exists and therefore needs a check of its own.
    const std::vector<Case> cases = {
        {R"({"weight_map":{}})", "indexed tensor source has an empty weight_map: " + index.string()},
        {R"({"metadata":{}})", "missing required json key: weight_map"},
        {R"([1])", "missing required json key: weight_map"},
        {R"({"weight_map":[]})", "json value is not an object"},
        {R"({"weight_map":{"w":1}})", "json value is not a string"},
        {R"({"weight_map":{"w":"zz.safetensors","v":"yy.safetensors"}})",
         "missing indexed tensor shard: " + (folder / "yy.safetensors").string()},
        {R"({"weight_map":{"w":"bad.safetensors.index.json"}})",
         "indexed tensor source refers to itself: " + index.string()},
    };
    for (const Case& c : cases) {
        write_file(index, c.index);
        EXPECT_EQ(thrown_message([&] { open_tensor_source(index); }), c.message) << c.index;
    }
}

TEST_F(IndexedTensorSourceTest, shard_names_with_folders_route_to_their_shard) {
    std::filesystem::create_directories(folder / "parts");
    write_safetensors(folder / "parts" / "one.safetensors", {f32("w", 4.0f)});
    write_file(folder / "nested.safetensors.index.json", R"({"weight_map":{"w":"parts/one.safetensors"}})");
    EXPECT_EQ(open_tensor_source(folder / "nested.safetensors.index.json")->read_f32("w", std::nullopt),
              std::vector<float>{4.0f});
    // The result is keyed by the shard name exactly as the index writes it, folder included, and
    // maps to the path joined to the index's folder.
    EXPECT_EQ(open_index_shards(folder.path(), {{"w", "parts/one.safetensors"}}).at("parts/one.safetensors"),
              folder / "parts" / "one.safetensors");
}

}  // namespace
}  // namespace engine::assets
