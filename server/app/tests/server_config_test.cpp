/*
 * Writes JSON configuration texts to a temporary folder, loads them with load_server_config and
 * checks the fields read or the message thrown. The fixture's helpers build the texts: with_model
 * varies the root members around a valid model, model_with varies the model itself, so a test
 * states just what differs. The tests at the end call the live-ingest merge, the backend name
 * functions and the JSON string helper without a file.
 */
#include "app/server_config.h"

#include <gtest/gtest.h>

#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempFolder;
using engine::testing::thrown_message;

constexpr const char* kModel = R"({"id":"stt","path":"models/stt","family":"sense_asr","task":"asr"})";

// GoogleTest builds a new fixture object for each test, so no configuration file passes from one
// test to another through the folder.
class ServerConfigFile : public ::testing::Test {
protected:
    // The file name is fixed, so a test that loads several texts depends on write replacing the
    // earlier content.
    ServerConfig load(const std::string& text) { return load_server_config(folder.write("server.json", text)); }
    // When nothing is thrown the result is "no error", so a text that unexpectedly loads shows up
    // as a mismatch.
    std::string load_error(const std::string& text) {
        return thrown_message([&] { load(text); });
    }
    // A root object with one valid model and the given extra root members.
    static std::string with_model(const std::string& members) {
        // The comma goes in only when there are members; an empty argument would otherwise leave a
        // leading comma, which is not valid JSON.
        return "{" + members + (members.empty() ? "" : ",") + "\"models\":[" + kModel + "]}";
    }
    // A root object with one model made of the valid model's members plus `members`.
    static std::string model_with(const std::string& members) {
        // Drops the copy's closing brace so that more members can follow; the return line closes
        // the object again. `members` must not be empty, or a comma would be left dangling before
        // that brace.
        std::string model = kModel;
        model.pop_back();
        return "{\"models\":[" + model + "," + members + "}]}";
    }

    TempFolder folder;
};

TEST_F(ServerConfigFile, a_file_with_only_one_model_takes_every_default) {
    const ServerConfig config = load(with_model(""));
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_EQ(config.port, 8080);
    EXPECT_EQ(config.backend, BackendKind::cpu);  // the only backend of this build's ggml
    EXPECT_EQ(config.device, 0);
    EXPECT_EQ(config.threads, 1);
    EXPECT_TRUE(config.ui);
    EXPECT_FALSE(config.ui_management);
    EXPECT_FALSE(config.lazy_load);
    EXPECT_EQ(config.busy_timeout_ms, 300000);
    // 512 MiB, the same bound live ingest takes for a body; a single chunk is held to 8 MiB.
    EXPECT_EQ(config.max_request_body_bytes, 536870912ULL);
    EXPECT_EQ(config.live_ingest.idle_timeout_ms, 30000);
    EXPECT_EQ(config.live_ingest.total_timeout_ms, 600000);
    EXPECT_EQ(config.live_ingest.max_body_bytes, 536870912ULL);
    EXPECT_EQ(config.live_ingest.max_chunk_bytes, 8388608ULL);
    EXPECT_EQ(config.live_ingest.send_timeout_ms, 30000);
    ASSERT_EQ(config.models.size(), 1u);
    const ServerModelConfig& model = config.models[0];
    EXPECT_EQ(model.id, "stt");
    EXPECT_EQ(model.path, folder.path() / "models/stt");
    EXPECT_EQ(model.family, "sense_asr");
    EXPECT_EQ(model.task, "asr");
    EXPECT_EQ(model.mode, "offline");
    EXPECT_FALSE(model.lazy);
    // No value rather than the server's 300000, which tells a model that sets nothing apart from
    // one with its own timeout.
    EXPECT_FALSE(model.busy_timeout_ms.has_value());
}

TEST_F(ServerConfigFile, root_members_of_the_wrong_kind_keep_their_defaults) {
    // A member of another kind is passed over, not converted: "9000" in quotes leaves the port at
    // 8080, and 1 does not count as true for lazy_load. This does not hold for every root member;
    // max_request_body_bytes, voice_dir and live_ingest throw instead.
    const ServerConfig config =
        load(with_model(R"("port":"9000","ui":"no","backend":7,"threads":"4","host":1,"lazy_load":1)"));
    EXPECT_EQ(config.port, 8080);
    EXPECT_TRUE(config.ui);
    EXPECT_EQ(config.backend, BackendKind::cpu);
    EXPECT_EQ(config.threads, 1);
    EXPECT_EQ(config.host, "127.0.0.1");
    EXPECT_FALSE(config.lazy_load);
}

TEST_F(ServerConfigFile, root_members_are_read_and_relative_paths_join_the_configuration_folder) {
    const ServerConfig config = load(with_model(
        R"("host":"0.0.0.0","port":9000,"cors_origins":"*","ui":false,"ui_management":true,"backend":"rocm",)"
        R"("device":2,"threads":4,"lazy_load":true,"log_request_body":true,"max_request_body_bytes":0,)"
        R"("busy_timeout_ms":0,"model_spec_override":"specs","voice_dir":"/abs/voices",)"
        R"("live_ingest":{"idle_timeout_ms":0,"max_body_bytes":0})"));
    EXPECT_EQ(config.host, "0.0.0.0");
    EXPECT_EQ(config.port, 9000);
    EXPECT_EQ(config.cors_origins, "*");
    EXPECT_FALSE(config.ui);
    EXPECT_TRUE(config.ui_management);
    // "rocm" is an accepted name for the hip backend.
    EXPECT_EQ(config.backend, BackendKind::hip);
    EXPECT_EQ(config.device, 2);
    EXPECT_EQ(config.threads, 4);
    EXPECT_TRUE(config.lazy_load);
    EXPECT_TRUE(config.models[0].lazy);  // the file's lazy_load is each model's default
    EXPECT_TRUE(config.log_request_body);
    EXPECT_EQ(config.max_request_body_bytes, 0u);
    EXPECT_EQ(config.busy_timeout_ms, 0);
    EXPECT_EQ(config.model_spec_override, folder.path() / "specs");
    // An absolute path stays as written, while the relative "specs" gets the folder in front.
    EXPECT_EQ(config.voice_dir, fs::path("/abs/voices"));
    EXPECT_EQ(config.live_ingest.idle_timeout_ms, 0);
    EXPECT_EQ(config.live_ingest.max_body_bytes, 0u);
    // Not named in the live_ingest object, so it keeps its default beside the two zeros.
    EXPECT_EQ(config.live_ingest.total_timeout_ms, 600000);
}

TEST_F(ServerConfigFile, a_bare_file_name_leaves_relative_paths_relative) {
    // The working directory belongs to the whole process, so it is saved here and put back right
    // after the load.
    const fs::path previous = fs::current_path();
    folder.write("server.json", model_with(R"("config":"small","weight":"q8")"));
    fs::current_path(folder.path());
    // A bare name has an empty parent path, so there is no folder to put in front of "models/stt".
    const ServerConfig config = load_server_config("server.json");
    fs::current_path(previous);
    EXPECT_EQ(config.models[0].path, fs::path("models/stt"));
    EXPECT_EQ(config.models[0].config, "small");
    EXPECT_EQ(config.models[0].weight, "q8");
}

TEST_F(ServerConfigFile, faulty_root_members_fail_with_their_messages) {
    // Ranges are tested before a number is narrowed to int: 4294967297 is 2^32 + 1 and would
    // become 1 thread, and 4294967296 would become a timeout of 0, which disables the guard.
    // 9007199254740992 is 2^53, one past the largest value accepted; from there a double can no
    // longer tell neighbouring integers apart. The sign is tested before wholeness, so -0.5 is
    // reported as negative and not as a fraction.
    const std::pair<std::string, std::string> cases[] = {
        {with_model(R"("port":0)"), "server port must be in 1..65535"},
        {with_model(R"("port":65536)"), "server port must be in 1..65535"},
        {with_model(R"("port":80.5)"), "json number is not an integer"},
        // 2^32 + 8080 would narrow to a valid port.
        {with_model(R"("port":4294975376)"), "server port must be in 1..65535"},
        {with_model(R"("backend":"best")"), "unsupported server backend: best"},
        {with_model(R"("backend":"CPU")"), "unsupported backend: CPU"},
        {with_model(R"("threads":0)"), "server threads must be positive"},
        {with_model(R"("threads":4294967297)"), "server threads must be <= 2147483647"},
        {with_model(R"("busy_timeout_ms":-1)"), "server busy_timeout_ms must be >= 0 (0 disables the guard)"},
        {with_model(R"("busy_timeout_ms":4294967296)"), "server busy_timeout_ms must be <= 2147483647"},
        {with_model(R"("device":3000000000)"), "server device must be between -2147483648 and 2147483647"},
        {with_model(R"("max_request_body_bytes":"1")"), "server max_request_body_bytes must be a number"},
        {with_model(R"("max_request_body_bytes":-0.5)"), "server max_request_body_bytes must be non-negative"},
        {with_model(R"("max_request_body_bytes":1.5)"), "server max_request_body_bytes must be an integer"},
        {with_model(R"("max_request_body_bytes":9007199254740992)"),
         "server max_request_body_bytes must be <= 2^53 - 1"},
        {with_model(R"("voice_dir":1)"), "server voice_dir must be a string"},
        {with_model(R"("model_spec_override":1)"), "json value is not a string"},
        {with_model(R"("live_ingest":[])"), "server live_ingest must be an object"},
        {with_model(R"("live_ingest":{"max_chunk_bytes":0})"),
         "server live_ingest max_chunk_bytes must be > 0: a chunk is held in memory, so it cannot be unbounded"},
        {with_model(R"("live_ingest":{"idle_timeout_ms":3000000000})"),
         "server live_ingest idle_timeout_ms must be <= 2147483647 ms"},
        {with_model(R"("live_ingest":{"send_timeout_ms":"5"})"), "server live_ingest send_timeout_ms must be a number"},
        {with_model(R"("live_ingest":{"total_timeout_ms":1.5})"),
         "server live_ingest total_timeout_ms must be an integer"},
        {with_model(R"("live_ingest":{"max_body_bytes":-1})"),
         "server live_ingest max_body_bytes must be >= 0 (0 disables the bound)"},
        {with_model(R"("live_ingest":{"max_body_bytes":9007199254740992})"),
         "server live_ingest max_body_bytes must be <= 2^53 - 1"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(load_error(text), message) << text;
    }
}

TEST_F(ServerConfigFile, the_longest_recording_taken_is_four_hours_unless_the_file_says_otherwise) {
    // Four hours are 4 * 3600 = 14400 seconds. A zero from the file is stored as it is and, by the
    // message below, disables the bound.
    EXPECT_EQ(load(with_model("")).max_audio_duration_sec, 14400u);
    EXPECT_EQ(load(with_model(R"("max_audio_duration_sec":600)")).max_audio_duration_sec, 600u);
    EXPECT_EQ(load(with_model(R"("max_audio_duration_sec":0)")).max_audio_duration_sec, 0u);
    const std::pair<std::string, std::string> cases[] = {
        {with_model(R"("max_audio_duration_sec":"600")"), "server max_audio_duration_sec must be a number"},
        {with_model(R"("max_audio_duration_sec":-1)"),
         "server max_audio_duration_sec must be >= 0 (0 disables the bound)"},
        {with_model(R"("max_audio_duration_sec":1.5)"), "server max_audio_duration_sec must be an integer"},
        {with_model(R"("max_audio_duration_sec":9007199254740992)"),
         "server max_audio_duration_sec must be <= 2^53 - 1"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(load_error(text), message) << text;
    }
}

TEST_F(ServerConfigFile, the_models_array_is_required_and_may_be_empty_only_with_management_in_the_file) {
    // A root that is an array gets the same message as an object without models. Management
    // excuses an empty array but not a missing key.
    EXPECT_EQ(load_error("{}"), "server config requires a models array");
    EXPECT_EQ(load_error(R"({"ui_management":true})"), "server config requires a models array");
    EXPECT_EQ(load_error(R"([1])"), "server config requires a models array");
    EXPECT_EQ(load_error(R"({"models":{}})"), "server config requires a models array");
    EXPECT_EQ(load_error(R"({"models":[]})"),
              "server config requires a non-empty models array unless ui_management is enabled");
    // The permission has to stand in the file, because the loader checks the array before any
    // command-line option is laid over its result.
    EXPECT_TRUE(load(R"({"models":[],"ui_management":true})").models.empty());
    EXPECT_EQ(load_error("{\"models\":[]} x"), "unexpected trailing json content");
    EXPECT_EQ(thrown_message([&] { load_server_config(folder.path() / "missing.json"); }),
              "failed to open text file: " + (folder.path() / "missing.json").string());
}

TEST_F(ServerConfigFile, faulty_model_entries_fail_with_their_messages) {
    // An entry that is not an object, such as 5, fails at the lookup of id, while one with id and
    // family fails at path. 2147483648 is 2^31, one above the largest int. A default_voice_preset
    // may be a string or an object: 5 is neither, and "calm" is a string that matches no
    // configured preset.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"models":[{"id":"a","family":"f"}]})", "missing required json key: path"},
        {R"({"models":[5]})", "missing required json key: id"},
        {R"({"models":[{"id":1,"path":"p","family":"f"}]})", "json value is not a string"},
        {model_with(R"("busy_timeout_ms":-1)"), "busy_timeout_ms for model stt must be >= 0 (0 disables the guard)"},
        {model_with(R"("busy_timeout_ms":2147483648)"), "busy_timeout_ms for model stt must be <= 2147483647"},
        {model_with(R"("live_ingest":3)"), "live_ingest for model stt must be an object"},
        {model_with(R"("live_ingest":{"max_chunk_bytes":0})"),
         "live_ingest for model stt max_chunk_bytes must be > 0: a chunk is held in memory, so it cannot be "
         "unbounded"},
        {model_with(R"("config":1)"), "json value is not a string"},
        {model_with(R"("load_options":[])"), "json value is not an object"},
        {model_with(R"("voice_presets":[])"), "voice_presets for model stt must be an object"},
        {model_with(R"("voice_presets":{"":{"voice_id":"a"}})"),
         "voice_presets for model stt cannot use an empty preset name"},
        {model_with(R"("voice_presets":{"calm":{}})"),
         "voice preset calm for model stt must set voice_id, voice_ref, or reference_text"},
        {model_with(R"("voice_presets":{"calm":"x"})"), "voice preset calm for model stt must be an object"},
        {model_with(R"("default_voice_preset":"")"), "default_voice_preset for model stt cannot be empty"},
        {model_with(R"("default_voice_preset":"calm")"),
         "default_voice_preset for model stt does not match a configured voice_presets entry: calm"},
        {model_with(R"("default_voice_preset":5)"), "default_voice_preset for model stt must be an object"},
    };
    for (const auto& [text, message] : cases) {
        EXPECT_EQ(load_error(text), message) << text;
    }
}

TEST_F(ServerConfigFile, model_members_are_read_with_their_rules) {
    const ServerConfig config =
        load(model_with(R"("mode":"streaming","lazy":true,"busy_timeout_ms":"x","model_spec_override":"spec.json",)"
                        R"("live_ingest":{"max_body_bytes":1000},"load_options":{"threads":2,"fast":true},)"
                        R"("session_options":null,"default_request_options":{"language":"en"},)"
                        R"("voice_presets":{"calm":{"voice_ref":"voices/calm.wav","reference_text":""}},)"
                        R"("default_voice_preset":{"voice_id":"alba"})"));
    const ServerModelConfig& model = config.models[0];
    EXPECT_EQ(model.mode, "streaming");
    EXPECT_TRUE(model.lazy);
    EXPECT_EQ(model.busy_timeout_ms, 0);  // a non-number disables the bound for this model
    EXPECT_EQ(model.model_spec_override, folder.path() / "spec.json");
    EXPECT_EQ(model.live_ingest.max_body_bytes, 1000u);
    EXPECT_FALSE(model.live_ingest.idle_timeout_ms.has_value());
    // Numbers and booleans are stored as text: 2 becomes "2" and true becomes "true".
    EXPECT_EQ(model.load_options.at("threads"), "2");
    EXPECT_EQ(model.load_options.at("fast"), "true");
    // A null counts as no options and is not an error.
    EXPECT_TRUE(model.session_options.empty());
    EXPECT_EQ(model.default_request_options.at("language"), "en");
    const VoicePreset& calm = model.voice_presets.at("calm");
    // The preset's relative audio path joins the configuration folder just as a model path does.
    EXPECT_EQ(calm.voice_ref, folder.path() / "voices/calm.wav");
    EXPECT_EQ(calm.reference_text, "");
    EXPECT_FALSE(calm.voice_id.has_value());
    // An object given inline fills default_voice_preset and leaves the name unset. ASSERT stops
    // the test here because the next line dereferences the value.
    ASSERT_TRUE(model.default_voice_preset.has_value());
    EXPECT_EQ(model.default_voice_preset->voice_id, "alba");
    EXPECT_FALSE(model.default_voice_preset_name.has_value());

    // The string form does the reverse: it must match a key of voice_presets and is kept as a
    // name, not as a copy of the preset.
    const ServerConfig named =
        load(model_with(R"("voice_presets":{"calm":{"voice_id":"c"}},"default_voice_preset":"calm")"));
    EXPECT_EQ(named.models[0].default_voice_preset_name, "calm");
    EXPECT_FALSE(named.models[0].default_voice_preset.has_value());
}

TEST(LiveIngestOverrides, a_model_override_replaces_only_the_fields_it_sets) {
    LiveIngestLimits server;
    // Set on the server and not overridden, so 1000 must survive an override of a different field.
    server.idle_timeout_ms = 1000;
    LiveIngestOverrides overrides;
    overrides.max_body_bytes = 1000;
    const LiveIngestLimits limits = apply_live_ingest_overrides(server, overrides);
    EXPECT_EQ(limits.max_body_bytes, 1000u);
    EXPECT_EQ(limits.idle_timeout_ms, 1000);
    EXPECT_EQ(limits.total_timeout_ms, server.total_timeout_ms);
    EXPECT_EQ(limits.max_chunk_bytes, server.max_chunk_bytes);
    EXPECT_EQ(limits.send_timeout_ms, server.send_timeout_ms);
}

TEST(ServerBackend, backend_names_are_exact_and_best_is_refused_for_the_server) {
    // "rocm" parses to hip but hip prints as "hip", so parsing and printing are not exact
    // inverses. The general parser knows "best"; only the server's wrapper refuses it. Case
    // matters, so "Cuda" is no match.
    EXPECT_EQ(parse_server_backend("cpu"), BackendKind::cpu);
    EXPECT_EQ(parse_server_backend("rocm"), BackendKind::hip);
    EXPECT_EQ(parse_backend_name("best"), BackendKind::best);
    EXPECT_EQ(thrown_message([] { parse_server_backend("best"); }), "unsupported server backend: best");
    EXPECT_EQ(thrown_message([] { parse_backend_name("Cuda"); }), "unsupported backend: Cuda");
    EXPECT_EQ(backend_name(BackendKind::hip), "hip");
    // A value outside the enumeration gives a fixed word and no exception.
    EXPECT_EQ(backend_name(static_cast<BackendKind>(42)), "unknown");
}

TEST(JsonStringOr, only_a_string_member_of_an_object_is_taken) {
    namespace json = engine::io::json;
    EXPECT_EQ(json_string_or(json::parse_json(R"({"voice":"alba"})"), "voice", "x"), "alba");
    EXPECT_EQ(json_string_or(json::parse_json(R"({"voice":1})"), "voice", "x"), "x");
    // Here "voice" is an array element and not a key, so the fallback comes back.
    EXPECT_EQ(json_string_or(json::parse_json(R"(["voice"])"), "voice", "x"), "x");
}

}  // namespace
}  // namespace quorvel::server
