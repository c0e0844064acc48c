// Construction, prepare, the offline run with its chunk plan, and the transcription of one piece of
// audio. Streaming lives in sense_asr_streaming.cpp.
#include "models/sense_asr/sense_asr_session.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <utility>

#include "engine/assets/bundled_assets.h"
#include "engine/audio/linear_resampler.h"
#include "engine/audio/mono_audio.h"
#include "engine/audio/mono_audio_source.h"
#include "engine/audio/vad_chunk_planner.h"
#include "engine/core/elapsed_time.h"
#include "engine/core/log.h"
#include "engine/runtime/buffered_audio_source.h"
#include "engine/runtime/option_accessors.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/run_abandonment.h"
#include "models/sense_asr/sense_asr_chunk_plan.h"
#include "models/sense_asr/sense_asr_decoding.h"
#include "models/sense_asr/sense_voice_frontend.h"
#include "models/silero_vad/silero_vad_loader.h"

namespace engine::community_models::sense_asr {
namespace {

// Runs speech recognition for one session, which owns an encoder and, once it is needed, a
// voice-activity session. After prepare(), run() reads the options, plans ranges over the input,
// sends each range through transcribe() and joins the texts. transcribe() resamples, computes
// features, sets the query prompt, encodes and decodes. The encoder's query tokens and scores_ are
// shared by all transcriptions and no lock guards them here, so two must not overlap on one
// session.
constexpr const char* kArenaOption = "sense_asr.encoder_graph_arena_mb";
constexpr const char* kVadPathOption = "sense_asr.vad_model_path";

using Clock = std::chrono::steady_clock;
using core::elapsed_ms;

// The checks that come before the backend is created, in the order their failures are reported.
const runtime::SessionOptions& checked_session_options(const runtime::TaskSpec& spec,
                                                       const runtime::SessionOptions& options,
                                                       const model_spec::ModelContract* contract) {
    // Called while the base class is being initialised, which comes before the members, so the
    // constructor's contract pointer has not been moved from yet.
    if (contract == nullptr) {
        throw std::runtime_error("SenseVoice session requires a model contract");
    }
    if (spec.task != runtime::VoiceTaskKind::Asr) {
        throw std::runtime_error("SenseVoice only supports VoiceTaskKind::Asr");
    }
    // The unsigned cast turns a negative value into a large one, so one comparison refuses
    // everything but 0 and 1.
    if (static_cast<uint32_t>(spec.mode) > 1) {
        throw std::runtime_error("SenseVoice supports offline and streaming sessions");
    }
    // A missing option counts as native. A value that does not parse throws from the read itself,
    // so a bad weight type is reported ahead of an unknown option name.
    switch (read_sense_asr_weight_type(options)) {
        case assets::TensorStorageType::native:
        case assets::TensorStorageType::f32:
        case assets::TensorStorageType::f16:
        case assets::TensorStorageType::bf16:
        case assets::TensorStorageType::q8_0:
            break;
        default:
            throw std::runtime_error("sense_asr.weight_type supports only native, f32, f16, bf16, and q8_0");
    }
    check_session_option_names(options, *contract, kFamily, "SenseVoice");
    return options;
}

}  // namespace

SenseAsrSession::SenseAsrSession(runtime::TaskSpec task_spec, runtime::SessionOptions options,
                                 std::shared_ptr<const SenseAsrAssets> assets,
                                 std::shared_ptr<const model_spec::ModelContract> contract)
    : runtime::RuntimeSessionBase(checked_session_options(task_spec, options, contract.get())),
      task_spec_(task_spec),
      assets_(std::move(assets)),
      contract_(std::move(contract)) {
    // Tests the member, since the parameter has been moved from, and has to come before the first
    // use of assets_->config below.
    if (!assets_) {
        throw std::runtime_error("SenseVoice session requires assets");
    }
    // The constructor's parameter hides the member function of the same name, hence this->.
    const runtime::SessionOptions& values = this->options();
    encoder_graph_arena_bytes_ = runtime::option_megabytes(values.values, {kArenaOption}, kDefaultGraphArenaBytes);
    weight_type_ = read_sense_asr_weight_type(values);
    frontend_config_ = validated_frontend_config(assets_->config.frontend);
    // Built only after the arena size and weight type are set, since it takes both.
    encoder_runtime_.emplace(assets_, backend(), encoder_graph_arena_bytes_, weight_type_);
    // Only the path is settled here. The model itself is loaded by internal_vad_session, so a
    // session that never plans by voice activity does not load it unless load_named_vad_model is
    // called.
    if (auto path = runtime::option_string(values.values, {kVadPathOption})) {
        vad_model_path_ = std::filesystem::path(*path);
    } else {
        vad_model_path_ =
            assets::find_bundled_asset(std::filesystem::path("assets") / "framework" / "models" / "silero_vad");
    }
    clear_stream_state();
    // These defaults hold until the first transcription, which sets a prompt of its own.
    encoder_runtime_->set_query_tokens(assets_->config.query_tokens);
    assets_->weights->release();
}

SenseAsrSession::~SenseAsrSession() = default;

std::string SenseAsrSession::family() const {
    return std::string(kFamily);
}

void SenseAsrSession::prepare(const runtime::SessionPrepareRequest& request) {
    // Only the presence of the audio contract matters; its contents are not read. Marking the
    // session prepared is what run() asks for first.
    if (!request.audio) {
        throw runtime::RequestRefusal("SenseVoice prepare() requires an audio contract");
    }
    mark_prepared();
}

runtime::TaskResult SenseAsrSession::run(const runtime::TaskRequest& request) {
    require_prepared("SenseVoice run()");
    if (task_spec_.mode != runtime::RunMode::Offline) {
        throw std::runtime_error("SenseVoice run() requires an offline session");
    }
    // Every option is read before anything runs, so that a mistake in one costs no work.
    struct RunOptions {
        audio::AudioChunkMode mode;
        float duration_sec;
        SenseDecodeRequest decode;
    };
    const RunOptions options = runtime::as_request_refusal([&] {
        // Normalising comes first, as the reads below look only at the normalised map, where a
        // duration given under an alias already has its canonical name.
        const runtime::OptionMap normalized = normalize_sense_asr_request_options(request.options, *contract_);
        const audio::AudioChunkMode mode = audio::parse_audio_chunk_mode(normalized);
        if (mode == audio::AudioChunkMode::quiet_energy) {
            throw std::runtime_error("SenseVoice supports audio_chunk_mode=auto, fixed, or none");
        }
        const float duration = audio::read_audio_chunk_duration(normalized).value_or(kDefaultChunkDurationSec);
        // Mode none plans a single range without looking at the duration, so one that is too short
        // is no reason to refuse.
        if (mode != audio::AudioChunkMode::none) {
            require_usable_chunk_duration(duration, shortest_feature_audio_sec(frontend_config_));
        }
        return RunOptions{mode, duration, read_sense_decode_options(normalized)};
    });

    // Declared outside the branch because input points into it until run() returns.
    std::optional<runtime::BufferedAudioSource> buffered;
    const runtime::AudioSource* input = request.audio_source.get();
    // audio_input wins when the request carries both a buffer and a source.
    if (request.audio_input) {
        runtime::as_request_refusal([&] { checked_frame_count(*request.audio_input); });
        input = &buffered.emplace(*request.audio_input);
    }
    if (input == nullptr) {
        throw runtime::RequestRefusal("SenseVoice run() requires audio_input");
    }

    const std::vector<audio::AudioChunkRange> plan = plan_sense_asr_chunks(*input, options.mode, options.duration_sec);
    // Only the chunk being transcribed is ever decoded and held, and only as one channel: the mono view at
    // the input's own rate downmixes exactly as the front end would, reading a bounded block at a time.
    const audio::MonoAudioSource mono_input(*input, input->sample_rate());
    const auto transcribe_range = [&](const audio::AudioChunkRange& range) {
        // Every chunk starts from a copy of the same decoding options and differs only in its
        // audio.
        SenseDecodeRequest piece = options.decode;
        piece.audio = runtime::read_audio_range(mono_input, range.start, range.end);
        return transcribe(piece);
    };
    // A single chunk needs no joining, so its result is returned as transcribe() made it.
    if (plan.size() == 1) {
        return transcribe_range(plan.front());
    }
    runtime::TaskResult result;
    std::string text;
    for (const audio::AudioChunkRange& range : plan) {
        // Tested ahead of each chunk, so an abandoned run starts no further transcription.
        runtime::throw_if_run_abandoned();
        const runtime::TaskResult chunk = transcribe_range(range);
        if (!chunk.text) {
            continue;
        }
        append_transcript_text(text, chunk.text->text);
        // The language comes from the first chunk that has one: chunks reporting "", "en" and "zh"
        // give "en". The joined text is kept apart and put in at the end.
        if (!result.text) {
            result.text = runtime::TaskText{"", chunk.text->language};
        } else if (result.text->language.empty()) {
            result.text->language = chunk.text->language;
        }
    }
    // Reached when the plan is empty, as for a long recording without speech: the caller still
    // gets a text, an empty one.
    if (!result.text) {
        result.text = runtime::TaskText{};
    }
    result.text->text = std::move(text);
    return result;
}

std::vector<audio::AudioChunkRange> SenseAsrSession::plan_sense_asr_chunks(const runtime::AudioSource& input,
                                                                           audio::AudioChunkMode mode,
                                                                           float duration_sec) {
    const int64_t frames = input.frame_count();
    const int32_t rate = input.sample_rate();
    if (mode == audio::AudioChunkMode::none) {
        // Nothing splits the audio in this mode, so its length is checked before any of it is read
        // for transcription.
        if (!fits_encoder(frames, rate)) {
            throw runtime::RequestRefusal(
                "SenseVoice audio_chunk_mode=none takes one piece the encoder can hold (about 2 minutes); this "
                "audio lasts " +
                std::to_string(frames / rate) + " s");
        }
        return {{0, frames}};
    }
    if (mode == audio::AudioChunkMode::fixed) {
        return runtime::as_request_refusal([&] { return plan_fixed_sense_asr_chunks(frames, rate, duration_sec); });
    }
    // These limits are in frames of the input's own rate, to be compared with frames below;
    // plan_vad_chunks makes its own set at 16 kHz. Building them first also refuses an unusable
    // duration before a voice-activity model is loaded.
    const audio::VadAudioChunkOptions input_options =
        runtime::as_request_refusal([&] { return sense_asr_vad_options(rate, duration_sec); });
    std::vector<audio::AudioChunkRange> plan = plan_vad_chunks(input, duration_sec);
    // No speech found: a recording that fits one chunk is still transcribed whole, as short speech can
    // escape the voice-activity model; a longer one is silence, and costs no encoding at all.
    if (plan.empty() && frames <= input_options.max_chunk_samples) {
        plan.push_back({0, frames});
    }
    return plan;
}

std::vector<audio::AudioChunkRange> SenseAsrSession::plan_vad_chunks(const runtime::AudioSource& input,
                                                                     float duration_sec) {
    // The voice-activity model takes only 16 kHz mono: it reads a converted view of the input, a block at a
    // time, and its ranges are mapped back to the input's frames, so chunking never depends on the rate.
    const audio::VadAudioChunkOptions options = sense_asr_vad_options(kVadSampleRateHz, duration_sec);
    const audio::MonoAudioSource at_16k(input, kVadSampleRateHz);
    // A frame or two at a higher rate convert to no frame at all, which holds no speech to find.
    if (at_16k.frame_count() == 0) {
        return {};
    }
    const std::vector<audio::AudioChunkRange> ranges =
        audio::plan_vad_audio_chunks(at_16k, internal_vad_session(), options);
    if (input.sample_rate() == kVadSampleRateHz) {
        return ranges;
    }
    // One second is 16000 frames in the view but 44100 in a 44.1 kHz input, so unmapped ranges
    // would cut the wrong stretch of audio.
    return map_chunk_ranges_to_rate(ranges, at_16k.frame_count(), kVadSampleRateHz, input.frame_count(),
                                    input.sample_rate());
}

// Works out from the length alone how many rows the encoder would get, following the steps of the
// front end, so nothing is decoded. The query tokens take up positions too and are counted in.
bool SenseAsrSession::fits_encoder(int64_t frames, int32_t sample_rate_hz) const {
    const SenseVoiceFrontendConfig& frontend = frontend_config_;
    const int64_t samples = sample_rate_hz == frontend.sample_rate
                                ? frames
                                : audio::resampled_length(frames, sample_rate_hz, frontend.sample_rate);
    // Multiplying before dividing by 1000 keeps precision: 22050 Hz and 25 ms give 551 samples.
    const int64_t window = frontend.sample_rate * frontend.frame_length_ms / 1000;
    const int64_t hop = frontend.sample_rate * frontend.frame_shift_ms / 1000;
    // With 16000 Hz, a 25 ms window and a 10 ms shift, window is 400 and hop 160, so 16000 samples
    // give 15600 / 160 + 1 = 98 frames. Audio shorter than one window gives none.
    const int64_t fbank_frames = samples < window ? 0 : (samples - window) / hop + 1;
    // Division rounded up: 98 frames with lfr_n 6 give 97 / 6 + 1 = 17 rows, the last one starting
    // a group that is not full.
    const int64_t rows = fbank_frames == 0 ? 0 : (fbank_frames - 1) / frontend.lfr_n + 1;
    const auto query = static_cast<int64_t>(assets_->config.query_tokens.size());
    return rows + query <= assets_->config.encoder.positional_capacity;
}

void SenseAsrSession::load_named_vad_model() {
    // A bundled model was not asked for by the user, so it is not loaded here, and trouble with it
    // shows only when a run needs it.
    if (!runtime::option_string(options().values, {kVadPathOption})) {
        return;
    }
    try {
        // Called for its effect: the session is loaded and kept for later runs. A failure is
        // thrown again with the option's name in front, so the user can tell which setting to
        // correct.
        internal_vad_session();
    } catch (const std::exception& error) {
        throw std::runtime_error(std::string("SenseVoice ") + kVadPathOption + " cannot be used: " + error.what());
    }
}

// Loads the voice-activity model on the first call and returns the kept session afterwards.
// vad_session_ is filled only once everything has succeeded, so a failed call leaves it empty and
// the next one tries again.
runtime::IOfflineVoiceTaskSession& SenseAsrSession::internal_vad_session() {
    if (vad_session_) {
        return dynamic_cast<runtime::IOfflineVoiceTaskSession&>(*vad_session_);
    }
    runtime::ModelLoadRequest load;
    load.model_path = vad_model_path_;
    vad_model_ = models::silero_vad::load_silero_vad_model(load);
    // Fresh options that take over only the backend kind, device and threads; the SenseVoice
    // options are not passed on.
    runtime::SessionOptions options;
    options.backend = backend().kind;
    options.device = backend().device;
    options.threads = backend().threads;
    std::unique_ptr<runtime::IVoiceTaskSession> session =
        vad_model_->create_session({runtime::VoiceTaskKind::Vad, runtime::RunMode::Offline}, options);
    auto* offline = dynamic_cast<runtime::IOfflineVoiceTaskSession*>(session.get());
    if (offline == nullptr) {
        throw std::runtime_error("SenseVoice internal VAD session does not support offline execution");
    }
    // Moving the unique_ptr hands over ownership but leaves the object where it is, so offline
    // still points to it.
    vad_session_ = std::move(session);
    return *offline;
}

runtime::TaskResult SenseAsrSession::transcribe(const SenseDecodeRequest& request) {
    const Clock::time_point t_start = Clock::now();
    const SenseAsrConfig& config = assets_->config;

    Clock::time_point stage_start = Clock::now();
    // Chunks from run() already have one channel, so for them only the rate may still change.
    const std::vector<float> mono = audio::mono_audio_at_rate(request.audio, config.frontend.sample_rate);
    const double resample_ms = elapsed_ms(stage_start);

    stage_start = Clock::now();
    const SenseVoiceMatrix features = compute_sense_voice_features(frontend_config_, mono, config.frontend.sample_rate);
    const double frontend_ms = elapsed_ms(stage_start);

    stage_start = Clock::now();
    // Set before every encode, because the encoder keeps the tokens of the previous piece, whose
    // language or ITN choice may have been different.
    encoder_runtime_->set_query_tokens(
        sense_asr_query_prompt(config.query_tokens, request.language,
                               request.enable_itn ? InverseTextNormalization::on : InverseTextNormalization::off));
    // scores_ is overwritten by each call, so the reference below describes this piece only until
    // the next transcription.
    encoder_runtime_->encode(features, scores_);
    const SenseVoiceMatrix& scores = scores_;
    const double encoder_ms = elapsed_ms(stage_start);

    stage_start = Clock::now();
    DecodedText decoded;
    std::vector<int32_t> ids;
    // best_token reads column 0 unchecked, so the dump must not run on an empty matrix. Text and
    // language then stay empty.
    if (scores.rows > 0 && scores.cols > 0) {
        ids = greedy_ctc_decode(scores, config.encoder.blank_id);
        if (std::getenv("SENSE_ASR_DUMP_IDS") != nullptr) {
            const std::string line = format_ids_dump(scores.rows, ids);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
        // The variable's value is the first position to print: "100" shows positions 100 to 149,
        // as far as they exist. Positions count from the start of this piece, not of the
        // recording.
        if (const char* start = std::getenv("SENSE_ASR_DUMP_LOGITS")) {
            const std::string lines = format_logits_dump(scores, parse_dump_start(start));
            std::fwrite(lines.data(), 1, lines.size(), stderr);
        }
        decoded = sense_asr_ids_to_text(ids, config.vocab, request.keep_tags ? KeepTags::on : KeepTags::off);
    }
    const double decode_ms = elapsed_ms(stage_start);

    runtime::TaskResult result;
    // The text is set even when nothing was recognised, so run() joins an empty piece, which adds
    // nothing.
    result.text = runtime::TaskText{std::move(decoded.text), std::move(decoded.language)};

    core::log_timing("sense_asr.resample_ms", resample_ms);
    core::log_timing("sense_asr.frontend_ms", frontend_ms);
    core::log_timing("sense_asr.encoder_ms", encoder_ms);
    core::log_timing("sense_asr.decode_ms", decode_ms);
    core::log_timing("session.wall_ms", elapsed_ms(t_start));
    // Counts frames of the piece as it came in, before resampling, so it can differ from the
    // length of mono.
    core::log_trace("sense_asr.audio_input_frames", checked_frame_count(request.audio));
    core::log_trace("sense_asr.frontend_frames", features.rows);
    core::log_trace("sense_asr.encoder_frames", scores.rows);
    core::log_trace("sense_asr.decoded_tokens", static_cast<uint64_t>(ids.size()));
    return result;
}

}  // namespace engine::community_models::sense_asr
