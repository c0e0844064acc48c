/*
 * Gives the studio's handlers ready-made refusals and a test for permitted folders. A refusal
 * function returns an error response to send back, or nothing when the handler may go on. Both
 * content-type checks work on one normalised media type, and the folder test resolves the path and
 * each root in the same way before comparing them element by element.
 */
#include "app/ui_request_checks.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "app/http_response.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;

// Cuts at ";", lowers the case and trims, so " Application/JSON ; charset=utf-8" becomes
// "application/json". A missing header gives an empty type, which both checks refuse.
std::string media_type(const HttpRequest& request) {
    const auto found = request.headers.find("content-type");
    if (found == request.headers.end()) {
        return {};
    }
    std::string value = found->second.substr(0, found->second.find(';'));
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
    value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
    return value;
}

fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path result = fs::weakly_canonical(path, error);
    // When the file system cannot resolve the path, dot elements are still removed by text alone,
    // so ".." does not take part in the comparison.
    return error ? path.lexically_normal() : result;
}

// Compares whole elements, not characters: "/data/models2" is not below "/data/models", though the
// string starts alike.
bool starts_with_elements(const fs::path& path, const fs::path& root) {
    auto path_element = path.begin();
    for (auto root_element = root.begin(); root_element != root.end(); ++root_element, ++path_element) {
        if (root_element->empty()) {
            continue;  // the empty last element of a root written with a trailing separator
        }
        if (path_element == path.end() || *path_element != *root_element) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<HttpResponse> ui_switch_refusal(bool switch_on, std::string_view message) {
    if (switch_on) {
        return std::nullopt;
    }
    return make_error_response(403, message, "forbidden");
}

std::optional<HttpResponse> json_content_type_refusal(const HttpRequest& request) {
    if (media_type(request) == "application/json") {
        return std::nullopt;
    }
    return make_error_response(415, "this endpoint requires Content-Type application/json", "invalid_request_error");
}

std::optional<HttpResponse> upload_content_type_refusal(const HttpRequest& request) {
    const std::string type = media_type(request);
    if (!type.empty() && type != "application/x-www-form-urlencoded" && type != "multipart/form-data" &&
        type != "text/plain") {
        return std::nullopt;
    }
    return make_error_response(415, "uploads require a Content-Type such as audio/wav", "invalid_request_error");
}

bool path_within_any(const fs::path& path, const std::vector<fs::path>& roots) {
    const fs::path candidate = resolved(fs::absolute(path));
    return std::any_of(roots.begin(), roots.end(), [&candidate](const fs::path& root) {
        return !root.empty() && starts_with_elements(candidate, resolved(fs::absolute(root)));
    });
}

fs::path user_home_folder() {
    // A relative or empty HOME is passed over in favour of the password database.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return home;
    }
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    // getpwuid_r also returns 0 when the user has no entry; only `found` tells the two apart.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace quorvel::server
