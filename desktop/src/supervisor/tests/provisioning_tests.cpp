// Provisioning against a loopback file server that answers "/{repository}/resolve/main/{path}": the size
// test, 404s, interrupted bodies, optional voices, the retry loop, the status texts and server.json.
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "supervisor/http_fetch.h"
#include "supervisor/provisioning.h"
#include "test_support.h"
#include "util/data_file.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// The speech-to-text file is stored locally under another folder than its repository path
// suggests, so the URL and the local path are written out separately.
const std::string stt_url_path =
    "/FunAudioLLM/SenseVoiceSmall-GGUF-mellorin/resolve/main/sensevoice-small-q8-mellorin-v1.gguf";
const std::string tts_url_path =
    "/mellorin/mellorin-gguf/resolve/main/PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf";
const std::string stt_local = "SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.gguf";
const std::string tts_local = "PocketTTS-GGUF/english/pocket-tts-english-q8_0.gguf";
// In the order the pass asks for them. The first, "alba", is required; the other seven are
// optional and are the ones counted as (1/7) to (7/7) in the status.
const char* const voices[] = {"alba", "anna", "jane", "mary", "charles", "george", "michael", "paul"};

std::string voice_local(const std::string& voice) {
    return "PocketTTS-GGUF/english/embeddings/" + voice + ".safetensors";
}
// The part after "main/" equals the local path below the models folder, so both come from one
// function.
std::string voice_url_path(const std::string& voice) {
    return "/mellorin/mellorin-gguf/resolve/main/" + voice_local(voice);
}

// Serves named bodies; a body marked interrupted promises more bytes than it sends.
class FileServer {
public:
    FileServer() {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's threads while the test's thread changes and reads the
            // same maps, so both sides take the lock.
            std::lock_guard guard(lock_);
            requests_.push_back(req.path);
            // The server runs in the test's process, so it can note the status text shown at the
            // moment of each request. The pass clears or replaces it later.
            status_seen_[req.path] = provisioning_status();
            if (interrupted_.count(req.path)) {
                // Promises 100000 bytes, sends 4096 at offset 0 and returns false at the next
                // call, which breaks off the body with 95904 bytes missing.
                res.set_content_provider(100000, "application/octet-stream",
                                         [](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset > 0) return false;
                                             sink.write(std::string(4096, 'x').data(), 4096);
                                             return true;
                                         });
                return;
            }
            // A path that was not given to `serve`, or was removed, answers 404; tests use this to
            // play a file missing upstream.
            auto it = files_.find(req.path);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // The system picks the port, so the address is known only from here on; a failed bind
        // gives a negative port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the loop runs would be missed, and the destructor would wait for ever.
        while (port_ > 0 && !server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FileServer() {
        server_.stop();
        thread_.join();
    }
    std::string host() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void serve(const std::string& path, std::string body) {
        std::lock_guard guard(lock_);
        files_[path] = std::move(body);
    }
    void remove(const std::string& path) {
        std::lock_guard guard(lock_);
        files_.erase(path);
    }
    void interrupt(const std::string& path) {
        std::lock_guard guard(lock_);
        interrupted_[path] = true;
    }
    std::vector<std::string> requests() {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // A path that was never requested gives an empty text.
    std::string status_seen(const std::string& path) {
        std::lock_guard guard(lock_);
        return status_seen_[path];
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::map<std::string, std::string> files_;
    std::map<std::string, bool> interrupted_;
    std::map<std::string, std::string> status_seen_;
    std::vector<std::string> requests_;
};

// Sets environment variables for one test and gives the old values back.
class EnvironmentScope {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        ::setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        ::unsetenv(name);
    }
    // A variable that was unset before is unset again, not left as an empty string, because the
    // code under test treats the two differently.
    ~EnvironmentScope() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

private:
    void remember(const char* name) {
        // Only the first value is kept: a test that sets HALVANE_PORT twice still gets back the
        // value from before the test.
        if (saved_.count(name)) return;
        const char* value = std::getenv(name);
        // Copied into a string at once, as the pointer from `getenv` may no longer hold the old
        // value after `setenv`.
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Gives each test a fresh data folder and a file server that holds every file, so a test only
// removes, places or breaks what it is about. The server is a member and therefore runs before
// `SetUp` asks for its address.
class ProvisioningTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = halvane::testing::fresh_test_folder("provisioning");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        ::setenv("HALVANE_MODEL_HOST", files_.host().c_str(), 1);
        ::unsetenv("HALVANE_CONFIG");
        ::unsetenv("HALVANE_PORT");
        // The status belongs to the whole process, and a test with a failed pass leaves its text
        // behind.
        set_provisioning_status("");
        // One byte above the size at which a model counts as present, 1000000; voices use 1001 for
        // a limit of 1000. The fill letters tell the files apart.
        files_.serve(stt_url_path, std::string(1000001, 's'));
        files_.serve(tts_url_path, std::string(1000001, 't'));
        for (const char* v : voices) files_.serve(voice_url_path(v), std::string(1001, v[0]));
    }
    // Puts a file where the pass looks for it without going through the server, so that it counts
    // as already downloaded when it is large enough.
    void place(const std::string& local, std::uintmax_t bytes) {
        fs::path path = home_ / "models" / local;
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // when this returns.
        std::ofstream(path, std::ios::binary) << std::string(bytes, 'p');
    }
    void place_everything() {
        place(stt_local, 1000001);
        place(tts_local, 1000001);
        for (const char* v : voices) place(voice_local(v), 1001);
    }
    fs::path models() const { return home_ / "models"; }
    // Compared byte for byte: keys in alphabetical order, two spaces of indentation and no line
    // break at the end. A change in how the configuration is written must be made here as well.
    std::string expected_config(int port) const {
        return "{\n  \"backend\": \"cpu\",\n  \"host\": \"127.0.0.1\",\n  \"lazy_load\": true,\n  \"models\": [\n"
               "    {\n      \"family\": \"sense_asr\",\n      \"id\": \"stt\",\n      \"mode\": \"offline\",\n"
               "      \"path\": \"" +
               (models() / stt_local).string() +
               "\",\n      \"task\": \"asr\"\n    },\n"
               "    {\n      \"default_voice_preset\": {\n        \"voice_id\": \"alba\"\n      },\n"
               "      \"family\": \"pocket_tts\",\n      \"id\": \"tts\",\n      \"mode\": \"offline\",\n"
               "      \"path\": \"" +
               (models() / tts_local).string() +
               "\",\n      \"task\": \"tts\"\n    }\n"
               "  ],\n  \"port\": " +
               std::to_string(port) + ",\n  \"threads\": 8\n}";
    }
    FileServer files_;
    fs::path home_;
};

TEST_F(ProvisioningTest, everything_present_makes_no_request_and_rewrites_server_json) {
    place_everything();
    fs::create_directories(home_);
    // A server.json in the data folder belongs to the app and is replaced. Only a file named by
    // HALVANE_CONFIG is kept, as the last test shows.
    std::ofstream(home_ / "server.json") << R"({"models": []})";
    EXPECT_EQ(provision_pass(), std::nullopt);
    EXPECT_TRUE(files_.requests().empty());
    EXPECT_EQ(*read_text_file(home_ / "server.json"), expected_config(8080));
    EXPECT_EQ(provisioning_status(), "");
}

TEST_F(ProvisioningTest, empty_folder_downloads_every_file_in_pass_order) {
    ::setenv("HALVANE_PORT", "9000", 1);
    EXPECT_EQ(provision_pass(), std::nullopt);
    // Comparing the whole list proves the order, and also that no file is asked for twice.
    std::vector<std::string> expected = {stt_url_path, tts_url_path};
    for (const char* v : voices) expected.push_back(voice_url_path(v));
    EXPECT_EQ(files_.requests(), expected);
    EXPECT_EQ(*read_text_file(models() / stt_local), std::string(1000001, 's'));
    EXPECT_EQ(*read_text_file(models() / voice_local("paul")), std::string(1001, 'p'));
    EXPECT_EQ(*read_text_file(home_ / "server.json"), expected_config(9000));
    EXPECT_EQ(files_.status_seen(stt_url_path), "Downloading speech-to-text model (~254 MB)\u2026");
    EXPECT_EQ(files_.status_seen(tts_url_path), "Downloading text-to-speech model (~134 MB)\u2026");
    // The required voice has a text of its own without a count; counting starts with the first
    // optional voice.
    EXPECT_EQ(files_.status_seen(voice_url_path("alba")), "Downloading voice\u2026");
    EXPECT_EQ(files_.status_seen(voice_url_path("anna")), "Downloading voices (1/7)\u2026");
    EXPECT_EQ(files_.status_seen(voice_url_path("paul")), "Downloading voices (7/7)\u2026");
    EXPECT_EQ(provisioning_status(), "");
}

TEST_F(ProvisioningTest, files_at_the_threshold_are_downloaded_again) {
    place_everything();
    // Exactly 1000000 and 1000 bytes are still too small: a file must be larger than the limit to
    // count as present.
    place(stt_local, 1000000);
    place(voice_local("jane"), 1000);
    EXPECT_EQ(provision_pass(), std::nullopt);
    EXPECT_EQ(files_.requests(), (std::vector<std::string>{stt_url_path, voice_url_path("jane")}));
    EXPECT_EQ(fs::file_size(models() / stt_local), 1000001u);
    // "jane" is the second optional voice. The count gives its place among the seven, not the
    // number of downloads, so it reads (2/7) although no other voice is fetched.
    EXPECT_EQ(files_.status_seen(voice_url_path("jane")), "Downloading voices (2/7)\u2026");
}

TEST_F(ProvisioningTest, required_file_missing_upstream_fails_the_pass_with_the_http_status) {
    // With both models in place, the default voice is the first file the pass has to fetch.
    place(stt_local, 1000001);
    place(tts_local, 1000001);
    files_.remove(voice_url_path("alba"));
    std::string url = files_.host() + voice_url_path("alba");
    EXPECT_EQ(provision_pass(), "fetch " + url + ": HTTP 404 Not Found");
    EXPECT_EQ(files_.requests(), std::vector<std::string>{voice_url_path("alba")}) << "no optional voice is tried";
    EXPECT_FALSE(fs::exists(models() / voice_local("alba")));
    // The temporary name replaces the extension: "alba.safetensors" is written as "alba.part".
    EXPECT_FALSE(fs::exists(models() / "PocketTTS-GGUF/english/embeddings/alba.part"));
    // The configuration is written only after the required files are there, so a failed pass
    // leaves none.
    EXPECT_FALSE(fs::exists(home_ / "server.json"));
    EXPECT_EQ(provisioning_status(), "Could not download the default voice \u2014 fetch " + url +
                                         ": HTTP 404 Not Found. Retrying every 10 s; "
                                         "or place the file by hand at " +
                                         (models() / voice_local("alba")).string() +
                                         " (the desktop README lists every file).")
        << "the failure stays shown while the pass waits";
}

// The status text is what the main page's banner and a dictation during setup show: it must name the file
// that failed, why on one line, and the place where a file copied by hand is picked up by the next pass.
TEST_F(ProvisioningTest, a_failed_required_download_says_what_failed_why_and_where_the_file_goes) {
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(halvane::testing::free_loopback_port());
    ::setenv("HALVANE_MODEL_HOST", unreachable.c_str(), 1);
    auto error = provision_pass();
    ASSERT_TRUE(error);
    const std::string status = provisioning_status();
    const std::string start = "Could not download the speech-to-text model \u2014 fetch " + unreachable + stt_url_path;
    // Only the beginning is compared, because the reason after the URL comes from the transport
    // and may vary.
    EXPECT_EQ(status.rfind(start, 0), 0u) << status;
    EXPECT_NE(status.find(". Retrying every 10 s; or place the file by hand at " + (models() / stt_local).string()),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find('\n'), std::string::npos);

    // The file placed by hand where the text says ends the failure at the next pass.
    ::setenv("HALVANE_MODEL_HOST", files_.host().c_str(), 1);
    place(stt_local, 1000001);
    EXPECT_EQ(provision_pass(), std::nullopt);
    EXPECT_EQ(provisioning_status(), "");
    auto requests = files_.requests();
    // The other files are fetched from the server now, but the one placed by hand is not asked
    // for.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), stt_url_path), 0);

    // The inner line break becomes a space and the trailing one is dropped, so the reason fits on
    // one line and the sentence can go on after it.
    EXPECT_EQ(setup_failure_text("voice", "/m/v.safetensors", "line one\nline two\r\n"),
              "Could not download the voice \u2014 line one line two. Retrying every 10 s; or place the file by "
              "hand at /m/v.safetensors (the desktop README lists every file).");
}

// A dictation while setup runs has no server to answer it: it answers with the setup's own text, unless a
// server does answer (started by hand), whose errors are then the real ones.
TEST_F(ProvisioningTest, a_failed_transcription_during_setup_answers_with_the_setup_text) {
    EnvironmentScope environment;
    // Nothing listens on this port, so the health probe fails until the test starts its own server
    // below.
    environment.set("HALVANE_PORT", std::to_string(halvane::testing::free_loopback_port()));
    const std::string client_error = "transcription request: Couldn't connect to server";
    // An empty status means that no setup is running, and the client's error passes through
    // unchanged.
    EXPECT_EQ(transcription_failure_text(client_error), client_error) << "no setup under way";
    set_provisioning_status("Downloading voice\u2026");
    EXPECT_EQ(transcription_failure_text(client_error), "Downloading voice\u2026");

    httplib::Server engine;
    engine.Get("/health", [](const httplib::Request&, httplib::Response& res) {
        // Has all five members that `is_health_answer` asks for; without one of them this server
        // would count as not answering.
        res.set_content(R"({"status":"ok","backend":"cpu","models":2,"ui":false,"ui_management":false})",
                        "application/json");
    });
    const int port = engine.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { engine.listen_after_bind(); });
    while (!engine.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The port is read from the environment on every call, so the change takes effect at once.
    environment.set("HALVANE_PORT", std::to_string(port));
    // The setup status is still "Downloading voice…" here. The healthy server alone makes the
    // difference.
    EXPECT_EQ(transcription_failure_text("transcription HTTP 500 Internal Server Error: x"),
              "transcription HTTP 500 Internal Server Error: x");
    // The serving thread leaves its loop only after `stop`, so a join before it would not return.
    engine.stop();
    serving.join();
}

TEST_F(ProvisioningTest, optional_voice_failure_is_logged_and_the_pass_goes_on) {
    place_everything();
    // The voice is missing locally and upstream, so the pass has to ask for it and gets a 404.
    fs::remove(models() / voice_local("mary"));
    files_.remove(voice_url_path("mary"));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(provision_pass(), std::nullopt);
    std::string log = ::testing::internal::GetCapturedStderr();
    // The whole log is compared, so this also shows that the failure is reported once and nothing
    // else is printed.
    EXPECT_EQ(log, "[halvane] optional voice 'mary': fetch " + files_.host() + voice_url_path("mary") +
                       ": HTTP 404 Not Found\n");
    EXPECT_EQ(files_.status_seen(voice_url_path("mary")), "Downloading voices (3/7)\u2026");
    EXPECT_TRUE(fs::exists(home_ / "server.json"));
}

TEST_F(ProvisioningTest, interrupted_body_leaves_neither_part_nor_final_file) {
    files_.interrupt(stt_url_path);
    auto error = download_to_file(files_.host() + stt_url_path, models() / stt_local);
    ASSERT_TRUE(error);
    // "downloading" marks a failure after the body has begun; a failure before that begins with
    // "fetch", as in the unreachable host test.
    EXPECT_EQ(error->rfind("downloading " + files_.host() + stt_url_path + ": ", 0), 0u) << *error;
    EXPECT_FALSE(fs::exists(models() / stt_local));
    // Without this removal, part of a model would stay on disk after each broken attempt.
    EXPECT_FALSE(fs::exists(models() / "SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.part"));
}

TEST_F(ProvisioningTest, folder_and_final_rename_failures_name_their_paths) {
    // A plain file named "models" makes it impossible to create folders below it, and the error
    // names the folder that was wanted.
    std::ofstream(home_ / "models") << "a file where the folder should be";
    auto folder_error = provision_pass();
    ASSERT_TRUE(folder_error);
    EXPECT_EQ(*folder_error, (models() / "SenseVoice-Small-GGUF").string() + ": Not a directory");
    fs::remove(home_ / "models");

    fs::create_directories(models() / stt_local);  // a folder where the model file should go
    // The download itself succeeds here; what fails is the rename of the finished file onto an
    // existing folder.
    auto final_error = download_to_file(files_.host() + stt_url_path, models() / stt_local);
    ASSERT_TRUE(final_error);
    EXPECT_EQ(*final_error, "finalising " + (models() / stt_local).string() + ": Is a directory");
    EXPECT_TRUE(fs::exists(models() / "SenseVoice-Small-GGUF/sensevoice-small-q8-mellorin-v1.part"))
        << "the complete temporary file stays for the next attempt";
}

TEST_F(ProvisioningTest, unreachable_host_fails_before_any_file_is_made) {
    std::string url = "http://127.0.0.1:" + std::to_string(halvane::testing::free_loopback_port()) + "/x/y.bin";
    auto error = download_to_file(url, home_ / "d" / "y.bin");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->rfind("fetch " + url + ": ", 0), 0u) << *error;
    // `is_empty` throws for a missing path, so this also shows that the target folder is made
    // before the request and only the file is not.
    EXPECT_TRUE(fs::is_empty(home_ / "d"));
}

TEST_F(ProvisioningTest, retry_loop_resumes_where_the_failed_pass_stopped) {
    files_.remove(tts_url_path);
    std::vector<std::chrono::milliseconds> sleeps;
    ::testing::internal::CaptureStderr();
    provision_until_ready(
        [&](std::chrono::milliseconds d) {
            // Takes the place of the real wait: it notes the delay and puts the missing file back,
            // so the second pass succeeds and the test does not spend 10 s.
            sleeps.push_back(d);
            files_.serve(tts_url_path, std::string(1000001, 't'));
        },
        std::chrono::milliseconds(10000));
    std::string log = ::testing::internal::GetCapturedStderr();
    // A single entry shows that the loop sleeps after the failed pass and not after the successful
    // one.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(10000)});
    EXPECT_EQ(log,
              "[halvane] provisioning: fetch " + files_.host() + tts_url_path + ": HTTP 404 Not Found (retrying)\n");
    auto requests = files_.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), stt_url_path), 1) << "present files are skipped";
    // One request ended in the 404 of the first pass, the other in the download of the second.
    EXPECT_EQ(std::count(requests.begin(), requests.end(), tts_url_path), 2);
    EXPECT_EQ(*read_text_file(home_ / "server.json"), expected_config(8080));
}

// The file server plays the user's proxy: a request through a proxy names the whole address.
TEST_F(ProvisioningTest, downloads_go_through_the_environments_proxy_and_loopback_calls_never_do) {
    // Names under ".invalid" never resolve, so a download from this host can succeed only through
    // the proxy.
    const std::string model_host = "http://models.invalid";
    // A proxy is sent the whole URL as its request target, so the files are registered under host
    // and path together.
    files_.serve(model_host + stt_url_path, std::string(1000001, 's'));
    files_.serve(model_host + tts_url_path, std::string(1000001, 't'));
    for (const char* v : voices) files_.serve(model_host + voice_url_path(v), std::string(1001, v[0]));
    EnvironmentScope environment;
    environment.set("HALVANE_MODEL_HOST", model_host);
    environment.set("http_proxy", files_.host());
    // These variables could bypass or replace the proxy set above if the machine running the tests
    // has them set.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) environment.unset(name);

    EXPECT_EQ(provision_pass(), std::nullopt);
    auto requests = files_.requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), model_host + stt_url_path), 1);
    EXPECT_EQ(fs::file_size(models() / stt_local), 1000001u);

    environment.set("http_proxy", "http://127.0.0.1:9");  // nothing listens there
    auto direct = http_get(files_.host() + "/direct", {std::chrono::seconds(5), std::chrono::seconds(10)});
    ASSERT_TRUE(std::holds_alternative<HttpAnswer>(direct)) << std::get<std::string>(direct);
    // The 404 comes from the file server itself. Had the call gone to the dead proxy, there would
    // be an error text and no status.
    EXPECT_EQ(std::get<HttpAnswer>(direct).status, 404);
    // The plain path, without a host in front, shows that the request was a direct one.
    EXPECT_EQ(files_.requests().back(), "/direct");
}

// A configuration path that cannot even be examined (here a symbolic link to itself) holds no configuration
// of the user's: the pass writes its own there. It must not throw out of the provisioning thread, which
// would end the app.
TEST_F(ProvisioningTest, a_configuration_path_that_cannot_be_examined_does_not_end_the_pass) {
    place_everything();
    fs::path loop = home_ / "own.json";
    // Following the link leads back to itself, so even asking whether the path exists fails with
    // an error, and the throwing form of that call would raise an exception.
    fs::create_symlink(loop, loop);
    EnvironmentScope environment;
    environment.set("HALVANE_CONFIG", loop.string());
    // Declared outside so that the result is still at hand after the check for exceptions.
    std::optional<std::string> outcome;
    EXPECT_NO_THROW(outcome = provision_pass());
    EXPECT_EQ(outcome, std::nullopt);
    // Reading through a link to itself would fail, so this also shows that an ordinary file has
    // taken the link's place.
    EXPECT_EQ(*read_text_file(loop), expected_config(8080));
}

TEST_F(ProvisioningTest, configuration_named_by_the_user_is_kept) {
    place_everything();
    fs::path own = home_ / "own.json";
    // Differs from anything the pass would write, so an overwrite cannot go unnoticed.
    std::ofstream(own) << R"({"port": 1})";
    ::setenv("HALVANE_CONFIG", own.c_str(), 1);
    EXPECT_EQ(provision_pass(), std::nullopt);
    EXPECT_EQ(*read_text_file(own), R"({"port": 1})");
    ::unsetenv("HALVANE_CONFIG");
}

}  // namespace
}  // namespace halvane
