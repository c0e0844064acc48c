// storage.json: reading rules, the protected secret, validation, the R2 check and the status record.
#include "storage/storage_config.h"

#include <unistd.h>

#include <cstdlib>

#include "settings/settings.h"
#include "storage/secret_protection.h"
#include "util/data_file.h"
#include "util/json_document.h"

namespace halvane::storage {
namespace {

using json = nlohmann::json;

// Turns storage.json into a StorageFile and back, and builds the S3 client, the R2 check and the
// status record from it. load() reads through parse_storage() and read_stored_r2(), which open the
// sealed secret or keep its blob, and save() seals the secret again. validate() is the common gate
// that uses_r2(), r2_store(), set_use_r2() and save_r2_config() rest on. The two changing
// functions hold storage_lock() from load() to save(), while load() and save() take no lock
// themselves. The four credentials are handled by index, in the order that member_of() fixes.
constexpr std::string_view check_body = "halvane storage check";

std::filesystem::path storage_path() {
    return app_data_dir() / "storage.json";
}

// Cuts blanks at both ends only: for " a b " start is 1 and end is 3, so 3 characters are kept, "a
// b". Text of blanks alone gives "" before the end is searched for.
std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return "";
    auto end = text.find_last_not_of(blanks);
    return std::string(text.substr(start, end - start + 1));
}

std::string library_folder_text() {
    return (app_data_dir() / "library").string();
}

// The stored record of storage.json: three plain members and the secret, protected or (older files) plain.
std::optional<R2Config> read_stored_r2(const json& object) {
    if (!object.is_object()) return std::nullopt;
    R2Config config;
    for (auto [member, name] : {std::pair{&config.accountId, "accountId"}, std::pair{&config.bucket, "bucket"},
                                std::pair{&config.accessKeyId, "accessKeyId"}}) {
        auto found = object.find(name);
        // One missing or non-text member rejects the record, and through parse_storage() the whole
        // file, so load() then answers disk and no credentials.
        if (found == object.end() || !found->is_string()) return std::nullopt;
        *member = found->get<std::string>();
    }
    auto protected_secret = object.find("secretAccessKeyProtected");
    auto plain_secret = object.find("secretAccessKey");
    // The protected member wins when both are present, and one that is not text rejects the record
    // even beside a readable plain one.
    if (protected_secret != object.end()) {
        if (!protected_secret->is_string()) return std::nullopt;
        std::string blob = protected_secret->get<std::string>();
        if (auto secret = open_secret(blob)) {
            config.secretAccessKey = std::move(*secret);
        } else {
            // secretAccessKey stays empty here, so validate() reports the secret as missing and
            // uses_r2() answers false, while save() can still write the blob back.
            config.unopenedSecret = std::move(blob);
        }
    } else if (plain_secret != object.end()) {
        if (!plain_secret->is_string()) return std::nullopt;
        config.secretAccessKey = plain_secret->get<std::string>();
    } else {
        return std::nullopt;
    }
    return config;
}

std::optional<StorageFile> parse_storage(std::string_view text) {
    std::optional<json> document = parse_json_without_duplicates(text);
    if (!document || !document->is_object()) return std::nullopt;
    StorageFile file;
    if (auto use = document->find("useR2"); use != document->end()) {
        if (!use->is_boolean()) return std::nullopt;
        file.useR2 = use->get<bool>();
    }
    // A missing or null `r2` is a valid file with nothing stored. A malformed one rejects the file
    // as a whole, the `useR2` already read included.
    if (auto r2 = document->find("r2"); r2 != document->end() && !r2->is_null()) {
        file.r2 = read_stored_r2(*r2);
        if (!file.r2) return std::nullopt;
    }
    return file;
}

// Hints for a refused check write, chosen from the client's error text.
std::string refusal_hint(const std::string& error) {
    auto has = [&](std::string_view part) { return error.find(part) != std::string::npos; };
    // The first match wins, by plain substring search: "HTTP 403 Forbidden: SignatureDoesNotMatch"
    // fails this test and gets the 403 hint below.
    if (has("401") || has("Unauthorized")) {
        return "\n\nR2 answers 401 for several different problems:\n"
               "\u2022 The bucket does not exist, or is outside this token's scope (the common one on a first run "
               "\u2014 R2 returns 401 rather than 404 so as not to confirm a bucket to a caller that may not be "
               "entitled to know it exists).\n"
               "\u2022 The token has a client-IP filter and your address is not on it (a VPN toggling can do "
               "this).\n"
               "\u2022 The Secret Access Key is wrong. If you made the token through the Cloudflare API, the "
               "Secret is the SHA-256 of the token value, not the value itself \u2014 the dashboard (R2 \u2192 "
               "Manage API tokens) shows the derived pair. It is 64 hex characters.";
    }
    if (has("403") || has("Forbidden")) {
        return "\n\nR2 returns 403 when the credentials are valid but not allowed to do this \u2014 check the "
               "token has Object Read *and* Write, and that this bucket is in its scope.";
    }
    if (has("404") || has("NoSuchBucket")) {
        return "\n\nThat bucket does not exist in this account. Check the name and the account id.";
    }
    // Other errors get an empty hint, so check_r2() can append the result without a test.
    return "";
}

// The index order (account id, bucket, access key id, secret) must stay the same in the word list
// of validate(), the name and label lists of status() and the pointer arrays of fill_blanks() and
// save_r2_config(). The index must be 0 to 3, and the reference points into `c`, so `c` has to
// outlive it.
const std::string& member_of(const R2Config& c, int index) {
    const std::string* members[] = {&c.accountId, &c.bucket, &c.accessKeyId, &c.secretAccessKey};
    return *members[index];
}

}  // namespace

R2Config r2_config_from_json(const json& value) {
    // at() and get() throw on a missing or non-text member, hence the need for the dispatcher's
    // check. The blob of an unopened secret is never taken from the caller.
    return R2Config{value.at("accountId").get<std::string>(), value.at("bucket").get<std::string>(),
                    value.at("accessKeyId").get<std::string>(), value.at("secretAccessKey").get<std::string>(),
                    std::nullopt};
}

// The mutex is not recursive: code that holds it must not call set_use_r2() or save_r2_config(),
// which lock it again and would wait for themselves.
std::mutex& storage_lock() {
    static std::mutex lock;
    return lock;
}

StorageFile load() {
    std::optional<std::string> text = read_text_file(storage_path());
    if (!text) return {};
    return parse_storage(*text).value_or(StorageFile{});
}

std::optional<std::string> save(const StorageFile& file) {
    nlohmann::ordered_json document;
    document["useR2"] = file.useR2;
    if (file.r2) {
        const R2Config& c = *file.r2;
        nlohmann::ordered_json r2;
        r2["accountId"] = c.accountId;
        r2["bucket"] = c.bucket;
        r2["accessKeyId"] = c.accessKeyId;
        // Only an empty secret falls back to the blob, so a newly entered secret replaces one that
        // could not be opened.
        if (c.secretAccessKey.empty() && c.unopenedSecret) {
            r2["secretAccessKeyProtected"] = *c.unopenedSecret;
        } else {
            auto sealed = seal_secret(c.secretAccessKey);
            // Leaving before the write keeps the present storage.json as it is when no key can be
            // had.
            if (auto* error = std::get_if<std::string>(&sealed)) return *error;
            r2["secretAccessKeyProtected"] = std::get<SealedSecret>(sealed).blob;
        }
        document["r2"] = std::move(r2);
    } else {
        document["r2"] = nullptr;
    }
    const std::filesystem::path path = storage_path();
    // The `replace` handler turns invalid UTF-8 into U+FFFD where dump() would otherwise throw.
    // The callback judges the existing file by the same parser as load(), so both agree on what
    // counts as readable.
    auto failure = write_data_file(path, document.dump(2, ' ', false, json::error_handler_t::replace),
                                   [](std::string_view existing) { return parse_storage(existing).has_value(); });
    if (!failure) return std::nullopt;
    return write_failure_text(path, *failure);
}

std::optional<std::string> validate(const R2Config& config) {
    const char* words[] = {"account id", "bucket", "access key id", "secret access key"};
    for (int i = 0; i < 4; ++i) {
        if (trimmed(member_of(config, i)).empty()) return std::string(words[i]) + " is required";
    }
    // r2_endpoint() appends the domain itself, so an id such as "abc.r2.cloudflarestorage.com"
    // would end up with it twice.
    if (config.accountId.find("://") != std::string::npos || config.accountId.find('.') != std::string::npos) {
        return "the account id is just the id, not a URL \u2014 it is the part before `." + std::string(r2_domain) +
               "`";
    }
    return std::nullopt;
}

bool uses_r2(const StorageFile& file) {
    return file.useR2 && file.r2 && !validate(*file.r2);
}

std::string r2_endpoint(const R2Config& config) {
    if (const char* custom = std::getenv("HALVANE_R2_ENDPOINT"); custom != nullptr && *custom != '\0') {
        std::string endpoint = custom;
        while (endpoint.ends_with("/")) endpoint.pop_back();
        return endpoint;
    }
    return "https://" + trimmed(config.accountId) + "." + std::string(r2_domain);
}

std::variant<S3Client, std::string> r2_store(const R2Config& config) {
    if (auto error = validate(config)) return *error;
    S3Settings settings;
    settings.endpoint = r2_endpoint(config);
    settings.region = "auto";
    // Trimming happens on the way into the settings, so the caller's record keeps the text as
    // typed.
    settings.bucket = trimmed(config.bucket);
    settings.access_key_id = trimmed(config.accessKeyId);
    settings.secret_access_key = trimmed(config.secretAccessKey);
    auto client = S3Client::create(std::move(settings));
    if (auto* error = std::get_if<std::string>(&client)) return "could not configure R2: " + *error;
    return std::get<S3Client>(std::move(client));
}

R2Config fill_blanks(const R2Config& config) {
    StorageFile stored = load();
    R2Config saved = stored.r2.value_or(R2Config{});
    R2Config filled = config;
    std::string* members[] = {&filled.accountId, &filled.bucket, &filled.accessKeyId, &filled.secretAccessKey};
    for (int i = 0; i < 4; ++i) {
        if (trimmed(*members[i]).empty()) *members[i] = member_of(saved, i);
    }
    // With no secret typed, the stored blob comes along too, so the result still tells an
    // unopenable secret from one that was never stored.
    if (trimmed(config.secretAccessKey).empty()) filled.unopenedSecret = saved.unopenedSecret;
    return filled;
}

CheckOutcome check_r2(const R2Config& config) {
    auto store = r2_store(config);
    if (auto* error = std::get_if<std::string>(&store)) return {false, *error};
    const S3Client& client = std::get<S3Client>(store);
    // The process id keeps checks of two running processes from overwriting each other's object.
    const std::string key = "_hv_check/" + std::to_string(::getpid());
    std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(check_body.data()), check_body.size());
    if (auto error = client.put(key, body)) {
        return {false, "could not write to R2: " + error->message + refusal_hint(error->message)};
    }
    auto back = client.get(key);
    if (auto* error = std::get_if<S3Error>(&back)) return {false, "wrote, but could not read back: " + error->message};
    client.remove(key);
    const auto& bytes = std::get<std::vector<std::uint8_t>>(back);
    // The four-iterator form compares lengths as well, so a shortened reply counts as different.
    if (!std::equal(bytes.begin(), bytes.end(), body.begin(), body.end())) {
        return {false, "what came back was not what went in"};
    }
    return {true, trimmed(config.bucket) + " \u2014 read and write both work"};
}

nlohmann::ordered_json status() {
    StorageFile file = load();
    R2Config stored = file.r2.value_or(R2Config{});
    nlohmann::ordered_json record;
    const bool in_use = uses_r2(file);
    record["backend"] = in_use ? "r2" : "disk";
    record["location"] = in_use ? trimmed(stored.bucket) + " at " + r2_endpoint(stored) : library_folder_text();
    // This can be true while the backend is "disk": the credentials are complete but R2 is
    // switched off.
    record["r2Configured"] = file.r2.has_value() && !validate(stored);
    record["accountId"] = stored.accountId;
    record["bucket"] = stored.bucket;
    const char* names[] = {"accountId", "bucket", "accessKeyId", "secretAccessKey"};
    const char* labels[] = {"Account ID", "Bucket", "Access Key ID", "Secret Access Key"};
    record["r2Fields"] = nlohmann::ordered_json::array();
    for (int i = 0; i < 4; ++i) {
        nlohmann::ordered_json field;
        field["name"] = names[i];
        field["label"] = labels[i];
        // Only whether a value is present goes out. A secret that could not be opened shows as not
        // set, although its key place is still reported below.
        field["set"] = !trimmed(member_of(stored, i)).empty();
        record["r2Fields"].push_back(std::move(field));
    }
    // Where the key that protects the stored secret lives, which the page tells the user; null without one.
    std::optional<KeyPlace> place;
    // The file is read again because load() hands on the opened secret without a note of which key
    // sealed it.
    if (std::optional<std::string> text = read_text_file(storage_path())) {
        auto document = parse_json_without_duplicates(*text);
        if (document && document->is_object() && document->contains("r2") && (*document)["r2"].is_object()) {
            auto blob = (*document)["r2"].find("secretAccessKeyProtected");
            if (blob != (*document)["r2"].end() && blob->is_string()) place = sealed_with(blob->get<std::string>());
        }
    }
    record["secretKeyPlace"] = place ? nlohmann::ordered_json(key_place_name(*place)) : nlohmann::ordered_json();
    return record;
}

std::optional<std::string> set_use_r2(bool use_r2) {
    std::lock_guard guard(storage_lock());
    StorageFile file = load();
    // Switching off needs no valid record, so a user whose secret no longer opens can still go
    // back to disk, and save() keeps the blob.
    if (use_r2 && (!file.r2 || validate(*file.r2))) return std::string("configure R2 credentials first");
    file.useR2 = use_r2;
    return save(file);
}

std::optional<std::string> save_r2_config(const R2Config& config, bool use_r2) {
    std::lock_guard guard(storage_lock());
    StorageFile file = load();
    R2Config saved = file.r2.value_or(R2Config{});
    R2Config merged = config;
    std::string* members[] = {&merged.accountId, &merged.bucket, &merged.accessKeyId, &merged.secretAccessKey};
    for (int i = 0; i < 4; ++i) {
        if (trimmed(*members[i]).empty()) *members[i] = member_of(saved, i);
    }
    // Once validate() passes, the secret is not blank and save() seals it, so a kept blob would
    // have no use. When the stored secret cannot be opened and none is typed, validate() refuses
    // with "secret access key is required" and the file stays untouched.
    merged.unopenedSecret.reset();
    if (auto error = validate(merged)) return error;
    file.useR2 = use_r2;
    file.r2 = merged;
    return save(file);
}

}  // namespace halvane::storage
