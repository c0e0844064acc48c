// First-run provisioning and the engine watchdog: the provisioning thread downloads the models and voices
// that the server needs into the `models` folder, writes server.json, and then keeps the server running.
//
// Model files come from "{host}/{repository}/resolve/main/{path}". The host is "https://huggingface.co";
// the environment variable `HALVANE_MODEL_HOST` replaces it and exists for tests against a loopback file
// server only.
//
// Thread safety: the status text is guarded by its own mutex; `download_to_file` and `provision_pass`
// are re-entrant but the application runs them on the one provisioning thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvane {

// The provisioning status text shown by the main page; empty when nothing is being downloaded.
std::string provisioning_status();
void set_provisioning_status(const std::string& text);

// The status text that replaces the progress text when the required file `what` ("speech-to-text model")
// cannot be downloaded to `destination`: what failed, the error on one line, that the pass is retried, and
// where the file can be placed by hand instead.
std::string setup_failure_text(std::string_view what, const std::filesystem::path& destination, std::string_view error);

// What a failed transcription answers: while setup is still under way and the server does not answer, the
// status text (what setup is doing, or why it cannot finish) instead of the HTTP client's `error`.
std::string transcription_failure_text(const std::string& error);

// Downloads `url` to `destination` through a sibling ".part" file that is renamed into place only when
// complete. Returns nothing on success, else the error text.
std::optional<std::string> download_to_file(const std::string& url, const std::filesystem::path& destination);

// The content of server.json for the given models folder and port (two-space indent, members in name order,
// no final newline).
std::string server_config_text(const std::filesystem::path& models_dir, std::uint16_t port);

// The models folder: "models" in the application-data folder.
std::filesystem::path models_dir();

// One pass: required downloads, optional voices (failures logged, never fatal), server.json, status cleared.
// Returns nothing when the pass got through, else the error that makes the pass start again.
std::optional<std::string> provision_pass();

// Runs passes until one gets through, sleeping `retry_delay` after each failure through `sleep`.
void provision_until_ready(const std::function<void(std::chrono::milliseconds)>& sleep,
                           std::chrono::milliseconds retry_delay);

// The thread body: `provision_until_ready` with 10 s, then the watchdog (`ensure_engine_running` every
// 10 s) for the life of the process. Never returns.
[[noreturn]] void provision_models();

}  // namespace halvane
