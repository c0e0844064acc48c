// FlowLM runtimes on the tiny synthetic package: attention masks, the weights runtime's checks, the
// step runtime's capacities and cache bookkeeping, and the acoustic driver's stopping rule, noise and
// runtime reuse. Numerical agreement with the torch reference is pocket_tts_parity.py's job.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <ggml.h>
#include <gtest/gtest.h>

#include "engine/core/backend_weight_store.h"
#include "engine/runtime/request_refusal.h"
#include "models/pocket_tts/acoustic_model.h"
#include "models/pocket_tts/flow_lm_step_runtime.h"
#include "models/pocket_tts/voice_state_import.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::thrown_message;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr float kInf = std::numeric_limits<float>::infinity();

// Everything a FlowLM runtime needs, built from the tiny package on a CPU backend. The helpers
// return fixed values, so two calls with the same arguments compare equal, which several tests
// rely on.
struct TinyFlowLM {
    TinyFlowLM()
        : assets(load_pocket_tts_assets(POCKET_TTS_TINY_PACKAGE, "english")),
          config(make_flow_lm_config(*assets)),
          backend(runtime::SessionOptions{runtime::BackendKind::cpu, 0, 1, {}}),
          store(core::make_backend_weight_store(backend.backend.get(), backend.effective_kind(), "test.flow_lm",
                                                16 * kMiB)),
          weights(add_flow_lm_weights(*store, *assets->weights, config, assets->mimi_inner_dim,
                                      assets::TensorStorageType::f32)) {
        // The upload waits for the constructor body because the initialiser of `weights` is what
        // adds the FlowLM weights to the store.
        store->upload();
    }

    // The view context is 1 MiB, far more than the two layers of this model take; the test of
    // small view contexts passes its own size.
    std::shared_ptr<const FlowLMWeightsRuntime> weights_runtime() const {
        return make_flow_lm_weights_runtime(config, weights, assets->host_tensors.bos_emb, backend.effective_kind(),
                                            kMiB);
    }
    // A voice state of `steps` rows of seeded values.
    modules::TransformerKVCacheState voice(int64_t steps) const {
        // Keys and values get the same rows, each layer holding steps * hidden_size floats. The 11
        // * k shift makes the layers differ, so a layer stored in the wrong place would show. Zero
        // steps give empty rows and offset 0.
        modules::TransformerKVCacheState state;
        state.offset = steps;
        for (int64_t k = 0; k < config.num_layers; ++k) {
            std::vector<float> rows(static_cast<size_t>(steps * config.hidden_size));
            for (size_t i = 0; i < rows.size(); ++i) {
                rows[i] = std::sin(0.37f * static_cast<float>(i + 11 * k));
            }
            state.layers.push_back({steps, rows, rows});
        }
        return state;
    }
    // The first `count` rows of the conditioner's embedding table, flattened, stand in for
    // embedded text. `count` must stay within the table; the tests here take at most 6 rows.
    std::vector<float> rows(int64_t count) const {
        const auto& table = assets->host_tensors.conditioner_embedding.values;
        return {table.begin(), table.begin() + count * config.hidden_size};
    }

    // Members are initialised in this order whatever the constructor's list says. Each initialiser
    // reads members declared above it: the config needs the assets, the store needs the backend,
    // and the weights need the store, assets and config. Moving a declaration would read a member
    // before it exists.
    std::shared_ptr<const PocketTTSAssets> assets;
    FlowLMConfig config;
    runtime::SessionBackend backend;
    std::shared_ptr<core::BackendWeightStore> store;
    FlowLMWeights weights;
};

// The static is constructed on first use and once only, so the tests share one load and one
// upload. It is const, which is why a test that wants another configuration changes a copy.
const TinyFlowLM& tiny() {
    static const TinyFlowLM model;
    return model;
}

TEST(FlowLMMasks, PromptAndStepMasksOpenWhatEachRowMaySee) {
    // Prefix of 4 valid steps, R = 4, P = 5, 3 prompt steps: 5 rows of 9 columns.
    const std::vector<float> mask = build_prompt_attention_mask(4, 4, 3, 5);
    ASSERT_EQ(mask.size(), 45u);
    // Collects the columns a row may attend to. The mask is added to attention scores, so 0 leaves
    // a column open and minus infinity shuts it.
    auto open = [&](int64_t row) {
        std::vector<int> columns;
        for (int64_t c = 0; c < 9; ++c) {
            if (mask[static_cast<size_t>(row * 9 + c)] == 0.0f) {
                columns.push_back(static_cast<int>(c));
            }
        }
        return columns;
    };
    // Columns 0 to 3 are the prefix and column 4 + r belongs to prompt row r. Row 0 therefore sees
    // the prefix and itself, and row 2 also sees rows 0 and 1.
    EXPECT_EQ(open(0), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(open(2), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    // Rows 3 and 4 are padding, past the 3 prompt steps. Each opens just its own column, 4 + 3 = 7
    // and 4 + 4 = 8, because a softmax over a row that is minus infinity throughout would give
    // NaN.
    EXPECT_EQ(open(3), (std::vector<int>{7}));
    EXPECT_EQ(open(4), (std::vector<int>{8}));
    // Column 6 belongs to prompt row 2, which row 1 must not see ahead of time.
    EXPECT_EQ(mask[1 * 9 + 6], -kInf);
    EXPECT_EQ(build_step_attention_mask(2, 4), (std::vector<float>{0, 0, -kInf, -kInf}));
    // One broken rule per case: a negative count of valid steps, 6 prompt steps in a capacity of
    // 5, 5 valid steps in a prefix of 4, and a negative prefix capacity.
    for (auto bad : {std::array<int64_t, 4>{-1, 4, 3, 5}, {4, 4, 6, 5}, {5, 4, 3, 5}, {0, -1, 0, 5}}) {
        EXPECT_EQ(thrown_message([&] { build_prompt_attention_mask(bad[0], bad[1], bad[2], bad[3]); }),
                  "FlowLM prompt attention mask received invalid capacities");
    }
    EXPECT_EQ(thrown_message([] { build_step_attention_mask(5, 4); }),
              "FlowLM step attention mask requires valid_steps within cache_steps");
}

TEST(FlowLMWeightsRuntime, RefusesWeightsThatDoNotFitTheConfiguration) {
    const TinyFlowLM& m = tiny();
    // The configuration now asks for four more flow layers than the weights hold, so the two
    // counts disagree.
    FlowLMConfig deeper = m.config;
    deeper.flow_layers = m.config.flow_layers + 4;
    EXPECT_EQ(thrown_message([&] {
                  make_flow_lm_weights_runtime(deeper, m.weights, m.assets->host_tensors.bos_emb, m.backend.kind, kMiB);
              }),
              "PocketTTS FlowNet residual layer count does not match config");
    std::vector<float> short_bos(m.assets->host_tensors.bos_emb);
    short_bos.pop_back();
    EXPECT_EQ(
        thrown_message([&] { make_flow_lm_weights_runtime(m.config, m.weights, short_bos, m.backend.kind, kMiB); }),
        "flow_lm.bos_emb must have shape [latent_dim]");
    // One transformer layer more than the weights contain. The 1 MiB view context has room for a
    // third layer, so it is the missing weights that fail here, and they do so with
    // std::out_of_range instead of a worded message.
    FlowLMConfig wider = m.config;
    wider.num_layers = m.config.num_layers + 1;
    EXPECT_THROW(make_flow_lm_weights_runtime(wider, m.weights, m.assets->host_tensors.bos_emb, m.backend.kind, kMiB),
                 std::out_of_range);
}

// A view context too small for the layers once reached ggml, which ends the process when a context is full.
TEST(FlowLMWeightsRuntime, ViewContextTooSmallForTheLayersIsRefusedBeforeAnythingIsBuilt) {
    const TinyFlowLM& m = tiny();
    // Each layer is charged three tensor headers, so two layers need exactly 2 * per_layer bytes.
    // The cases and the two calls at the end probe that limit from both sides.
    const uint64_t per_layer = 3 * ggml_tensor_overhead();
    const std::string option = " MiB of view context; pocket_tts.flow_weights_view_context_mb gives ";
    struct Case {
        int64_t layers;
        uint64_t bytes;
        std::string message;
    };
    // The need is rounded up to whole MiB and the given size down, so one byte too few reads as
    // needs 1, gives 0. With 2^62 layers the byte count passes 2^64, which is 2^44 MiB, so the
    // message states that bound instead of a figure.
    const Case cases[] = {
        {2, 2 * per_layer, "no error"},
        {2, 2 * per_layer - 1, "FlowLM weights runtime needs 1" + option + "0 MiB"},
        {2000, kMiB,
         "FlowLM weights runtime needs " + std::to_string((2000 * per_layer + kMiB - 1) / kMiB) + option + "1 MiB"},
        {int64_t{1} << 62, 4096 * kMiB, "FlowLM weights runtime needs more than 2^44" + option + "4096 MiB"},
    };
    for (const Case& c : cases) {
        FlowLMConfig config = m.config;
        config.num_layers = c.layers;
        EXPECT_EQ(
            thrown_message<runtime::RequestRefusal>([&] { require_flow_lm_weights_view_capacity(config, c.bytes); }),
            c.message)
            << c.layers << " layers in " << c.bytes << " bytes";
    }
    // The tiny model's own two layers, one byte short: refused as the client's choice, not built.
    EXPECT_THROW(make_flow_lm_weights_runtime(m.config, m.weights, m.assets->host_tensors.bos_emb, m.backend.kind,
                                              2 * per_layer - 1),
                 runtime::RequestRefusal);
    EXPECT_NE(make_flow_lm_weights_runtime(m.config, m.weights, m.assets->host_tensors.bos_emb, m.backend.kind,
                                           2 * per_layer),
              nullptr);
}

TEST(FlowLMStepRuntime, PromptPrimesTheCacheAndStepsAppendUntilItIsFull) {
    const TinyFlowLM& m = tiny();
    const int64_t latent = m.config.latent_dim;
    // C = R 4 + P 5 + 2 steps.
    FlowLMStepRuntime runtime(m.config, m.backend, m.weights_runtime(), 11, 5, 4, 64 * kMiB);
    // The first input latent is NaN throughout. The finite end-of-speech logit expected further
    // down shows that the NaN does not carry through the network.
    const std::vector<float> start(static_cast<size_t>(latent), std::nanf(""));
    const std::vector<float> noise(static_cast<size_t>(latent), 0.1f);
    EXPECT_EQ(thrown_message([&] { runtime.run_in_place(start, noise); }),
              "FlowLM cached step runtime must be primed with apply_prompt before run_in_place");

    // Each row breaks one rule of a runtime with P = 5 and R = 4: 6 prompt steps, no prompt steps,
    // a voice of 5 rows, a voice of 2 rows that leaves the prefix part empty, and 2 rows of
    // embeddings declared as 3 steps.
    const struct {
        std::vector<float> embeddings;
        int64_t steps, prefix;
        const char* message;
    } refusals[] = {
        {m.rows(6), 6, 4, "FlowLM prompt runtime step count exceeds prepared capacity"},
        {{}, 0, 4, "FlowLM prompt runtime step count exceeds prepared capacity"},
        {m.rows(3), 3, 5, "FlowLM prompt runtime prefix state exceeds prepared capacity"},
        {m.rows(3), 3, 2, "FlowLM prompt runtime prefix state must fill the prefix capacity"},
        {m.rows(2), 3, 4, "FlowLM prompt runtime input embedding count mismatch"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(thrown_message([&] { runtime.apply_prompt(r.embeddings, r.steps, m.voice(r.prefix)); }), r.message);
    }

    // This call succeeds on the same runtime, so the refused prompts above did not spoil it.
    runtime.apply_prompt(m.rows(3), 3, m.voice(4));
    // 4 voice rows and 3 prompt rows make 7. The two unused rows of the prompt capacity are not
    // counted, so the next step goes straight after the prompt.
    EXPECT_EQ(runtime.kv_cache().offset(), 7);
    EXPECT_EQ(runtime.kv_cache().valid_steps(), 7);
    // The voice rows are kept as imported, the prompt rows follow them directly.
    const modules::TransformerKVCacheState state = runtime.kv_cache().export_state();
    // Four rows of 64 values, the hidden size of the tiny model. Layer 1 is compared because its
    // seeded rows differ from those of layer 0.
    EXPECT_EQ(std::vector<float>(state.layers[1].keys.begin(), state.layers[1].keys.begin() + 4 * 64),
              m.voice(4).layers[1].keys);

    std::vector<float> too_long(static_cast<size_t>(latent + 1), 0.0f);
    EXPECT_EQ(thrown_message([&] { runtime.run_in_place(too_long, noise); }),
              "PocketTTS input latent has unexpected size");
    const FlowLMStepOutput first = runtime.run_in_place(start, noise);
    EXPECT_EQ(first.latent.size(), static_cast<size_t>(latent));
    EXPECT_TRUE(std::isfinite(first.eos_logit));
    // 7 becomes 8 after one successful step, which also shows that the refused latent above
    // appended nothing.
    EXPECT_EQ(runtime.kv_cache().valid_steps(), 8);
    // The cache has 11 - 7 = 4 free rows: the 2 meant for steps and the 2 that the shorter prompt
    // left over.
    runtime.run_in_place(first.latent, noise);
    // Rows 7 .. 10 are used: after four steps the cache is full and a fifth step is refused.
    runtime.run_in_place(first.latent, noise);
    runtime.run_in_place(first.latent, noise);
    EXPECT_EQ(thrown_message([&] { runtime.run_in_place(first.latent, noise); }),
              "TransformerKVCache direct append exceeds cache capacity");

    // A new prompt starts over: the same inputs give the same first step.
    runtime.apply_prompt(m.rows(3), 3, m.voice(4));
    EXPECT_EQ(runtime.run_in_place(start, noise).latent, first.latent);

    // With a prompt capacity of 0 the runtime has no prompt support, so even a one-row prompt with
    // an empty voice is refused.
    FlowLMStepRuntime without_prompt(m.config, m.backend, m.weights_runtime(), 4, 0, 0, 16 * kMiB);
    EXPECT_EQ(thrown_message([&] { without_prompt.apply_prompt(m.rows(1), 1, m.voice(0)); }),
              "FlowLM prompt runtime was not initialized with prompt support");
}

// A step attends the rows in use rounded up to a bucket; the rows past them are masked, so a runtime whose
// capacity cuts the bucket short (66 rows) steps as one attending 128, across the first bucket's end.
TEST(FlowLMStepRuntime, StepsAttendTheSameRowsWhateverTheirBucket) {
    const TinyFlowLM& m = tiny();
    // The rounding gets coarser as the cache fills: 65 goes to 128, 513 to 640 and 1025 to 1280.
    // The capacity caps the result, so 1 of 4 attends 4, 65 of 66 attends 66, and 1024 of 1000
    // attends 1000.
    const struct {
        int64_t rows, capacity, attended;
    } buckets[] = {{1, 4, 4},        {1, 1000, 64},      {64, 1000, 64},     {65, 1000, 128},
                   {513, 1000, 640}, {1024, 1000, 1000}, {1025, 4096, 1280}, {65, 66, 66}};
    for (const auto& b : buckets) {
        EXPECT_EQ(flow_lm_step_attended_rows(b.rows, b.capacity), b.attended) << b.rows << " of " << b.capacity;
    }
    const int64_t latent = m.config.latent_dim;
    const std::vector<float> noise(static_cast<size_t>(latent), 0.3f);
    std::vector<std::vector<float>> latents[2];
    // The wide runtime gets just the context it counts and fills its cache, through four step graphs.
    const int64_t capacities[] = {200, 66};
    const int64_t steps[] = {137, 3};
    for (int r = 0; r < 2; ++r) {
        const uint64_t bytes = flow_lm_step_context_bytes(m.config, m.config.num_layers, capacities[r], 3, 60);
        FlowLMStepRuntime runtime(m.config, m.backend, m.weights_runtime(), capacities[r], 3, 60, bytes);
        runtime.apply_prompt(m.rows(3), 3, m.voice(60));
        std::vector<float> x(static_cast<size_t>(latent), std::nanf(""));
        // Row 63 is the 64th and still fits the first bucket. Row 64 is the 65th, where the wide
        // runtime goes on to 128 attended rows and the cut one to 66. Each latent feeds the next
        // step, so a difference would also carry forward.
        for (int64_t step = 0; step < steps[r]; ++step) {  // rows 63, 64, 65, ...
            x = runtime.run_in_place(x, noise).latent;
            latents[r].push_back(x);
        }
        EXPECT_EQ(runtime.kv_cache().valid_steps(), 63 + steps[r]);
    }
    // The cut runtime has room for three steps, so only these can be compared. A small tolerance
    // is allowed because sums over graphs of different widths may round differently.
    for (int step = 0; step < 3; ++step) {
        const std::vector<float>& wide = latents[0][static_cast<size_t>(step)];
        const std::vector<float>& cut = latents[1][static_cast<size_t>(step)];
        ASSERT_EQ(wide.size(), cut.size());
        for (size_t i = 0; i < wide.size(); ++i) {
            EXPECT_NEAR(wide[i], cut[i], 1e-5f) << "step " << step << ", value " << i;
        }
    }
}

TEST(FlowLMStepRuntime, SizesTheContextCannotHoldAreRefusedBeforeBuilding) {
    const TinyFlowLM& m = tiny();
    const auto layers = static_cast<int64_t>(m.config.num_layers);
    // The counted size is enough to build each runtime (ggml would end the process otherwise), and one
    // byte less is refused with a message naming the option.
    const std::array<int64_t, 3> sizes[] = {{11, 5, 4}, {1, 0, 0}, {3300, 64, 512}};
    for (const auto& [cache, prompt, prefix] : sizes) {
        const uint64_t bytes = flow_lm_step_context_bytes(m.config, layers, cache, prompt, prefix);
        EXPECT_NO_THROW(FlowLMStepRuntime(m.config, m.backend, m.weights_runtime(), cache, prompt, prefix, bytes))
            << cache;
        const std::string message = thrown_message(
            [&] { FlowLMStepRuntime(m.config, m.backend, m.weights_runtime(), cache, prompt, prefix, bytes - 1); });
        // The needed figure in the middle is left out of this comparison; the check with 1500000
        // rows below spells it out, rounded up to whole MiB. The given size is rounded down.
        EXPECT_TRUE(message.starts_with("FlowLM step runtime needs ") &&
                    message.ends_with(" MiB of graph context; pocket_tts.flow_step_graph_context_mb gives " +
                                      std::to_string((bytes - 1) / kMiB) + " MiB"))
            << message;
    }
    // A step budget of a million, as a request once asked for, takes a step graph per attended size: refused
    // by arithmetic when they do not fit, as are absurd depths.
    EXPECT_EQ(thrown_message([&] { require_flow_lm_step_capacity(m.config, 24, 1500000, 64, 0, 32 * kMiB); }),
              "FlowLM step runtime needs " +
                  std::to_string((flow_lm_step_context_bytes(m.config, 24, 1500000, 64, 0) + kMiB - 1) / kMiB) +
                  " MiB of graph context; pocket_tts.flow_step_graph_context_mb gives 32 MiB");
    // 2^40 rows give a need above 2^32 MiB, that is 2^52 bytes, and the message then names the
    // bound and not a number.
    EXPECT_EQ(thrown_message([&] { require_flow_lm_step_capacity(m.config, 2, int64_t{1} << 40, 64, 0, 256 * kMiB); }),
              "FlowLM step runtime needs more than 2^32 MiB of graph context; pocket_tts.flow_step_graph_context_mb "
              "gives 256 MiB");
    // Depth meets another limit, the 32768 nodes of one graph, which 100000 layers pass even at a
    // single node each. The message names no option, since a larger context would not help.
    EXPECT_EQ(thrown_message([&] { require_flow_lm_step_capacity(m.config, 100000, 16, 8, 0, 256 * kMiB); }),
              "FlowLM step graph of 100000 layers and 2 flow blocks exceeds the graph size of 32768 nodes");
}

// The fixed seed makes equal plans draw equal noise, so runs can be compared value for value.
// Fields not set here keep their defaults.
PocketTTSGenerationPlan plan_of(int32_t max_steps, float eos_threshold, int32_t frames_after_eos) {
    PocketTTSGenerationPlan plan;
    plan.max_steps = max_steps;
    plan.eos_threshold = eos_threshold;
    plan.frames_after_eos = frames_after_eos;
    plan.seed = 99;
    return plan;
}

TEST(AcousticModel, EndOfSpeechRuleKeepsTheRightSteps) {
    const TinyFlowLM& m = tiny();
    AcousticModel model(m.config);
    const FlowLMBinding binding{m.backend, m.weights, m.assets->host_tensors.bos_emb};
    const std::vector<float> text = m.rows(4);
    const modules::TransformerKVCacheState voice = m.voice(3);
    // Each plan is prepared with the same capacities: 8 prompt rows for a text of 4, exactly the 3
    // voice rows, and 12 steps. Only the plan can therefore change the outcome.
    auto generate = [&](const PocketTTSGenerationPlan& plan) {
        const AcousticPreparation prepared =
            model.prepare(binding, m.assets.get(), text, voice, plan, {8, 3, 12}, kMiB, 64 * kMiB);
        return model.generate(prepared, text, voice, plan);
    };
    // The logits stay below a threshold of 1e9, so this run takes its full 12 steps and is the
    // baseline for the comparisons below.
    const AcousticLatents all = generate(plan_of(12, 1e9f, 0));
    ASSERT_EQ(all.steps, 12);
    // End of speech seen at the first step: nothing kept with 0 frames after it, three with 3.
    EXPECT_EQ(thrown_message([&] { generate(plan_of(12, -1e9f, 0)); }), "PocketTTS acoustic model produced no latents");
    EXPECT_EQ(generate(plan_of(12, -1e9f, 3)).steps, 3);
    // A threshold between the two largest logits is first crossed at the largest one's step k: steps 0 .. k + 1
    // are kept with two frames after the end of speech, and they are the same as without a stop.
    std::vector<float> sorted = all.eos_logits;
    std::sort(sorted.begin(), sorted.end());
    // The midpoint lies below the largest logit and above the rest, so the crossing can happen at
    // one step only.
    const float threshold = (sorted[sorted.size() - 1] + sorted[sorted.size() - 2]) / 2;
    const auto peak = std::max_element(all.eos_logits.begin(), all.eos_logits.end()) - all.eos_logits.begin();
    const AcousticLatents stopped = generate(plan_of(12, threshold, 2));
    // The steps kept are k + frames_after_eos, at most max_steps. A peak at step 5 would keep 7
    // steps, and one at step 11 would keep 12, not 13.
    EXPECT_EQ(stopped.steps, std::min<int64_t>(peak + 2, 12));
    // A step is 8 latent values, so this compares the leading steps of the baseline.
    EXPECT_EQ(std::vector<float>(all.latents.begin(), all.latents.begin() + stopped.steps * 8), stopped.latents);
    // A logit equal to the threshold does not end speech.
    EXPECT_EQ(generate(plan_of(12, sorted.back(), 0)).steps, 12);
    // Same seed, same latents; a noise schedule replaces the drawn noise whatever the temperature.
    EXPECT_EQ(generate(plan_of(12, 1e9f, 0)).latents, all.latents);
    PocketTTSGenerationPlan scheduled = plan_of(2, 1e9f, 0);
    scheduled.temperature = 1e-6f;
    // Three vectors of 8 values for a plan of two steps: a schedule longer than the plan is
    // accepted.
    scheduled.noise_schedule.assign(3 * 8, 0.25f);
    const AcousticLatents fixed = generate(scheduled);
    EXPECT_EQ(fixed.steps, 2);
    // 16 values are the first two baseline steps. They come from drawn noise, so a run that really
    // used the schedule must differ.
    EXPECT_NE(std::vector<float>(all.latents.begin(), all.latents.begin() + 16), fixed.latents);
}

TEST(AcousticModel, RefusesBadPlansAndReusesRuntimesThatFit) {
    const TinyFlowLM& m = tiny();
    AcousticModel model(m.config);
    const FlowLMBinding binding{m.backend, m.weights, m.assets->host_tensors.bos_emb};
    const std::vector<float> text = m.rows(4);
    const PocketTTSGenerationPlan plan = plan_of(10, 1e9f, 0);
    EXPECT_EQ(model.prepared_prompt_capacity(), 0);

    // The capacities are prompt rows, voice rows and steps. The rows fail in turn on no steps, 4
    // text rows in 3, 3 voice rows in 2, 10 steps in 9, and 65 floats, which is one more than a
    // row of 64.
    const struct {
        std::vector<float> text;
        int32_t max_steps;
        AcousticCapacities capacities;
        int64_t voice_steps;
        const char* message;
    } refusals[] = {
        {text, 0, {8, 3, 10}, 3, "PocketTTS acoustic max_steps must be positive"},
        {m.rows(4), 10, {3, 3, 10}, 3, "PocketTTS acoustic prompt_capacity must cover prompt_steps"},
        {text, 10, {8, 2, 10}, 3, "PocketTTS acoustic initial_cache_capacity must cover initial_cache_steps"},
        {text, 10, {8, 3, 9}, 3, "PocketTTS acoustic max_steps_capacity must cover max_steps"},
        {std::vector<float>(65),
         10,
         {8, 3, 10},
         3,
         "PocketTTS acoustic text embeddings must be a multiple of hidden_size"},
    };
    for (const auto& r : refusals) {
        PocketTTSGenerationPlan p = plan;
        p.max_steps = r.max_steps;
        EXPECT_EQ(thrown_message([&] {
                      model.prepare(binding, m.assets.get(), r.text, m.voice(r.voice_steps), p, r.capacities, kMiB,
                                    64 * kMiB);
                  }),
                  r.message);
    }
    // Still 0, so a refused prepare leaves no runtime behind that a later call could take for a
    // usable one.
    EXPECT_EQ(model.prepared_prompt_capacity(), 0);

    const AcousticPreparation first =
        model.prepare(binding, m.assets.get(), text, m.voice(3), plan, {8, 3, 10}, kMiB, 64 * kMiB);
    EXPECT_EQ(first.prompt_steps, 4);
    // The capacity held is the 8 asked for, not the 4 rows the text uses; later requests are
    // measured against it.
    EXPECT_EQ(model.prepared_prompt_capacity(), 8);
    EXPECT_EQ(model.prepared_max_steps_capacity(), 10);
    // Smaller or equal needs reuse the runtime; a voice of another length needs a new one.
    EXPECT_EQ(
        model.prepare(binding, m.assets.get(), m.rows(2), m.voice(3), plan_of(6, 1e9f, 0), {4, 3, 6}, kMiB, 64 * kMiB)
            .step_runtime,
        first.step_runtime);
    // The voice must fill the prefix part of the cache exactly, so a runtime made for 3 rows
    // cannot take 5, nor could a larger one take 3.
    EXPECT_NE(model.prepare(binding, m.assets.get(), text, m.voice(5), plan, {8, 5, 10}, kMiB, 64 * kMiB).step_runtime,
              first.step_runtime);

    PocketTTSGenerationPlan bad = plan;
    bad.temperature = 0.0f;
    // Prepared again for 3 voice rows, since the model last prepared for 5. The good plan is used
    // here, so the errors below come from generate itself.
    const AcousticPreparation prepared =
        model.prepare(binding, m.assets.get(), text, m.voice(3), plan, {8, 3, 10}, kMiB, 64 * kMiB);
    EXPECT_EQ(thrown_message([&] { model.generate(prepared, text, m.voice(3), bad); }),
              "PocketTTS acoustic temperature must be positive");
    bad = plan;
    // 9 vectors for 10 steps is one too few. The next schedule has 81 values, enough for 10 steps
    // but not a whole number of vectors.
    bad.noise_schedule.assign(9 * 8, 0.0f);
    EXPECT_EQ(thrown_message([&] { model.generate(prepared, text, m.voice(3), bad); }),
              "PocketTTS acoustic noise_schedule must provide at least max_steps latent noise vectors");
    bad.noise_schedule.assign(10 * 8 + 1, 0.0f);
    EXPECT_EQ(thrown_message([&] { model.generate(prepared, text, m.voice(3), bad); }),
              "PocketTTS acoustic noise_schedule must be a multiple of latent_size");
    // A default-constructed preparation carries no step runtime and is refused before generation
    // starts.
    EXPECT_EQ(thrown_message([&] { model.generate(AcousticPreparation{}, text, m.voice(3), plan); }),
              "PocketTTS acoustic runtime is not initialized");
    model.reset();
    EXPECT_EQ(model.prepared_prompt_capacity(), 0);
}

}  // namespace
}  // namespace engine::models::pocket_tts
