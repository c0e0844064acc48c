/*
 * Checks how the JSON body of a speech request turns into a TaskRequest: text, options, voice and
 * reference text. The fixture writes voices, prompt texts and two model contracts into a temporary
 * folder and builds a ServerState over them. Its models "tts" and "plain" share a family and a
 * voice preset but differ in contract and default options, so a test can show what comes from the
 * model rather than from the request. The tests send JSON through build() and compare the
 * resulting request or the message thrown.
 */
#include "app/speech_request.h"

#include <gtest/gtest.h>

#include "test_family/test_echo_family.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::io::json::parse_json;
using engine::testing::thrown_message;

// The two variants differ in the request options alone: with false the list is empty, so a
// preset's words have no declared reference_text option to go to.
std::string contract(bool declares_reference_text) {
    const std::string request =
        declares_reference_text ? R"([{"name":"reference_text","type":"string","required":false,"description":"d"}])"
                                : "[]";
    return R"({"schema_version":1,"family":"test_echo","display_name":"E","description":"d","category":"tts",
      "status":"experimental","tasks":["asr","tts"],"modes":["offline"],"languages":["en"],
      "runtime":{"tags":["cpu","gguf"]},"capabilities":{"asr":["segments"]},
      "options":{"request":)" +
           request + R"(,"session":[],"load":[]},
      "packages":[{"id":"m","display_name":"M","format":"gguf","precision":"f32","target_directory":"models/m",
                   "files":["model.gguf"],"default":true,"download":{"kind":"local_snapshot","path":"w"}}],
      "dependencies":[],"ui":{"recommended_package":"m","tags":["TTS"],"docs":[]},
      "sources":[{"format":"gguf","roots":{"model":"$gguf"},"tensors":{"weights":"model:"}}]})";
}

// The length 48 is passed because the literal holds zero bytes, at the first of which a plain C
// string would end. It is a 44-byte header plus two 16-bit samples, 4 bytes.
std::string tiny_wav() {
    // 16 kHz mono, two samples.
    std::string wav(
        "RIFF\x28\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x04\0\0\0\x10\0\x20\0", 48);
    return wav;
}

class SpeechRequestTest : public ::testing::Test {
protected:
    SpeechRequestTest() {
        folder_.write("voices/alice.wav", tiny_wav());
        // The blank line and the space before the bar are deliberate: alice must still be found
        // with the text "Hello there". bob has a text but no WAV file, which the voice test relies
        // on.
        folder_.write("voices/prompt_text", "bob|no\n\nalice |Hello there\n");
        folder_.write("x.wav", tiny_wav());
        folder_.write("echo/model.bin", "");
        const auto declaring = folder_.write("specs/declaring.json", contract(true));
        const auto plain = folder_.write("specs/plain.json", contract(false));
        ServerConfig config;
        config.ui = false;
        config.voice_dir = folder_.path() / "voices";
        ServerModelConfig tts;
        tts.id = "tts";
        tts.path = folder_.path() / "echo";
        tts.family = "test_echo";
        tts.lazy = true;
        tts.model_spec_override = declaring;
        tts.voice_presets["alba"] = VoicePreset{"alba-id", folder_.path() / "x.wav", "preset words"};
        tts.default_request_options = {{"seed", "1"}, {"top_p", "0.9"}};
        config.models.push_back(tts);
        // push_back stored a copy, so the same variable can be changed for the second model. The
        // preset "alba" stays in both; the default options stay in "tts" alone.
        tts.id = "plain";
        tts.model_spec_override = plain;
        tts.default_request_options.clear();
        config.models.push_back(tts);
        state_ = std::make_unique<ServerState>(config, folder_.path(), folder_.path(), [] {
            engine::runtime::ModelLoaderRegistry registry;
            registry.register_loader(testing::make_test_echo_loader());
            return registry;
        });
    }

    // The lookup result is dereferenced unchecked, so model must be "tts" or "plain".
    engine::runtime::TaskRequest build(const std::string& model, const std::string& json) {
        const auto body = parse_json(json);
        return build_task_request(*state_, *state_->find_model_by_id(model), body);
    }

    // Members are destroyed in reverse order, so the server state is gone before the folder it was
    // built on. Keep folder_ first; the constructor also needs it for the paths.
    engine::testing::TempFolder folder_;
    std::unique_ptr<ServerState> state_;
};

TEST_F(SpeechRequestTest, text_options_and_defaults) {
    auto request = build("tts", R"({"input":"hi","language":3,"options":{"temperature":0.5},"temperature":0.7,
                                    "top_k":null,"instructions":"calm","speaking_rate":1.5,"seed":2})");
    EXPECT_EQ(request.text_input->text, "hi");
    EXPECT_EQ(request.text_input->language, "");
    // The top-level temperature 0.7 beats 0.5 from options, and seed 2 beats the model's default
    // 1, while top_p comes from the defaults. The null top_k is dropped, instructions arrives as
    // "instruction", and speaking_rate leaves no option.
    EXPECT_EQ(request.options,
              (OptionMap{{"temperature", "0.7"}, {"instruction", "calm"}, {"seed", "2"}, {"top_p", "0.9"}}));
    EXPECT_FALSE(request.voice);  // the default preset is none; "alba" only by name
    // A null at the top level counts as absent, so the nested 0.5 stays. Empty input text is
    // accepted.
    request = build("plain", R"({"input":"","options":{"temperature":0.5},"temperature":null})");
    EXPECT_EQ(request.options, (OptionMap{{"temperature", "0.5"}}));
    // Null is not skipped everywhere: instructions must be a string when present. A voice_ref
    // object must name its type even if it has a path.
    const std::pair<const char*, const char*> failures[] = {
        {R"({})", "missing required json key: input"},
        {R"({"input":1})", "json value is not a string"},
        {R"({"input":"x","instructions":null})", "json value is not a string"},
        {R"({"input":"x","voice":1})", "json value is not a string"},
        {R"({"input":"x","voice_ref":{"type":"url"}})", "voice_ref type must be \"path\" or \"base64\""},
        {R"({"input":"x","voice_ref":{"path":"x.wav"}})", "missing required json key: type"},
        {R"({"input":"x","voice_ref":{"type":"base64","data":""}})",
         "voice_ref base64 data decoded to an empty payload"},
    };
    for (const auto& [json, message] : failures) {
        EXPECT_EQ(thrown_message([&] { build("tts", json); }), message) << json;
    }
}

TEST_F(SpeechRequestTest, voices_come_from_presets_the_voice_folder_or_stay_ids) {
    auto request = build("tts", R"({"input":"x","voice":"alba"})");
    ASSERT_TRUE(request.voice && request.voice->reference);
    EXPECT_EQ(request.voice->reference->voice_id, "alba-id");
    EXPECT_TRUE(request.voice->reference->audio);
    EXPECT_EQ(request.options.at("reference_text"), "preset words");
    // A family whose contract does not declare reference text gets none from a preset.
    EXPECT_FALSE(build("plain", R"({"input":"x","voice":"alba"})").options.contains("reference_text"));

    // alice is no preset, so the voice folder supplies audio and text, and no voice id is set.
    request = build("tts", R"({"input":"x","voice":"alice"})");
    ASSERT_TRUE(request.voice && request.voice->reference);
    EXPECT_FALSE(request.voice->reference->voice_id);
    EXPECT_EQ(request.voice->reference->audio->samples.size(), 2u);
    EXPECT_EQ(request.options.at("reference_text"), "Hello there");
    // A reference_text in the request wins over the line in prompt_text.
    EXPECT_EQ(build("tts", R"({"input":"x","voice":"alice","reference_text":"mine"})").options.at("reference_text"),
              "mine");

    // Names with path parts, "." and the empty name must not reach files: "../voices/alice" would
    // lead back to alice.wav if simply joined to the voice folder. These names and bob stay plain
    // ids without audio.
    for (const char* name : {"../voices/alice", "voices/alice", ".", "", "bob"}) {
        request = build("tts", std::string(R"({"input":"x","voice":")") + name + "\"}");
        ASSERT_TRUE(request.voice && request.voice->reference) << name;
        EXPECT_EQ(request.voice->reference->voice_id, name);
        EXPECT_FALSE(request.voice->reference->audio) << name;
    }
    // With a voice_ref the audio comes from there, and the voice name is kept as the id although
    // alice.wav exists.
    request = build("tts", R"({"input":"x","voice":"alice","voice_ref":"x.wav"})");
    EXPECT_EQ(request.voice->reference->voice_id, "alice");
    EXPECT_TRUE(request.voice->reference->audio);
}

}  // namespace
}  // namespace quorvel::server
