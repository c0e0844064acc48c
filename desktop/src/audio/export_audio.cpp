// export_audio: folder choice, name cleaning (Unicode letters and digits kept) and the atomic write.
#include "audio/export_audio.h"

#include <locale.h>
#include <wctype.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "settings/settings.h"
#include "util/data_file.h"
#include "util/file_stamp.h"
#include "util/utf8.h"

namespace halvane {
namespace {

bool is_letter_or_digit(char32_t point) {
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (point < 0x80) return std::isalnum(static_cast<int>(point)) != 0;
    return utf8 != nullptr && iswalnum_l(static_cast<wint_t>(point), utf8) != 0;
}

bool ends_with_wav(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".wav";
}

std::filesystem::path export_folder() {
    const char* home = std::getenv("USERPROFILE");
    if (home == nullptr) home = std::getenv("HOME");
    std::filesystem::path downloads = std::filesystem::path(home != nullptr ? home : ".") / "Downloads";
    std::error_code error;
    if (std::filesystem::is_directory(downloads, error)) return downloads;
    return app_data_dir() / "exports";
}

}  // namespace

std::string clean_export_name(const std::string& name) {
    std::string cleaned;
    for (std::size_t at = 0; at < name.size();) {
        auto point = next_code_point(name, at);
        if (!point) {
            cleaned += '_';
            ++at;
            continue;
        }
        char32_t c = point->first;
        bool keep = is_letter_or_digit(c) || c == ' ' || c == '-' || c == '.' || c == '_';
        cleaned += keep ? name.substr(at, point->second) : "_";
        at += point->second;
    }
    std::size_t first = cleaned.find_first_not_of(' ');
    if (first == std::string::npos) {
        cleaned = "audio-" + file_stamp();
    } else {
        cleaned = cleaned.substr(first, cleaned.find_last_not_of(' ') - first + 1);
    }
    if (!ends_with_wav(cleaned)) cleaned += ".wav";
    return cleaned;
}

std::variant<ExportedPath, std::string> export_audio(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    std::filesystem::path folder = export_folder();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return folder.string() + ": " + system_error_text(error);
    std::filesystem::path path = folder / clean_export_name(name);
    // Written beside the target and renamed over it: a write that fails leaves an earlier file of the name as
    // it was, and no cut-off audio under the name. An export is the user's own file, open to others as the
    // umask allows, not one of the application's private ones.
    auto failure = write_data_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                   {}, 0666);
    if (failure) return path.string() + ": " + failure->message;
    return ExportedPath{path.string()};
}

}  // namespace halvane
