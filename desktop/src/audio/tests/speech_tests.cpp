// Speech, voices, podcasts and saved audio through the page commands, against the stand-in server process
// (tests/standin_server.cpp), which answers speech in the server's WAV format and records every request.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <future>
#include <limits>

#include "audio/speech.h"
#include "audio/wav_file.h"
#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "settings/settings.h"
#include "supervisor/engine_client.h"
#include "supervisor/supervisor.h"
#include "test_support.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Bodies are compared as dumped text, since that alone shows the member order model, input, voice,
// speaking_rate; a parsed comparison would ignore it. The spaces around "hi" must survive.
TEST(SpeechRequestBody, carries_the_voice_and_rate_only_when_given) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinite = std::numeric_limits<float>::infinity();
    struct Case {
        std::optional<std::string> voice;
        std::optional<float> speed;
        std::string expected;
    };
    // An empty voice gives the same body as no voice. 1.5 is exact in binary and prints as 1.5,
    // while 1.05f has no exact float and shows its widened value 1.0499999523162842. NaN and
    // infinity have no JSON number, so the member stays with null.
    const Case cases[] = {
        {std::nullopt, std::nullopt, R"({"model":"tts","input":" hi "})"},
        {"", std::nullopt, R"({"model":"tts","input":" hi "})"},
        {"alba", 1.5f, R"({"model":"tts","input":" hi ","voice":"alba","speaking_rate":1.5})"},
        {"my_voice", 1.05f, R"({"model":"tts","input":" hi ","voice":"my_voice","speaking_rate":1.0499999523162842})"},
        {std::nullopt, nan, R"({"model":"tts","input":" hi ","speaking_rate":null})"},
        {std::nullopt, infinite, R"({"model":"tts","input":" hi ","speaking_rate":null})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audio::speech_request_body(" hi ", c.voice, c.speed).dump(), c.expected) << c.expected;
    }
}

// A stand-in server started through the supervisor on a free port, and a command dispatcher around it.
class SpeechTest : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so each variable is overwritten (last argument
    // 1) with this test's own folder and port. All of it must be in place before a test starts the
    // server or calls a command.
    void SetUp() override {
        home_ = halvane::testing::fresh_test_folder("speech");
        requests_ = home_ / "requests.txt";
        // The temporary stream closes at the end of the statement, so the file is complete before
        // HALVANE_CONFIG names it.
        std::ofstream(home_ / "server.json") << "{}";
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::unsetenv("USERPROFILE");
        ::setenv("HALVANE_PORT", std::to_string(halvane::testing::free_loopback_port()).c_str(), 1);
        ::setenv("HALVANE_CONFIG", (home_ / "server.json").c_str(), 1);
        ::setenv("HALVANE_BIN", HALVANE_STANDIN_SERVER, 1);
        ::setenv("HALVANE_STANDIN_REQUESTS", requests_.c_str(), 1);
        // Settings that an earlier test in the same process left behind must not reach this one.
        settings::replace_current(Settings::defaults());
    }
    // Runs after a failed assertion too, and also for tests that did not start a server.
    void TearDown() override { stop_engine(); }

    // A fatal assertion leaves only the function it stands in, so after a failed start the calling
    // test still goes on to its next line.
    void start_server() { ASSERT_EQ(ensure_engine_running(), std::nullopt); }

    // The request bodies the stand-in received, in order.
    std::vector<json> requests() {
        // Without a request file the stream does not open, the loop ends at once and the list is
        // empty.
        std::vector<json> bodies;
        std::ifstream in(requests_);
        // Each line holds one request: a first word, a space, then the JSON body. A line without a
        // space is parsed whole, because npos + 1 wraps to 0. A body that is not JSON throws and
        // fails the test.
        for (std::string line; std::getline(in, line);) bodies.push_back(json::parse(line.substr(line.find(' ') + 1)));
        return bodies;
    }

    // Turns the callback style of the dispatcher into a blocking call. There is no time limit: a
    // command that does not answer hangs the test here.
    CommandAnswer call(const std::string& name, json args) {
        // Promise and counter are shared with the callback, so a late second answer still finds
        // them alive after this function has returned.
        auto answered = std::make_shared<std::promise<CommandAnswer>>();
        auto count = std::make_shared<std::atomic<int>>(0);
        handle_page_command(services_, {name, std::move(args), "main", [answered, count](const CommandAnswer& a) {
                                            // A second answer would throw here: every call answers once.
                                            EXPECT_EQ(count->fetch_add(1), 0);
                                            answered->set_value(a);
                                        }});
        // The future may be taken after the answer was set: the promise's shared state keeps the
        // value.
        return answered->get_future().get();
    }
    // A failed command is reported but does not end the test: the caller gets a null JSON value,
    // and a later `at` on it throws.
    json ok(const std::string& name, json args = json::object()) {
        CommandAnswer a = call(name, std::move(args));
        EXPECT_TRUE(a.ok) << name << ": " << a.text;
        return a.ok ? json::parse(a.text) : json();
    }
    // When the command unexpectedly succeeds, its answer text is returned, so the caller's
    // comparison fails as well and shows it.
    std::string error(const std::string& name, json args = json::object()) {
        CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok) << name << ": " << a.text;
        return a.text;
    }
    // The WAV of an audio answer, checked against its "bytes".
    audio::WavData wav_of(const json& answer) {
        auto bytes = decode_audio_b64(answer.at("wavB64").get<std::string>());
        EXPECT_TRUE(std::holds_alternative<Bytes>(bytes));
        // "bytes" must count the decoded WAV, not the longer base64 text.
        EXPECT_EQ(answer.at("bytes"), std::get<Bytes>(bytes).size());
        auto wav = audio::read_wav(std::get<Bytes>(bytes));
        EXPECT_TRUE(std::holds_alternative<audio::WavData>(wav)) << std::get<std::string>(wav);
        // Throws when reading failed, which ends the test after the reason has been printed above.
        return std::get<audio::WavData>(wav);
    }

    // Members are built in the order of declaration and destroyed in reverse. `services_` is made
    // from the shell, the hotkeys and the pool, so it has to stay below them.
    fs::path home_, requests_;
    halvane::testing::FakeShell shell_;
    halvane::testing::FakeHotkeys hotkeys_;
    TaskPool tasks_{3};
    AppServices services_{shell_, hotkeys_, tasks_};
};

TEST_F(SpeechTest, synthesize_answers_the_servers_wav_with_its_size_and_time) {
    start_server();
    CommandAnswer answer = call("synthesize", {{"text", " hello "}, {"voice", "alba"}, {"speed", 1.05}});
    ASSERT_TRUE(answer.ok) << answer.text;
    // Checked on the raw text, because parsing into `json` sorts the members and would hide a
    // wrong order.
    EXPECT_TRUE(answer.text.starts_with(R"({"bytes":)")) << "members in byte order of their names";
    json result = json::parse(answer.text);
    EXPECT_EQ(result.size(), 3u);
    // A negative or fractional time would not parse as an unsigned number.
    EXPECT_TRUE(result["ms"].is_number_unsigned());
    audio::WavData wav = wav_of(result);
    EXPECT_EQ(wav.sample_rate_hz, 24000u);
    EXPECT_EQ(wav.data.size(), 7u * 1000 * 2) << "the text is sent untrimmed";
    // An empty voice, a null speed and an unknown argument are all accepted, and none of them
    // shows up in the second request below.
    ok("synthesize", {{"text", "hi"}, {"voice", ""}, {"speed", nullptr}, {"extra", 1}});
    // The 1.05 of the page passes through a float on its way, hence 1.0499999523162842 in the
    // first body.
    EXPECT_EQ(requests(),
              (std::vector<json>{
                  {{"model", "tts"}, {"input", " hello "}, {"voice", "alba"}, {"speaking_rate", 1.0499999523162842}},
                  {{"model", "tts"}, {"input", "hi"}},
              }));
}

// The order of steps matters: the "speech request" failure needs a port where nothing listens yet,
// so it comes before the server starts.
TEST_F(SpeechTest, synthesize_failures_are_answered_with_their_texts) {
    // The ideographic space U+3000 counts as blank, like the ASCII space and the line break.
    EXPECT_EQ(error("synthesize", {{"text", " \u3000\n"}}), "nothing to say \u2014 the text is empty");
    EXPECT_TRUE(error("synthesize", {{"text", "hi"}}).starts_with("speech request: ")) << "no server yet";
    start_server();
    // With 1000 letters in the message the body is far longer than 400 characters, so the expected
    // text ends inside the run of x.
    const std::string busy_body =
        json{{"error", {{"message", std::string(1000, 'x')}, {"type", "server_busy"}}}}.dump();
    EXPECT_EQ(error("synthesize", {{"text", "hi"}, {"voice", "standin-503"}}),
              "speech HTTP 503 Service Unavailable: " + busy_body.substr(0, 400));
    // A body cut short after the status arrived fails with the client's text alone.
    std::string cut = error("synthesize", {{"text", "hi"}, {"voice", "standin-cut-body"}});
    EXPECT_FALSE(cut.empty());
    EXPECT_FALSE(cut.starts_with("speech request: ")) << cut;
    EXPECT_FALSE(cut.starts_with("speech HTTP ")) << cut;
    // The bytes are passed on as received: a body that is no WAV is still an answer.
    json odd = ok("synthesize", {{"text", "hi"}, {"voice", "standin-not-wav"}});
    EXPECT_EQ(odd["bytes"], 13);
    // The three are the 503, the cut body and the answer that is no WAV. The call made before the
    // start reached no server.
    EXPECT_EQ(requests().size(), 3u) << "a blank text makes no request";
}

// A turn in its pair form [voice, text] (a braced list of two strings would read as an object).
json pair(const char* voice, const char* text) {
    return json::array({voice, text});
}

// The sums are first clip + gap + second clip. The default gap of 350 ms at 24000 Hz is 8400
// frames of 2 bytes, 16800 bytes; 50 ms is 1200 frames, 2400 bytes.
TEST_F(SpeechTest, render_podcast_joins_the_spoken_lines_with_silence) {
    start_server();
    // Clips of 1000 samples per input byte: "one" is 6000 data bytes, "three!" 12000.
    struct Case {
        json args;
        std::uint64_t data_bytes;
    };
    // Turns may be objects or [voice, text] pairs, and a null gap means the default. The blank
    // middle turn is dropped without a request. A single clip gets no silence, even with a gap of
    // 1200 ms.
    const Case cases[] = {
        {{{"turns", {{{"voice", "alba"}, {"text", "one"}}, {{"voice", "paul"}, {"text", "three!"}}}}},
         6000 + 16800 + 12000},
        {{{"turns", json::array({pair("alba", "one"), pair("paul", "three!")})}, {"gapMs", nullptr}, {"speed", 1}},
         6000 + 16800 + 12000},
        {{{"turns", json::array({pair("alba", "one"), pair("", "  "), pair("paul", "three!")})}, {"gapMs", 0}},
         6000 + 12000},
        {{{"turns", json::array({pair("alba", "one"), pair("paul", "three!")})}, {"gapMs", 50}}, 6000 + 2400 + 12000},
        {{{"turns", json::array({pair("", "three!")})}, {"gapMs", 1200}}, 12000},
    };
    for (const Case& c : cases) {
        json answer = ok("render_podcast", c.args);
        audio::WavData wav = wav_of(answer);
        EXPECT_EQ(wav.data.size(), c.data_bytes) << c.args.dump();
        // The joined file has a plain 44-byte header before its data.
        EXPECT_EQ(answer["bytes"], 44 + c.data_bytes);
        EXPECT_EQ(wav.sample_rate_hz, 24000u);
    }
    std::vector<json> sent = requests();
    // Two spoken lines in each of the first four cases and one in the last make 9 requests. Index
    // 3 is therefore the second line of the second case, the first case with a speed.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_EQ(sent[0], (json{{"model", "tts"}, {"input", "one"}, {"voice", "alba"}}));
    EXPECT_EQ(sent[3], (json{{"model", "tts"}, {"input", "three!"}, {"voice", "paul"}, {"speaking_rate", 1.0}}));
    EXPECT_EQ(sent[8], (json{{"model", "tts"}, {"input", "three!"}})) << "an empty voice sends none";
}

TEST_F(SpeechTest, render_podcast_failures_name_the_line_or_clip) {
    start_server();
    struct Case {
        json turns;
        std::string expected;
    };
    const Case cases[] = {
        {json::array(), "no lines to render \u2014 every line was empty"},
        {json::array({pair("alba", " "), pair("paul", "\t\n")}), "no lines to render \u2014 every line was empty"},
        {json::array({pair("alba", ""), pair("standin-503", "hi"), pair("alba", "never asked")}),
         "line 2: speech HTTP 503 Service Unavailable: {\"error\":{\"message\":\"xxx"},
        {json::array({pair("alba", "one"), pair("standin-22050hz", "two")}),
         "clip 2 format mismatch: 22050Hz/1ch/16bit vs 24000Hz/1ch/16bit"},
        {json::array({pair("alba", "one"), pair("alba", " "), pair("standin-not-wav", "two")}), "not a RIFF/WAVE file"},
        {json::array({json::array({"alba", "one", "two"})}),
         "invalid args `turns` for command `render_podcast`: invalid length 3, expected fewer elements in array"},
        {json::array({json::array({"alba"})}),
         "invalid args `turns` for command `render_podcast`: invalid length 1, expected struct TurnArg with 2 "
         "elements"},
        {json::array({json::array({"alba", 5})}),
         "invalid args `turns` for command `render_podcast`: invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        // Only the beginning is compared, so an expected text may stop early, as the 503 case does
        // inside its long body.
        std::string text = error("render_podcast", {{"turns", c.turns}});
        EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.turns.dump();
    }
    // Requests: none for the blank lists, the failing second line (not the third), two for each clip pair.
    std::vector<json> sent = requests();
    // One request from the 503 case plus two each from the mismatch and the non-WAV case. The
    // turns refused as invalid arguments add none.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["voice"], "standin-503");
}

TEST_F(SpeechTest, list_voices_offers_installed_voices_and_never_an_empty_list) {
    EXPECT_EQ(ok("list_voices"), json({"alba"})) << "no embeddings folder";
    const fs::path folder = audio::voice_embeddings_dir();
    fs::create_directories(folder);
    EXPECT_EQ(ok("list_voices"), json({"alba"})) << "an empty folder";
    // Only name, size and kind of file matter here, so the content is filler.
    auto file = [&](const std::string& name, std::size_t bytes) {
        std::ofstream(folder / name, std::ios::binary) << std::string(bytes, 'v');
    };
    // The smallest size that counts: a file must be larger than 1000 bytes, so 1001 passes and
    // 1000 does not.
    file("paul.safetensors", 1001);
    file("anna.safetensors", 1000);  // a partial download
    file("narrator_two.safetensors", 2'000'000);
    file("alba.safetensors", 5000);
    // This and the next three entries must stay out: a suffix in capitals, an empty voice name, a
    // suffix that is not at the end, and a directory.
    file("SHOUT.SAFETENSORS", 5000);
    file(".safetensors", 5000);
    file("notes.safetensors.txt", 5000);
    fs::create_directories(folder / "folder.safetensors");
    // A link counts by the file it leads to, here the 1001 bytes of paul.
    fs::create_symlink(folder / "paul.safetensors", folder / "george.safetensors");
    // Built-in voices come in the order of `builtin_voices`, so george precedes paul although paul
    // was written first; the user's own voice follows them.
    EXPECT_EQ(ok("list_voices"), json({"alba", "george", "paul", "narrator_two"}));
}

TEST_F(SpeechTest, save_audio_writes_the_decoded_bytes_where_the_user_finds_them) {
    fs::create_directories(home_ / "Downloads");
    // "UklGRg==" is base64 for the four bytes "RIFF"; the content need not be a whole WAV to be
    // saved.
    json saved = ok("save_audio", {{"wavB64", "UklGRg=="}, {"name", "voiceover-17.wav"}});
    EXPECT_EQ(saved, json({{"path", (home_ / "Downloads" / "voiceover-17.wav").string()}}));
    std::ifstream in(saved["path"].get<std::string>(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "RIFF");
    // With one padding sign missing the text has 7 characters, not a multiple of 4. The refusal
    // must leave no file behind.
    EXPECT_EQ(error("save_audio", {{"wavB64", "UklGRg="}, {"name", "bad.wav"}}),
              "bad base64 audio: Invalid input length 7");
    EXPECT_FALSE(fs::exists(home_ / "Downloads" / "bad.wav"));
}

// The voices are chosen so that swapped answers show: the slow and the plain call succeed while
// the third fails. `call` itself checks that each callback runs once.
TEST_F(SpeechTest, concurrent_calls_each_get_their_own_single_answer) {
    start_server();
    std::vector<std::future<CommandAnswer>> answers;
    for (const char* voice : {"standin-slow", "alba", "standin-503"}) {
        // `std::launch::async` gives each call a thread of its own; a deferred call would run only
        // at `get`, one after the other.
        answers.push_back(std::async(std::launch::async, [this, voice] {
            return call("synthesize", {{"text", std::string("hi ") + voice}, {"voice", voice}});
        }));
    }
    EXPECT_TRUE(answers[0].get().ok);
    EXPECT_TRUE(answers[1].get().ok);
    EXPECT_FALSE(answers[2].get().ok);
}

}  // namespace
}  // namespace halvane
