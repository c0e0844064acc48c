/*
 * Exercises the key/value cache on tensors in a real CPU buffer, so imports and exports pass
 * through backend memory. A helper allocates the tensors and fills them with garbage, another
 * makes layer states with predictable numbers, and the tests read results back both through the
 * cache and directly from the tensors. Besides the exact error messages, they fix what a failed
 * import leaves behind and how the two counters move.
 */
#include "engine/modules/transformer_kv_cache.h"

#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/modules/tests/module_test_support.h"
#include "engine/runtime/tensor_io.h"
#include "test_support/cpu_backend_tensors.h"
#include "test_support/thrown_message.h"

namespace engine::modules {
namespace {

using engine::testing::thrown_message;

// Cache tensors of `layers` layers, [capacity, step_elems] each, allocated in one CPU buffer.
struct CacheTensors {
    CacheTensors(int layers, int64_t capacity, int64_t step_elems, ggml_type type = GGML_TYPE_F32) {
        const ModuleBuildContext ctx{cpu.context(), "kv_cache_test", runtime::BackendKind::cpu};
        for (int i = 0; i < layers; ++i) {
            keys.push_back(new_logical_tensor(ctx, type, {capacity, step_elems}));
            values.push_back(new_logical_tensor(ctx, type, {capacity, step_elems}));
        }
        // The tensors must all be created before this call, since it gives them their memory.
        ggml_backend_buffer_clear(cpu.allocate(), 0x7f);  // garbage, so zeroing is visible
    }
    // Declared before the handles so that it is destroyed after them: keys and values refer to
    // tensors in its context.
    engine::testing::CpuBackendTensors cpu{64 * ggml_tensor_overhead()};
    std::vector<LogicalTensor> keys, values;
};

// Values are the negated keys, so a mix-up of the two would show. With valid 2, step_elems 3 and
// base 1 the keys are 1 to 6 and the values -1 to -6; with valid 0 both vectors stay empty.
TransformerKVCacheLayerState layer_state(int64_t valid, int64_t step_elems, float base) {
    TransformerKVCacheLayerState s;
    s.valid_steps = valid;
    for (int64_t i = 0; i < valid * step_elems; ++i) {
        s.keys.push_back(base + float(i));
        s.values.push_back(-base - float(i));
    }
    return s;
}

TEST(TransformerKVCache, construction_checks_step_size_layer_pairs_types_and_sizes) {
    CacheTensors f32(2, 4, 3);
    CacheTensors f16(1, 4, 3, GGML_TYPE_F16);
    // Five steps of 3 make 15 elements, where a cache of capacity 4 needs exactly 12.
    CacheTensors wrong_size(1, 5, 3);
    EXPECT_EQ(thrown_message([&] { TransformerKVCache(4, 0, f32.keys, f32.values); }),
              "TransformerKVCache requires positive step_elems");
    EXPECT_EQ(thrown_message([&] { TransformerKVCache(4, 3, f32.keys, {f32.values[0]}); }),
              "TransformerKVCache key/value layer counts must match");
    EXPECT_EQ(thrown_message([&] { TransformerKVCache(4, 3, f16.keys, f16.values); }),
              "TransformerKVCache requires f32 cache tensors");
    // Here only bf16 is allowed, so f16 is still refused. The wording changes because a flag is
    // set, not because of the tensor's type.
    EXPECT_EQ(thrown_message([&] { TransformerKVCache(4, 3, f16.keys, f16.values, false, true); }),
              "TransformerKVCache supports only f32/f16/bf16 cache tensors when enabled");
    EXPECT_EQ(thrown_message([&] { TransformerKVCache(4, 3, wrong_size.keys, wrong_size.values); }),
              "TransformerKVCache tensors must hold capacity * step_elems elements");
    // The constructor takes its vectors by value, so the handles in f32 remain usable after the
    // earlier attempts and can be compared with the cache's own below.
    const TransformerKVCache cache(4, 3, f32.keys, f32.values);
    EXPECT_THROW(cache.key_cache(2), std::out_of_range);
    EXPECT_EQ(cache.key_cache(1).tensor, f32.keys[1].tensor);
}

TEST(TransformerKVCache, export_after_import_returns_the_same_state_and_zeroes_the_rest) {
    for (const ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        CacheTensors t(2, 4, 3, type);
        TransformerKVCache cache(4, 3, t.keys, t.values, type == GGML_TYPE_F16);
        EXPECT_EQ(cache.export_state().layers.size(), 2u);
        // With no valid steps the export leaves the vectors empty, so the garbage in the fresh
        // tensors never shows up in a snapshot.
        EXPECT_TRUE(cache.export_state().layers[0].keys.empty());

        // Offset 17 with only 2 valid steps shows that the absolute position is stored as given
        // and not derived from the number of steps held.
        TransformerKVCacheState state{17, {layer_state(2, 3, 1.0f), layer_state(2, 3, 100.0f)}};
        cache.import_state(state);
        EXPECT_EQ(cache.valid_steps(), 2);
        EXPECT_EQ(cache.offset(), 17);
        const TransformerKVCacheState back = cache.export_state();
        EXPECT_EQ(back.offset, 17);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(back.layers[i].valid_steps, 2);
            EXPECT_EQ(back.layers[i].keys, state.layers[i].keys);  // small integers are exact in f16 too
            EXPECT_EQ(back.layers[i].values, state.layers[i].values);
        }
        // Read past the cache on purpose: export_state() cuts off everything behind the valid
        // steps, so only the raw tensor can show whether the rest was zeroed. Of its 12 values, 2
        // * 3 = 6 are valid and the last 6 must be 0.
        const std::vector<float> whole = type == GGML_TYPE_F16 ? runtime::read_tensor_f16_as_f32(t.keys[1].tensor)
                                                               : runtime::read_tensor_f32(t.keys[1].tensor);
        EXPECT_EQ(std::vector<float>(whole.begin() + 6, whole.end()), std::vector<float>(6, 0.0f));

        // A state of zero steps is still written, so all 12 elements of each tensor become 0 and
        // the previous contents are gone.
        cache.import_state({5, {layer_state(0, 3, 0), layer_state(0, 3, 0)}});
        EXPECT_EQ(cache.valid_steps(), 0);
        EXPECT_EQ(cache.offset(), 5);
        const std::vector<float> cleared = type == GGML_TYPE_F16 ? runtime::read_tensor_f16_as_f32(t.values[0].tensor)
                                                                 : runtime::read_tensor_f32(t.values[0].tensor);
        EXPECT_EQ(cleared, std::vector<float>(12, 0.0f));
    }
}

TEST(TransformerKVCache, inconsistent_states_fail_after_earlier_layers_are_written) {
    CacheTensors t(2, 4, 3);
    TransformerKVCache cache(4, 3, t.keys, t.values);
    EXPECT_EQ(thrown_message([&] {
                  cache.import_state({0, {layer_state(1, 3, 1)}});
              }),
              "TransformerKVCache state layer count does not match cache layer count");
    EXPECT_EQ(thrown_message([&] {
                  cache.import_state({0, {layer_state(5, 3, 1), layer_state(5, 3, 1)}});
              }),
              "TransformerKVCache state valid_steps exceeds cache capacity");
    EXPECT_EQ(thrown_message([&] {
                  // The mismatch sits in layer 1, so the loop finds it only after layer 0 has been
                  // copied out.
                  cache.import_state({3, {layer_state(2, 3, 1), layer_state(1, 3, 1)}});
              }),
              "TransformerKVCache requires consistent valid_steps across all layers");
    // Element 5 is the last of layer 0's two steps: base 1 plus 5 gives 6. The offset below
    // likewise comes from the failed state, so a caller must import again before using the cache.
    EXPECT_EQ(runtime::read_tensor_f32(t.keys[0].tensor)[5], 6.0f);  // layer 0 was written
    EXPECT_EQ(cache.offset(), 3);
    TransformerKVCacheLayerState uneven = layer_state(1, 3, 1);
    uneven.values.pop_back();
    EXPECT_EQ(thrown_message([&] {
                  cache.import_state({0, {uneven, uneven}});
              }),
              "TransformerKVCache source key/value sizes must match");
    // Dropping one entry from both sides keeps the pair equal at 2 and 2, which passes the
    // key/value comparison and reaches the check against 1 * 3 = 3.
    TransformerKVCacheLayerState short_state = layer_state(1, 3, 1);
    short_state.keys.pop_back();
    short_state.values.pop_back();
    EXPECT_EQ(thrown_message([&] {
                  cache.import_state({0, {short_state, short_state}});
              }),
              "TransformerKVCache source tensors do not match valid_steps * step_elems");
}

TEST(TransformerKVCache, advance_commits_steps_up_to_capacity) {
    CacheTensors t(1, 10, 2);
    TransformerKVCache cache(10, 2, t.keys, t.values);
    cache.advance(0);
    cache.advance(-3);
    EXPECT_EQ(cache.valid_steps(), 0);
    // Nine steps and then one fill the capacity of 10 exactly, which is allowed; the next single
    // step is refused and leaves the counters as they were.
    cache.advance(9);
    cache.advance(1);
    EXPECT_EQ(cache.valid_steps(), 10);
    EXPECT_EQ(cache.offset(), 10);
    EXPECT_EQ(thrown_message([&] { cache.advance(1); }), "TransformerKVCache direct append exceeds cache capacity");
    EXPECT_EQ(cache.valid_steps(), 10);
}

}  // namespace
}  // namespace engine::modules
