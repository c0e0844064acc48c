// The demo voices' bytes are pulled in with the assembler's .incbin from the build folder, where the
// build has just made them (MELLORIN_DEMO_VOICE_DIR), so no multi-megabyte array passes through the
// compiler.
#include "app/demo_voices.h"

#include <fstream>
#include <stdexcept>
#include <string>

// Keeps the clips and their transcript text as read-only bytes inside the program and writes them
// out as files on request. Each embedded file lies between a _begin and an _end symbol, and span
// turns such a pair into a view. The table joins those views to their names, and write_demo_voices
// walks it to fill the folder.
#define MELLORIN_INCBIN(symbol, file)                                                             \
    __asm__(".section .rodata\n.global " #symbol "_begin\n.balign 16\n" #symbol                   \
            "_begin:\n"                                                                           \
            ".incbin \"" MELLORIN_DEMO_VOICE_DIR "/" file "\"\n.global " #symbol "_end\n" #symbol \
            "_end:\n.previous\n");                                                                \
    extern "C" const char symbol##_begin[];                                                       \
    extern "C" const char symbol##_end[];

// The symbols are global and unmangled, so each name must be unique in the whole program. A file
// that is absent when this is assembled stops the build.
MELLORIN_INCBIN(mellorin_demo_1_man, "demo_1_man.wav")
MELLORIN_INCBIN(mellorin_demo_2_man, "demo_2_man.wav")
MELLORIN_INCBIN(mellorin_demo_3_woman, "demo_3_woman.wav")
MELLORIN_INCBIN(mellorin_demo_4_woman, "demo_4_woman.wav")
MELLORIN_INCBIN(mellorin_demo_prompt_text, "prompt_text")

namespace quorvel::server {
namespace {

// The length is the distance between the symbols, since no terminating zero is added and a clip
// may hold zero bytes.
std::string_view span(const char* begin, const char* end) {
    return {begin, static_cast<std::size_t>(end - begin)};
}

void write_file(const std::filesystem::path& path, std::string_view bytes, const std::string& create_error,
                const std::string& write_error) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
        throw std::runtime_error(create_error);
    }
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a failure such as a full disk may show only now; the stream
    // is therefore tested after it.
    file.close();
    if (!file) {
        throw std::runtime_error(write_error);
    }
}

}  // namespace

const std::vector<EmbeddedDemoVoice>& embedded_demo_voices() {
    // Built once, on the first call. The views point at the program's own bytes and stay valid
    // while it runs.
    static const std::vector<EmbeddedDemoVoice> voices = {
        {"demo_1_man", span(mellorin_demo_1_man_begin, mellorin_demo_1_man_end)},
        {"demo_2_man", span(mellorin_demo_2_man_begin, mellorin_demo_2_man_end)},
        {"demo_3_woman", span(mellorin_demo_3_woman_begin, mellorin_demo_3_woman_end)},
        {"demo_4_woman", span(mellorin_demo_4_woman_begin, mellorin_demo_4_woman_end)},
    };
    return voices;
}

std::string_view embedded_demo_voice_transcripts() {
    return span(mellorin_demo_prompt_text_begin, mellorin_demo_prompt_text_end);
}

std::filesystem::path write_demo_voices(const std::filesystem::path& upload_dir) {
    const std::filesystem::path folder = upload_dir / "demo_voices";
    // An existing folder is no error, and files of the same names are overwritten. A failure here
    // throws the filesystem library's own exception.
    std::filesystem::create_directories(folder);
    for (const EmbeddedDemoVoice& voice : embedded_demo_voices()) {
        const std::string name(voice.name);
        write_file(folder / (name + ".wav"), voice.clip, "failed to create embedded demo voice: " + name,
                   "failed to write embedded demo voice: " + name);
    }
    // Written last, so a failure on any clip leaves the earlier clips in place and the transcripts
    // not rewritten.
    write_file(folder / "prompt_text", embedded_demo_voice_transcripts(),
               "failed to create embedded demo voice prompt_text", "failed to write embedded demo voice prompt_text");
    return folder;
}

}  // namespace quorvel::server
