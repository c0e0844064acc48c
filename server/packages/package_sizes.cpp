// The package-size cache: one check at a time per generation, run by the script's "installed" and
// "sizes" commands on a detached worker; requests are answered from the cache at once. The arrays
// are passed through unparsed; a bracket test keeps a half-written array out of an answer. A server
// stop ends a running check at once: it holds nothing worth finishing.
#include <fstream>
#include <thread>

#include "engine/io/json_writer.h"
#include "packages/model_installer.h"
#include "packages/script_runner.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::JsonWriter;

struct PackageSizeJob {
    std::shared_ptr<ModelInstaller::State> state;
    fs::path script_path;
    uint64_t generation = 0;
    fs::path sizes_path;
    fs::path log_path;
    fs::path installed_path;
};

// The file's array text, or empty when the file does not hold one (after trailing white space).
std::string array_text(const fs::path& path) {
    std::string text = strip_trailing_space(read_log_tail(path));
    if (text.empty() || text.front() != '[' || text.back() != ']') {
        return {};
    }
    return text;
}

void set_outcome(ModelInstaller::State& state, uint64_t generation, const char* outcome, std::string message) {
    std::lock_guard lock(state.mutex);
    if (state.package_sizes_generation == generation) {
        state.package_sizes_state = outcome;
        state.package_sizes_message = std::move(message);
    }
}

void package_size_worker(const PackageSizeJob& job) {
    ModelInstaller::State& state = *job.state;
    const std::string models_root = state.models_root.string();
    PackageWork* work = state.work.get();
    run_script(job.script_path, "installed", {"--json", "--models-root", models_root},
               {job.installed_path, job.log_path, true}, work, ServerStopAction::terminate);
    const int status = run_script(job.script_path, "sizes", {"--json", "--models-root", models_root},
                                  {job.sizes_path, job.log_path, false}, work, ServerStopAction::terminate)
                           .exit_code;
    if (status == 0 && !array_text(job.sizes_path).empty()) {
        set_outcome(state, job.generation, "complete", "Package sizes are ready");
        return;
    }
    std::string log = read_log_tail(job.log_path);
    set_outcome(state, job.generation, "failed", log.empty() ? std::string("Package size check failed") : log);
}

void run_size_worker(PackageSizeJob job) {
    const std::shared_ptr<PackageWork> work = job.state->work;
    try {
        package_size_worker(job);
    } catch (const std::exception& error) {
        // MELLORIN_PYTHON refused, for instance: the check ends instead of running forever.
        set_outcome(*job.state, job.generation, "failed", error.what());
    }
    // As for an install worker: the state, and perhaps its folder, goes before the stop learns of the end.
    job.state.reset();
    work->worker_ended();
}

void start_size_worker(PackageSizeJob job) {
    const std::shared_ptr<PackageWork> work = job.state->work;
    work->worker_started();
    try {
        std::thread(run_size_worker, std::move(job)).detach();
    } catch (...) {
        work->worker_ended();
        throw;
    }
}

}  // namespace

std::string ModelInstaller::package_sizes() {
    State& state = *state_;
    std::unique_lock lock(state.mutex);
    if (state.package_sizes_state == "idle") {
        const uint64_t generation = ++state.package_sizes_generation;
        const std::string g = std::to_string(generation);
        state.package_sizes_path = state.temp_directory / ("package-sizes-" + g + ".json");
        state.package_sizes_log_path = state.temp_directory / ("package-sizes-" + g + ".log");
        state.installed_packages_path = state.temp_directory / ("installed-packages-" + g + ".json");
        state.package_sizes_state = "running";
        state.package_sizes_message = "Checking package sizes";
        PackageSizeJob job{state_,
                           package_script_path(state, "model_manager_v2.py"),
                           generation,
                           state.package_sizes_path,
                           state.package_sizes_log_path,
                           state.installed_packages_path};
        for (const fs::path& file : {job.sizes_path, job.log_path, job.installed_path}) {
            std::ofstream empty(file, std::ios::binary | std::ios::trunc);
        }
        lock.unlock();
        try {
            if (!script_present(job.script_path)) {
                set_outcome(state, generation, "failed",
                            "Package size helper was not found at " + job.script_path.string());
            } else {
                start_size_worker(std::move(job));
            }
        } catch (const std::exception& error) {
            // A status error or a thread that cannot start: the check is over, not "running" forever.
            set_outcome(state, generation, "failed", error.what());
            throw;
        }
        lock.lock();
    }
    std::string data = "[]";
    if (state.package_sizes_state == "running" || state.package_sizes_state == "complete") {
        const fs::path& file =
            state.package_sizes_state == "running" ? state.installed_packages_path : state.package_sizes_path;
        if (std::string text = array_text(file); !text.empty()) {
            data = std::move(text);
        }
    }
    JsonWriter out;
    out.begin_object().key("state").string(state.package_sizes_state);
    out.key("message").string(state.package_sizes_message).key("data").raw(data);
    return out.end_object().take();
}

}  // namespace quorvel::server
