// The library page in the real WebKitGTK window, through the real bridge and dispatcher, on the local disk
// and on the RADOS Gateway of the rgw fixture: the list, play, save to disk and delete; the storage form with
// a refused and an accepted test, Save & use R2, and the migration. Each stage leaves a picture of the
// window in the folder given as the first argument (kept by CI as an artefact). It runs with a Secret
// Service (gnome-keyring) on its private session bus, which then holds the key of the stored secret.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "bridge/app_context.h"
#include "bridge/dispatcher.h"
#include "bridge/tests/fake_platform.h"
#include "gui/page_script.h"
#include "library/library_index.h"
#include "platform/gtk/gtk_shell.h"
#include "recorder/wav_encoding.h"
#include "rgw_support.h"
#include "settings/settings.h"
#include "storage/storage_config.h"
#include "test_support.h"
#include "util/base64.h"
#include "util/data_file.h"

namespace halvane::platform {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Set by main before the tests run; `screenshot` creates the folder when it is missing.
fs::path screenshot_folder;

using halvane::testing::spin_until;

// Saves a picture of the page as {name}.png in the screenshot folder.
void screenshot(WebKitWebView* view, const std::string& name) {
    struct Shot {
        bool finished = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    // The snapshot finishes asynchronously: the callback stores the surface first and sets
    // `finished` last, which is what the wait below looks for. No error object is asked for, so a
    // failure shows up as a null surface.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<Shot*>(data);
            out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
            out->finished = true;
        },
        &shot);
    // A failed ASSERT returns from this helper only; the test that called it goes on.
    ASSERT_TRUE(spin_until([&] { return shot.finished; }));
    ASSERT_NE(shot.surface, nullptr) << name;
    fs::create_directories(screenshot_folder);
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, (screenshot_folder / (name + ".png")).c_str()),
              CAIRO_STATUS_SUCCESS);
    // The finish call hands the surface over to the caller, so it is released here.
    cairo_surface_destroy(shot.surface);
}

// 4800 samples of a sine computed for 16000 samples a second, so 0.3 s, with a peak of 8000 to
// stay well inside 16 bits. The same pitch gives the same samples each time and another pitch
// gives others, so a test can tell by the bytes which item it got.
std::vector<std::uint8_t> tone_wav(double hz) {
    std::vector<std::int16_t> samples(4800);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 16000));
    }
    return recorder::encode_wav(samples);
}

// Gives each test a fresh home folder and a real shell whose page requests go to the real
// dispatcher; only the hotkeys are faked. The helpers drive the page by running scripts in it, and
// the tests then compare what the page shows with the files and the bucket.
class LibraryWindowTest : public ::testing::Test {
protected:
    // gtk_init_check reports a missing display as false, where gtk_init would end the process.
    static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "needs a display"; }
    // The order matters: the environment points at the fresh folder and the gateway before the
    // settings, the context and the shell are made, so that what they look up there belongs to
    // this test.
    void SetUp() override {
        endpoint_ = halvane::testing::rgw_endpoint();
        ASSERT_FALSE(endpoint_.empty()) << "the rgw fixture did not run (HALVANE_TEST_RGW_DIR)";
        home_ = halvane::testing::fresh_test_folder("library-window");
        fs::create_directories(home_ / "Downloads");
        ::setenv("HALVANE_HOME", home_.c_str(), 1);
        ::setenv("HOME", home_.c_str(), 1);
        ::setenv("HALVANE_R2_ENDPOINT", endpoint_.c_str(), 1);
        // The process id keeps runs apart on one gateway. Tests that run in the same process share
        // the name, so create_bucket is called with it again for each of them.
        bucket_ = "window-" + std::to_string(::getpid());
        halvane::testing::create_bucket(endpoint_, bucket_);
        settings::replace_current(Settings::defaults());
        generated_context(context_, PageAssetTable::embedded());
        // The shell needs this handler and AppServices needs the shell, so the handler reaches
        // `services_` through the member only when a request arrives. `services_` must therefore
        // be filled before the wait below lets the page run.
        shell_ = std::make_unique<GtkShell>(*context_, "test-key", [this](CommandRequest request) {
            handle_page_command(*services_, std::move(request));
        });
        services_ = std::make_unique<AppServices>(AppServices{*shell_, hotkeys_, tasks_});
        // Registered before the loop is turned, so that the load of the library page is not
        // missed. Labels of other pages are collected too, and the wait looks for "library" alone.
        shell_->on_page_loaded([this](std::string_view label) { loaded_.insert(std::string(label)); });
        ASSERT_TRUE(spin_until([&] { return loaded_.count("library") == 1; })) << "the library page loads";
        view_ = shell_->web_view("library");
        shell_->show_window("library");
    }
    // The shell goes first, so that no page is open while its home folder is removed. A folder
    // that cannot be removed does not fail the test.
    void TearDown() override {
        shell_.reset();
        std::error_code ignored;
        fs::remove_all(home_, ignored);
    }

    // `body` is a function body and must return its result itself. A script error comes back as
    // text starting with "error: ", so a comparison fails with the reason in its message.
    std::string page(const std::string& body) {
        halvane::testing::ScriptResult result = halvane::testing::run_in_page(view_, body);
        return result.error.empty() ? result.value : "error: " + result.error;
    }
    // Waits until the expression holds in the page.
    bool page_shows(const std::string& expression, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Asks again about every 50 ms until the limit. The !! turns an element or a number into
        // true or false, and a script error counts as "not yet", so an expression may name
        // elements that are still to be drawn.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (page("return String(!!(" + expression + "));") != "true") {
            if (std::chrono::steady_clock::now() > deadline) return false;
            auto pause = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
            // Waiting through spin_until instead of sleeping keeps the main loop turning, which
            // the page needs for its answers.
            spin_until([&] { return std::chrono::steady_clock::now() > pause; });
        }
        return true;
    }
    std::string text_of(const std::string& selector) {
        return page("const e = document.querySelector('" + selector + "'); return e ? e.textContent : '<none>';");
    }
    // Acts on the first match, so ".card [data-action=delete]" means the topmost card. A missing
    // element raises a script error that is dropped here; the check after the click is what
    // notices.
    void click(const std::string& selector) { page("document.querySelector('" + selector + "').click(); return '';"); }
    // JSON quoting makes any value a valid script string. Assigning `value` fires no input event,
    // so the page sees the text only where it reads the field itself.
    void type(const std::string& selector, const std::string& value) {
        page("const e = document.querySelector('" + selector + "'); e.value = " + json(value).dump() + "; return '';");
    }
    // Keeps audio through the page's own bridge, as the main window's Save to Library does.
    std::string keep(const std::vector<std::uint8_t>& wav, const std::string& title, const std::string& kind) {
        // The dumped JSON is used directly as the script's object literal. The answer is the new
        // item's id, or the "error: " text when the command fails.
        json args = {{"wavB64", base64_encode(wav)}, {"kind", kind}, {"title", title}, {"seconds", 1}};
        return page("const item = await halvane.invoke('library_save', " + args.dump() + "); return item.id;");
    }

    std::string endpoint_;
    std::string bucket_;
    fs::path home_;
    std::optional<AppContext> context_;
    halvane::testing::FakeHotkeys hotkeys_;
    // Two threads stay warm; the pool starts more when both are busy.
    TaskPool tasks_{2};
    std::unique_ptr<GtkShell> shell_;
    std::unique_ptr<AppServices> services_;
    std::set<std::string> loaded_;
    WebKitWebView* view_ = nullptr;
};

TEST_F(LibraryWindowTest, the_library_on_disk_lists_plays_saves_and_deletes) {
    ASSERT_TRUE(page_shows("document.querySelector('.empty')", std::chrono::seconds(20)))
        << "the page draws the empty library when it loads";
    // Two pitches, so that the played and exported bytes show which of the two items was taken.
    const auto first = tone_wav(440);
    const auto second = tone_wav(660);
    // The markup characters in the title must come back unchanged as the card's text, which shows
    // that the page does not read them as HTML.
    const std::string podcast = keep(first, "Morning <news> & more", "podcast");
    const std::string voiceover = keep(second, "Q&A: part 1?", "voiceover");
    click("#refresh");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 2"));
    EXPECT_EQ(text_of(".card .title"), "Q&A: part 1?") << "newest first";
    EXPECT_EQ(text_of(".card:nth-child(2) .title"), "Morning <news> & more");
    EXPECT_EQ(text_of("#storage-toggle"), "Storage: Local disk");
    screenshot(view_, "library-list");

    click(".card [data-action=play]");
    ASSERT_TRUE(page_shows("document.querySelector('.card audio')"));
    EXPECT_EQ(page("return document.querySelector('.card audio').src;"),
              "data:audio/wav;base64," + base64_encode(second));
    click(".card [data-action=save]");
    ASSERT_TRUE(page_shows("document.querySelector('.card .note').textContent.startsWith('saved')"));
    // In the file name "&", ":" and "?" of the title each become "_", while the spaces stay.
    const fs::path exported = home_ / "Downloads" / "Q_A_ part 1_.wav";
    EXPECT_EQ(text_of(".card .note"), "saved \u2192 " + exported.string());
    EXPECT_EQ(read_text_file(exported), std::string(second.begin(), second.end()));
    screenshot(view_, "library-played-and-saved");

    click("[data-filter=podcast]");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 1"));
    // With all items shown again the newest card, the voiceover, is on top, so the delete below
    // removes that one and leaves the podcast.
    click("[data-filter=all]");
    click(".card [data-action=delete]");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 1"));
    // The page is not taken at its word: the index must have one record left, and only the deleted
    // item's audio file, named after its id, may be gone.
    EXPECT_EQ(library::load().size(), 1u);
    EXPECT_FALSE(fs::exists(home_ / "library" / "audio" / (voiceover + ".wav")));
    EXPECT_TRUE(fs::exists(home_ / "library" / "audio" / (podcast + ".wav")));
}

// The window is hidden between uses and saves happen in the main window: the list must follow both without
// a press on the refresh button.
TEST_F(LibraryWindowTest, the_list_follows_saves_elsewhere_and_is_read_again_when_the_window_is_shown) {
    ASSERT_TRUE(page_shows("document.querySelector('.empty')", std::chrono::seconds(20)));
    keep(tone_wav(440), "Saved in the main window", "voiceover");
    // No refresh is clicked before this check, so the card can only come from the page reloading
    // by itself.
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 1")) << "a save reloads the open list";

    shell_->hide_window("library");
    // The page must have noticed that it is hidden before the record is written; otherwise the
    // later count would not show that showing the window caused the reload.
    ASSERT_TRUE(page_shows("document.visibilityState === 'hidden'")) << "the page sees its window hidden";
    library::Item written;  // by a second instance or by hand, which tell no window
    written.id = "1-0";
    written.kind = "podcast";
    written.title = "Written while hidden";
    // No audio is written for this key, as the test looks only at the list.
    written.key = "audio/1-0.wav";
    ASSERT_EQ(library::insert_front(written), std::nullopt);
    shell_->show_window("library");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 2")) << "showing the window reloads it";
    EXPECT_EQ(text_of(".card .title"), "Written while hidden");
}

// The stages build on one another: two items saved on disk, a refused and an accepted connection
// test, the saved form, the migration of both items, and a third item that lives in the bucket
// from the start.
TEST_F(LibraryWindowTest, the_storage_form_refuses_a_wrong_secret_then_saves_and_moves_the_library_to_the_bucket) {
    keep(tone_wav(440), "First", "voiceover");
    keep(tone_wav(550), "Second", "podcast");
    click("#refresh");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 2"));
    click("#storage-toggle");
    ASSERT_TRUE(page_shows("!document.getElementById('storage').hidden"));
    type("#r2-account", "testaccount");
    type("#r2-bucket", bucket_);
    type("#r2-access", halvane::testing::rgw_access_key);
    type("#r2-secret", "not-the-secret");
    click("#r2-test");
    ASSERT_TRUE(page_shows("document.getElementById('r2-note').textContent.startsWith('could not')"));
    // The access key is right and only the secret is wrong, so the gateway rejects the signature.
    // The note must carry its status and error code on to the user.
    EXPECT_TRUE(text_of("#r2-note").starts_with("could not write to R2: HTTP 403 Forbidden: SignatureDoesNotMatch"))
        << text_of("#r2-note");
    screenshot(view_, "library-storage-refused");

    // Only the secret is typed again; the other fields still hold their values from the refused
    // test.
    type("#r2-secret", halvane::testing::rgw_secret_key);
    click("#r2-test");
    ASSERT_TRUE(page_shows("document.getElementById('r2-note').textContent.startsWith('\u2713')"));
    EXPECT_EQ(text_of("#r2-note"), "\u2713 " + bucket_ + " \u2014 read and write both work");
    click("#r2-save");
    ASSERT_TRUE(page_shows("document.getElementById('storage-toggle').textContent.startsWith('Storage: R2')"));
    EXPECT_EQ(text_of("#storage-toggle"), "Storage: R2 \u00b7 " + bucket_);
    EXPECT_EQ(page("return document.getElementById('r2-secret').placeholder;"), "saved \u2014 leave blank to keep");
    // The secret as typed must not occur anywhere in the settings file.
    EXPECT_EQ(read_text_file(home_ / "storage.json")->find(halvane::testing::rgw_secret_key), std::string::npos);
    EXPECT_EQ(text_of("#key-place"),
              "The secret access key is stored encrypted; its key is in the Secret Service keyring.");
    screenshot(view_, "library-storage-saved");

    click("#migrate");
    ASSERT_TRUE(page_shows("document.getElementById('migrate-note').textContent.startsWith('moved')"));
    EXPECT_EQ(text_of("#migrate-note"), "moved 2 file(s) to r2");
    ASSERT_TRUE(page_shows("[...document.querySelectorAll('.store')].every((s) => s.textContent === 'R2')"));
    // The page's labels are checked above; this checks that the saved index names the bucket for
    // each item as well.
    for (const library::Item& item : library::load()) EXPECT_EQ(item.backend, StorageBackend::r2);
    screenshot(view_, "library-migrated");

    // A new item goes to the bucket, plays from it, and its delete removes it there.
    keep(tone_wav(770), "Third", "voiceover");
    click("#refresh");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 3"));
    EXPECT_EQ(text_of(".card .store"), "R2");
    click(".card [data-action=play]");
    ASSERT_TRUE(page_shows("document.querySelector('.card audio')"));
    EXPECT_EQ(page("return document.querySelector('.card audio').src;"),
              "data:audio/wav;base64," + base64_encode(tone_wav(770)));
    // Read before the delete, since the record that holds the key goes with it. Index 0 is the
    // newest item, "Third".
    const std::string key = library::load()[0].key;
    click(".card [data-action=delete]");
    ASSERT_TRUE(page_shows("document.querySelectorAll('.card').length === 2"));
    // Alternative 0 is the S3Client; with another one the std::get below would throw.
    EXPECT_EQ(storage::r2_store(storage::load().r2.value()).index(), 0u);
    auto gone = std::get<storage::S3Client>(storage::r2_store(storage::load().r2.value())).head(key);
    // An answer must have arrived and say not_found; a request without an answer does not count as
    // a deleted object.
    EXPECT_TRUE(gone.has_value() && gone->not_found) << "the object left the bucket";
}

}  // namespace
}  // namespace halvane::platform

// InitGoogleTest takes its own flags out of argv first, so argv[1] is then the screenshot folder
// even when the test was started with a filter.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <screenshot folder>\n", argv[0]);
        return 2;
    }
    halvane::platform::screenshot_folder = argv[1];
    return RUN_ALL_TESTS();
}
