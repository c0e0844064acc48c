// The four demo reference voices compiled into the server (48000 Hz stereo 16-bit WAV clips made at
// build time with espeak-ng and sox) and their transcripts, and the start-up step that writes them
// into a voice folder. The table and text are read-only and safe to read from any thread.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace quorvel::server {

struct EmbeddedDemoVoice {
    std::string_view name;  // file name without ".wav"
    std::string_view clip;  // the whole WAV file
};

// demo_1_man, demo_2_man, demo_3_woman, demo_4_woman, in this order.
const std::vector<EmbeddedDemoVoice>& embedded_demo_voices();
// One line per voice in table order: name, "|", transcript, line feed.
std::string_view embedded_demo_voice_transcripts();

// Writes "<upload_dir>/demo_voices/<name>.wav" for each voice and its "prompt_text"; returns the
// folder. Throws "failed to create embedded demo voice: <name>", "failed to write embedded demo voice:
// <name>", "failed to create embedded demo voice prompt_text" or "failed to write embedded demo voice
// prompt_text".
std::filesystem::path write_demo_voices(const std::filesystem::path& upload_dir);

}  // namespace quorvel::server
