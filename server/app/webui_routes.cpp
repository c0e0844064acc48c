// The web studio's page and its file and folder routes: path status, uploads, folder browsing and
// the models folder. Browsing and path inspection answer only inside the models folders and the
// user's home: a page on loopback has no business mapping the rest of the machine.
#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <string_view>

#include "app/embedded_webui_page.h"
#include "app/hex_digit.h"
#include "app/http_response.h"
#include "app/request_faults.h"
#include "app/server_state.h"
#include "app/ui_request_checks.h"
#include "engine/io/json_value.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

// The member of the studio's file and folder requests that names a path.
constexpr std::array<std::string_view, 1> kUiPathMembers = {"path"};

namespace fs = std::filesystem;
using engine::io::json::JsonWriter;

// 2 GiB, the figure in the 413 message; a body of exactly this size is still accepted.
constexpr uint64_t kMaxUploadBytes = 2147483648ULL;
// Stands in when the name header is absent and when nothing usable is left of the name.
constexpr std::string_view kDefaultUploadName = "audio.wav";
// Lets the page use inline scripts and styles and play blob: media, while its requests may go to
// its own origin only.
constexpr std::string_view kPageSecurityPolicy =
    "default-src 'self' 'unsafe-inline' blob: data:; connect-src 'self'; media-src 'self' blob: data:";

// Browsers refuse header values beyond Latin-1, so the page percent-encodes the name (UTF-8). A '%'
// that starts no valid escape stays as it is: older clients sent raw names.
std::string percent_decoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. "a%20b"
        // gives 2 * 16 + 0 = 32, a space, and the index then skips the two digits.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The file-name part of a client's name, percent-decoded and reduced to letters, digits, "-", "."
// and "_".
std::string upload_file_name(std::string_view header_value) {
    // Decoding comes before the cut at the last separator: "..%2Ftake.wav" has no slash until it
    // is decoded, and then yields "take.wav".
    const std::string decoded = percent_decoded(header_value);
    std::string_view name = decoded;
    if (const std::size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
        name.remove_prefix(slash + 1);
    }
    // Removes a drive prefix that no separator follows, as in "C:take.wav"; the replacement below
    // would otherwise leave "C_take.wav".
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        name.remove_prefix(2);
    }
    std::string kept(name);
    // Works byte by byte, so one non-ASCII letter becomes as many underscores as it has UTF-8
    // bytes: "é.wav" turns into "__.wav".
    for (char& c : kept) {
        const auto byte = static_cast<unsigned char>(c);
        if (!(byte < 128 && (std::isalnum(byte) || c == '-' || c == '.' || c == '_'))) {
            c = '_';
        }
    }
    // "." and ".." consist of permitted characters and survive the replacement, yet name folders.
    // A name that ends in a slash arrives here empty.
    if (kept.empty() || kept == "." || kept == "..") {
        return std::string(kDefaultUploadName);
    }
    return kept;
}

// Its callers pass models_root_ and hold installer_mutex_ meanwhile, so the folder and the
// is_default flag describe the same moment.
std::string models_root_answer(const fs::path& current, const fs::path& fallback) {
    JsonWriter answer;
    answer.begin_object().key("models_root").string(current.string());
    answer.key("default_models_root").string(fallback.string()).key("is_default").boolean(current == fallback);
    return answer.end_object().take();
}

}  // namespace

HttpResponse ServerState::handle_webui_page() {
    if (!config_.ui) {
        return make_error_response(404, "WebUI is disabled", "not_found");
    }
    const std::string_view page = embedded_webui_page();
    HttpResponse response;
    response.content_type = "text/html; charset=utf-8";
    response.body.assign(page.data(), page.size());
    // The browser may keep a copy but must ask again before using it, so a changed page is not
    // hidden by an old one.
    response.headers["Cache-Control"] = "no-cache";
    response.headers["Content-Security-Policy"] = std::string(kPageSecurityPolicy);
    response.headers["X-Content-Type-Options"] = "nosniff";
    return response;
}

HttpResponse ServerState::handle_ui_path_status(const HttpRequest& request) {
    if (auto refusal = ui_switch_refusal(config_.ui_management, "UI path inspection is disabled")) return *refusal;
    if (auto refusal = json_content_type_refusal(request)) return *refusal;
    refuse_nul_in_paths(request.body, kUiPathMembers);
    const engine::io::json::Value body = parse_request_json(request.body);
    // Resolved before the folder test, so that the path tested, looked up and sent back is the
    // same one. "path" is required here, unlike in the browsing and models folder requests.
    const fs::path path = resolve_model_path(fs::path(read_request_input([&] { return body.at("path").as_string(); })));
    // Answering "missing" for a real file outside these folders would be a lie; saying whether it
    // exists would map the machine for any page on loopback. So such paths are refused outright.
    const std::vector<fs::path> inspectable = {user_home_folder(), default_models_root_, package_resources_root_,
                                               executable_folder_.empty() ? fs::path() : executable_folder_ / "assets",
                                               current_models_root()};
    if (!path_within_any(path, inspectable)) {
        return make_error_response(
            403, "path is outside the models folder, the bundled models and the home folder: " + path.string(),
            "forbidden");
    }
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    // A failed look-up is answered as a missing path with all three flags false, not as an error.
    if (error) {
        status = fs::file_status(fs::file_type::not_found);
    }
    const bool exists = fs::exists(status);
    JsonWriter answer;
    answer.begin_object().key("path").string(path.string()).key("exists").boolean(exists);
    answer.key("directory").boolean(fs::is_directory(status)).key("file").boolean(fs::is_regular_file(status));
    return make_json_response(answer.end_object().take());
}

HttpResponse ServerState::handle_ui_upload(const HttpRequest& request) {
    // Either switch is enough here, whereas the file and folder routes around it insist on
    // ui_management.
    if (auto refusal = ui_switch_refusal(config_.ui || config_.ui_management, "UI uploads are disabled")) {
        return *refusal;
    }
    if (auto refusal = upload_content_type_refusal(request)) return *refusal;
    if (request.body.empty()) {
        return make_error_response(400, "upload body is empty", "invalid_request_error");
    }
    if (request.body.size() > kMaxUploadBytes) {
        return make_error_response(413, "upload exceeds the 2 GiB limit", "invalid_request_error");
    }
    std::string name(kDefaultUploadName);
    if (const auto header = request.headers.find("x-mellorin-filename"); header != request.headers.end()) {
        name = upload_file_name(header->second);
    }
    // The atomic counter gives concurrent uploads different numbers, so two files called
    // "take.wav" become, say, "7-take.wav" and "8-take.wav" and do not overwrite each other.
    const uint64_t number = upload_counter_.fetch_add(1);
    const fs::path file = upload_dir_ / (std::to_string(number) + "-" + name);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error("could not create temporary upload: " + file.string());
    }
    out.write(request.body.data(), static_cast<std::streamsize>(request.body.size()));
    // Closed by hand because buffered bytes may be written only now; a full disk can show up at
    // this point, and the test below has to see it.
    out.close();
    if (!out) {
        // A short file would pass for a whole recording later on.
        std::error_code ignored;
        fs::remove(file, ignored);
        throw std::runtime_error("could not write temporary upload: " + file.string());
    }
    JsonWriter answer;
    answer.begin_object().key("path").string(file.string()).key("bytes").integer(request.body.size());
    return make_json_response(answer.end_object().take());
}

HttpResponse ServerState::handle_browse_directories(const HttpRequest& request) {
    if (auto refusal = ui_switch_refusal(config_.ui_management, "UI directory browsing is disabled")) {
        return *refusal;
    }
    if (auto refusal = json_content_type_refusal(request)) return *refusal;
    refuse_nul_in_paths(request.body, kUiPathMembers);
    const std::string text = json_string_or(parse_request_json(request.body), "path", "");
    fs::path current;
    const fs::path models_root = current_models_root();
    // No path means the models folder, which gives the page a place to start.
    current = text.empty() ? models_root : fs::path(text);
    if (current.is_relative()) {
        current = base_dir_ / current;
    }
    // Made absolute and freed of dot elements, so that parent_path below really goes one folder
    // up.
    current = fs::absolute(current).lexically_normal();
    const std::vector<fs::path> browsable = {user_home_folder(), models_root};
    if (!path_within_any(current, browsable)) {
        return make_error_response(400, "folder is outside the models folder and the home folder: " + current.string(),
                                   "invalid_request_error");
    }
    std::error_code error;
    // A missing folder, a plain file and a failed look-up all get this one answer.
    if (!fs::is_directory(fs::status(current, error)) || error) {
        return make_error_response(400, "folder is not accessible: " + current.string(), "invalid_request_error");
    }
    // Without drive letters, the roots are the tops of what may be browsed.
    std::vector<std::string> roots;
    for (const fs::path& root : browsable) {
        std::error_code root_error;
        if (!root.empty() && fs::is_directory(fs::status(root, root_error))) {
            roots.push_back(root.string());
        }
    }
    std::vector<std::pair<std::string, std::string>> folders;
    fs::directory_iterator entries(current, fs::directory_options::skip_permission_denied, error);
    // An error while stepping ends the loop, and the folders found so far are still sent.
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code status_error;
        // The status follows links, so a link to a folder is listed as a folder. An entry whose
        // status cannot be read is left out without failing the whole listing.
        if (fs::is_directory(fs::status(entries->path(), status_error)) && !status_error) {
            folders.emplace_back(entries->path().filename().string(), entries->path().lexically_normal().string());
        }
    }
    // The iterator promises no order. Names are compared by byte value, so "Zoo" comes before
    // "apple".
    std::sort(folders.begin(), folders.end());
    fs::path parent = current.parent_path();
    // An empty parent tells the page that there is no way up. It is sent for "/", which is its own
    // parent, and at the top of a permitted folder: with home "/home/user" the parent "/home" lies
    // outside.
    if (parent == current || !path_within_any(parent, browsable)) {
        parent.clear();
    }
    JsonWriter answer;
    answer.begin_object().key("current").string(current.string()).key("parent").string(parent.string());
    answer.key("roots").begin_array();
    for (const std::string& root : roots) {
        answer.string(root);
    }
    answer.end_array().key("directories").begin_array();
    for (const auto& [name, path] : folders) {
        answer.begin_object().key("name").string(name).key("path").string(path).end_object();
    }
    return make_json_response(answer.end_array().end_object().take());
}

HttpResponse ServerState::handle_get_models_root() {
    if (auto refusal = ui_switch_refusal(config_.ui_management, "UI model management is disabled")) return *refusal;
    // Covers both the manager check and the reading of models_root_, so a change of folder cannot
    // fall between them.
    std::lock_guard lock(installer_mutex_);
    if (!package_manager_) {
        return make_error_response(403, "UI model management is disabled", "forbidden");
    }
    return make_json_response(models_root_answer(models_root_, default_models_root_));
}

HttpResponse ServerState::handle_set_models_root(const HttpRequest& request) {
    if (auto refusal = ui_switch_refusal(config_.ui_management, "UI model management is disabled")) return *refusal;
    if (auto refusal = json_content_type_refusal(request)) return *refusal;
    refuse_nul_in_paths(request.body, kUiPathMembers);
    const std::string text = json_string_or(parse_request_json(request.body), "path", "");
    // An empty or absent path goes back to the default folder.
    fs::path requested = text.empty() ? default_models_root_ : fs::path(text);
    if (requested.is_relative()) {
        requested = base_dir_ / requested;
    }
    requested = fs::absolute(requested).lexically_normal();

    // Held to the end of the function, so two changes cannot interleave and handle_get_models_root
    // sees either the old state or the finished new one.
    std::lock_guard lock(installer_mutex_);
    if (!package_manager_) {
        return make_error_response(403, "UI model management is disabled", "forbidden");
    }
    // Tested before the download check: asking for the folder already in use succeeds even while a
    // package is being fetched.
    if (requested == models_root_) {
        return make_json_response(models_root_answer(models_root_, default_models_root_));
    }
    if (package_manager_->any_install_active()) {
        return make_error_response(409, "cannot change the models folder while a package download is running",
                                   "model_install_active");
    }
    std::error_code error;
    const fs::file_status status = fs::status(requested, error);
    // Only something that exists and is no folder is refused; a missing path is created below.
    if (fs::exists(status) && !fs::is_directory(status)) {
        return make_error_response(400, "models folder path is not a directory: " + requested.string(),
                                   "invalid_request_error");
    }
    // The status call may have left an error for a path that does not exist yet, which is no
    // failure here.
    error.clear();
    fs::create_directories(requested, error);
    if (error) {
        return make_error_response(400,
                                   "could not create models folder '" + requested.string() + "': " + error.message(),
                                   "invalid_request_error");
    }
    // Built before anything changes: a failing constructor leaves the old folder and manager in place.
    std::unique_ptr<ModelInstaller> replacement =
        make_model_installer(package_resources_root_, requested, package_work_);
    {
        // Taken while installer_mutex_ is held; code that needs both must lock in this order or
        // risk a deadlock. The inner lock covers the assignment alone, which keeps readers of the
        // path from waiting for the whole change.
        std::lock_guard root_lock(models_root_mutex_);
        models_root_ = requested;
    }
    // The former manager is destroyed here, after the check above found no active install in it.
    package_manager_ = std::move(replacement);
    std::cerr << "native WebUI model root changed to: " << models_root_ << "\n";
    return make_json_response(models_root_answer(models_root_, default_models_root_));
}

}  // namespace quorvel::server
