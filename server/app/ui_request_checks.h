// Checks shared by the web studio's /v1/ui/ handlers: the switch gate, the content type that a
// state-changing request must carry, and whether a path lies inside a permitted folder. Pure
// functions apart from file-system look-ups; thread safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "app/http_types.h"

namespace quorvel::server {

// 403 "forbidden" with `message` when the switch is off.
std::optional<HttpResponse> ui_switch_refusal(bool switch_on, std::string_view message);

// A cross-site HTML form can only send form or plain-text bodies, so state-changing routes insist on
// what the studio page sends. JSON routes: "application/json" (parameters after ";" allowed). Uploads:
// a content type that is present and not one of the form or text types. Both answer 415
// "invalid_request_error" when refused.
std::optional<HttpResponse> json_content_type_refusal(const HttpRequest& request);
std::optional<HttpResponse> upload_content_type_refusal(const HttpRequest& request);

// True when `path`, with links and dot elements resolved as far as it exists, is one of `roots` or
// lies below one of them (roots resolved the same way). Empty roots are skipped.
bool path_within_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

// The user's home folder ($HOME, else the password database); empty when neither knows it.
std::filesystem::path user_home_folder();

}  // namespace quorvel::server
