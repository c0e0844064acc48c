// Loader, session construction, the encoder runtime and offline runs on the synthetic package.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/assets/bundled_assets.h"
#include "engine/core/log.h"
#include "engine/runtime/buffered_audio_source.h"
#include "engine/runtime/compute_backend.h"
#include "engine/runtime/request_refusal.h"
#include "models/sense_asr/sense_asr_assets.h"
#include "models/sense_asr/sense_asr_session.h"
#include "models/sense_asr/sense_voice_encoder.h"
#include "models/silero_vad/tests/silero_test_weights.h"
#include "sense_asr_test_support.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace sa = engine::community_models::sense_asr;
namespace rt = engine::runtime;
using namespace sense_asr_test;

namespace {

// Prepares from the very request that is then run, so the prepared audio contract fits its audio.
// Calling it again on the same session is fine; the tests below do so with different rates and
// channel counts.
rt::TaskResult run(rt::IVoiceTaskSession& session, const rt::TaskRequest& request) {
    session.prepare(rt::make_prepare_request(request));
    return dynamic_cast<rt::IOfflineVoiceTaskSession&>(session).run(request);
}

// Takes both arguments by value and moves them in, so callers may pass temporaries or keep their
// own copy.
rt::TaskRequest request_with(rt::AudioBuffer audio, rt::OptionMap options) {
    rt::TaskRequest request;
    request.audio_input = std::move(audio);
    request.options = std::move(options);
    return request;
}

}  // namespace

TEST(SenseAsrLoader, family_hint_and_contract_decide_what_it_loads) {
    const auto loader = sa::make_sense_asr_loader();
    rt::ModelLoadRequest request = package_request();
    EXPECT_TRUE(loader->can_load(request));
    // A matching family hint changes nothing, and a foreign one refuses the same package even
    // though its path is valid.
    request.family = "sense_asr";
    EXPECT_TRUE(loader->can_load(request));
    request.family = "pocket_tts";
    EXPECT_FALSE(loader->can_load(request));
    // The hint is cleared before the path is changed, so the refusal that follows is due to the
    // path alone. A path that does not exist gives false, not an exception.
    request.family.reset();
    request.model_path = std::filesystem::temp_directory_path() / "sense_asr_no_such_model";
    EXPECT_FALSE(loader->can_load(request));
    const rt::ModelInspection inspection = loader->inspect(package_request());
    EXPECT_EQ(inspection.info.variant, "SenseVoice-Small");
    // The loader reports a normalised root, so the expected path is normalised in the same way
    // before comparing.
    EXPECT_EQ(inspection.model_root, std::filesystem::weakly_canonical(SENSE_ASR_TEST_PACKAGE));
    ASSERT_EQ(inspection.discovered_weights.size(), 1u);
    EXPECT_EQ(inspection.discovered_weights[0].path.filename(), "model.gguf");
    EXPECT_EQ(loaded_model().info().family, "sense_asr");
    EXPECT_EQ(loaded_model().info().variant, "SenseVoice-Small");
    ASSERT_EQ(loaded_model().capabilities().tasks.size(), 1u);
    // The two modes are offline and streaming.
    EXPECT_EQ(loaded_model().capabilities().tasks[0].modes.size(), 2u);
}

TEST(SenseAsrLoader, template_refuses_an_incomplete_definition) {
    auto definition = sa::sense_asr_model_definition();
    // The constructor itself must refuse the definition, so a missing factory is found before any
    // model is loaded.
    definition.create_session = nullptr;
    EXPECT_EQ(message_of([&] { rt::SpecBackedVoiceModelLoader<sa::SenseAsrAssets> loader(definition); }),
              "sense_asr spec-backed model loader requires a session factory");
    // Taken anew, so that the empty family is the only defect. With no family to name, this
    // message lacks the prefix the one above has.
    definition = sa::sense_asr_model_definition();
    definition.family.clear();
    EXPECT_EQ(message_of([&] { rt::SpecBackedVoiceModelLoader<sa::SenseAsrAssets> loader(definition); }),
              "spec-backed model loader requires a family");
}

TEST(SenseAsrSession, construction_checks_task_and_options_in_order) {
    struct Case {
        rt::TaskSpec spec;
        rt::OptionMap values;
        std::string message;
    };
    // Cases with two mistakes fix the order of the checks. The first has a wrong task and a bad
    // weight type, and the task is reported; the second has a bad weight type and an undeclared
    // option, and the weight type is reported.
    const std::vector<Case> cases{
        {{rt::VoiceTaskKind::Vad, rt::RunMode::Offline},
         {{"sense_asr.weight_type", "q4_k"}},
         "SenseVoice only supports VoiceTaskKind::Asr"},
        {{rt::VoiceTaskKind::Asr, rt::RunMode::Offline},
         {{"sense_asr.weight_type", "q4_k"}, {"sense_asr.beam", "2"}},
         "sense_asr.weight_type supports only native, f32, f16, bf16, and q8_0"},
        {{rt::VoiceTaskKind::Asr, rt::RunMode::Offline},
         {{"sense_asr.beam", "2"}},
         "unknown SenseVoice session option: sense_asr.beam"},
        {{rt::VoiceTaskKind::Asr, rt::RunMode::Offline}, {{"beam", "2"}}, "unknown SenseVoice session option: beam"},
        {{rt::VoiceTaskKind::Asr, static_cast<rt::RunMode>(2)},
         {},
         "SenseVoice supports offline and streaming sessions"},
    };
    for (const Case& c : cases) {
        rt::SessionOptions options;
        options.values = c.values;
        EXPECT_EQ(message_of([&] { loaded_model().create_session(c.spec, options); }), c.message);
    }
}

TEST(SenseAsrSession, the_default_silero_model_is_found_in_the_working_folder_then_in_the_bundled_folders) {
    // The sessions here are built directly rather than through the loader, so vad_model_path() can
    // be read from them.
    const auto assets = sa::load_sense_asr_assets(SENSE_ASR_TEST_PACKAGE);
    auto contract = rt::load_family_model_contract("sense_asr");
    const std::filesystem::path relative = std::filesystem::path("assets") / "framework" / "models" / "silero_vad";
    engine::testing::TempFolder working;
    engine::testing::TempFolder bundle;
    const std::filesystem::path previous = std::filesystem::current_path();
    // The new working folder is empty, so an assets folder where the tests were started cannot be
    // found by chance.
    std::filesystem::current_path(working.path());
    // Builds a new session on each call, so the lookup starts afresh after each change to the
    // folders.
    const auto default_path = [&] {
        return sa::SenseAsrSession({rt::VoiceTaskKind::Asr, rt::RunMode::Offline}, {}, assets, contract)
            .vad_model_path();
    };
    // The first root does not exist and has to be passed over for the second to be found.
    engine::assets::set_bundled_asset_roots({std::filesystem::path("/nonexistent"), bundle.path()});
    const std::filesystem::path nowhere = default_path();
    std::filesystem::create_directories(bundle.path() / relative);
    const std::filesystem::path bundled = default_path();
    // The bundled copy is still in place at this point, which is what shows that the working
    // folder takes precedence.
    std::filesystem::create_directories(working.path() / relative);
    const std::filesystem::path in_working_folder = default_path();
    // Bundled roots and the working folder belong to the whole process. Both are put back before
    // the checks and before the temporary folders go away, so later tests do not depend on them.
    engine::assets::set_bundled_asset_roots({});
    std::filesystem::current_path(previous);

    EXPECT_EQ(nowhere, relative);  // the loader then names the path it could not find
    EXPECT_EQ(bundled, bundle.path() / relative);
    EXPECT_EQ(in_working_folder, relative);
}

TEST(SenseAsrSession, session_options_are_read_and_assets_shared) {
    const auto assets = sa::load_sense_asr_assets(SENSE_ASR_TEST_PACKAGE);
    auto contract = rt::load_family_model_contract("sense_asr");
    rt::SessionOptions options;
    options.values = {{"sense_asr.encoder_graph_arena_mb", "256"}, {"sense_asr.vad_model_path", "/opt/vad"}};
    // Counted just before construction, so the difference below comes from the session alone.
    const long before = assets.use_count();
    sa::SenseAsrSession session({rt::VoiceTaskKind::Asr, rt::RunMode::Streaming}, options, assets, contract);
    // Shared, never copied: the session and its encoder each hold a reference.
    EXPECT_EQ(assets.use_count(), before + 2);
    // 256 MiB is 256 * 1048576 = 268435456 bytes.
    EXPECT_EQ(session.encoder_graph_arena_bytes(), 268435456u);
    EXPECT_EQ(session.vad_model_path(), std::filesystem::path("/opt/vad"));
    EXPECT_EQ(session.weight_type(), engine::assets::TensorStorageType::native);
    // A request without audio is the client's to mend: refused as such, as the other audio families do.
    EXPECT_EQ(
        engine::testing::thrown_message<rt::RequestRefusal>([&] { session.prepare(rt::SessionPrepareRequest{}); }),
        "SenseVoice prepare() requires an audio contract");
    // The refused prepare() above does not count as one. This session is also a streaming one, so
    // the message shows that the missing prepare() is reported ahead of the wrong mode.
    EXPECT_EQ(message_of([&] { session.run(request_with(test_audio(1.0), {})); }),
              "session prepare() must be called before SenseVoice run()");
    session.prepare(rt::make_prepare_request(request_with(test_audio(1.0), {})));
    // Now that the session is prepared, the mode is what stops run().
    EXPECT_EQ(message_of([&] { session.run(request_with(test_audio(1.0), {})); }),
              "SenseVoice run() requires an offline session");
}

// Loads the package and builds one encoder for the whole suite. The encoder keeps its query tokens
// and its last graph from test to test, so a test that depends on either has to set it up itself.
class SenseAsrEncoderTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        assets_ = sa::load_sense_asr_assets(SENSE_ASR_TEST_PACKAGE);
        rt::SessionOptions options;
        options.threads = 2;
        backend_ = std::make_unique<rt::SessionBackend>(options);
        encoder_ = std::make_unique<sa::SenseVoiceEncoderRuntime>(assets_, *backend_, 1ull << 30,
                                                                  engine::assets::TensorStorageType::native);
    }
    // Released in the reverse order of creation: the encoder was built on the backend and the
    // assets, so it goes first.
    static void TearDownTestSuite() {
        encoder_.reset();
        backend_.reset();
        assets_.reset();
    }
    // A repeatable pattern with values from 0 to 5: element 1 is 7919 % 101 * 0.05 = 41 * 0.05 =
    // 2.05. Equal shapes give equal input, which the comparison of two encodes below relies on.
    static sa::SenseVoiceMatrix features(int64_t rows, int64_t cols = 560) {
        sa::SenseVoiceMatrix m;
        m.rows = rows;
        m.cols = cols;
        m.values.resize(static_cast<size_t>(rows * cols));
        for (size_t i = 0; i < m.values.size(); ++i) {
            m.values[i] = static_cast<float>((i * 7919) % 101) * 0.05f;
        }
        return m;
    }
    // Static because SetUpTestSuite has no fixture object to work on; inline lets the members be
    // defined inside the class.
    static inline std::shared_ptr<const sa::SenseAsrAssets> assets_;
    static inline std::unique_ptr<rt::SessionBackend> backend_;
    static inline std::unique_ptr<sa::SenseVoiceEncoderRuntime> encoder_;
};

TEST_F(SenseAsrEncoderTest, shapes_are_checked_before_anything_runs) {
    // No rows is not an error: the result is an empty matrix whose width is 0 too, not the
    // vocabulary size.
    const sa::SenseVoiceMatrix empty = encoder_->encode(features(0));
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cols, 0);
    EXPECT_EQ(message_of([&] { encoder_->encode(features(3, 559)); }), "SenseVoice encoder input shape is invalid");
    auto short_by_one = features(3);
    // Rows and columns still look right, so the mismatch can only be found by comparing the value
    // count with rows * cols.
    short_by_one.values.pop_back();
    EXPECT_EQ(message_of([&] { encoder_->encode(short_by_one); }), "SenseVoice encoder input value count mismatch");
    // The query tokens use positions as well: 2045 rows and 4 tokens need 2049, one more than the
    // 2048 the encoder has.
    EXPECT_EQ(message_of([&] { encoder_->encode(features(2045)); }),
              "SenseVoice encoder input exceeds positional capacity");
}

TEST_F(SenseAsrEncoderTest, bad_query_tokens_keep_the_previous_list) {
    // An empty list, an id above the valid range next to a valid one, and a negative id. One bad
    // id refuses the whole list.
    for (const std::vector<int32_t>& ids : {std::vector<int32_t>{}, {0, 16}, {-1}}) {
        EXPECT_NE(message_of([&] { encoder_->set_query_tokens(ids); }), "no exception");
    }
    // After the refusals a valid list is still accepted, and 17 rows with 4 tokens give 21 rows of
    // logits.
    encoder_->set_query_tokens({0, 1, 2, 14});
    EXPECT_EQ(encoder_->encode(features(17)).rows, 21);
}

TEST_F(SenseAsrEncoderTest, graph_is_rebuilt_only_when_the_frame_count_changes) {
    // The process id keeps runs of other build trees on the same machine out of this file.
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("sense_asr_encoder_log_" + std::to_string(::getpid()) + ".txt");
    // A file left by an earlier process with the same id would add its lines to the counts.
    std::filesystem::remove(log);
    engine::core::configure_logging({true, log.string()});
    encoder_->set_query_tokens({0, 1, 2, 14});
    // The order 18, 18, 17 matters. The shared encoder may still hold the graph for 17 frames from
    // the test above; starting with 17 could reuse it, and one build would be missing from the
    // count.
    const sa::SenseVoiceMatrix first = encoder_->encode(features(18));
    const sa::SenseVoiceMatrix again = encoder_->encode(features(18));
    encoder_->encode(features(17));
    // Logging is switched back before the file is read, and so that later tests do not write to
    // it.
    engine::core::configure_logging({});
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    size_t builds = 0;
    size_t encodes = 0;
    // The search position is set in the condition, and ++at moves it past the hit so that the same
    // line is not counted twice. The two names cannot be mistaken for each other: after "encoder"
    // one goes on with a dot, the other with an underscore.
    for (size_t at = 0; (at = lines.find("sense_asr.encoder.graph_build_ms", at)) != std::string::npos; ++at) {
        ++builds;
    }
    for (size_t at = 0; (at = lines.find("sense_asr.encoder_ms", at)) != std::string::npos; ++at) {
        ++encodes;
    }
    // One build for 18 frames, shared by the first two calls, and one for 17.
    EXPECT_EQ(builds, 2u);
    EXPECT_EQ(encodes, 3u);
    // 18 feature rows and 4 query tokens.
    EXPECT_EQ(first.rows, 22);
    EXPECT_EQ(first.cols, 25055);
    // Exact equality on purpose: a reused graph must give the same numbers as a freshly built one.
    EXPECT_EQ(first.values, again.values);
    std::filesystem::remove(log);
}

// Shares one offline session between the tests, as loading is needed once and a session can be
// prepared again. The pointer is raw, released from its unique_ptr, so TearDownTestSuite has to
// delete it.
class SenseAsrOfflineTest : public testing::Test {
protected:
    static void SetUpTestSuite() { session_ = make_session(rt::RunMode::Offline).release(); }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    static inline rt::IVoiceTaskSession* session_ = nullptr;
};

// Compares one chunked run with separate runs over the same pieces. At 16 kHz 3 s is 48000
// samples, so 7 s, or 112000 samples, splits into 48000, 48000 and a rest of 16000. The chunked
// text must equal the separate texts joined by append_transcript_text.
TEST_F(SenseAsrOfflineTest, fixed_chunks_are_transcribed_in_order_and_joined) {
    const rt::AudioBuffer audio = test_audio(7.0);
    const rt::TaskResult chunked =
        run(*session_, request_with(audio, {{"audio_chunk_mode", "fixed"}, {"audio_chunk_seconds", "3"}}));
    std::string joined;
    std::string language;
    for (const auto& [start, end] : {std::pair<int64_t, int64_t>{0, 48000}, {48000, 96000}, {96000, 112000}}) {
        rt::AudioBuffer piece = audio;
        // Sample offsets equal frame offsets here because the audio is mono.
        piece.samples.assign(audio.samples.begin() + start, audio.samples.begin() + end);
        const rt::TaskResult part = run(*session_, request_with(piece, {{"audio_chunk_mode", "none"}}));
        sa::append_transcript_text(joined, part.text->text);
        // The expected language is the first one that is not empty, not that of the last piece.
        if (language.empty()) {
            language = part.text->language;
        }
    }
    ASSERT_TRUE(chunked.text);
    // Without this, two empty transcripts would satisfy the comparison below.
    EXPECT_FALSE(joined.empty());
    EXPECT_EQ(chunked.text->text, joined);
    EXPECT_EQ(chunked.text->language, language);
}

TEST_F(SenseAsrOfflineTest, audio_at_other_rates_and_layouts_is_converted_first) {
    const rt::TaskResult mono = run(*session_, request_with(test_audio(2.0), {{"audio_chunk_mode", "none"}}));
    // 2 s fits in one fixed chunk of the default length, so both runs hand the encoder a single
    // piece and their texts can be compared.
    const rt::TaskResult stereo =
        run(*session_, request_with(test_audio(2.0, 16000, 2), {{"audio_chunk_mode", "fixed"}}));
    EXPECT_EQ(mono.text->text, stereo.text->text);
    const rt::TaskResult at_44k = run(*session_, request_with(test_audio(2.0, 44100), {{"audio_chunk_mode", "none"}}));
    // Resampled audio is not the same sample for sample, so just the presence of a text is
    // checked.
    EXPECT_TRUE(at_44k.text.has_value());
}

TEST_F(SenseAsrOfflineTest, request_errors_name_their_cause) {
    struct Case {
        rt::OptionMap options;
        bool with_audio;
        std::string message;
    };
    // quiet_energy is a mode the general option reader knows, but SenseVoice does not offer it,
    // hence a message of its own. Two names for the duration conflict even when their values
    // agree.
    const std::vector<Case> cases{
        {{{"audio_chunk_mode", "quiet_energy"}}, true, "SenseVoice supports audio_chunk_mode=auto, fixed, or none"},
        {{{"audio_chunk_mode", "fixed"}, {"audio_chunk_duration_sec", "0"}},
         true,
         "SenseVoice audio_chunk_duration_sec must be positive"},
        {{{"audio_chunk_mode", "fixed"}, {"audio_chunk_duration_sec", "1e15"}},
         true,
         "SenseVoice audio_chunk_duration_sec is too large"},
        {{{"audio_chunk_seconds", "3"}, {"audio_chunk_duration_sec", "3"}},
         true,
         "SenseVoice request options contain both audio_chunk_seconds and audio_chunk_duration_sec; use "
         "audio_chunk_duration_sec"},
        {{{"temperature", "1"}}, true, "unknown SenseVoice request option: temperature"},
        {{{"audio_chunk_mode", "none"}}, false, "SenseVoice run() requires audio_input"},
    };
    // Prepared once from a valid request, and run() is then called directly instead of through the
    // helper, so that the errors come from run() and not from preparing a request that lacks
    // audio.
    session_->prepare(rt::make_prepare_request(request_with(test_audio(1.0), {})));
    auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session_);
    for (const Case& c : cases) {
        rt::TaskRequest request;
        if (c.with_audio) {
            request.audio_input = test_audio(1.0);
        }
        request.options = c.options;
        EXPECT_EQ(message_of([&] { offline.run(request); }), c.message);
    }
}

TEST_F(SenseAsrOfflineTest, voice_activity_chunking_names_a_missing_vad_model) {
    session_->prepare(rt::make_prepare_request(request_with(test_audio(1.0), {})));
    auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session_);
    // With no chunk mode given, run() cuts by voice activity and needs the Silero model. The
    // missing default model is reported here, at the first run, and not when the session was
    // created. Both rates must end in the same kind of message.
    for (const int32_t rate : {16000, 44100}) {
        const std::string message = message_of([&] { offline.run(request_with(test_audio(1.0, rate), {})); });
        EXPECT_NE(message.find("Silero VAD"), std::string::npos) << message;
        EXPECT_NE(message.find("silero_vad"), std::string::npos) << message;
    }
}

TEST(SenseAsrVadChunking, audio_at_any_rate_is_planned_by_the_voice_activity_model) {
    // Random Silero weights: where it finds speech is arbitrary, but every run must succeed, also at
    // 44.1 kHz, which the voice-activity model itself refuses.
    engine::models::silero_vad::testing::TempFolder folder;
    // The option below names the folder, not this file. The folder is declared before the session,
    // so it outlives it.
    engine::models::silero_vad::testing::write_silero_safetensors(folder.path() / "silero_vad_16k.safetensors");
    auto session = make_session(rt::RunMode::Offline, {{"sense_asr.vad_model_path", folder.path().string()}});
    for (const int32_t rate : {16000, 44100}) {
        for (const char* mode : {"auto", "vad"}) {
            // With 4 s of audio and a limit of 2 s per chunk, the plan cannot be one single piece
            // if speech is found throughout.
            const rt::TaskResult result =
                run(*session, request_with(test_audio(4.0, rate, 2),
                                           {{"audio_chunk_mode", mode}, {"audio_chunk_duration_sec", "2"}}));
            EXPECT_TRUE(result.text.has_value()) << rate << " " << mode;
        }
    }
    // One or two frames at 48 kHz make no frame of the 16 kHz view: no speech found, the piece is
    // transcribed whole as at 16 kHz.
    for (const int64_t frames : {1, 2}) {
        const rt::TaskResult result =
            run(*session, request_with(test_audio(frames / 48000.0, 48000), {{"audio_chunk_mode", "vad"}}));
        EXPECT_TRUE(result.text.has_value()) << frames;
    }
}

TEST(SenseAsrVadChunking, a_recording_read_by_frames_gives_the_text_of_the_same_recording_in_memory) {
    engine::models::silero_vad::testing::TempFolder folder;
    engine::models::silero_vad::testing::write_silero_safetensors(folder.path() / "silero_vad_16k.safetensors");
    auto session = make_session(rt::RunMode::Offline, {{"sense_asr.vad_model_path", folder.path().string()}});
    // A session that did not announce this could not be given the request without audio_input that
    // is built below.
    EXPECT_TRUE(dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session).reads_audio_source());
    const rt::AudioBuffer audio = test_audio(7.0, 44100, 2);
    // The three sets cover fixed chunks, the default voice activity plan, and one whole piece. The
    // Silero weights are random, but both runs use the same session and so the same weights, which
    // makes their plans comparable. Stereo at 44.1 kHz means both ways also have to mix down and
    // resample.
    for (const rt::OptionMap& options :
         {rt::OptionMap{{"audio_chunk_mode", "fixed"}, {"audio_chunk_seconds", "3"}},
          rt::OptionMap{{"audio_chunk_duration_sec", "2"}}, rt::OptionMap{{"audio_chunk_mode", "none"}}}) {
        const rt::TaskResult in_memory = run(*session, request_with(audio, options));
        rt::TaskRequest by_frames;
        // Only audio_source is set; the recording reaches the session through the source and not
        // as a buffer in the request.
        by_frames.audio_source = std::make_shared<rt::BufferedAudioSource>(audio);
        by_frames.options = options;
        const rt::TaskResult read = run(*session, by_frames);
        // Both texts are dereferenced below, so the test has to stop here if either is absent.
        ASSERT_TRUE(in_memory.text && read.text);
        EXPECT_EQ(read.text->text, in_memory.text->text) << options.begin()->second;
        EXPECT_EQ(read.text->language, in_memory.text->language);
    }
}

TEST_F(SenseAsrOfflineTest, request_mistakes_are_refusals_and_one_piece_must_fit_the_encoder) {
    struct Case {
        rt::OptionMap options;
        double seconds;
        std::string message;
    };
    // 1e308 is a finite double but far above the largest float, about 3.4e38, so it is out of
    // range rather than merely too large. The cases without a mode would go on to need the voice
    // activity model, so their messages show that the duration is checked before that. Mode names
    // are case-sensitive: "Vad" is not "vad".
    const std::vector<Case> cases{
        {{{"audio_chunk_duration_sec", "nan"}}, 1.0, "audio_chunk_duration_sec must be a finite number"},
        {{{"audio_chunk_duration_sec", "1e308"}}, 1.0, "audio_chunk_duration_sec is out of range"},
        {{{"audio_chunk_duration_sec", "-1"}}, 1.0, "SenseVoice audio_chunk_duration_sec must be positive"},
        // Chunks longer than the encoder's 2048 positions hold are refused in every mode.
        {{{"audio_chunk_duration_sec", "121"}}, 1.0, "SenseVoice audio_chunk_duration_sec is too large"},
        {{{"audio_chunk_mode", "fixed"}, {"audio_chunk_duration_sec", "200"}},
         1.0,
         "SenseVoice audio_chunk_duration_sec is too large"},
        {{{"audio_chunk_mode", "Vad"}}, 1.0, "audio_chunk_mode must be auto, fixed, quiet_energy, vad, or none"},
        {{{"enable_itn", "maybe"}}, 1.0, "enable_itn must be true/false, yes/no, on/off, or 1/0"},
        {{{"audio_chunk_mode", "none"}},
         125.0,
         "SenseVoice audio_chunk_mode=none takes one piece the encoder can hold (about 2 minutes); this audio "
         "lasts 125 s"},
    };
    auto& offline = dynamic_cast<rt::IOfflineVoiceTaskSession&>(*session_);
    for (const Case& c : cases) {
        // At 8 kHz the 125 s case has 1000000 samples, so the seconds in its message must come
        // from the input's own rate. At 16 kHz it would give 2083 feature rows, more than the 2048
        // positions.
        const rt::TaskRequest request = request_with(test_audio(c.seconds, 8000), c.options);
        session_->prepare(rt::make_prepare_request(request));
        // The exception type is part of the check: a RequestRefusal marks a mistake of the caller,
        // where any other type would look like a failure of the server.
        EXPECT_EQ(engine::testing::thrown_message<rt::RequestRefusal>([&] { offline.run(request); }), c.message);
    }
    // Relies on the prepare() of the last case, so the missing audio is what gets reported.
    EXPECT_EQ(engine::testing::thrown_message<rt::RequestRefusal>([&] { offline.run(rt::TaskRequest{}); }),
              "SenseVoice run() requires audio_input");
}

TEST(SenseAsrLoader, a_voice_activity_model_path_that_cannot_be_used_fails_the_load) {
    engine::models::silero_vad::testing::TempFolder empty;
    rt::SessionOptions options;
    // The folder exists but holds no model. A path set explicitly is tried when the session is
    // created, unlike the default one, whose absence shows at the first run that needs it.
    options.values = {{"sense_asr.vad_model_path", empty.path().string()}};
    const std::string message = message_of([&] {
        loaded_model().create_session({rt::VoiceTaskKind::Asr, rt::RunMode::Offline}, options);
    });
    // Matches the start of the message only, as the cause that follows is worded elsewhere.
    EXPECT_EQ(message.rfind("SenseVoice sense_asr.vad_model_path cannot be used: ", 0), 0u) << message;
    // Streams never cut by voice activity: the option does not concern them.
    EXPECT_NO_THROW(loaded_model().create_session({rt::VoiceTaskKind::Asr, rt::RunMode::Streaming}, options));
}

TEST_F(SenseAsrOfflineTest, diagnostic_switches_print_the_decoder_view) {
    // An empty value still counts as set and turns the dump on.
    setenv("SENSE_ASR_DUMP_IDS", "", 1);
    setenv("SENSE_ASR_DUMP_LOGITS", "-5", 1);
    testing::internal::CaptureStderr();
    run(*session_, request_with(test_audio(1.0), {{"audio_chunk_mode", "none"}}));
    const std::string dumped = testing::internal::GetCapturedStderr();
    // Cleared before the checks, since the variables would otherwise affect later runs in this
    // process.
    unsetenv("SENSE_ASR_DUMP_IDS");
    unsetenv("SENSE_ASR_DUMP_LOGITS");
    // One second: 17 feature rows plus 4 query positions.
    EXPECT_NE(dumped.find("ids(21):"), std::string::npos) << dumped;
    // The first and the last match being at one position means that frame 0 is not printed twice.
    EXPECT_EQ(dumped.rfind("frame 0: argmax="), dumped.find("frame 0: argmax="));
    // Frames are numbered from 0, so 21 rows end with frame 20.
    EXPECT_NE(dumped.find("frame 20: argmax="), std::string::npos);
    EXPECT_EQ(dumped.find("frame 21:"), std::string::npos);
}
