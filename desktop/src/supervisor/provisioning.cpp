// Provisioning: the download list in pass order, the size test that makes a pass skip what is already
// there (and so resume where the last failed pass stopped), streaming downloads to ".part" files, and the
// built-in server.json.
#include "supervisor/provisioning.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "settings/settings.h"
#include "supervisor/engine_client.h"
#include "supervisor/http_fetch.h"
#include "supervisor/supervisor.h"
#include "util/data_file.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view default_model_host = "https://huggingface.co";
// A file counts as present only when it is strictly larger than its threshold, so an empty or tiny
// leftover is fetched again: a model of 1000000 bytes is downloaded anew, one of 1000001 is kept.
constexpr std::uintmax_t model_present_above_bytes = 1000000;
constexpr std::uintmax_t voice_present_above_bytes = 1000;
constexpr std::size_t download_buffer_bytes = 8192;
constexpr auto download_connect_timeout = std::chrono::seconds(15);
// Covers a whole file, body included: a model of about 254 MB needs an average of roughly 141 kB/s
// to finish within 1800 s.
constexpr auto download_total_timeout = std::chrono::seconds(1800);
// The wait after a failed pass. setup_failure_text spells out the same 10 s in its message, so the
// two must change together.
constexpr auto retry_delay = std::chrono::seconds(10);
constexpr auto watchdog_interval = std::chrono::seconds(10);
constexpr int server_threads = 8;

// The only file whose local path differs from its repository path: it lies at the repository's
// root but in a folder of its own under models_dir().
constexpr std::string_view stt_local_path = "SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf";
constexpr std::string_view stt_repository = "FunAudioLLM/SenseVoiceSmall-GGUF-mellorin";
constexpr std::string_view stt_repository_path = "sensevoice-small-q8-mellorin-v1.gguf";
constexpr std::string_view tts_local_path = "PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf";
constexpr std::string_view voices_repository = "mellorin/mellorin-gguf";
constexpr std::string_view voice_folder = "PocketTTS-GGUF/english/embeddings/";
// The first entry is the required default voice: provision_pass fetches index 0 separately and
// server_config_text names "alba" as the preset, so it must stay first. The others are optional.
constexpr std::array<std::string_view, 8> voice_ids = {"alba",    "anna",   "jane",    "mary",
                                                       "charles", "george", "michael", "paul"};

// The provisioning thread writes the text while other threads may ask for it, so it may be touched
// only while lock is held.
struct StatusText {
    std::mutex lock;
    std::string text;
};

StatusText& status_text() {
    static StatusText instance;
    return instance;
}

// A variable that is set but empty counts as unset.
std::string model_host() {
    const char* host = std::getenv("HALVANE_MODEL_HOST");
    return host && *host ? std::string(host) : std::string(default_model_host);
}

std::string repository_url(std::string_view repository, std::string_view path) {
    return model_host() + "/" + std::string(repository) + "/resolve/main/" + std::string(path);
}

// A missing file sets error and counts as absent; the error_code overload keeps file_size from
// throwing.
bool is_present(const fs::path& file, std::uintmax_t above_bytes) {
    std::error_code error;
    std::uintmax_t size = fs::file_size(file, error);
    return !error && size > above_bytes;
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// Sets the status only when a download is needed, so a pass over a complete folder shows no
// progress text. An empty result means the file is there, whether from before or just downloaded.
std::optional<std::string> fetch_if_missing(std::string_view status, std::string_view repository,
                                            std::string_view repository_path, std::string_view local_path,
                                            std::uintmax_t above_bytes) {
    fs::path destination = models_dir() / fs::path(local_path);
    if (is_present(destination, above_bytes)) return std::nullopt;
    set_provisioning_status(std::string(status));
    return download_to_file(repository_url(repository, repository_path), destination);
}

// A required file blocks the whole setup, so its failure replaces the progress text: the user learns what
// failed and why, that it is retried, and how to get past it without the network.
std::optional<std::string> fetch_required(std::string_view status, std::string_view what, std::string_view repository,
                                          std::string_view repository_path, std::string_view local_path,
                                          std::uintmax_t above_bytes) {
    auto error = fetch_if_missing(status, repository, repository_path, local_path, above_bytes);
    if (error) set_provisioning_status(setup_failure_text(what, models_dir() / fs::path(local_path), *error));
    return error;
}

std::string voice_path(std::string_view voice) {
    return std::string(voice_folder) + std::string(voice) + ".safetensors";
}

}  // namespace

std::string provisioning_status() {
    std::lock_guard guard(status_text().lock);
    return status_text().text;
}

void set_provisioning_status(const std::string& text) {
    std::lock_guard guard(status_text().lock);
    status_text().text = text;
}

fs::path models_dir() {
    return app_data_dir() / "models";
}

std::optional<std::string> download_to_file(const std::string& url, const fs::path& destination) {
    std::error_code error;
    fs::path folder = destination.parent_path();
    fs::create_directories(folder, error);
    if (error) return folder.string() + ": " + system_error_text(error);
    // The temporary file shares the destination's folder, so the final rename stays within one
    // directory. The extension is replaced, not added: alba.safetensors is first written as
    // alba.part.
    fs::path temporary = destination;
    temporary.replace_extension("part");

    std::unique_ptr<std::FILE, FileCloser> file;
    std::optional<std::string> early_failure;
    bool write_failed = false;
    // Runs before the first body byte. Opening the file only after a 2xx status keeps an error
    // page off the disk; "wb" empties a leftover .part, so each download starts from its first
    // byte.
    auto on_status = [&](long status) {
        if (status < 200 || status > 299) {
            early_failure =
                "fetch " + url + ": HTTP " + std::to_string(status) + " " + std::string(http_reason_phrase(status));
            return false;
        }
        file.reset(std::fopen(temporary.c_str(), "wb"));
        if (!file) {
            early_failure = temporary.string() + ": " + system_error_text({errno, std::generic_category()});
            return false;
        }
        return true;
    };
    auto sink = [&](std::string_view piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size()) {
            write_failed = true;
            return false;
        }
        return true;
    };
    StreamOutcome outcome = http_get_stream(url, {download_connect_timeout, download_total_timeout},
                                            download_buffer_bytes, on_status, sink);
    // Must be tested before outcome.error: a refusal by on_status also surfaces there as a bare
    // write error from libcurl, while early_failure holds the real cause.
    if (early_failure) {
        file.reset();
        fs::remove(temporary, error);
        return early_failure;
    }
    // There is nothing to clean up here: without headers on_status never ran, so no file was
    // opened.
    if (outcome.error && !outcome.headers_arrived) return "fetch " + url + ": " + *outcome.error;
    // fwrite may leave bytes in the stdio buffer, so a full disk can show up only at the flush;
    // without this check a short file could be renamed into place.
    bool flushed = file && std::fflush(file.get()) == 0 && !write_failed;
    if (outcome.error || !file || !flushed) {
        std::string reason = outcome.error                        ? *outcome.error
                             : write_failed || (file && !flushed) ? system_error_text({errno, std::generic_category()})
                                                                  : "the answer ended before its body";
        file.reset();
        fs::remove(temporary, error);
        return "downloading " + url + ": " + reason;
    }
    file.reset();
    // The destination name is taken only now, after the transfer and the flush succeeded, so
    // is_present does not meet a half-finished download under it.
    fs::rename(temporary, destination, error);
    if (error) return "finalising " + destination.string() + ": " + system_error_text(error);
    return std::nullopt;
}

std::string server_config_text(const fs::path& models, std::uint16_t port) {
    // nlohmann::json keeps object members sorted by name, which is the order server.json is written in.
    nlohmann::json stt = {{"family", "sense_asr"},
                          {"id", "stt"},
                          {"mode", "offline"},
                          {"path", (models / fs::path(stt_local_path)).string()},
                          {"task", "asr"}};
    nlohmann::json tts = {{"default_voice_preset", {{"voice_id", "alba"}}},
                          {"family", "pocket_tts"},
                          {"id", "tts"},
                          {"mode", "offline"},
                          {"path", (models / fs::path(tts_local_path)).string()},
                          {"task", "tts"}};
    // stt and tts are objects, not name and value pairs, so nlohmann reads their inner list as a
    // JSON array.
    nlohmann::json config = {{"backend", "cpu"},     {"host", "127.0.0.1"}, {"lazy_load", true},
                             {"models", {stt, tts}}, {"port", port},        {"threads", server_threads}};
    // Invalid UTF-8 in a path is written as the replacement character; the default handler would
    // throw instead.
    return config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string setup_failure_text(std::string_view what, const fs::path& destination, std::string_view error) {
    std::string reason(error);
    // Line breaks become spaces first and the ends are trimmed afterwards, so "timed out\r\n" ends
    // up as "timed out" directly before the full stop.
    std::replace_if(
        reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return "Could not download the " + std::string(what) + " \u2014 " + trim_unicode_space(reason) +
           ". Retrying every 10 s; or place " + "the file by hand at " + destination.string() +
           " (the desktop README lists every file).";
}

// A failed required file ends the pass at once, so server.json is written only after all required
// files are in place.
std::optional<std::string> provision_pass() {
    if (auto e = fetch_required("Downloading speech-to-text model (~254 MB)\u2026", "speech-to-text model",
                                stt_repository, stt_repository_path, stt_local_path, model_present_above_bytes)) {
        return e;
    }
    if (auto e = fetch_required("Downloading text-to-speech model (~134 MB)\u2026", "text-to-speech model",
                                voices_repository, tts_local_path, tts_local_path, model_present_above_bytes)) {
        return e;
    }
    std::string alba = voice_path(voice_ids[0]);
    if (auto e = fetch_required("Downloading voice\u2026", "default voice", voices_repository, alba, alba,
                                voice_present_above_bytes)) {
        return e;
    }
    int counter = 0;
    // Starts at 1 because the default voice is done; the text counts from (1/7) to (7/7), and
    // counter also advances for voices already present. A voice that fails is tried again only
    // when another pass runs.
    for (std::size_t i = 1; i < voice_ids.size(); ++i) {
        ++counter;
        std::string path = voice_path(voice_ids[i]);
        std::string status =
            "Downloading voices (" + std::to_string(counter) + "/" + std::to_string(voice_ids.size() - 1) + ")\u2026";
        if (auto e = fetch_if_missing(status, voices_repository, path, path, voice_present_above_bytes)) {
            std::cerr << "[halvane] optional voice '" << voice_ids[i] << "': " << *e << std::endl;
        }
    }

    fs::path config = engine_config_path();
    // A configuration that the user names through HALVANE_CONFIG is the user's own and is kept.
    std::error_code unreadable;
    if (std::getenv("HALVANE_CONFIG") && fs::exists(config, unreadable)) {
        set_provisioning_status("");
        return std::nullopt;
    }
    // The callback accepts text that parses as JSON; with exceptions turned off, a parse failure
    // yields a discarded value.
    auto failure = write_data_file(config, server_config_text(models_dir(), engine_port()), [](std::string_view text) {
        return !nlohmann::json::parse(text.begin(), text.end(), nullptr, false).is_discarded();
    });
    if (failure) {
        if (failure->step == WriteStep::create_folder) return failure->message;
        return "write " + config.string() + ": " + failure->message;
    }
    set_provisioning_status("");
    return std::nullopt;
}

// The empty status is tested first, so the server is probed only while setup has something to say.
// If the server is healthy, setup is not the cause and the error passes through unchanged.
std::string transcription_failure_text(const std::string& error) {
    std::string setup = provisioning_status();
    if (setup.empty() || engine_healthy()) return error;
    return setup;
}

// The number of passes has no limit, and the successful pass is not followed by a sleep.
void provision_until_ready(const std::function<void(std::chrono::milliseconds)>& sleep,
                           std::chrono::milliseconds delay) {
    while (auto error = provision_pass()) {
        std::cerr << "[halvane] provisioning: " << *error << " (retrying)" << std::endl;
        sleep(delay);
    }
}

void provision_models() {
    auto sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    provision_until_ready(sleep, retry_delay);
    // The first check follows provisioning at once, because the sleep comes last. An error is only
    // logged, and the next round tries again.
    while (true) {
        if (auto error = ensure_engine_running()) std::cerr << "[halvane] " << *error << std::endl;
        std::this_thread::sleep_for(watchdog_interval);
    }
}

}  // namespace halvane
