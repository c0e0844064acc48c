// storage.json without a network: its reading rules, the sealed secret (never in the clear, a fresh nonce per
// save, an older plain secret sealed at the next save, a secret this user cannot open kept as it is), the
// validation texts, the status record and the storage commands that need no bucket. The key's place is
// the key file unless HALVANE_TEST_KEY_PLACE says that a Secret Service runs for this test.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "command_call.h"
#include "library/library_index.h"
#include "settings/settings.h"
#include "storage/secret_protection.h"
#include "storage/storage_config.h"
#include "test_support.h"
#include "util/data_file.h"

namespace halvane::storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The baseline of valid credentials that most tests save and compare against. Its secret is a
// distinctive text, so a plain search of the file or of the status record shows whether it leaked.
const R2Config good{"acc0unt", "bucket-1", "AKID", "s3cr3t-value", std::nullopt};

class StorageConfigTest : public ::testing::Test {
protected:
    // The test framework runs this after the members below are constructed and before the test
    // body. The overwrite flag of 1 replaces the values a previous test in the same process left
    // behind, so each test starts with an empty home and its own endpoint.
    void SetUp() override {
        home_ = halvane::testing::fresh_test_folder("storage");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        // Any request that slips through goes nowhere.
        ::setenv("HALVANE_R2_ENDPOINT",
                 ("http://127.0.0.1:" + std::to_string(halvane::testing::free_loopback_port())).c_str(), 1);
    }
    // A file that cannot be read gives a text that is not JSON, so stored() throws and fails the
    // test instead of comparing against an empty document.
    std::string file_text() { return read_text_file(home_ / "storage.json").value_or("<missing>"); }
    // The stream is a temporary: it closes, and so flushes, at the end of the statement, before
    // any code under test reads the file.
    void write_file(const std::string& text) { std::ofstream(home_ / "storage.json") << text; }
    json stored() { return json::parse(file_text()); }

    CommandAnswer call(const std::string& name, json args = json::object()) {
        return halvane::testing::call_command(services_, name, std::move(args), "library");
    }
    // Builds the command argument from the four text members and leaves out the fifth. Blank
    // strings are passed on as they are, because the commands give them a meaning of their own.
    static json cfg(const R2Config& c) {
        return {{"accountId", c.accountId},
                {"bucket", c.bucket},
                {"accessKeyId", c.accessKeyId},
                {"secretAccessKey", c.secretAccessKey}};
    }

    // Order matters from here down: services_ is built from the shell, the hotkeys and the task
    // pool, so it has to be declared after them and is destroyed before them.
    fs::path home_;
    halvane::testing::FakeShell shell_;
    halvane::testing::FakeHotkeys hotkeys_;
    TaskPool tasks_{2};
    AppServices services_{shell_, hotkeys_, tasks_};
};

// An unset variable, or any value other than the exact text "secret-service", selects the key
// file.
KeyPlace expected_place() {
    const char* place = std::getenv("HALVANE_TEST_KEY_PLACE");
    return place && std::string(place) == "secret-service" ? KeyPlace::secret_service : KeyPlace::key_file;
}

TEST_F(StorageConfigTest, validation_names_the_first_missing_member_and_refuses_addresses) {
    const std::string url_text =
        "the account id is just the id, not a URL \u2014 it is the part before "
        "`.r2.cloudflarestorage.com`";
    struct Case {
        R2Config config;
        std::optional<std::string> error;
    };
    // The first row leaves everything blank and shows that the members are checked in order. The
    // next three break one member each, with spaces or a tab, since white space alone counts as
    // missing. The last row shows that padding around an otherwise good id is accepted.
    const Case cases[] = {
        {{"", "", "", "", {}}, "account id is required"},
        {{"a", "   ", "k", "s", {}}, "bucket is required"},
        {{"a", "b", "\t", "s", {}}, "access key id is required"},
        {{"a", "b", "k", " ", {}}, "secret access key is required"},
        {{"https://a", "b", "k", "s", {}}, url_text},
        {{"a.r2.cloudflarestorage.com", "b", "k", "s", {}}, url_text},
        {{"  acc0unt  ", "b", "k", "s", {}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(validate(c.config), c.error) << c.config.accountId;
    ::unsetenv("HALVANE_R2_ENDPOINT");
    // The override from SetUp has to be gone before this call, so that the address is derived from
    // the account id. The id is trimmed on the way: "  acc0unt  " gives a host that starts with
    // "acc0unt". Index 6 is the padded row, so a row inserted above it shifts this number.
    EXPECT_EQ(r2_endpoint(cases[6].config), "https://acc0unt.r2.cloudflarestorage.com");
}

TEST_F(StorageConfigTest, the_secret_is_sealed_with_a_fresh_nonce_and_never_written_or_shown_in_the_clear) {
    ASSERT_EQ(save_r2_config(good, false), std::nullopt);
    const std::string first = file_text();
    EXPECT_EQ(first.find(good.secretAccessKey), std::string::npos);
    EXPECT_FALSE(stored()["r2"].contains("secretAccessKey"));
    // Kept as a copy, because the second save below rewrites the file and the two blobs are then
    // compared.
    const std::string blob = stored()["r2"]["secretAccessKeyProtected"];
    // The blob itself tells which place holds its key, so opening it later does not depend on
    // which place is reachable at the time of sealing something else.
    EXPECT_EQ(sealed_with(blob), expected_place());
    EXPECT_EQ(load().r2, good);

    ASSERT_EQ(save_r2_config(good, false), std::nullopt);
    // The configuration is identical to the first save, so equal blobs here would mean that a
    // nonce was used twice.
    EXPECT_NE(stored()["r2"]["secretAccessKeyProtected"], blob) << "every save seals with a new nonce";
    EXPECT_EQ(load().r2, good);

    if (expected_place() == KeyPlace::key_file) {
        struct stat file {};
        struct stat folder {};
        ASSERT_EQ(::stat(key_file_path().c_str(), &file), 0);
        ASSERT_EQ(::stat(key_file_path().parent_path().c_str(), &folder), 0);
        // The mask drops the file type bits that stat puts in the same field. What remains must be
        // read and write for the owner alone, and for the folder also the right to enter it.
        EXPECT_EQ(file.st_mode & 0777, 0600u);
        EXPECT_EQ(folder.st_mode & 0777, 0700u);
    } else {
        EXPECT_FALSE(fs::exists(key_file_path())) << "the Secret Service holds the key";
    }

    // The status record goes to the user interface as text, so the whole dump is searched rather
    // than single members. The access key id must be absent too, not just the secret.
    const std::string status_text = status().dump();
    EXPECT_EQ(status_text.find(good.secretAccessKey), std::string::npos);
    EXPECT_EQ(status_text.find(good.accessKeyId), std::string::npos);
    EXPECT_EQ(status()["secretKeyPlace"], key_place_name(expected_place()));
}

// Run in a process of its own, whose first lookup of the key is this test's: a keyring that could not be
// reached once is asked again, instead of leaving the rest of the session to the key file.
TEST_F(StorageConfigTest, a_keyring_that_could_not_be_reached_is_asked_again_at_the_next_use) {
    if (expected_place() != KeyPlace::secret_service) GTEST_SKIP() << "needs a Secret Service";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    // Copied into a string because the pointer from getenv may no longer be valid once setenv has
    // replaced the variable.
    const std::string address = bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    // With the bus unreachable, sealing still succeeds: it falls back to the key file and says so
    // in the place it returns.
    auto unreachable = seal_secret(good.secretAccessKey);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ASSERT_TRUE(std::holds_alternative<SealedSecret>(unreachable));
    EXPECT_EQ(std::get<SealedSecret>(unreachable).place, KeyPlace::key_file);

    // The address is back, and this second call must reach the keyring in the same process. A
    // remembered failure would give key_file again.
    auto reachable = seal_secret(good.secretAccessKey);
    ASSERT_TRUE(std::holds_alternative<SealedSecret>(reachable));
    EXPECT_EQ(std::get<SealedSecret>(reachable).place, KeyPlace::secret_service);
    EXPECT_EQ(open_secret(std::get<SealedSecret>(reachable).blob), good.secretAccessKey);
    // Both blobs open side by side although their keys live in different places, so a secret
    // sealed during an outage stays readable after the keyring returns.
    EXPECT_EQ(open_secret(std::get<SealedSecret>(unreachable).blob), good.secretAccessKey);
}

TEST_F(StorageConfigTest, an_older_plain_secret_is_read_and_sealed_at_the_next_save) {
    // The older form: the secret sits in the clear under secretAccessKey, beside a member the
    // reader does not know and must tolerate.
    write_file(R"({"useR2": false, "r2": {"accountId": "acc0unt", "bucket": "bucket-1", "accessKeyId": "AKID",
                  "secretAccessKey": "s3cr3t-value", "extra": 1}})");
    EXPECT_EQ(load().r2, good);
    // This call changes just the switch and is given no secret, yet its save must also replace the
    // plain text in the file with a sealed blob.
    ASSERT_EQ(set_use_r2(true), std::nullopt);
    EXPECT_EQ(file_text().find("s3cr3t-value"), std::string::npos);
    EXPECT_TRUE(stored()["useR2"].get<bool>());
    EXPECT_EQ(load().r2, good);
}

TEST_F(StorageConfigTest, a_secret_sealed_under_another_key_reads_as_empty_and_is_not_destroyed) {
    // R2 is switched on here, so that the "disk" expected further down can come from the missing
    // secret alone and not from the switch.
    ASSERT_EQ(save_r2_config(good, true), std::nullopt);
    json document = stored();
    std::string blob = document["r2"]["secretAccessKeyProtected"];
    // Another machine's blob: same form, a place byte of the key file and a cipher text no key here opens.
    std::string foreign = blob;
    // Changes one character in the middle of the blob. Choosing between A and B guarantees a real
    // change: an A becomes B, and anything else becomes A.
    foreign[foreign.size() / 2] = foreign[foreign.size() / 2] == 'A' ? 'B' : 'A';
    document["r2"]["secretAccessKeyProtected"] = foreign;
    write_file(document.dump());

    // The rest of the configuration is still loaded; just the secret is empty. That lets the user
    // retype it without entering the other fields again.
    EXPECT_EQ(load().r2->secretAccessKey, "");
    json status_now = status();
    EXPECT_EQ(status_now["backend"], "disk") << "credentials without a secret are not in use";
    EXPECT_EQ(status_now["r2Configured"], false);
    EXPECT_EQ(status_now["r2Fields"][3]["set"], false);

    ASSERT_EQ(set_use_r2(false), std::nullopt);
    // The secret in memory is empty at this point. A save that wrote that value back would destroy
    // a blob which its own key could still open.
    EXPECT_EQ(stored()["r2"]["secretAccessKeyProtected"], foreign) << "saving without a new secret keeps it";
    // The blank account id, bucket and access key id are filled from the file and pass. The stored
    // secret opens as empty, so validation stops at the fourth member.
    EXPECT_EQ(save_r2_config({"", "", "", "", {}}, false), "secret access key is required");
    // One typed field is enough, since the others come from the file. The new secret takes the
    // place of the blob that could not be opened.
    ASSERT_EQ(save_r2_config({"", "", "", "typed-again", {}}, false), std::nullopt);
    EXPECT_EQ(load().r2->secretAccessKey, "typed-again");
}

TEST_F(StorageConfigTest, reading_rules_fall_back_to_disk_without_credentials) {
    struct Case {
        std::string text;
        bool r2_configured;
        std::string backend;
    };
    // Being configured and being in use are separate answers: the row with complete credentials
    // and useR2 false is configured, yet its backend is disk. A missing bucket, a URL as account
    // id and text that is not JSON all count as not configured, even where useR2 is true.
    const Case cases[] = {
        {R"({"useR2": true, "r2": {"accountId": "a", "accessKeyId": "k", "secretAccessKey": "s"}})", false, "disk"},
        {R"({"useR2": true, "r2": {"accountId": "https://a.b", "bucket": "b", "accessKeyId": "k",
            "secretAccessKey": "s"}})",
         false, "disk"},
        {R"({"useR2": true, "useR2": true, "r2": null})", false, "disk"},
        {R"({"useR2": true, "r2": {"accountId": "a", "bucket": "b", "accessKeyId": "k", "secretAccessKey": "s"}})",
         true, "r2"},
        {R"({"useR2": false, "r2": {"accountId": "a", "bucket": "b", "accessKeyId": "k", "secretAccessKey": "s"}})",
         true, "disk"},
        {"{broken", false, "disk"},
    };
    for (const Case& c : cases) {
        write_file(c.text);
        json s = status();
        EXPECT_EQ(s["r2Configured"], c.r2_configured) << c.text;
        EXPECT_EQ(s["backend"], c.backend) << c.text;
    }
    // The file still holds the broken text of the last case, so the record below is the one for a
    // store without any settings.
    json s = status();
    EXPECT_EQ(s["location"], (home_ / "library").string());
    // The json type sorts members by name, which is why each entry reads label, name, set. The
    // array keeps its order, and the form fields rely on the secret being the fourth.
    EXPECT_EQ(
        s["r2Fields"].dump(),
        R"([{"label":"Account ID","name":"accountId","set":false},{"label":"Bucket","name":"bucket","set":false},)"
        R"({"label":"Access Key ID","name":"accessKeyId","set":false},)"
        R"({"label":"Secret Access Key","name":"secretAccessKey","set":false}])");
}

TEST_F(StorageConfigTest, an_unreadable_storage_file_is_kept_aside_by_the_next_save) {
    write_file("{not json");
    ASSERT_EQ(set_use_r2(false), std::nullopt);
    bool kept = false;
    // The name is matched by its prefix because the rest of it differs from one save to the next.
    for (const auto& entry : fs::directory_iterator(home_)) {
        kept |= entry.path().filename().string().starts_with("storage.json.unreadable-");
    }
    EXPECT_TRUE(kept);
    // The new file starts from the defaults and takes nothing from the damaged text.
    EXPECT_EQ(file_text(), "{\n  \"useR2\": false,\n  \"r2\": null\n}");
}

TEST_F(StorageConfigTest, storage_commands_keep_stored_values_for_blank_fields_and_refuse_before_any_request) {
    // Nothing is stored yet, so blank fields have no value to fall back on and the first one is
    // reported.
    CommandAnswer first = call("storage_configure_r2", {{"cfg", cfg({"", "", "", "", {}})}, {"useR2", false}});
    EXPECT_EQ(first.text, "account id is required");
    EXPECT_EQ(call("storage_use_r2", {{"useR2", true}}).text, "configure R2 credentials first");
    EXPECT_EQ(call("storage_test_r2", {{"cfg", cfg({"x.y", "b", "k", "s", {}})}}).text,
              "the account id is just the id, not a URL \u2014 it is the part before `.r2.cloudflarestorage.com`");

    CommandAnswer saved = call("storage_configure_r2", {{"cfg", cfg(good)}, {"useR2", false}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_TRUE(saved.text.starts_with(R"({"backend":"disk","location":)")) << saved.text;
    // Only the account id is typed, with spaces around it. The save succeeds because the three
    // blank fields are filled from the previous call before validation.
    CommandAnswer again = call("storage_configure_r2", {{"cfg", cfg({" acc0unt ", "", "", "", {}})}, {"useR2", false}});
    ASSERT_TRUE(again.ok) << again.text;
    R2Config expected = good;
    expected.accountId = " acc0unt ";
    EXPECT_EQ(load().r2, expected) << "blank fields keep the stored values; typed ones are kept untrimmed";

    json on = json::parse(call("storage_use_r2", {{"useR2", true}}).text);
    EXPECT_EQ(on["backend"], "r2");
    // The location names the bucket and the endpoint in use, which here is the override from SetUp
    // and not an address made from the account id.
    EXPECT_EQ(on["location"], std::string("bucket-1 at ") + std::getenv("HALVANE_R2_ENDPOINT"));
    // Switching back to disk keeps the credentials, so R2 can be switched on again without typing
    // them.
    json off = json::parse(call("storage_use_r2", {{"useR2", false}}).text);
    EXPECT_EQ(off["backend"], "disk");
    EXPECT_EQ(off["r2Configured"], true);
    EXPECT_EQ(off["accountId"], " acc0unt ");
}

TEST_F(StorageConfigTest, migrating_items_of_an_unconfigured_store_reports_each_and_moves_none) {
    // An item that claims to live in R2 while no credentials exist, so any attempt to fetch it has
    // to fail before a request.
    library::Item item;
    item.id = "1";
    item.kind = "voiceover";
    item.title = "Far away";
    item.backend = StorageBackend::r2;
    item.key = "audio/1.wav";
    {
        // Saving the index requires the library lock. The block releases it again before the
        // command below runs.
        std::lock_guard guard(library::library_lock());
        ASSERT_EQ(library::save({item}), std::nullopt);
    }
    // A failing item is listed by title with its reason and does not turn the whole answer into an
    // error.
    EXPECT_EQ(call("storage_migrate").text,
              R"({"backend":"disk","failed":["Far away: R2 is not configured"],"moved":0})");
    // The item must still point to R2: marking it as moved would lose track of where its audio is.
    EXPECT_EQ(library::load()[0].backend, StorageBackend::r2);
    EXPECT_EQ(call("library_play", {{"id", "1"}}).text, "R2 is not configured");
}

// A damaged index read as empty would answer that there was nothing to move, under the list's own error.
TEST_F(StorageConfigTest, migrating_with_an_unreadable_library_file_says_why_and_leaves_the_file) {
    const std::string damaged = "{\"items\": [ broken";
    std::ofstream(home_ / "library.json") << damaged;
    const CommandAnswer answer = call("storage_migrate");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, (home_ / "library.json").string() + ": not a valid library file");
    // The damaged bytes must survive unchanged, since they may be all that is left of the user's
    // list.
    EXPECT_EQ(read_text_file(home_ / "library.json"), damaged);
}

}  // namespace
}  // namespace halvane::storage
