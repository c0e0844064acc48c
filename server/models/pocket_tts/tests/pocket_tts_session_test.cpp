// The PocketTTS session through the family loader on the tiny synthetic package: construction checks,
// prepare and run with a preset, an embedding file and reference audio, voice-state export and reload,
// the voice-state cache, chunking, decoding beside generation, and the request checks.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/log.h"
#include "engine/runtime/contract_backed_voice_model.h"
#include "engine/runtime/graph_profile.h"
#include "engine/runtime/request_refusal.h"
#include "engine/runtime/run_abandonment.h"
#include "models/pocket_tts/pocket_tts_assets.h"
#include "models/pocket_tts/pocket_tts_loader.h"
#include "models/pocket_tts/pocket_tts_session.h"
#include "models/pocket_tts/text_chunks.h"
#include "models/pocket_tts/voice_state_files.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::TempFolder;
using engine::testing::thrown_message;

const std::filesystem::path kPackage = POCKET_TTS_TINY_PACKAGE;
// The same weights as one GGUF file with the tokenizer, configuration and voices beside it.
const std::filesystem::path kGgufPackage = POCKET_TTS_TINY_GGUF;

std::unique_ptr<runtime::ILoadedVoiceModel> load_tiny(const std::filesystem::path& path = kPackage) {
    runtime::ModelLoadRequest request;
    request.model_path = path;
    return make_pocket_tts_loader()->load(request);
}

std::unique_ptr<PocketTTSSession> session_of(
    const runtime::ILoadedVoiceModel& model, const runtime::OptionMap& values = {},
    runtime::TaskSpec spec = {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline}, int32_t threads = 2) {
    runtime::SessionOptions options;
    options.threads = threads;
    options.values = values;
    std::unique_ptr<runtime::IVoiceTaskSession> session = model.create_session(spec, options);
    return std::unique_ptr<PocketTTSSession>(dynamic_cast<PocketTTSSession*>(session.release()));
}

std::unique_ptr<PocketTTSSession> make_session(const runtime::OptionMap& values = {},
                                               runtime::TaskSpec spec = {runtime::VoiceTaskKind::Tts,
                                                                         runtime::RunMode::Offline},
                                               int32_t threads = 2) {
    static const std::unique_ptr<runtime::ILoadedVoiceModel> model = load_tiny();
    return session_of(*model, values, spec, threads);
}

runtime::TaskRequest speech(const std::string& text, const std::string& voice, runtime::OptionMap options = {}) {
    runtime::TaskRequest request;
    request.text_input = runtime::TaskText{text, ""};
    if (!voice.empty()) {
        request.voice = runtime::VoiceCondition{runtime::VoiceReference{std::nullopt, voice}, std::nullopt};
    }
    options.emplace("seed", "7");
    options.emplace("max_steps", "6");
    options.emplace("eos_threshold", "1e9");
    request.options = std::move(options);
    return request;
}

std::vector<float> speak(PocketTTSSession& session, const runtime::TaskRequest& request) {
    session.prepare(runtime::make_prepare_request(request));
    const runtime::TaskResult result = session.run(request);
    EXPECT_TRUE(result.audio.has_value());
    EXPECT_EQ(result.audio->sample_rate, 24000);
    EXPECT_EQ(result.audio->channels, 1);
    return result.audio->samples;
}

TEST(PocketTTSLoader, ReportsTheFamilyAndRefusesOtherHints) {
    const auto loader = make_pocket_tts_loader();
    EXPECT_EQ(loader->family(), "pocket_tts");
    runtime::ModelLoadRequest request;
    request.model_path = kPackage;
    EXPECT_TRUE(loader->can_load(request));
    request.family = "sense_asr";
    EXPECT_FALSE(loader->can_load(request));
    request.family.reset();
    request.model_path = kPackage / "missing";
    EXPECT_FALSE(loader->can_load(request));

    const auto model = load_tiny();
    EXPECT_EQ(model->info().family, "pocket_tts");
    // A loaded model always holds its assets: one without them is never made.
    EXPECT_EQ(thrown_message([] {
                  PocketTTSLoadedModel(pocket_tts_model_definition(), runtime::load_family_model_contract(kFamily),
                                       nullptr);
              }),
              "pocket_tts loaded model requires assets");
}

// What the family is and can do is said once, by its contract: the loader before any load, the loaded
// model and its inspection report the same identity and capabilities (speaker references; no style
// controls, which the sessions refuse), and each option is declared once, in its own scope.
TEST(PocketTTSLoader, LoaderModelAndInspectionReportOneCapabilitySet) {
    const auto capability_text = [](const runtime::ModelCapabilities& capabilities) {
        std::string text;
        for (const runtime::TaskCapability& task : capabilities.tasks) {
            text += runtime::task_kind_name(task.task) + ":";
            for (const runtime::RunMode mode : task.modes) {
                text += runtime::run_mode_name(mode) + " ";
            }
        }
        for (const std::string& language : capabilities.languages) {
            text += "language " + language + " ";
        }
        return text + "speaker " + std::to_string(capabilities.supports_speaker_reference) + " style " +
               std::to_string(capabilities.supports_style_condition) + " timestamps " +
               std::to_string(capabilities.supports_timestamps);
    };
    const auto loader = make_pocket_tts_loader();
    runtime::ModelLoadRequest request;
    request.model_path = kPackage;
    const runtime::ModelInspection inspection = loader->inspect(request);
    const auto model = load_tiny();
    const auto contract = runtime::load_family_model_contract(kFamily);
    const std::string capabilities = capability_text(contract->capabilities);
    EXPECT_EQ(capabilities, "tts:offline language en speaker 1 style 0 timestamps 0");
    EXPECT_EQ(capability_text(loader->capabilities()), capabilities);
    EXPECT_EQ(capability_text(model->capabilities()), capabilities);
    EXPECT_EQ(capability_text(inspection.capabilities), capabilities);
    for (const runtime::LoadedModelInfo* info : {&model->info(), &inspection.info}) {
        EXPECT_EQ(info->variant, contract->info.variant);
        EXPECT_EQ(info->description, contract->info.description);
    }

    const auto declared = [](const std::vector<model_spec::OptionSpec>& specs, const std::string& name) {
        return std::count_if(specs.begin(), specs.end(), [&](const auto& spec) { return spec.name == name; });
    };
    const std::string slots = "pocket_tts.voice_state_cache_slots";
    EXPECT_EQ(declared(inspection.session_option_specs, slots), 1);
    EXPECT_EQ(declared(inspection.request_option_specs, slots) + declared(inspection.load_option_specs, slots), 0);
}

// The "language" load option reaches the assets (an empty one counts as absent) and picks the
// configuration defaults of a package without config.yaml, English's lower temperature among them.
TEST(PocketTTSLoader, TheLoadLanguagePicksTheDefaultsOfAPackageWithoutConfiguration) {
    TempFolder folder;
    const std::filesystem::path language_folder = folder.path() / "languages" / "english";
    std::filesystem::create_directories(language_folder);
    for (const char* name : {"model.safetensors", "tokenizer.model"}) {
        std::filesystem::copy_file(kPackage / "languages" / "english" / name, language_folder / name);
    }
    const struct {
        std::optional<std::string> option;
        const char* language;
        float temperature;
    } cases[] = {{std::nullopt, "english", 0.3f}, {"", "english", 0.3f}, {"german", "german", 0.7f}};
    for (const auto& c : cases) {
        runtime::ModelLoadRequest request;
        request.model_path = folder.path();
        if (c.option) {
            request.load_options["language"] = *c.option;
        }
        const auto assets = pocket_tts_model_definition().load_assets(request);
        EXPECT_EQ(assets->language, c.language);
        EXPECT_FLOAT_EQ(assets->default_temperature, c.temperature) << c.language;
    }
}

TEST(PocketTTSSession, ConstructionChecksTaskModeAndOptions) {
    const struct {
        runtime::OptionMap options;
        runtime::TaskSpec spec;
        const char* message;
    } cases[] = {
        {{}, {runtime::VoiceTaskKind::Asr, runtime::RunMode::Offline}, "PocketTTS only supports VoiceTaskKind::Tts"},
        {{}, {runtime::VoiceTaskKind::Tts, runtime::RunMode::Streaming}, "PocketTTS only supports offline mode"},
        {{{"graph_capacity_mode", "fixed"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "PocketTTS fixed prompt graph capacity must be positive"},
        {{{"graph_capacity_mode", "unsupported"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "PocketTTS graph capacity mode=unsupported is not implemented"},
        {{{"pocket_tts.voice_state_cache_slots", "-1"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.voice_state_cache_slots must be non-negative"},
        {{{"pocket_tts.weight_type", "q4_0"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.weight_type currently supports only native, f32, f16, bf16, and q8_0"},
        {{{"pocket_tts.conv_weight_type", "bf16"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.conv_weight_type currently supports only native, f32, and f16"},
        {{{"pocket_tts.weight_context_mb", "0"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.weight_context_mb must be positive"},
        {{{"pocket_tts.generation_graph_capacity", "3000000000"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.generation_graph_capacity exceeds int range"},
        // Each step of the capacity holds cache rows on the host and the backend: two billion of them
        // asked for hundreds of GB at the first request.
        {{{"graph_capacity_mode", "fixed"},
          {"pocket_tts.prompt_graph_capacity", "64"},
          {"pocket_tts.generation_graph_capacity", "2000000000"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.generation_graph_capacity must be at most 2048, the most steps a request generates"},
        {{{"pocket_tts.generation_graph_capacity", "2049"}},
         {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline},
         "pocket_tts.generation_graph_capacity must be at most 2048, the most steps a request generates"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrown_message([&] { make_session(c.options, c.spec); }), c.message);
    }
}

TEST(PocketTTSSession, PresetSpeechIsRepeatableAndChunked) {
    auto session = make_session();
    EXPECT_EQ(thrown_message([&] { session->run(speech("Hello there.", "alba")); }),
              "session prepare() must be called before PocketTTS run()");
    const std::vector<float> first = speak(*session, speech("The boat drifted near the bank.", "alba"));
    // Six latent frames of the tiny codec (480 samples each).
    EXPECT_EQ(first.size(), 6u * 480u);
    for (float v : first) {
        ASSERT_TRUE(std::isfinite(v));
    }
    EXPECT_EQ(speak(*session, speech("The boat drifted near the bank.", "alba")), first);
    EXPECT_NE(speak(*session, speech("The boat drifted near the bank.", "paul")), first);
    // Three sentences with a chunk budget of 20 characters are three chunks of six frames each.
    const std::vector<float> chunked =
        speak(*session, speech("One two three. Four five six. Seven eight.", "alba", {{"text_chunk_size", "20"}}));
    EXPECT_EQ(chunked.size(), 3u * 6u * 480u);
}

// The GGUF form, named by its file as the desktop configures it, finds its tokenizer, configuration and
// preset voices beside the file and speaks exactly as the safetensors form of the same weights.
TEST(PocketTTSSession, GgufPackageSpeaksAsTheSafetensorsOne) {
    const auto model = load_tiny(kGgufPackage);
    EXPECT_EQ(model->info().family, "pocket_tts");
    const auto request = speech("The boat drifted near the bank.", "alba");
    const std::vector<float> samples = speak(*session_of(*model), request);
    EXPECT_EQ(samples.size(), 6u * 480u);
    EXPECT_EQ(samples, speak(*make_session(), request));
}

// The published precisions: q8_0 (every kernel quantized across its rows, the transposed convolutions'
// included, so the decoder dequantizes them at load) and bf16. Each loads and speaks what the f32 form
// of the same weights speaks, within the error its precision allows (seen: 0.021 and 0.007 of the
// signal's root mean square).
TEST(PocketTTSSession, Q8AndBf16GgufPackagesSpeakLikeTheF32One) {
    const auto request = speech("The boat drifted near the bank.", "alba");
    const std::vector<float> reference = speak(*make_session(), request);
    double reference_energy = 0.0;
    for (const float sample : reference) {
        reference_energy += static_cast<double>(sample) * sample;
    }
    const struct {
        const char* dtype;
        double max_relative_error;
    } cases[] = {{"q8_0", 0.1}, {"bf16", 0.03}};
    for (const auto& c : cases) {
        const std::string name = std::string("pocket-tts-english-") + c.dtype + ".gguf";
        const auto model =
            load_tiny(std::filesystem::path(POCKET_TTS_PACKAGES_DIR) / ("tiny-gguf-" + std::string(c.dtype)) / name);
        const std::vector<float> samples = speak(*session_of(*model), request);
        ASSERT_EQ(samples.size(), reference.size()) << c.dtype;
        double error_energy = 0.0;
        for (size_t i = 0; i < samples.size(); ++i) {
            ASSERT_TRUE(std::isfinite(samples[i])) << c.dtype << " at " << i;
            error_energy += (static_cast<double>(samples[i]) - reference[i]) * (samples[i] - reference[i]);
        }
        const double relative_error = std::sqrt(error_energy / reference_energy);
        EXPECT_LT(relative_error, c.max_relative_error) << c.dtype;
    }
}

// A long text is cut into chunks that each fit the character budget and the token limit and together
// keep every word; speaking a few kilobytes of it gives one latent frame per chunk. Texts of punctuation
// or other characters are spoken or refused with the family's message, never left hanging.
TEST(PocketTTSSession, LongAndOddTextsAreSpokenInChunks) {
    const std::string sentence = "The boat drifted near the bank, while two birds watched; nobody spoke. ";
    std::string long_text;
    while (long_text.size() < 100 * 1024) {
        long_text += sentence;
    }
    const auto vocabulary = load_pocket_tts_assets(kPackage, "english")->tokenizer_vocabulary;
    const auto count_tokens = [&](std::string_view piece) {
        return encode_with_sentencepiece(vocabulary, piece).size();
    };
    const std::vector<std::string> chunks = split_text_for_generation(long_text, 256, count_tokens);
    std::string rejoined;
    for (const std::string& chunk : chunks) {
        EXPECT_LE(chunk.size(), 256u);
        EXPECT_LE(count_tokens(chunk), static_cast<size_t>(kMaxChunkTokens)) << chunk;
        rejoined += chunk + " ";
    }
    EXPECT_EQ(rejoined, long_text);
    EXPECT_GT(chunks.size(), long_text.size() / 256);

    auto session = make_session();
    const std::string part = long_text.substr(0, 40 * sentence.size());
    const std::vector<float> audio = speak(*session, speech(part, "alba", {{"max_steps", "1"}}));
    EXPECT_EQ(audio.size(), split_text_for_generation(part, 256, count_tokens).size() * 480u);

    for (const std::string text : {"?!...", "-", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x99\x82"}) {
        const std::string message = thrown_message([&] { speak(*session, speech(text, "alba")); });
        EXPECT_TRUE(message == "no error" || message.rfind("PocketTTS", 0) == 0) << text << ": " << message;
    }
}

TEST(PocketTTSSession, EachPrepareStartsFromFreshValues) {
    auto session = make_session();
    session->prepare(runtime::make_prepare_request(speech("Hi.", "alba", {{"temperature", "0.5"}})));
    EXPECT_EQ(session->synthesis_request().max_steps, 6);
    EXPECT_EQ(session->synthesis_request().seed, 7u);
    EXPECT_FLOAT_EQ(session->synthesis_request().temperature, 0.5f);
    runtime::TaskRequest plain;
    plain.voice = runtime::VoiceCondition{runtime::VoiceReference{std::nullopt, "alba"}, std::nullopt};
    session->prepare(runtime::make_prepare_request(plain));
    EXPECT_EQ(session->synthesis_request().max_steps, 0);
    EXPECT_FLOAT_EQ(session->synthesis_request().temperature, 0.7f);  // the package's default
    const uint32_t first_seed = session->synthesis_request().seed;
    session->prepare(runtime::make_prepare_request(plain));
    EXPECT_NE(session->synthesis_request().seed, first_seed);  // a fresh random seed per prepare
    // The voice state was built once and then found in the cache.
    EXPECT_EQ(session->voice_state_cache().size(), 1u);
}

TEST(PocketTTSSession, PrepareAndRunRefuseBadRequests) {
    auto session = make_session();
    runtime::TaskRequest both = speech("Hi.", "alba");
    both.voice->reference->audio = runtime::AudioBuffer{24000, 1, std::vector<float>(4800, 0.1f)};
    runtime::TaskRequest styled = speech("Hi.", "alba");
    styled.voice->style = runtime::StyleControls{};
    styled.voice->style->speaking_rate = 1.5f;
    const auto cloned = [](std::vector<float> samples) {
        runtime::TaskRequest request = speech("Hi.", "");
        request.voice = runtime::VoiceCondition{
            runtime::VoiceReference{runtime::AudioBuffer{24000, 1, std::move(samples)}, std::nullopt}, std::nullopt};
        return request;
    };
    std::vector<float> with_nan(4800, 0.1f);
    with_nan[100] = std::nanf("");
    const std::vector<float> three_minutes(24000 * 180, 0.1f);
    const struct {
        runtime::TaskRequest request;
        std::string message;
    } prepares[] = {
        {cloned({}), "PocketTTS reference audio has no samples"},
        {cloned(with_nan), "PocketTTS reference audio holds samples that are not finite numbers"},
        {cloned(three_minutes), "PocketTTS reference audio of 180.0 s is longer than the voice encoder holds ("},
        {speech("Hi.", ""), kMissingVoiceMessage},
        {both,
         "PocketTTS voice config must choose only one of preset_name, embedding_path, clone_audio_path, or "
         "clone_audio"},
        {styled, "PocketTTS framework session does not support runtime style controls"},
        {speech("Hi.", "../alba"), "PocketTTS preset voice name must be a plain file name"},
        {speech("Hi.", "nobody"), "PocketTTS preset voice not found: nobody"},
        {speech("Hi.", "alba", {{"voice_embedding_path", "/etc/passwd"}}),
         "voice_embedding_path must name a file inside the model folder or the voice folder"},
        {speech("Hi.", "alba", {{"noise_file", "/etc/hostname"}}),
         "noise_file must name a file inside the model folder or the voice folder"},
        {speech("Hi.", "alba", {{"export_voice_state_path", "/tmp/x.safetensors"}}),
         "export_voice_state_path requires a configured voice folder"},
        // Budgets and values no model can use are refused before any graph is built for them.
        {speech("Hi.", "alba", {{"max_steps", "1000000"}}), "PocketTTS max_steps must be at most 2048"},
        {speech("Hi.", "alba", {{"max_steps", "2049"}}), "PocketTTS max_steps must be at most 2048"},
        {speech("Hi.", "alba", {{"temperature", "inf"}}), "temperature must be a finite number"},
        {speech("Hi.", "alba", {{"eos_threshold", "nan"}}), "eos_threshold must be a finite number"},
        {speech("Hi.", "alba", {{"max_tokens", "1e+308"}}), "max_tokens is out of range"},
        {speech("Hi.", "alba", {{"text_chunk_size", "1e+308"}}), "text_chunk_size is out of range"},
        {speech("Hi.", "alba", {{"max_steps", "-1"}}), "PocketTTS max_steps must be non-negative"},
        {speech("Hi.", "alba", {{"max_tokens", "0"}}), "PocketTTS max_tokens must be positive"},
        {speech("Hi.", "alba", {{"temperature", "0"}}), "PocketTTS temperature must be positive"},
        {speech("Hi.", "alba", {{"temperature", "-0.5"}}), "PocketTTS temperature must be positive"},
        {speech("bad \xff text", "alba"), "text chunk contains invalid UTF-8"},
    };
    // Every one is the request's fault, which the server answers 400 rather than as its own failure.
    for (const auto& c : prepares) {
        const std::string message = thrown_message<runtime::RequestRefusal>(
            [&] { session->prepare(runtime::make_prepare_request(c.request)); });
        EXPECT_EQ(message.substr(0, c.message.size()), c.message);
    }
    // The refusal of a long recording says how to have it used anyway.
    EXPECT_TRUE(thrown_message([&] {
                    session->prepare(runtime::make_prepare_request(cloned(three_minutes)));
                }).ends_with("); shorten it or set truncate_clone_audio to use its first 30 s"));
    session->prepare(runtime::make_prepare_request(speech("Hi.", "alba")));
    const struct {
        runtime::TaskRequest request;
        const char* message;
    } runs[] = {
        {speech("", "alba"), "PocketTTS text prompt is required"},
        {speech("   ", "alba"), "PocketTTS text prompt cannot be empty"},
        {speech("Hi.", "alba", {{"frames_after_eos", "-2"}}), "PocketTTS frames_after_eos must be -1 or non-negative"},
        {speech("bad \xff text", "alba"), "text chunk contains invalid UTF-8"},
    };
    for (const auto& c : runs) {
        EXPECT_EQ(thrown_message<runtime::RequestRefusal>([&] { session->run(c.request); }), c.message);
    }
    runtime::TaskRequest no_text = speech("Hi.", "alba");
    no_text.text_input.reset();
    EXPECT_EQ(thrown_message([&] { session->run(no_text); }), "PocketTTS run requires text_input");
}

TEST(PocketTTSSession, ExportedAndClonedVoicesSpeak) {
    TempFolder voices;
    auto session = make_session({{"pocket_tts.voice_dir", voices.path().string()}});
    const std::vector<float> preset = speak(*session, speech("The boat drifted.", "mary"));

    // A preset exported and loaded back as an embedding file speaks the same.
    const auto exported = voices / "mine.safetensors";
    runtime::TaskRequest exporting =
        speech("The boat drifted.", "mary", {{"export_voice_state_path", exported.string()}});
    EXPECT_EQ(speak(*session, exporting), preset);
    EXPECT_EQ(read_voice_state_file(exported).size(), 2u);
    EXPECT_EQ(speak(*session, speech("The boat drifted.", "", {{"voice_embedding_path", exported.string()}})), preset);
    EXPECT_EQ(thrown_message([&] {
                  session->prepare(runtime::make_prepare_request(speech(
                      "Hi.", "mary", {{"export_voice_state_path", (voices / ".." / "out.safetensors").string()}})));
              }),
              "export_voice_state_path must name a file inside the voice folder");

    // Reference audio: a cloned voice, exported (offset = its prompt rows) and reloaded to the same speech.
    runtime::TaskRequest clone = speech("The boat drifted.", "");
    std::vector<float> tone(24000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    }
    clone.voice = runtime::VoiceCondition{runtime::VoiceReference{runtime::AudioBuffer{24000, 1, tone}, std::nullopt},
                                          std::nullopt};
    const std::vector<float> cloned = speak(*session, clone);
    EXPECT_NE(cloned, preset);
    clone.options["export_voice_state_path"] = (voices / "clone.safetensors").string();
    EXPECT_EQ(speak(*session, clone), cloned);
    EXPECT_EQ(speak(*session, speech("The boat drifted.", "",
                                     {{"voice_embedding_path", (voices / "clone.safetensors").string()}})),
              cloned);
}

// With two workers a chunk's latents are decoded while the next chunk is generated. The samples must be
// those of generating and decoding in turn, as a session of one worker does, and as a profiled run does
// (it computes one graph at a time).
TEST(PocketTTSSession, DecodingBesideGenerationGivesTheSamplesOfDecodingInTurn) {
    const runtime::TaskRequest request = speech("One two three. Four five six. Seven eight. Nine ten. Eleven twelve.",
                                                "alba", {{"text_chunk_size", "16"}, {"max_steps", "12"}});
    auto session = make_session();
    const std::vector<float> overlapped = speak(*session, request);
    ASSERT_EQ(overlapped.size(), 5u * 12u * 480u);
    {
        runtime::GraphProfile profile;
        const runtime::ScopedGraphProfile installed(profile);
        EXPECT_EQ(speak(*session, request), overlapped);
    }
    auto one_worker = make_session({}, {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline}, 1);
    EXPECT_EQ(speak(*one_worker, request), overlapped);
}

// A text of one chunk is decoded latent by latent while it is generated, whichever decoding strategy the
// options name: the samples are those of generating first and decoding in turn (a session of one worker),
// also when a profile counts the two stages of the real schedule apart.
TEST(PocketTTSSession, AOneChunkTextDecodedWhileGeneratedGivesTheSamplesOfDecodingInTurn) {
    const runtime::TaskRequest request = speech("One two three four five.", "alba", {{"max_steps", "30"}});
    for (const runtime::OptionMap& options : {runtime::OptionMap{}, {{"pocket_tts.use_full_mimi", "false"}}}) {
        SCOPED_TRACE(options.empty() ? "chunked decoding" : "step-by-step decoding");
        auto session = make_session(options);
        const std::vector<float> streamed = speak(*session, request);
        ASSERT_EQ(streamed.size(), 30u * 480u);
        auto in_turn = make_session(options, {runtime::VoiceTaskKind::Tts, runtime::RunMode::Offline}, 1);
        EXPECT_EQ(speak(*in_turn, request), streamed);
        runtime::GraphProfile profile;
        {
            const runtime::ScopedGraphProfile installed(profile);
            EXPECT_EQ(speak(*session, request), streamed);
        }
        const std::vector<std::string> stages = profile.stages();
        for (const char* stage : {"generation", "decoding"}) {
            EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
            EXPECT_GT(profile.graph_ms(stage), 0.0) << stage;
        }
    }
}

// A run fails as a whole when either stage fails or its client goes, whichever chunk it is at and while
// the previous chunk is still being decoded; the session then speaks the next request as before.
TEST(PocketTTSSession, AFailureOfEitherStageFailsTheWholeRun) {
    TempFolder voices;
    // Fixed graph sizes: the samples of a step runtime held at larger sizes differ in the last bits, and
    // the failing requests below need larger ones than the good one.
    const runtime::OptionMap options{{"pocket_tts.voice_dir", voices.path().string()},
                                     {"graph_capacity_mode", "fixed"},
                                     {"pocket_tts.prompt_graph_capacity", "64"},
                                     {"pocket_tts.generation_graph_capacity", "2048"}};
    auto session = make_session(options);
    const runtime::TaskRequest good =
        speech("One two three. Four five six. Seven eight.", "alba", {{"text_chunk_size", "16"}, {"max_steps", "12"}});
    const std::vector<float> spoken = speak(*session, good);

    // A short chunk, then a long one whose estimated step count needs more noise rows than the file
    // holds: the second chunk's generation fails while the first chunk is being decoded.
    const std::string text = "Yes. The boat drifted slowly near the quiet bank while two grey birds watched the water.";
    const auto vocabulary = load_pocket_tts_assets(kPackage, "english")->tokenizer_vocabulary;
    const auto count_tokens = [&](std::string_view piece) {
        return encode_with_sentencepiece(vocabulary, piece).size();
    };
    const std::vector<std::string> chunks = split_text_for_generation(text, kDefaultTextChunkChars, count_tokens);
    ASSERT_EQ(chunks.size(), 2u);
    ASSERT_LE(count_tokens(chunks[0]), 4u);
    ASSERT_GE(count_tokens(chunks[1]), 20u);
    const int64_t latent_dim = load_pocket_tts_assets(kPackage, "english")->latent_dim;
    const auto noise = voices / "noise.f32";
    {
        std::ofstream file(noise, std::ios::binary);
        const std::vector<float> rows(static_cast<size_t>(100 * latent_dim), 0.0f);
        file.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
    }
    runtime::TaskRequest short_noise = speech(text, "alba", {{"noise_file", noise.string()}});
    short_noise.options["max_steps"] = "0";
    EXPECT_EQ(thrown_message([&] { speak(*session, short_noise); }),
              "PocketTTS acoustic noise_schedule must provide at least max_steps latent noise vectors");
    EXPECT_EQ(speak(*session, good), spoken);

    // The client goes after the first chunk was generated, while it is being decoded.
    session->prepare(runtime::make_prepare_request(good));
    int checks = 0;
    {
        const runtime::ScopedRunAbandonCheck client_gone([&] { return ++checks == 2; });
        EXPECT_THROW(session->run(good), runtime::RunAbandoned);
    }
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(speak(*session, good), spoken);

    // Decoding fails (its graphs do not fit their context) while the next chunk is generated.
    auto small_decoder = make_session({{"pocket_tts.mimi_conv_graph_context_mb", "1"}});
    const std::string message = thrown_message([&] { speak(*small_decoder, good); });
    EXPECT_NE(message, "no error");
    EXPECT_NE(message.find("Mimi"), std::string::npos) << message;
}

// A one-chunk run whose generation or decoding fails fails as a whole, the other stage stopped and
// joined; the session then speaks as before.
TEST(PocketTTSSession, AFailureOfEitherStageFailsAOneChunkRun) {
    TempFolder voices;
    auto session = make_session({{"pocket_tts.voice_dir", voices.path().string()}});
    const runtime::TaskRequest good = speech("One two three four five.", "alba", {{"max_steps", "9"}});
    const std::vector<float> spoken = speak(*session, good);
    const auto noise = voices / "noise.f32";
    {
        std::ofstream file(noise, std::ios::binary);
        const int64_t latent_dim = load_pocket_tts_assets(kPackage, "english")->latent_dim;
        const std::vector<float> rows(static_cast<size_t>(2 * latent_dim), 0.0f);
        file.write(reinterpret_cast<const char*>(rows.data()), static_cast<std::streamsize>(rows.size() * 4));
    }
    EXPECT_EQ(thrown_message([&] {
                  speak(*session, speech("One two three four five.", "alba",
                                         {{"max_steps", "9"}, {"noise_file", noise.string()}}));
              }),
              "PocketTTS acoustic noise_schedule must provide at least max_steps latent noise vectors");
    EXPECT_EQ(speak(*session, good), spoken);

    auto small_decoder = make_session({{"pocket_tts.mimi_conv_graph_context_mb", "1"}});
    const std::string message = thrown_message([&] { speak(*small_decoder, good); });
    EXPECT_NE(message.find("Mimi"), std::string::npos) << message;
}

TEST(VoiceStateCache, LeastRecentlyUsedEviction) {
    int builds = 0;
    auto state_of = [&builds](int64_t offset) {
        return [&builds, offset] {
            ++builds;
            modules::TransformerKVCacheState state;
            state.offset = offset;
            return state;
        };
    };
    VoiceStateCache two(2);
    EXPECT_EQ(two.get("A", state_of(1)).offset, 1);
    two.get("B", state_of(2));
    two.get("A", state_of(1));  // hit: A is now more recent than B
    two.get("C", state_of(3));  // evicts B
    EXPECT_EQ(builds, 3);
    two.get("A", state_of(1));
    EXPECT_EQ(builds, 3);
    two.get("B", state_of(2));
    EXPECT_EQ(builds, 4);
    VoiceStateCache none(0);
    none.get("A", state_of(1));
    none.get("A", state_of(1));
    EXPECT_EQ(builds, 6);
    EXPECT_EQ(none.size(), 0u);

    // Keys: clone audio by content, rate and truncation; not by the prompt text.
    PocketTTSVoiceSource source;
    source.kind = VoiceSourceKind::clone;
    source.clone_audio = runtime::AudioBuffer{24000, 1, {0.5f, -0.25f}};
    const std::string key = voice_state_cache_key(source);
    EXPECT_EQ(key.rfind("clone-buffer:24000:1:2:", 0), 0u);
    EXPECT_EQ(key.substr(key.size() - 5), ":full");
    source.clone_prompt_text = "words";
    EXPECT_EQ(voice_state_cache_key(source), key);
    source.truncate_clone_audio = true;
    EXPECT_NE(voice_state_cache_key(source), key);
    source.clone_audio->sample_rate = 16000;
    EXPECT_NE(voice_state_cache_key(source), key);
    EXPECT_EQ(voice_audio_hash({}), 0x14650fb0739d0383ULL);
}

}  // namespace
}  // namespace engine::models::pocket_tts
