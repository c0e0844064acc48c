// Voice sources from a session's voice configuration, and the confinement of preset names to the
// model's embeddings folder.
#include <gtest/gtest.h>

#include "engine/runtime/request_refusal.h"
#include "models/pocket_tts/voice_source.h"
#include "test_support/thrown_message.h"

namespace engine::models::pocket_tts {
namespace {

using engine::testing::thrown_message;

// One field set alone decides the kind. The test creates none of the files it names, so the paths
// are compared as plain values.
TEST(VoiceSource, EachChoiceResolvesToItsKind) {
    const std::filesystem::path model = "/models/pocket";
    PocketTTSVoiceSpec preset;
    preset.preset_name = "alba";
    const PocketTTSVoiceSource from_preset = resolve_voice_source(model, preset);
    EXPECT_EQ(from_preset.kind, VoiceSourceKind::preset);
    // The preset's file name is the preset name plus the extension, inside the model's embeddings
    // folder; an embedding path, by contrast, is taken over as given.
    EXPECT_EQ(from_preset.voice_state_path, model / "embeddings" / "alba.safetensors");

    PocketTTSVoiceSpec embedding;
    embedding.embedding_path = "/voices/mine.safetensors";
    EXPECT_EQ(resolve_voice_source(model, embedding).kind, VoiceSourceKind::embedding);
    EXPECT_EQ(resolve_voice_source(model, embedding).voice_state_path, embedding.embedding_path);

    PocketTTSVoiceSpec clone;
    clone.clone_audio = runtime::AudioBuffer{24000, 1, {0.5f}};
    clone.clone_prompt_text = "hello";
    clone.truncate_clone_audio = true;
    const PocketTTSVoiceSource from_clone = resolve_voice_source(model, clone);
    EXPECT_EQ(from_clone.kind, VoiceSourceKind::clone);
    EXPECT_EQ(from_clone.clone_prompt_text, "hello");
    EXPECT_TRUE(from_clone.truncate_clone_audio);
    // A clone is built from audio, so it has no voice state file and its path stays empty. Its
    // prompt text and truncation flag are carried over unchanged.
    EXPECT_TRUE(from_clone.voice_state_path.empty());
}

TEST(VoiceSource, RefusesAmbiguousIncompleteAndUnsafeConfigurations) {
    PocketTTSVoiceSpec two;
    two.preset_name = "alba";
    two.clone_audio = runtime::AudioBuffer{24000, 1, {0.5f}};
    // An embedding path alone is a valid choice, as the test above shows, so it is the prompt text
    // without audio that gets this spec refused.
    PocketTTSVoiceSpec prompt_without_audio;
    prompt_without_audio.embedding_path = "/voices/mine.safetensors";
    prompt_without_audio.clone_prompt_text = "hello";
    // What a request asked for is refused as the request's fault; a spec without any voice never comes
    // from one, as the session refuses such a request first.
    const struct {
        PocketTTSVoiceSpec spec;
        const char* message;
        bool refusal;
    } cases[] = {
        {two,
         "PocketTTS voice config must choose only one of preset_name, embedding_path, clone_audio_path, or "
         "clone_audio",
         true},
        {prompt_without_audio, "PocketTTS clone_prompt_text requires clone_audio_path or clone_audio", true},
        {{}, "PocketTTS voice config requires preset_name, embedding_path, clone_audio_path, or clone_audio", false},
    };
    for (const auto& c : cases) {
        const auto resolve = [&] { resolve_voice_source("/m", c.spec); };
        // For the rows marked as refusals the helper is asked for RequestRefusal, so the exception
        // type matters as well as the message. The empty spec goes through the helper's default
        // type.
        EXPECT_EQ(c.refusal ? thrown_message<runtime::RequestRefusal>(resolve) : thrown_message(resolve), c.message);
    }
    // The name becomes part of a path: "../secret" would turn into
    // /m/embeddings/../secret.safetensors, which is /m/secret.safetensors and outside the folder.
    // The backslash is a separator on Windows, and it is refused whatever the platform.
    for (const char* name : {"../secret", "sub/alba", "..", ".", "a\\b"}) {
        // A fresh spec for each name leaves the preset name as the sole choice, so the error about
        // several voices cannot come first.
        PocketTTSVoiceSpec spec;
        spec.preset_name = name;
        EXPECT_EQ(thrown_message([&] { resolve_voice_source("/m", spec); }),
                  "PocketTTS preset voice name must be a plain file name")
            << name;
    }
}

}  // namespace
}  // namespace engine::models::pocket_tts
