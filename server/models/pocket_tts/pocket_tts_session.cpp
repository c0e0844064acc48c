/*
 * Runs PocketTTS speech synthesis for one session. Preparing fixes the request's voice and
 * options, brings the voice state into the cache and warms up the acoustic runtime; running then
 * puts new text into a copy of that request. The text is split into chunks, and each chunk becomes
 * a prompt, a generation plan, latents and finally samples appended in chunk order. Decoding
 * either follows each chunk's generation or runs beside it on a second backend, fed through a
 * queue. Both ways use the same decoder, whose runtime outlives a run.
 */
#include "models/pocket_tts/pocket_tts_session.h"

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/core/text_utils.h"
#include "engine/runtime/concurrent_stage.h"
#include "engine/runtime/graph_profile.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/run_abandonment.h"
#include "models/pocket_tts/flow_lm_weights_runtime.h"
#include "models/pocket_tts/generation_plan.h"
#include "models/pocket_tts/graph_capacities.h"
#include "models/pocket_tts/latent_queue.h"
#include "models/pocket_tts/sentencepiece_tokenizer.h"
#include "models/pocket_tts/text_chunks.h"
#include "models/pocket_tts/voice_state_files.h"

namespace engine::models::pocket_tts {
namespace {

using Clock = std::chrono::steady_clock;

using core::elapsed_ms;

// The stages a profile of a synthesis tells apart.
constexpr const char* kGenerationStage = "generation";
constexpr const char* kDecodingStage = "decoding";

// Lets the constructor's initialisers test the pointer before they dereference it, so a session
// without assets fails with this message.
const PocketTTSAssets& require_assets(const std::shared_ptr<const PocketTTSAssets>& assets) {
    if (!assets) {
        throw std::runtime_error("PocketTTS session is missing model assets");
    }
    return *assets;
}

std::shared_ptr<PocketTTSBackendWeights> make_weights(const PocketTTSAssets& assets,
                                                      const runtime::SessionBackend& backend,
                                                      const PocketTTSSessionOptions& options) {
    return load_pocket_tts_backend_weights(
        assets, backend.backend.get(), backend.effective_kind(), {options.matmul_weight_type, options.conv_weight_type},
        {options.flow_weight_context_bytes, options.mimi_encoder_weight_context_bytes,
         options.mimi_decoder_weight_context_bytes});
}

// The decoding backend beside the session's own, where the session has workers to share.
std::unique_ptr<runtime::SessionBackend> make_decode_backend(const runtime::SessionBackend& backend) {
    // Null means "decode in turn". Overlapping needs a CPU backend with at least two workers,
    // since one worker could not serve both stages at once.
    if (!backend.is_cpu() || backend.worker_share->workers() < 2) {
        return nullptr;
    }
    return runtime::make_sibling_backend(backend);
}

// Refused before any weight is uploaded, so that a model whose layers the view context cannot hold fails
// its load instead of its first speech request.
PocketTTSSessionOptions read_checked_options(const runtime::SessionOptions& options, const PocketTTSAssets& assets) {
    PocketTTSSessionOptions read = read_pocket_tts_session_options(options);
    require_flow_lm_weights_view_capacity(make_flow_lm_config(assets), read.flow_weights_view_context_bytes);
    return read;
}

// Any single control counts as set, while a style record that is present but empty passes, so
// callers may send one without being refused.
bool style_is_set(const runtime::StyleControls& style) {
    return style.style_label || style.emotion || style.speaking_rate || style.pitch_shift || style.energy_scale ||
           !style.style_tags.empty();
}

// A request option that cannot be read is the request's fault, whatever the reader's exception.
template <typename Read>
auto as_refusal(Read read) {
    try {
        // The refusal handler has to stand before the general one: a refusal keeps its own type
        // and message, and any other standard exception is turned into a refusal with the same
        // text.
        return read();
    } catch (const runtime::RequestRefusal&) {
        throw;
    } catch (const std::exception& error) {
        throw runtime::RequestRefusal(error.what());
    }
}

}  // namespace

// The initialisers build on each other: the options need the assets, the weights need both, and
// the cache needs the options. Members are initialised in the order the class declares them,
// whatever this list says, so that order must be kept when a member is moved or added.
PocketTTSSession::PocketTTSSession(runtime::TaskSpec task_spec, const runtime::SessionOptions& options,
                                   std::shared_ptr<const PocketTTSAssets> assets, std::filesystem::path model_folder)
    : RuntimeSessionBase(options),
      task_spec_(task_spec),
      assets_(std::move(assets)),
      model_folder_(std::move(model_folder)),
      options_(read_checked_options(options, require_assets(assets_))),
      weights_(make_weights(*assets_, backend(), options_)),
      decode_backend_(make_decode_backend(backend())),
      text_(assets_->flow_d_model),
      voice_(make_flow_lm_config(*assets_)),
      acoustic_(make_flow_lm_config(*assets_)),
      decoder_(make_mimi_decoder_dimensions(*assets_)),
      cache_(options_.voice_state_cache_slots) {
    if (task_spec_.task != runtime::VoiceTaskKind::Tts) {
        throw std::runtime_error("PocketTTS only supports VoiceTaskKind::Tts");
    }
    if (task_spec_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("PocketTTS only supports offline mode");
    }
    if (options_.capacity_mode == runtime::GraphCapacityMode::unsupported) {
        throw std::runtime_error("PocketTTS graph capacity mode=unsupported is not implemented");
    }
    // In fixed mode there is no tier to fall back on, and an option that was not given reads as 0,
    // so both capacities have to be named explicitly.
    if (options_.capacity_mode == runtime::GraphCapacityMode::fixed && options_.prompt_graph_capacity <= 0) {
        throw std::runtime_error("PocketTTS fixed prompt graph capacity must be positive");
    }
    if (options_.capacity_mode == runtime::GraphCapacityMode::fixed && options_.generation_graph_capacity <= 0) {
        throw std::runtime_error("PocketTTS fixed generation graph capacity must be positive");
    }
}

// Drops the acoustic and decoder runtimes by hand while the weights and backends they are bound to
// still exist, so the teardown does not hang on the order of the members.
PocketTTSSession::~PocketTTSSession() {
    acoustic_.reset();
    decoder_.reset_runtime();
}

// Collects the request in a local record and replaces request_ only after the options were read,
// so a refused option leaves the earlier request in place. The session is marked prepared last,
// after the voice and the warm-up have succeeded.
void PocketTTSSession::prepare(const runtime::SessionPrepareRequest& request) {
    if (request.voice && request.voice->style && style_is_set(*request.voice->style)) {
        throw runtime::RequestRefusal("PocketTTS framework session does not support runtime style controls");
    }
    PocketTTSSynthesisRequest fresh;
    // The package's own temperature is put in first; a "temperature" option read below overrides
    // it.
    fresh.temperature = require_assets(assets_).default_temperature;
    if (request.text_input) {
        fresh.text = request.text_input->text;
    }
    if (request.voice && request.voice->reference) {
        const runtime::VoiceReference& reference = *request.voice->reference;
        // A voice id and reference audio may both be present and both are passed on;
        // resolve_voice_source settles which one is used.
        if (reference.voice_id) {
            fresh.voice.preset_name = *reference.voice_id;
        }
        fresh.voice.clone_audio = reference.audio;
    }
    const std::optional<std::filesystem::path> export_path =
        as_refusal([&] { return read_prepare_options(request.options, options_, model_folder_, fresh); });
    request_ = std::move(fresh);
    const PocketTTSVoiceSpec& voice = request_.voice;
    // Comes after the options because an embedding path can arrive as one, and is then voice
    // enough without an id or audio.
    if (voice.preset_name.empty() && voice.embedding_path.empty() && voice.clone_audio_path.empty() &&
        !voice.clone_audio) {
        throw runtime::RequestRefusal(kMissingVoiceMessage);
    }
    // The state is fetched through the cache under the same key the warm-up uses. The last
    // argument is the width of one attention head: 1024 / 16 = 64 with the default dimensions.
    if (export_path) {
        write_voice_state_file(*export_path, voice_state_for(voice), assets_->flow_num_heads,
                               assets_->flow_d_model / assets_->flow_num_heads);
    }
    warm_up(request_);
    mark_prepared();
}

runtime::TaskResult PocketTTSSession::run(const runtime::TaskRequest& request) {
    require_prepared("PocketTTS run()");
    // The decoder runtime stays from the last run: its graphs are rebuilt only for other chunk sizes, and
    // building them again for every request cost a one-sentence answer a large share of its time.
    if (!request.text_input) {
        throw std::runtime_error("PocketTTS run requires text_input");
    }
    // Works on a copy, so one prepare can serve many runs. Voice, seed, temperature and step
    // limits come from prepare; the text, the frames after the end of speech and the chunk size
    // belong to the run.
    PocketTTSSynthesisRequest run_request = request_;
    run_request.text = request.text_input->text;
    run_request.frames_after_eos = -1;
    as_refusal([&] { read_run_options(request.options, run_request); });
    SynthesizedAudio audio = synthesize(run_request);
    runtime::TaskResult result;
    // The 1 is the channel count: the output is mono.
    result.audio = runtime::AudioBuffer{audio.sample_rate, 1, std::move(audio.samples)};
    return result;
}

std::vector<std::string> PocketTTSSession::text_chunks(const PocketTTSSynthesisRequest& request) const {
    // The text is the request's own: text that is not UTF-8 is refused before the chunker reads it.
    as_refusal([&] { return core::count_utf8_chars(request.text, "text chunk"); });
    return prepare_text_chunks(*assets_, request.text, request.text_chunk_size.value_or(kDefaultTextChunkChars));
}

// The lambda runs only when the cache has no state for this source's key, so a repeated voice
// skips the encoder and the FlowLM pass over it. Anything that changes the resulting state must
// therefore be part of the key.
modules::TransformerKVCacheState PocketTTSSession::voice_state(const PocketTTSVoiceSource& source) {
    require_assets(assets_);
    return cache_.get(voice_state_cache_key(source), [&] {
        const VoiceContextSizes contexts{options_.mimi_encoder_graph_context_bytes,
                                         options_.flow_weights_view_context_bytes,
                                         options_.flow_step_graph_context_bytes};
        return voice_.prepare(source, *assets_, *weights_, backend(), contexts).state;
    });
}

modules::TransformerKVCacheState PocketTTSSession::voice_state_for(const PocketTTSVoiceSpec& spec) {
    return voice_state(resolve_voice_source(model_folder_, spec));
}

// Readies one chunk for generation: embeds its text, plans the steps, picks graph capacities and
// has the acoustic runtime set up for them. The order is forced, because the capacities depend on
// the prompt's length and the plan's step limit. `times` may be null, as in the warm-up, and then
// nothing is recorded.
PocketTTSSession::ChunkPreparation PocketTTSSession::prepare_chunk(const std::string& chunk,
                                                                   const PocketTTSSynthesisRequest& request,
                                                                   const modules::TransformerKVCacheState& voice,
                                                                   StageTimes* times) {
    ChunkPreparation prepared;
    Clock::time_point start = Clock::now();
    prepared.prompt =
        text_.prepare(*assets_, weights_->host_tensors.conditioner_embedding, chunk, PromptText::prepared);
    if (times != nullptr) {
        times->text_ms += elapsed_ms(start);
    }
    const FlowLMConfig& config = acoustic_.config();
    prepared.plan = build_generation_plan(*assets_, prepared.prompt, request, config.latent_dim);
    // The embeddings are one flat array with hidden_size values per position: 12288 values at a
    // width of 1024 make a prompt of 12 positions.
    const int64_t prompt_length = static_cast<int64_t>(prepared.prompt.embeddings.size()) / config.hidden_size;
    const ResolvedCapacities capacities =
        resolve_capacities(options_, backend().is_cpu(), acoustic_, prompt_length, prepared.plan.max_steps);
    start = Clock::now();
    const FlowLMBinding binding{backend(), weights_->flow_lm, weights_->host_tensors.bos_emb};
    // The runtime is sized by three lengths: the prompt capacity, the positions the voice state
    // already fills (its offset) and the generation capacity. The real prompt and the plan go in
    // beside them, as a capacity may be larger than what the chunk needs.
    prepared.acoustic =
        acoustic_.prepare(binding, assets_.get(), prepared.prompt.embeddings, voice, prepared.plan,
                          {capacities.prompt, voice.offset, capacities.generation},
                          options_.flow_weights_view_context_bytes, options_.flow_step_graph_context_bytes);
    if (times != nullptr) {
        times->prepare_ms += elapsed_ms(start);
    }
    return prepared;
}

// Does the work of a run up to generation and throws the results away; what stays is the cached
// voice state and the runtime held by acoustic_. Without text, only the voice is made ready.
void PocketTTSSession::warm_up(const PocketTTSSynthesisRequest& request) {
    require_assets(assets_);
    const modules::TransformerKVCacheState voice = voice_state(resolve_voice_source(model_folder_, request.voice));
    if (request.text.empty()) {
        return;
    }
    for (const std::string& chunk : text_chunks(request)) {
        // Tested before each chunk, so an abandoned request stops between chunks and not only
        // after the whole text.
        runtime::throw_if_run_abandoned();
        prepare_chunk(chunk, request, voice, nullptr);
    }
}

mimi::MimiDecodeOptions PocketTTSSession::decode_options() const {
    mimi::MimiDecodeOptions decode;
    decode.conv_context_bytes = options_.mimi_conv_graph_context_bytes;
    decode.transformer_context_bytes = options_.mimi_transformer_graph_context_bytes;
    decode.tail_context_bytes = options_.mimi_tail_graph_context_bytes;
    decode.full_chunk_frames = options_.mimi_full_chunk_frames;
    decode.stage2_chunk_frames = options_.mimi_stage2_chunk_frames;
    decode.use_full_mimi = options_.use_full_mimi;
    return decode;
}

void PocketTTSSession::decode_chunk(const AcousticLatents& latents, std::vector<float>& out) {
    const runtime::ScopedProfileStage stage(kDecodingStage);
    const mimi::MimiDecoderBinding binding{backend(), weights_->kind, weights_->mimi_decoder};
    mimi::decode_latents_to_audio(decoder_, out, binding, assets_.get(), weights_->host_tensors.emb_mean,
                                  weights_->host_tensors.emb_std, latents.latents, latents.steps, decode_options());
}

// The plain path: each chunk is generated completely, then decoded on the session's own backend,
// before the next one starts. One decode buffer is reused for all chunks and its content appended
// to the result, so the audio keeps the order of the text.
std::vector<float> PocketTTSSession::generate_then_decode(const std::vector<std::string>& chunks,
                                                          const PocketTTSSynthesisRequest& request,
                                                          const modules::TransformerKVCacheState& voice,
                                                          StageTimes& times) {
    std::vector<float> samples;
    std::vector<float> decoded;
    for (const std::string& chunk : chunks) {
        runtime::throw_if_run_abandoned();
        const ChunkPreparation prepared = prepare_chunk(chunk, request, voice, &times);
        Clock::time_point start = Clock::now();
        AcousticLatents latents;
        {
            // The inner scope closes the generation stage before decoding opens its own, so the
            // profile does not count decoding as generation.
            const runtime::ScopedProfileStage stage(kGenerationStage);
            latents = acoustic_.generate(prepared.acoustic, prepared.prompt.embeddings, voice, prepared.plan);
        }
        times.generate_ms += elapsed_ms(start);
        start = Clock::now();
        decode_chunk(latents, decoded);
        times.decode_ms += elapsed_ms(start);
        samples.insert(samples.end(), decoded.begin(), decoded.end());
    }
    return samples;
}

// The calling thread generates while a second one decodes. Latents pass through the queue one step
// at a time, with an end mark after each chunk. `samples` and `decoding_ms` are written by the
// decoding thread alone and read here only after wait() has returned, which is why they need no
// lock. The decoder must not be used from the calling thread in between.
std::vector<float> PocketTTSSession::generate_beside_decoding(const std::vector<std::string>& chunks,
                                                              const PocketTTSSynthesisRequest& request,
                                                              const modules::TransformerKVCacheState& voice,
                                                              StageTimes& times) {
    runtime::WorkerShare* share = backend().worker_share.get();
    // Bound to the sibling backend, not the session's own, which generation is using at the same
    // time. The weights are the same record for both and are only read.
    const mimi::MimiDecoderBinding binding{*decode_backend_, weights_->kind, weights_->mimi_decoder};
    const mimi::MimiDecodeOptions options = decode_options();
    const std::vector<float>& emb_mean = weights_->host_tensors.emb_mean;
    const std::vector<float>& emb_std = weights_->host_tensors.emb_std;
    LatentQueue queue;
    std::vector<float> samples;
    double decoding_ms = 0;
    // Declared after what its thread uses: a failure unwinding this scope joins the thread first. The thread
    // is a stage of the worker share only while it has latents to decode, so that generation has every
    // worker while it computes a prompt and whenever decoding has caught up.
    std::optional<runtime::ConcurrentStage> decoding;
    decoding.emplace(nullptr, [&] {
        const runtime::ScopedProfileStage stage(kDecodingStage);
        try {
            std::unique_ptr<runtime::WorkerStage> busy;
            bool in_chunk = false;
            while (true) {
                // Tries without waiting first. When the queue is empty, the worker stage is given
                // up before the blocking pop, otherwise the decoder would hold workers while it
                // sleeps. No item from the blocking pop means the queue is closed and the loop
                // ends.
                std::optional<QueuedLatent> item = queue.pop(false);
                if (!item) {
                    busy.reset();
                    item = queue.pop(true);
                    if (!item) {
                        break;
                    }
                }
                if (!busy) {
                    busy = std::make_unique<runtime::WorkerStage>(share);
                }
                const Clock::time_point start = Clock::now();
                // A stream is opened at the first item of each chunk. For the items latent,
                // latent, end, latent, end the calls are begin, step, step, end, begin, step, end.
                // A chunk that produced only its end mark still gets a begin before its end.
                if (!in_chunk) {
                    decoder_.begin_stream(binding, assets_.get(), options);
                    in_chunk = true;
                }
                // The end mark carries no latent to decode; end_stream may still add samples, so
                // it has to run before the next chunk's stream begins.
                if (item->chunk_end) {
                    decoder_.end_stream(binding, options, samples);
                    in_chunk = false;
                } else {
                    decoder_.decode_stream_step(binding,
                                                mimi::denormalise_latents(std::move(item->latent), emb_mean, emb_std),
                                                options, samples);
                }
                // Timed per item from after the pop, so waiting for latents does not count as
                // decoding.
                decoding_ms += elapsed_ms(start);
            }
        } catch (...) {
            // Generation stops after the chunk it is on; its latents are dropped.
            queue.close(true);
            throw;
        }
    });
    std::exception_ptr generation_failure;
    try {
        for (const std::string& chunk : chunks) {
            runtime::throw_if_run_abandoned();
            if (queue.closed()) {
                break;  // the decoder failed: its failure is the run's
            }
            const ChunkPreparation prepared = prepare_chunk(chunk, request, voice, &times);
            const Clock::time_point start = Clock::now();
            {
                // Registers generation with the worker share for this block only, so the next
                // chunk's preparation is not counted as a generating stage.
                const runtime::WorkerStage generating(share);
                const runtime::ScopedProfileStage stage(kGenerationStage);
                acoustic_.generate(prepared.acoustic, prepared.prompt.embeddings, voice, prepared.plan,
                                   [&queue](const std::vector<float>& latent) { queue.push(latent); });
            }
            times.generate_ms += elapsed_ms(start);
            // Queued only after generate has returned, so the mark comes behind all latents of its
            // chunk. If generation throws, no mark is sent.
            queue.end_chunk();
        }
    } catch (...) {
        // Kept, not thrown on: the decoding thread may be blocked in pop(true), and only closing
        // the queue ends that wait. Leaving now would join a thread that never finishes.
        generation_failure = std::current_exception();
    }
    // After a failed generation (or a client gone) the decoder stops at the step it is on.
    queue.close(generation_failure != nullptr);
    try {
        decoding->wait();
    } catch (...) {
        // A failed generation is the run's failure; the decoder's own, only without one.
        if (!generation_failure) {
            throw;
        }
    }
    if (generation_failure) {
        std::rethrow_exception(generation_failure);
    }
    // Generation and decoding overlapped, so the two times may add up to more than the wall time.
    times.decode_ms += decoding_ms;
    return samples;
}

// The decode backend is made once in the constructor, so the choice is the same for every run of a
// session.
bool PocketTTSSession::can_overlap_decoding() const {
    return decode_backend_ != nullptr;
}

// Checks the request, splits its text, fetches the voice and hands the chunks to one of the two
// generation paths. Empty text is refused as the request's fault, as is text that yields no chunk.
SynthesizedAudio PocketTTSSession::synthesize(const PocketTTSSynthesisRequest& request) {
    if (request.text.empty()) {
        throw runtime::RequestRefusal("PocketTTS text prompt is required");
    }
    // The option readers already refuse these values, so a throw from here points to a request
    // record that was filled in some other way.
    if (request.max_steps < 0) {
        throw std::runtime_error("PocketTTS max_steps must be non-negative");
    }
    if (request.max_tokens < 1) {
        throw std::runtime_error("PocketTTS max_tokens must be positive");
    }
    if (request.frames_after_eos < -1) {
        throw std::runtime_error("PocketTTS frames_after_eos must be -1 or non-negative");
    }
    if (!(request.temperature > 0.0f)) {
        throw std::runtime_error("PocketTTS temperature must be positive");
    }
    const PocketTTSAssets& assets = require_assets(assets_);
    const Clock::time_point start = Clock::now();
    const std::vector<std::string> chunks = text_chunks(request);
    // White space alone gives no chunk; answering with no audio would report a failure as success.
    if (chunks.empty()) {
        throw runtime::RequestRefusal("PocketTTS text prompt cannot be empty");
    }
    core::log_trace("pocket_tts.text_chunk_size", request.text_chunk_size.value_or(kDefaultTextChunkChars));
    core::log_trace("pocket_tts.text_chunk_count", static_cast<int64_t>(chunks.size()));
    const PocketTTSVoiceSource source = resolve_voice_source(model_folder_, request.voice);

    // A second clock, so the voice time leaves out chunking and source resolution; `start` goes on
    // counting for the wall time.
    const Clock::time_point clock = Clock::now();
    // Usually a cache hit, as prepare has asked for the same voice; if its entry is no longer
    // there, the state is computed again here.
    const modules::TransformerKVCacheState voice = voice_state(source);
    const double voice_ms = elapsed_ms(clock);

    SynthesizedAudio audio;
    audio.sample_rate = assets.sample_rate;
    StageTimes times;
    audio.samples = can_overlap_decoding() ? generate_beside_decoding(chunks, request, voice, times)
                                           : generate_then_decode(chunks, request, voice, times);
    core::log_timing("pocket_tts.text_conditioner_ms", times.text_ms);
    core::log_timing("pocket_tts.voice_conditioner_ms", voice_ms);
    core::log_timing("pocket_tts.acoustic_prepare_ms", times.prepare_ms);
    core::log_timing("pocket_tts.acoustic_generate_ms", times.generate_ms);
    core::log_timing("pocket_tts.audio_decode_ms", times.decode_ms);
    core::log_timing("session.wall_ms", elapsed_ms(start));
    return audio;
}

}  // namespace engine::models::pocket_tts
