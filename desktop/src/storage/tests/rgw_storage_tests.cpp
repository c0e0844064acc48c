// The library on a real S3-compatible server that checks signatures (the RADOS Gateway of the rgw test
// fixture; HALVANE_TEST_RGW_DIR names its folder), reached through the endpoint override: the R2 check with
// right and wrong credentials, the library end to end on the bucket, and the faults that must lose nothing
// (a missing bucket, 5xx answers, the server going away during a put and during a migration, odd keys,
// missing objects, a 50 MB item). Each test works in a bucket of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "command_call.h"
#include "fault_proxy.h"
#include "library/library_index.h"
#include "rgw_support.h"
#include "storage/object_store.h"
#include "storage/storage_config.h"
#include "supervisor/engine_client.h"
#include "test_support.h"
#include "util/base64.h"
#include "util/data_file.h"

namespace halvane::storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using halvane::testing::create_bucket;
// Runs the R2 check, the storage and library commands and S3Client against a live server, steered
// by environment variables that SetUp() sets anew for each test. A test acts through call() or
// ok() and then confirms the result by another route: client() straight to the bucket, the files
// under home_, or the library index. For faults it puts a FaultProxy in front of the server, by
// the endpoint variable or by a client of its own. Setting the variable back to endpoint_ plays
// the server's return, which works because storage.json holds no endpoint.
const char* const access_key = halvane::testing::rgw_access_key;
const char* const secret_key = halvane::testing::rgw_secret_key;

std::uint16_t port_of(const std::string& endpoint) {
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

// mt19937 gives the same sequence for a seed everywhere, so a failure can be repeated, and
// different seeds tell the items of one test apart.
std::vector<std::uint8_t> noise(std::size_t bytes, unsigned seed) {
    std::vector<std::uint8_t> data(bytes);
    std::mt19937 random(seed);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    return data;
}

class RgwStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        endpoint_ = halvane::testing::rgw_endpoint();
        // A fatal failure in SetUp() keeps the test body from running, so a missing server shows
        // as a failure and not as a skipped test.
        ASSERT_FALSE(endpoint_.empty()) << "the rgw fixture did not run (HALVANE_TEST_RGW_DIR)";
        home_ = halvane::testing::fresh_test_folder("rgw");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);  // the storage key goes to the key file
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("HALVANE_R2_ENDPOINT", endpoint_.c_str(), 1);
        // One bucket per test: the test's name, shortened to a valid bucket name.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // The process id keeps runs against the same server apart.
        bucket_ = "t" + std::to_string(::getpid()) + "-";
        // Bucket names allow no underscore and at most 63 characters: with process id 4711,
        // a_missing_bucket_is_named_with_its_hint becomes
        // "t4711-a-missing-bucket-is-named-with-its-hint". The cut at 40 leaves room for the
        // suffixes some tests add, and a dash left at the end by the cut is dropped below, since a
        // name must end in a letter or digit.
        for (char c : name.substr(0, 40)) bucket_ += c == '_' ? '-' : c;
        while (bucket_.back() == '-') bucket_.pop_back();
        create_bucket(endpoint_, bucket_);
    }

    // The folders hold megabytes of audio: they do not outlive the test.
    void TearDown() override {
        // The error_code form does not throw, so a failed clean-up cannot fail the test.
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // The same credentials as cfg(), here for direct calls and there as the JSON argument of a
    // command.
    R2Config config(std::string secret = secret_key) const {
        return {"testaccount", bucket_, access_key, std::move(secret), std::nullopt};
    }
    json cfg(std::string secret = secret_key) const {
        return {{"accountId", "testaccount"},
                {"bucket", bucket_},
                {"accessKeyId", access_key},
                {"secretAccessKey", std::move(secret)}};
    }
    // Taking the endpoint as an argument lets a test look into the bucket past a proxy, or talk
    // through one.
    S3Client client(const std::string& endpoint) const {
        S3Settings settings{endpoint, "auto", bucket_, access_key, secret_key, {}};
        return std::get<S3Client>(S3Client::create(settings));
    }
    // ASSERT leaves only this helper: the test is marked as failed, but its body runs on.
    void use_r2() { ASSERT_EQ(save_r2_config(config(), true), std::nullopt); }

    CommandAnswer call(const std::string& name, json args = json::object()) {
        return halvane::testing::call_command(services_, name, std::move(args), "library");
    }
    // For commands that must succeed. The message is cut to 500 characters because an answer can
    // hold a whole audio file, and a failed call yields a null value.
    json ok(const std::string& name, json args = json::object()) {
        CommandAnswer answer = call(name, std::move(args));
        EXPECT_TRUE(answer.ok) << name << ": " << answer.text.substr(0, 500);
        return answer.ok ? json::parse(answer.text) : json();
    }
    json keep(const std::vector<std::uint8_t>& audio, const std::string& title) {
        return ok("library_save", {{"wavB64", base64_encode(audio)}, {"kind", "voiceover"}, {"title", title}});
    }
    std::vector<std::uint8_t> played(const std::string& id) {
        json answer = ok("library_play", {{"id", id}});
        return decode_wav(answer.value("wavB64", ""));
    }
    // Text that cannot be decoded gives an empty vector, which then fails the comparison with the
    // expected audio.
    static std::vector<std::uint8_t> decode_wav(const std::string& text) {
        auto decoded = decode_audio_b64(text);
        if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&decoded)) return *bytes;
        return {};
    }

    std::string endpoint_;
    std::string bucket_;
    fs::path home_;
    halvane::testing::FakeShell shell_;
    halvane::testing::FakeHotkeys hotkeys_;
    TaskPool tasks_{2};
    // Members are initialised in the order they are declared, so this one must stay below the
    // three it is built from.
    AppServices services_{shell_, hotkeys_, tasks_};
};

TEST_F(RgwStorageTest, the_server_refuses_a_wrong_secret_and_the_right_one_writes_and_reads_back) {
    CheckOutcome wrong = check_r2(config("not-the-secret"));
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.text,
              "could not write to R2: HTTP 403 Forbidden: SignatureDoesNotMatch\n\nR2 returns 403 when the credentials "
              "are valid but not allowed to do this \u2014 check the token has Object Read *and* Write, and that this "
              "bucket is in its scope.");
    // The command runs the check before it saves and passes the check's text on unchanged, which
    // is why both texts must match.
    EXPECT_EQ(call("storage_configure_r2", {{"cfg", cfg("not-the-secret")}, {"useR2", true}}).text, wrong.text);
    EXPECT_FALSE(fs::exists(home_ / "storage.json")) << "a refused configuration is not saved";

    EXPECT_EQ(call("storage_test_r2", {{"cfg", cfg()}}).text,
              R"({"message":")" + bucket_ + R"( — read and write both work","ok":true})");
    // head() returns an error or nothing, so a value here means the object is not there. The key
    // matches that of check_r2() because the command runs in this same process.
    EXPECT_TRUE(client(endpoint_).head("_hv_check/" + std::to_string(::getpid())).has_value())
        << "the check object is deleted";
    json status = ok("storage_configure_r2", {{"cfg", cfg()}, {"useR2", true}});
    EXPECT_EQ(status["backend"], "r2");
    EXPECT_EQ(status["location"], bucket_ + " at " + endpoint_);
    // A test with blank key fields uses the stored ones.
    EXPECT_TRUE(call("storage_test_r2",
                     {{"cfg", {{"accountId", ""}, {"bucket", ""}, {"accessKeyId", ""}, {"secretAccessKey", ""}}}})
                    .ok);
}

TEST_F(RgwStorageTest, a_missing_bucket_is_named_with_its_hint) {
    R2Config missing = config();
    missing.bucket = bucket_ + "-missing";
    EXPECT_EQ(check_r2(missing).text,
              "could not write to R2: HTTP 404 Not Found: NoSuchBucket\n\nThat bucket does not exist in this account. "
              "Check the name and the account id.");

    // A delete finds nothing to do for a missing object, but a missing bucket is no success.
    S3Settings settings{endpoint_, "auto", missing.bucket, access_key, secret_key, {}};
    auto removed = std::get<S3Client>(S3Client::create(settings)).remove("audio/any.wav");
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(removed->message, "HTTP 404 Not Found: NoSuchBucket");
    // A missing bucket must not look like a missing object, or a delete that reached nothing would
    // pass for done. The next check shows the other case, where a missing object in a real bucket
    // is no error.
    EXPECT_FALSE(removed->not_found);
    EXPECT_EQ(client(endpoint_).remove("audio/never-written.wav"), std::nullopt);
}

TEST_F(RgwStorageTest, the_library_lives_in_the_bucket_and_moves_to_disk_and_back_without_losing_audio) {
    use_r2();
    auto audio = noise(200000, 1);
    json item = keep(audio, "On the bucket");
    const std::string id = item["id"];
    EXPECT_EQ(item["backend"], "r2");
    // With R2 in use the audio goes to the bucket alone, without a copy in the library folder.
    EXPECT_FALSE(fs::exists(home_ / "library" / "audio" / (id + ".wav")));
    EXPECT_EQ(played(id), audio);
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(client(endpoint_).get(item["key"])), audio);

    ok("storage_use_r2", {{"useR2", false}});
    EXPECT_EQ(played(id), audio) << "an item in R2 stays playable after switching back to disk";
    // Migration goes towards the backend now in use. The one item is copied to disk and counted,
    // and its object stays in the bucket, which the way back below relies on.
    EXPECT_EQ(call("storage_migrate").text, R"({"backend":"disk","failed":[],"moved":1})");
    EXPECT_EQ(library::find_item(id)->backend, StorageBackend::disk);
    EXPECT_EQ(read_text_file(home_ / "library" / "audio" / (id + ".wav")), std::string(audio.begin(), audio.end()));
    EXPECT_FALSE(client(endpoint_).head(item["key"]).has_value()) << "the source object stays";

    ok("storage_use_r2", {{"useR2", true}});
    EXPECT_EQ(call("storage_migrate").text, R"({"backend":"r2","failed":[],"moved":0})")
        << "the object is already in the bucket: re-pointed, not copied";
    EXPECT_EQ(library::find_item(id)->backend, StorageBackend::r2);

    EXPECT_EQ(ok("library_delete", {{"id", id}}), json(nullptr));
    // Again an error from head() is the wanted result: the object is gone.
    EXPECT_TRUE(client(endpoint_).head(item["key"]).has_value()) << "delete removes the object from the bucket";
    EXPECT_TRUE(library::load().empty());
}

TEST_F(RgwStorageTest, keys_with_spaces_and_non_ascii_characters_round_trip) {
    S3Client s3 = client(endpoint_);
    // These keys need percent-encoding in the address: spaces, multi-byte UTF-8, and characters
    // with a meaning of their own such as + and %. The request signature covers the encoded path,
    // so a client that encodes differently from the server is refused.
    const std::string keys[] = {"audio/a b c.wav", "audio/\u00e9t\u00e9 \u00fc\u00df/\u65e5\u672c.wav",
                                "audio/plus+percent%tilde~=&.wav"};
    for (const std::string& key : keys) {
        // The keys are 15, 27 and 31 bytes long, so each gets its own seed and a mixed-up object
        // would be noticed.
        auto body = noise(1000, static_cast<unsigned>(key.size()));
        ASSERT_EQ(s3.put(key, body), std::nullopt) << key;
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(s3.get(key)), body) << key;
        EXPECT_EQ(s3.head(key), std::nullopt) << key;
        EXPECT_EQ(s3.remove(key), std::nullopt) << key;
        EXPECT_TRUE(std::get<S3Error>(s3.get(key)).not_found) << key;
    }
    use_r2();
    // The item goes straight into the index because library_save picks the key itself, as "audio/"
    // plus the id and ".wav".
    library::Item item{"1", "voiceover", "odd", 1, 0, 3, {}, StorageBackend::r2, keys[1], std::nullopt};
    ASSERT_EQ(write_object(StorageBackend::r2, keys[1], std::vector<std::uint8_t>{1, 2, 3}), std::nullopt);
    ASSERT_EQ(library::insert_front(item), std::nullopt);
    EXPECT_EQ(played("1"), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(RgwStorageTest, a_key_that_leaves_the_bucket_is_refused_and_the_other_bucket_is_untouched) {
    const std::string other = bucket_ + "-other";
    create_bucket(endpoint_, other);
    S3Client other_bucket =
        std::get<S3Client>(S3Client::create({endpoint_, "auto", other, access_key, secret_key, {}}));
    ASSERT_EQ(other_bucket.put("keep.wav", std::vector<std::uint8_t>{7, 7, 7}), std::nullopt);
    use_r2();
    // Joined to the bucket's path and normalised, this key would name an object in the other
    // bucket, which the same credentials can reach.
    const std::string key = "../" + other + "/keep.wav";
    library::Item item{"1", "voiceover", "evil", 1, 0, 3, {}, StorageBackend::r2, key, std::nullopt};
    ASSERT_EQ(library::insert_front(item), std::nullopt);
    EXPECT_EQ(call("library_play", {{"id", "1"}}).text, "could not read the file: invalid key " + key);
    EXPECT_EQ(call("library_delete", {{"id", "1"}}).text, "could not delete the file: invalid key " + key);
    // Read through the other bucket's own client, this shows that the refused delete did not take
    // effect there.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(other_bucket.get("keep.wav")), (std::vector<std::uint8_t>{7, 7, 7}));
}

TEST_F(RgwStorageTest, an_item_whose_object_is_missing_says_so_and_migrates_without_counting) {
    use_r2();
    json item = keep({1, 2, 3}, "lost");
    // The object is removed behind the library's back, so the index still points at it.
    ASSERT_EQ(client(endpoint_).remove(item["key"]), std::nullopt);
    const std::string id = item["id"];
    EXPECT_EQ(call("library_play", {{"id", id}}).text,
              "read " + item["key"].get<std::string>() + ": No such file or directory");
    ok("storage_use_r2", {{"useR2", false}});
    // With no source to copy, the item is neither moved nor failed, yet it is pointed at the new
    // backend, as the next check shows.
    EXPECT_EQ(call("storage_migrate").text, R"({"backend":"disk","failed":[],"moved":0})");
    EXPECT_EQ(library::find_item(id)->backend, StorageBackend::disk);
}

// An index that cannot be saved still points at the old store: the item is reported, not counted as moved,
// both when its object was copied and when a copy already in the bucket only needed re-pointing.
TEST_F(RgwStorageTest, an_item_whose_index_cannot_be_saved_is_reported_and_not_counted_as_moved) {
    auto audio = noise(2000, 4);
    // Kept before R2 is switched on, so the audio starts out on disk.
    const std::string id = keep(audio, "unsaved")["id"];
    use_r2();
    const std::string failure = "unsaved: " + (home_ / "library.json").string() + ".tmp: File too large";
    // The first pass copies the object and then fails to save the index; the second finds that
    // copy in the bucket and fails at the same save.
    for (const char* step : {"copied", "already in the bucket"}) {
        json answer;
        {
            // The limit ends with this block, so it covers the migration alone. use_r2() has to
            // come before it, as it writes storage.json, which is longer than 10 bytes too.
            halvane::testing::FileSizeLimit limit(10);  // library.json is far longer
            answer = json::parse(call("storage_migrate").text);
        }
        EXPECT_EQ(answer, json::parse(R"({"backend":"r2","failed":[")" + failure + R"("],"moved":0})")) << step;
        EXPECT_EQ(library::find_item(id)->backend, StorageBackend::disk) << step;
        EXPECT_EQ(played(id), audio) << step;
    }
    // The object has been in the bucket since the first pass, so this run only re-points the item
    // and counts 0.
    EXPECT_EQ(call("storage_migrate").text, R"({"backend":"r2","failed":[],"moved":0})");
    EXPECT_EQ(library::find_item(id)->backend, StorageBackend::r2);
    EXPECT_EQ(played(id), audio);
}

TEST_F(RgwStorageTest, server_errors_are_retried_until_the_request_succeeds_or_the_retries_run_out) {
    halvane::testing::FaultProxy proxy(port_of(endpoint_));
    S3Client s3 = client(proxy.endpoint());
    auto body = noise(300000, 7);
    proxy.answer_503_to_next(2);
    EXPECT_EQ(s3.put("audio/retried.wav", body), std::nullopt);
    // Two refused attempts and the one that got through, each on a connection of its own.
    EXPECT_EQ(proxy.connections(), 3);
    // Read directly from the server, so the proxy's connection count stays at 3.
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(client(endpoint_).get("audio/retried.wav")), body);

    // Four refusals use up the first attempt and its 3 retries, which brings the count from 3 to
    // 7.
    proxy.answer_503_to_next(4);
    auto failure = s3.get("audio/retried.wav");
    ASSERT_TRUE(std::holds_alternative<S3Error>(failure));
    EXPECT_EQ(std::get<S3Error>(failure).message, "HTTP 503 Service Unavailable (after 3 retries)");
    EXPECT_EQ(proxy.connections(), 7);
}

TEST_F(RgwStorageTest, a_server_gone_during_a_put_leaves_the_index_untouched) {
    halvane::testing::FaultProxy proxy(port_of(endpoint_));
    ::setenv("HALVANE_R2_ENDPOINT", proxy.endpoint().c_str(), 1);
    use_r2();
    json kept = keep({1, 2, 3}, "before");
    // Taken after the first item is stored, so the later comparison shows that the failed save
    // changed not a single byte of the index.
    const std::string before = read_text_file(home_ / "library.json").value();
    // The audio below has 4,000,000 bytes, so the limit falls inside its body. The small upload
    // before counts towards it, but is far too short to matter.
    proxy.stop_after_request_bytes(1000000);
    CommandAnswer answer =
        call("library_save", {{"wavB64", base64_encode(noise(4000000, 3))}, {"kind", "podcast"}, {"title", "cut off"}});
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.text.starts_with("could not store the file: ")) << answer.text;
    // Makes sure the failure came from the cut and not from an earlier error.
    EXPECT_TRUE(proxy.stopped());
    EXPECT_EQ(read_text_file(home_ / "library.json"), before);
    ::setenv("HALVANE_R2_ENDPOINT", endpoint_.c_str(), 1);  // the server is back
    // The item stored before the cut must still play once the server answers again.
    EXPECT_EQ(played(kept["id"]), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(RgwStorageTest, a_server_gone_during_a_migration_loses_nothing_and_the_next_run_finishes) {
    std::vector<std::vector<std::uint8_t>> audio;
    std::vector<std::string> ids;
    for (unsigned i = 0; i < 3; ++i) {
        audio.push_back(noise(700000, 10 + i));
        // No storage.json exists yet, so these three items are stored on disk.
        ids.push_back(keep(audio.back(), "item " + std::to_string(i))["id"]);
    }
    halvane::testing::FaultProxy proxy(port_of(endpoint_));
    ::setenv("HALVANE_R2_ENDPOINT", proxy.endpoint().c_str(), 1);
    use_r2();
    // Each item has 700,000 bytes: the first stays below the limit, and the second reaches it
    // after about 300,000 more.
    proxy.stop_after_request_bytes(1000000);  // the first object passes, the second is cut off
    json first = json::parse(call("storage_migrate").text);
    EXPECT_EQ(first["moved"], 1);
    // The second item fails at the cut and the third because the proxy's port is closed by then.
    EXPECT_EQ(first["failed"].size(), 2u) << first.dump();
    std::vector<library::Item> items = library::load();
    EXPECT_EQ(items[0].backend, StorageBackend::r2) << "newest first: this one was copied before the cut";
    EXPECT_EQ(items[1].backend, StorageBackend::disk);
    EXPECT_EQ(items[2].backend, StorageBackend::disk);

    ::setenv("HALVANE_R2_ENDPOINT", endpoint_.c_str(), 1);  // the server is back
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(played(ids[i]), audio[i]) << "every item reads from its store";
    // Only the two items left on disk are copied; the one moved before the cut is not counted
    // again.
    EXPECT_EQ(call("storage_migrate").text, R"({"backend":"r2","failed":[],"moved":2})");
    for (const library::Item& item : library::load()) EXPECT_EQ(item.backend, StorageBackend::r2);
    // The objects are compared in full, so a partial upload left over from the cut would show.
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(client(endpoint_).get("audio/" + ids[i] + ".wav")), audio[i]);
    }
}

TEST_F(RgwStorageTest, a_50_mb_item_is_stored_played_and_migrated_whole) {
    use_r2();
    // 52,428,800 bytes, which travel through the command as about 69.9 million base64 characters.
    auto audio = noise(50u * 1024 * 1024, 50);
    json item = keep(audio, "long podcast");
    // The recorded size is that of the decoded audio, not of its base64 text.
    EXPECT_EQ(item["bytes"], audio.size());
    EXPECT_EQ(played(item["id"]), audio);
    ok("storage_use_r2", {{"useR2", false}});
    EXPECT_EQ(call("storage_migrate").text, R"({"backend":"disk","failed":[],"moved":1})");
    // The item's key doubles as its path below the library folder, so the same key finds the file
    // after the move.
    EXPECT_EQ(fs::file_size(home_ / "library" / item["key"].get<std::string>()), audio.size());
}

}  // namespace
}  // namespace halvane::storage
