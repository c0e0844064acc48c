/*
 * Turns the string options of a session and of a request into typed values. Session options are
 * read first and once; their voice folder then decides which paths a request may name. Request
 * options come in two steps: the prepare reader fills most of the synthesis request and hands back
 * an export path, and the run reader later sets what may change from run to run. Bad session
 * values throw runtime errors, while the range and path checks on requests throw refusals.
 */
#include "models/pocket_tts/pocket_tts_options.h"

#include <stdexcept>

#include "engine/runtime/compute_backend.h"
#include "engine/runtime/option_accessors.h"
#include "engine/runtime/request_refusal.h"
#include "models/pocket_tts/generation_plan.h"

namespace engine::models::pocket_tts {
namespace {

using assets::TensorStorageType;
using runtime::OptionMap;

constexpr uint64_t kMiB = 1024 * 1024;

// The default is given in MiB and turned into bytes here, because option_megabytes takes its
// default in bytes: 64 becomes 67108864.
uint64_t megabytes(const OptionMap& values, std::string_view name, uint64_t default_mib) {
    return runtime::option_megabytes(values, {name}, default_mib * kMiB);
}

// `name` is the option as the caller spelled it and opens the error message. `matmul` widens the
// accepted set by bf16 and q8_0, so q8_0 passes for matrix weights and throws for convolution
// weights.
TensorStorageType storage_type(const std::string& name, const std::string& text, bool matmul) {
    const TensorStorageType type = assets::parse_tensor_storage_type(text);
    const bool allowed = type == TensorStorageType::native || type == TensorStorageType::f32 ||
                         type == TensorStorageType::f16 ||
                         (matmul && (type == TensorStorageType::bf16 || type == TensorStorageType::q8_0));
    if (!allowed) {
        throw std::runtime_error(name + (matmul ? " currently supports only native, f32, f16, bf16, and q8_0"
                                                : " currently supports only native, f32, and f16"));
    }
    return type;
}

// Symbolic links in the existing part of the path are resolved, so a link cannot lead out of a folder.
std::filesystem::path normalized(const std::filesystem::path& path) {
    // weakly_canonical accepts a path whose last parts do not exist yet, which an export file
    // needs before it is written. A relative path is taken from the process's working directory,
    // not from the model folder.
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
}

// A request path that may only read inside the model's folder or the voice folder.
std::filesystem::path readable_path(const std::string& name, const std::string& text,
                                    const PocketTTSSessionOptions& session, const std::filesystem::path& model_folder) {
    const std::filesystem::path path(text);
    // The model folder is tested first; without a voice folder it is the only place allowed. The
    // path returned is the resolved one, so later code opens what was checked and not the text of
    // the request.
    if (path_is_inside(path, model_folder) || (session.voice_dir && path_is_inside(path, *session.voice_dir))) {
        return normalized(path);
    }
    throw runtime::RequestRefusal(name + " must name a file inside the model folder or the voice folder");
}

}  // namespace

// Compares whole path components, not string prefixes. With the folder /voices, /voices/a/b gives
// "a/b" and is inside; /voices2/x gives "../voices2/x" and is outside; /voices itself gives "."
// and is outside too. An empty result, as between different roots, also counts as outside.
bool path_is_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    if (path.empty() || folder.empty()) {
        return false;
    }
    const std::filesystem::path relative = normalized(path).lexically_relative(normalized(folder));
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Options are read one after another and the first bad one throws, so moving a block changes which
// message a caller with several bad options gets.
PocketTTSSessionOptions read_pocket_tts_session_options(const runtime::SessionOptions& options) {
    const OptionMap& values = options.values;
    PocketTTSSessionOptions read;
    // Without an explicit mode, a CPU session uses tiered capacities and other backends use
    // double_.
    const runtime::GraphCapacityMode fallback = runtime::is_cpu_kind(options.backend)
                                                    ? runtime::GraphCapacityMode::tiered
                                                    : runtime::GraphCapacityMode::double_;
    read.capacity_mode =
        runtime::graph_capacity_mode_option(options, fallback, {"offline_graph_capacity_mode", "graph_capacity_mode"});
    // Zero stands for "not given" in both graph capacities. The session constructor refuses zero
    // when the capacity mode is fixed.
    read.prompt_graph_capacity = runtime::option_positive_int64(values, {"pocket_tts.prompt_graph_capacity"}, 0);
    const int64_t generation = runtime::option_positive_int64(values, {"pocket_tts.generation_graph_capacity"}, 0);
    if (generation > 2147483647) {
        throw std::runtime_error("pocket_tts.generation_graph_capacity exceeds int range");
    }
    // The step runtime holds host and backend cache rows for every step of the capacity, and no request
    // generates more than kMaxGenerationSteps: a larger capacity would only ask for memory it never uses.
    if (generation > kMaxGenerationSteps) {
        throw std::runtime_error("pocket_tts.generation_graph_capacity must be at most " +
                                 std::to_string(kMaxGenerationSteps) + ", the most steps a request generates");
    }
    // The range checks above come before this cast, so it cannot lose bits.
    read.generation_graph_capacity = static_cast<int32_t>(generation);
    // One option sets the default of all three weight stores, and each store's own option
    // overrides it. With weight_context_mb 128 and flow_weight_context_mb 32, FlowLM gets 32 MiB
    // and both Mimi stores get 128. The value is already in bytes, so it goes to option_megabytes
    // directly and not through megabytes(), which would multiply it again.
    const uint64_t weight_context = megabytes(values, "pocket_tts.weight_context_mb", 64);
    read.flow_weight_context_bytes =
        runtime::option_megabytes(values, {"pocket_tts.flow_weight_context_mb"}, weight_context);
    read.mimi_encoder_weight_context_bytes =
        runtime::option_megabytes(values, {"pocket_tts.mimi_encoder_weight_context_mb"}, weight_context);
    read.mimi_decoder_weight_context_bytes =
        runtime::option_megabytes(values, {"pocket_tts.mimi_decoder_weight_context_mb"}, weight_context);
    read.flow_weights_view_context_bytes = megabytes(values, "pocket_tts.flow_weights_view_context_mb", 256);
    read.flow_step_graph_context_bytes = megabytes(values, "pocket_tts.flow_step_graph_context_mb", 256);
    read.mimi_encoder_graph_context_bytes = megabytes(values, "pocket_tts.mimi_encoder_graph_context_mb", 512);
    read.mimi_conv_graph_context_bytes = megabytes(values, "pocket_tts.mimi_conv_graph_context_mb", 32);
    read.mimi_transformer_graph_context_bytes = megabytes(values, "pocket_tts.mimi_transformer_graph_context_mb", 96);
    read.mimi_tail_graph_context_bytes = megabytes(values, "pocket_tts.mimi_tail_graph_context_mb", 512);
    read.mimi_full_chunk_frames = runtime::option_positive_int64(values, {"pocket_tts.mimi_full_chunk_frames"}, 90);
    read.mimi_stage2_chunk_frames =
        runtime::option_positive_int64(values, {"pocket_tts.mimi_stage2_chunk_frames"}, 900);
    if (const auto full = runtime::find_option(values, {"pocket_tts.use_full_mimi"})) {
        read.use_full_mimi = runtime::parse_bool_option(full->value, full->name);
    }
    // The general name is read first so that the more specific matmul name below wins when both
    // are given. Neither touches the convolution type, which stays native unless its own option is
    // set.
    if (const auto type = runtime::find_option(values, {"pocket_tts.weight_type"})) {
        read.matmul_weight_type = storage_type(type->name, type->value, true);
    }
    if (const auto type = runtime::find_option(values, {"pocket_tts.matmul_weight_type"})) {
        read.matmul_weight_type = storage_type(type->name, type->value, true);
    }
    if (const auto type = runtime::find_option(values, {"pocket_tts.conv_weight_type"})) {
        read.conv_weight_type = storage_type(type->name, type->value, false);
    }
    if (const auto folder = runtime::option_string(values, {"pocket_tts.voice_dir", "voice_dir"})) {
        // Resolved once here, so a later change of working directory does not move the folder.
        read.voice_dir = normalized(*folder);
    }
    read.voice_state_cache_slots =
        runtime::option_int64(values, {"pocket_tts.voice_state_cache_slots", "voice_state_cache_slots"}).value_or(4);
    // Zero is accepted; only a negative slot count is refused.
    if (read.voice_state_cache_slots < 0) {
        throw std::runtime_error("pocket_tts.voice_state_cache_slots must be non-negative");
    }
    return read;
}

// Writes into `request` as it goes, so a throw leaves it partly filled; prepare therefore passes a
// fresh record and keeps it only on success. Options that are absent leave their field alone,
// except the seed and the chunk size, which are assigned each time.
std::optional<std::filesystem::path> read_prepare_options(const OptionMap& values,
                                                          const PocketTTSSessionOptions& session,
                                                          const std::filesystem::path& model_folder,
                                                          PocketTTSSynthesisRequest& request) {
    if (const auto path = runtime::find_option(values, {"voice_embedding_path", "pocket_tts.voice_embedding_path"})) {
        request.voice.embedding_path = readable_path(path->name, path->value, session, model_folder);
    }
    if (const auto text = runtime::option_string(values, {"voice_clone_text", "pocket_tts.voice_clone_text"})) {
        request.voice.clone_prompt_text = *text;
    }
    if (const auto flag = runtime::find_option(values, {"truncate_clone_audio", "pocket_tts.truncate_clone_audio"})) {
        request.voice.truncate_clone_audio = runtime::parse_bool_option(flag->value, "truncate_clone_audio");
    }
    if (const auto steps = runtime::option_int(values, {"max_steps", "pocket_tts.max_steps"})) {
        // Zero passes, being the field's default as well; only negative counts are refused.
        if (*steps < 0) {
            throw runtime::RequestRefusal("PocketTTS max_steps must be non-negative");
        }
        request.max_steps = *steps;
    }
    if (const auto tokens = runtime::option_int(values, {"max_tokens", "pocket_tts.max_tokens"})) {
        if (*tokens < 1) {
            throw runtime::RequestRefusal("PocketTTS max_tokens must be positive");
        }
        request.max_tokens = *tokens;
    }
    request.text_chunk_size = runtime::text_chunk_size_option(values);
    if (const auto temperature = runtime::option_float(values, {"temperature", "pocket_tts.temperature"})) {
        // Written as a negated comparison so that NaN is refused along with zero and negative
        // values; `<= 0` would let NaN through.
        if (!(*temperature > 0.0f)) {
            throw runtime::RequestRefusal("PocketTTS temperature must be positive");
        }
        request.temperature = *temperature;
    }
    // No range is tested for the noise clamp or the end-of-speech threshold: both have negative
    // defaults, so a negative value is legitimate.
    if (const auto clamp = runtime::option_float(values, {"noise_clamp", "pocket_tts.noise_clamp"})) {
        request.noise_clamp = *clamp;
    }
    if (const auto threshold = runtime::option_float(values, {"eos_threshold", "pocket_tts.eos_threshold"})) {
        request.eos_threshold = *threshold;
    }
    // A request without a seed gets a random one, so the record's default of 1234 does not survive
    // this line. The seed is fixed here at prepare, and runs that follow the same prepare start
    // from the same one.
    request.seed = runtime::option_uint(values, {"seed", "pocket_tts.seed"}).value_or(runtime::random_seed());
    if (const auto path = runtime::find_option(values, {"noise_file", "pocket_tts.noise_file"})) {
        request.noise_file = readable_path(path->name, path->value, session, model_folder);
    }
    const auto export_path =
        runtime::find_option(values, {"pocket_tts.export_voice_state_path", "export_voice_state_path"});
    if (!export_path) {
        return std::nullopt;
    }
    // Export writes a file, so the model folder is not accepted as it is for reads: without a
    // voice folder there is nowhere to write.
    if (!session.voice_dir) {
        throw runtime::RequestRefusal(export_path->name + " requires a configured voice folder");
    }
    if (!path_is_inside(export_path->value, *session.voice_dir)) {
        throw runtime::RequestRefusal(export_path->name + " must name a file inside the voice folder");
    }
    return normalized(export_path->value);
}

void read_run_options(const OptionMap& values, PocketTTSSynthesisRequest& request) {
    if (const auto frames = runtime::option_int(values, {"frames_after_eos", "pocket_tts.frames_after_eos"})) {
        // -1 is allowed as the "not chosen by the request" value, the one run sets before calling
        // this.
        if (*frames < -1) {
            throw runtime::RequestRefusal("PocketTTS frames_after_eos must be -1 or non-negative");
        }
        request.frames_after_eos = *frames;
    }
    // Assigned even when the option is absent, so the chunk size given at prepare does not carry
    // over: a run that names none falls back to the default.
    request.text_chunk_size = runtime::text_chunk_size_option(values);
}

}  // namespace engine::models::pocket_tts
