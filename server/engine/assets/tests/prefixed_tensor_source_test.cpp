/*
 * Checks the view that make_prefixed_tensor_source lays over another source. The view lists the
 * tensors below one namespace under shortened names, and puts the prefix back before it passes a
 * request on. A MemoryTensorSource stands underneath, so the tests can see what arrives there,
 * such as release calls and full names in errors. Prefix clean-up, refused prefixes and views over
 * views are covered too.
 */
#include "engine/assets/prefixed_tensor_source.h"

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

std::vector<std::string> names_of(const std::vector<TensorInfo>& infos) {
    std::vector<std::string> names;
    for (const TensorInfo& info : infos) names.push_back(info.name);
    return names;
}

// The names sit close to the edge of a match: "encoderx/d" and "encoder" begin with the prefix
// text but lack the slash after it, and "a/bw" does the same for the prefix a/b.
std::shared_ptr<MemoryTensorSource> packed() {
    auto source = std::make_shared<MemoryTensorSource>();
    source->add_f32("encoder/a", {2, 2}, {1, 2, 3, 4});
    source->add_f32("encoder/b/c", {1}, {5});
    source->add_f32("encoderx/d", {1}, {6});
    source->add_f32("encoder", {1}, {7});
    source->add_f32("a/b/w", {1}, {8});
    source->add_f32("a/bw", {1}, {9});
    return source;
}

TEST(PrefixedTensorSourceTest, a_namespace_shows_its_tensors_under_local_names) {
    const auto source = packed();
    const auto view = make_prefixed_tensor_source(source, "encoder");
    EXPECT_EQ(names_of(view->list()), (std::vector<std::string>{"a", "b/c"}));
    EXPECT_EQ(view->info("a").name, "a");
    EXPECT_EQ(view->info("a").shape, (std::vector<int64_t>{2, 2}));
    EXPECT_EQ(view->load("b/c").info.name, "b/c");
    EXPECT_EQ(view->read_f32("a", std::nullopt), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(view->path(), source->path());
    // Names are taken as local, so this one would mean encoder/encoder/a. The error below likewise
    // repeats the local name as it was given.
    EXPECT_FALSE(view->has("encoder/a"));
    EXPECT_EQ(thrown_message([&] { view->info("encoder/a"); }), "missing tensor in namespace encoder: encoder/a");
    EXPECT_FALSE(view->try_read_f32("d", std::nullopt).has_value());
    // The wrapped source only ever sees full names.
    EXPECT_EQ(thrown_message([&] { view->read_f32("a", std::vector<int64_t>{4}); }),
              "tensor shape mismatch for encoder/a");
    view->release();
    EXPECT_EQ(source->release_count, 1);
}

TEST(PrefixedTensorSourceTest, prefixes_are_normalised_before_matching) {
    const auto source = packed();
    // Backslashes count as slashes, and slashes at either end are dropped, so all four spellings
    // come down to "encoder".
    for (const char* prefix : {"encoder", "/encoder/", "\\encoder\\", "encoder//"}) {
        EXPECT_EQ(names_of(make_prefixed_tensor_source(source, prefix)->list()), (std::vector<std::string>{"a", "b/c"}))
            << prefix;
    }
    // The prefix a\b becomes a/b, which matches a/b/w and leaves "w"; a/bw stays out.
    EXPECT_EQ(names_of(make_prefixed_tensor_source(source, "a\\b")->list()), std::vector<std::string>{"w"});
    // These prefixes hold nothing but separators and are refused once stripped, unlike the truly
    // empty prefix, which asks for no view.
    for (const char* prefix : {"/", "\\\\", "//\\"}) {
        EXPECT_EQ(thrown_message([&] { make_prefixed_tensor_source(source, prefix); }),
                  "packed tensor source prefix is empty");
    }
    // The message shows the cleaned prefix, without the slashes that were passed in.
    EXPECT_EQ(thrown_message([&] { make_prefixed_tensor_source(source, "/decoder/"); }),
              "packed GGUF namespace does not exist: decoder");
}

TEST(PrefixedTensorSourceTest, an_empty_prefix_or_a_null_source_is_no_view) {
    const auto source = packed();
    // Comparing pointers shows that the very same source comes back, not a wrapper around it. A
    // null source is refused even on this path.
    EXPECT_EQ(make_prefixed_tensor_source(source, "").get(), source.get());
    EXPECT_EQ(thrown_message([] { make_prefixed_tensor_source(nullptr, ""); }),
              "prefixed tensor source requires a source");
    EXPECT_EQ(thrown_message([] { make_prefixed_tensor_source(nullptr, "x"); }),
              "prefixed tensor source requires a source");
}

TEST(PrefixedTensorSourceTest, views_nest_and_a_trailing_slash_gives_an_empty_local_name) {
    auto source = packed();
    // Removing "encoder/" from this name leaves an empty string, which must still work as a local
    // name.
    source->add_f32("encoder/", {1}, {10});
    const auto outer = make_prefixed_tensor_source(source, "encoder");
    EXPECT_TRUE(outer->has(""));
    EXPECT_EQ(outer->read_f32("", std::nullopt), std::vector<float>{10});
    // The inner view works on the outer view's local names: "c" becomes "b/c" there and
    // "encoder/b/c" in the source underneath.
    const auto inner = make_prefixed_tensor_source(outer, "b");
    EXPECT_EQ(names_of(inner->list()), std::vector<std::string>{"c"});
    EXPECT_EQ(inner->read_f32("c", std::nullopt), std::vector<float>{5});
}

}  // namespace
}  // namespace engine::assets
