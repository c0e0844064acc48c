/*
 * Checks that a composite source presents tensors of several child sources under routed names.
 * In-memory children stand in for files and count their releases, which makes both the routing and
 * the forwarding of `release` visible. Construction with a bad route or a null child must fail at
 * once.
 */
#include "engine/assets/composite_tensor_source.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/assets/tests/memory_tensor_source.h"
#include "engine/assets/tests/tensor_file_fixtures.h"
#include "test_support/thrown_message.h"

namespace engine::assets {
namespace {

using engine::testing::thrown_message;
using testing::MemoryTensorSource;

TEST(CompositeTensorSourceTest, composite_names_route_to_child_tensors) {
    auto first = std::make_shared<MemoryTensorSource>();
    first->add_f32("conv.w", {2}, {1, 2});
    first->add_f32("unrouted", {1}, {3});
    auto second = std::make_shared<MemoryTensorSource>();
    second->add_f32("proj", {1}, {4});
    auto idle = std::make_shared<MemoryTensorSource>();
    // A route maps an outer name to a child index and that child's tensor name. Two routes share
    // "conv.w", while "unrouted" and the child `idle` are reached by none.
    const auto composite = make_composite_tensor_source(
        "packed.bin", {first, second, idle},
        {{"encoder.conv", {0, "conv.w"}}, {"alias.conv", {0, "conv.w"}}, {"decoder.proj", {1, "proj"}}});

    EXPECT_EQ(composite->path(), "packed.bin");
    EXPECT_EQ(composite->info("encoder.conv").name, "encoder.conv");
    EXPECT_EQ(composite->load("alias.conv").info.name, "alias.conv");
    EXPECT_EQ(composite->read_f32("decoder.proj", std::nullopt), std::vector<float>{4});
    std::vector<std::string> names;
    for (const TensorInfo& info : composite->list()) names.push_back(info.name);
    // The routes were given in another order; the list is sorted by outer name.
    EXPECT_EQ(names, (std::vector<std::string>{"alias.conv", "decoder.proj", "encoder.conv"}));
    // The first child does hold this tensor, but without a route it stays hidden.
    EXPECT_FALSE(composite->has("unrouted"));
    EXPECT_FALSE(composite->try_read_f32("unrouted", std::nullopt).has_value());
    EXPECT_EQ(thrown_message([&] { composite->info("unrouted"); }), "missing packed tensor: unrouted");
    EXPECT_EQ(thrown_message([&] { composite->read_i64_scalar("unrouted"); }), "missing packed tensor: unrouted");
    // A child's failure names the child's tensor.
    EXPECT_EQ(thrown_message([&] { composite->read_f32("encoder.conv", std::vector<int64_t>{3}); }),
              "tensor shape mismatch for conv.w");
    composite->release();
    // Once per child, although two routes lead to this one.
    EXPECT_EQ(first->release_count, 1);
    EXPECT_EQ(second->release_count, 1);
    // Children without routes are released as well.
    EXPECT_EQ(idle->release_count, 1);
}

TEST(CompositeTensorSourceTest, routes_must_name_a_child) {
    // With no children even index 0 is out of range.
    EXPECT_EQ(thrown_message([] {
                  make_composite_tensor_source("p", {}, {{"w", {0, "w"}}});
              }),
              "composite tensor route names no child: w");
    EXPECT_EQ(thrown_message([] { make_composite_tensor_source("p", {nullptr}, {}); }),
              "composite tensor source requires non-null children");
}

}  // namespace
}  // namespace engine::assets
