// The package manager with a fake package-manager script: records and their JSON, install jobs and
// their transitions, stops, clean-up, removal and the package-size cache.
#include "packages/model_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/io/json_value.h"
#include "engine/io/json_writer.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::json_escape;
using engine::io::json::parse_json;
using engine::io::json::serialize_json;
using engine::io::json::Value;
using engine::testing::TempFolder;
using engine::testing::thrown_message;

// Behaves by package id; writes its command line to <models root>/<id>.args (one value a line).
//   ok      progress lines and a last line, exit 0      fail2   nothing, exit 2
//   errline "disk full", exit 1                          hold    waits for <root>/release or the marker
//   quiet   nothing, exit 0                              deaf    runs on, deaf to the marker and SIGTERM
//   late    waits for <root>/release, deaf to the marker, then a last line and exit 0
// installed/sizes: the files <root>/installed.json and <root>/sizes.json, exit from <root>/sizes.exit.
// Each run writes its process id to <root>/<id or command>.pid first.
constexpr const char* kFakeScript = R"(import os, signal, sys, time
args = sys.argv[1:]
command = args[0]
root = args[args.index("--models-root") + 1]
open(os.path.join(root, (command if command in ("installed", "sizes") else args[1]) + ".pid"), "w").write(str(os.getpid()))
if command in ("installed", "sizes"):
    name = os.path.join(root, command + ".json")
    if command == "sizes":
        while os.path.exists(os.path.join(root, "hold-sizes")):
            time.sleep(0.01)
        sys.stderr.write(open(os.path.join(root, "sizes.err")).read() if os.path.exists(os.path.join(root, "sizes.err")) else "")
    sys.stdout.write(open(name).read() if os.path.exists(name) else "")
    sys.exit(int(open(os.path.join(root, "sizes.exit")).read()) if os.path.exists(os.path.join(root, "sizes.exit")) else 0)
pid = args[1]
open(os.path.join(root, pid + ".args"), "w").write("\n".join(args) + "\n")
if command != "install":
    out = os.path.join(root, command + ".out")
    if os.path.exists(out):
        sys.stdout.write(open(out).read())
    sys.exit(int(open(os.path.join(root, command + ".exit")).read()) if os.path.exists(os.path.join(root, command + ".exit")) else 0)
marker = args[args.index("--cancel-file") + 1] if "--cancel-file" in args else None
if pid == "ok":
    print("MELLORIN_PROGRESS downloaded=50 total=200 file=a")
    print("Installed ok")
    print("MELLORIN_PROGRESS downloaded=200 total=200 file=a")
elif pid == "fail2":
    sys.exit(2)
elif pid == "errline":
    print("disk full")
    sys.exit(1)
elif pid == "deaf":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("not listening")
    while True:
        time.sleep(0.01)
elif pid == "late":
    print("waiting")
    while not os.path.exists(os.path.join(root, "release")):
        time.sleep(0.01)
    print("Installed late")
elif pid.startswith("hold"):
    print("MELLORIN_PROGRESS downloaded=50 total=200")
    print("waiting")
    while not os.path.exists(os.path.join(root, "release")):
        if marker and os.path.isfile(marker):
            print("stopped by marker")
            sys.exit(3)
        time.sleep(0.01)
)";

// An unreadable or missing file gives an empty string and no error, so callers can poll a file
// that a script has yet to write.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Drives a real installer over a temporary resource folder in which the fake script stands in for
// both package managers. The scripts run as real child processes, so tests steer them through
// files under the models root and poll for what they leave there.
class Installer : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so an interpreter set by an earlier test is
    // cleared before the installer can use it. Both script files get the same text; what tells
    // them apart later is the arguments each one is given.
    void SetUp() override {
        unsetenv("MELLORIN_PYTHON");
        resources.write("tools/model_manager_v2.py", kFakeScript);
        resources.write("tools/model_manager_deprecated.py", kFakeScript);
        installer = std::make_unique<ModelInstaller>(resources.path(), models_root(), work);
    }

    // A size check a test leaves running ends with the test, and the installer's folder with it.
    void TearDown() override {
        // The order matters: no new script may start, then running ones get up to ten seconds to
        // end, and then the installer is dropped. A test that has already stopped the work and
        // reset the installer comes through here again, so both stop calls must bear repeating.
        work->begin_stop();
        work->finish_stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
        installer.reset();
    }

    // Lies inside the resource folder, so relative paths such as "models/f/b" given to the
    // installer name files under it.
    fs::path models_root() const { return resources / "models"; }

    // With an empty id the answer is an object holding the list "data"; with any other id it is a
    // single record.
    Value status(const std::string& id) const { return parse_json(installer->install_status(id)); }

    // Waits until the job has left the active states; its final record.
    Value finished(const std::string& id) const {
        // Polls up to 2000 times, 10 ms apart, so a job that hangs costs about 20 seconds and not
        // the whole test run. A record in state "idle" also counts as ended, so an id without a
        // job returns at once.
        for (int i = 0; i < 2000; ++i) {
            Value record = status(id);
            const std::string& state = record.at("state").as_string();
            if (state != "queued" && state != "running" && state != "cancelling") return record;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // This marks the test as failed but lets it go on, so the caller still gets the current
        // record to compare.
        ADD_FAILURE() << "job " << id << " did not end";
        return status(id);
    }

    // Waits until the fake script has started for `id` (it writes its arguments first).
    void wait_started(const std::string& id) const {
        // An arguments file left by an earlier run of the same id ends the wait at once, so a test
        // that starts an id again must delete it first. Running out of tries is silent. The file
        // can exist before its text is written, so the contents are best read after the job has
        // ended.
        for (int i = 0; i < 2000 && !fs::exists(models_root() / (id + ".args")); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Each run of an id overwrites this file, so it shows the latest command line, whichever
    // command that was.
    std::string arguments_of(const std::string& id) const { return read_file(models_root() / (id + ".args")); }

    // The process id of the run named `name` (a package id, or installed/sizes), once it has started.
    pid_t process_of(const std::string& name) const {
        // Waits for text and not just for the file, because the script creates the file before the
        // number reaches it. If nothing is written in time, stol throws and the test fails there.
        const fs::path file = models_root() / (name + ".pid");
        for (int i = 0; i < 2000 && read_file(file).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return static_cast<pid_t>(std::stol(read_file(file)));
    }

    // The polling call is not passive: package_sizes starts the background check when there is
    // none, so this helper can also be what sets it going.
    Value sizes_when(const std::string& state) const {
        for (int i = 0; i < 2000; ++i) {
            Value answer = parse_json(installer->package_sizes());
            if (answer.at("state").as_string() == state) return answer;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "package sizes never became " << state;
        return parse_json(installer->package_sizes());
    }

    // Declared first so that it is destroyed last, after the installer and the work that use paths
    // inside it.
    TempFolder resources;
    // Shared with the installer, so a test can begin and finish a server stop from outside while
    // jobs are running.
    std::shared_ptr<PackageWork> work = std::make_shared<PackageWork>();
    std::unique_ptr<ModelInstaller> installer;
};

// Signal 0 delivers nothing and only asks whether the process exists. A child that has ended but
// has not been waited for still exists, so ESRCH also shows that the server has reaped it. Any
// other error, such as a lack of permission, does not count as gone.
bool process_gone(pid_t process) {
    return ::kill(process, 0) != 0 && errno == ESRCH;
}

TEST(InstallRecordJson, percentAndMessageFollowTheState) {
    TempFolder folder;
    // The log path names a file that does not exist yet; it is written further down, just before
    // the running state is checked.
    InstallRecord record{"p", "queued", "m", folder / "p.log", folder / "p.cancel"};
    record.downloaded_bytes = 300;
    record.total_bytes = 200;
    struct Case {
        const char* state;
        uint64_t downloaded, total;
        int64_t percent;
    };
    // Queued is 0 and complete is 100 whatever the counts say. Otherwise an unknown total gives
    // -1, more than the total is held at 100, and 1 of 3 is cut down to 33. The largest 64-bit
    // pair must still give 100, which a plain 64-bit multiplication by 100 before the division
    // would not, as it wraps around.
    for (const Case c : {Case{"queued", 300, 200, 0}, Case{"complete", 0, 0, 100}, Case{"failed", 5, 0, -1},
                         Case{"cancelled", 0, 0, -1}, Case{"failed", 300, 200, 100}, Case{"failed", 1, 3, 33},
                         Case{"failed", UINT64_MAX, UINT64_MAX, 100}}) {
        record.state = c.state;
        record.downloaded_bytes = c.downloaded;
        record.total_bytes = c.total;
        EXPECT_EQ(parse_json(install_record_json(record)).at("progress_percent").as_int64(), c.percent)
            << c.state << " " << c.downloaded << "/" << c.total;
    }
    record = InstallRecord{"p", "complete", "done \x01 \xc3\xa9", folder / "p.log", folder / "p.cancel"};
    record.exit_code = 0;
    record.started_at_ms = 5;
    record.finished_at_ms = 6;
    EXPECT_EQ(install_record_json(record),
              "{\"id\":\"p\",\"state\":\"complete\",\"message\":\"done \\u0001 \xc3\xa9\",\"exit_code\":0,"
              "\"downloaded_bytes\":0,\"total_bytes\":0,\"progress_percent\":100,\"started_at_ms\":5,"
              "\"finished_at_ms\":6}");

    // While running, the log speaks: its last plain line and its last progress line.
    folder.write("p.log", "MELLORIN_PROGRESS downloaded=50 total=200\nfetching b\n");
    // The record still holds its "done" message and zero counts, so the values below can come only
    // from the log: 50 of 200 bytes is 25 percent.
    record.state = "running";
    const Value running = parse_json(install_record_json(record));
    EXPECT_EQ(running.at("message").as_string(), "fetching b");
    EXPECT_EQ(running.at("progress_percent").as_int64(), 25);
    EXPECT_EQ(running.at("total_bytes").as_int64(), 200);
}

TEST(JsonEscape, escapesQuotesBackslashesAndControlBytesOnly) {
    EXPECT_EQ(json_escape(std::string("a\"b\\c\b\t\n\f\r\x1f\x7f\xe2\x82\xac", 15)),
              "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u001f\x7f\xe2\x82\xac\"");
    // The explicit length is needed because a string built from the bare literal would end at the
    // zero byte and be empty.
    EXPECT_EQ(json_escape(std::string("\0", 1)), "\"\\u0000\"");
}

TEST_F(Installer, statusOfNoJobsUnknownIdsAndResolvedPaths) {
    EXPECT_EQ(installer->install_status(""), "{\"data\":[]}");
    // Asking for the status does not check the id: one that start_install would refuse is echoed
    // back, escaped, in an idle record.
    EXPECT_EQ(installer->install_status("x \"y\"\n"),
              "{\"id\":\"x \\\"y\\\"\\n\",\"state\":\"idle\",\"message\":\"Not started\",\"exit_code\":-1,"
              "\"downloaded_bytes\":0,\"total_bytes\":0,\"progress_percent\":-1,\"started_at_ms\":0,"
              "\"finished_at_ms\":0}");
    EXPECT_EQ(installer->resolve_path("models/a.gguf"), resources / "models/a.gguf");
    // An empty path has to stay empty, since joining it to the resource folder would turn "not
    // given" into the folder itself.
    EXPECT_EQ(installer->resolve_path(""), fs::path());
    EXPECT_FALSE(installer->any_install_active());

    // Copied, because the installer that owns the folder is destroyed before the last check.
    const fs::path temp = installer->temp_directory();
    EXPECT_TRUE(temp.filename().string().starts_with("mellorin-model-installer-"));
    // Exactly read, write and search for the owner, and nothing for the group or others.
    EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_TRUE(fs::is_directory(models_root()));
    installer.reset();
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Installer, successfulJobRunsTheCurrentScriptAndStoresItsOutcome) {
    // The arguments after the id are the source file, the output file, the source folder, the
    // variant and the overwrite flag; an empty string means not given.
    const Value queued = parse_json(installer->start_install("ok", "", "", "", "", false));
    // The worker may pick up the job before the returned record is made, so either state is right.
    EXPECT_THAT(queued.at("state").as_string(), ::testing::AnyOf("queued", "running"));
    const Value record = finished("ok");
    EXPECT_EQ(record.at("state").as_string(), "complete");
    // The script's last line is a progress line, which counts for the bytes but not for the
    // message, so the plain line before it is reported.
    EXPECT_EQ(record.at("message").as_string(), "Installed ok");
    EXPECT_EQ(record.at("exit_code").as_int64(), 0);
    EXPECT_EQ(record.at("downloaded_bytes").as_int64(), 200);
    EXPECT_EQ(record.at("progress_percent").as_int64(), 100);
    EXPECT_GT(record.at("finished_at_ms").as_int64(), 0);
    // Equal times are allowed, as a fast script can start and end within one millisecond.
    EXPECT_GE(record.at("finished_at_ms").as_int64(), record.at("started_at_ms").as_int64());
    const fs::path temp = installer->temp_directory();
    EXPECT_EQ(arguments_of("ok"), "install\nok\n--models-root\n" + models_root().string() +
                                      "\n--progress\n--cancel-file\n" + (temp / "ok.cancel").string() + "\n");
}

TEST_F(Installer, optionalValuesChooseTheOlderScriptAndTheirOrder) {
    // A source file, source folder or variant leads to the older script, which is given neither
    // --progress nor --cancel-file. The relative source file is resolved against the resource
    // folder, the absolute folder is passed as it is, and its space does not split it into two
    // arguments.
    installer->start_install("quiet", "upload/a.wav", "", "/abs dir", "q8_0", true);
    EXPECT_EQ(finished("quiet").at("state").as_string(), "complete");
    EXPECT_EQ(arguments_of("quiet"), "install\nquiet\n--models-root\n" + models_root().string() +
                                         "\n--overwrite\n--source-dir\n/abs dir\n--source-file\n" +
                                         (resources / "upload/a.wav").string() + "\n--variant\nq8_0\n");
    // Overwrite by itself does not choose the older script: the marker option is still there, with
    // the flag after it.
    installer->start_install("ok", "", "", "", "", true);
    finished("ok");
    EXPECT_THAT(arguments_of("ok"), ::testing::EndsWith("ok.cancel\n--overwrite\n"));
}

TEST_F(Installer, failuresCarryTheExitCodeAndTheLastLine) {
    // Jobs with different ids may run side by side; both are started before either is waited for.
    installer->start_install("fail2", "", "", "", "", false);
    installer->start_install("errline", "", "", "", "", false);
    const Value failed = finished("fail2");
    EXPECT_EQ(failed.at("state").as_string(), "failed");
    EXPECT_EQ(failed.at("exit_code").as_int64(), 2);
    // The script printed nothing, so a fixed text takes the place of the last line.
    EXPECT_EQ(failed.at("message").as_string(), "Model installation failed");
    EXPECT_EQ(failed.at("progress_percent").as_int64(), -1);
    EXPECT_EQ(finished("errline").at("message").as_string(), "disk full");
    // Records come in byte order of their ids.
    const Value all = status("");
    // An assertion that ends the test, because the next line indexes the list.
    ASSERT_EQ(all.at("data").as_array().size(), 2u);
    // "errline" was started second but sorts before "fail2", so the order cannot be that of the
    // starts.
    EXPECT_EQ(all.at("data").as_array()[0].at("id").as_string(), "errline");
}

TEST_F(Installer, requestErrorsComeBeforeAnythingIsStored) {
    EXPECT_EQ(thrown_message([&] { installer->start_install("a.b", "", "", "", "", false); }),
              "invalid model-manager package id");
    // The value breaks both rules, a newline and an ampersand; the newline is the one reported.
    EXPECT_EQ(thrown_message([&] { installer->start_install("ok", "", "", "", "x\ny&", false); }),
              "variant contains an invalid newline");
    EXPECT_EQ(thrown_message([&] { installer->stop_install("nojob"); }), "no installation job exists for nojob");
    // Only the older script is removed. The variant in the next call is what makes the installer
    // look for it, and the later start without optional values still finds the current one.
    fs::remove(resources / "tools/model_manager_deprecated.py");
    EXPECT_EQ(thrown_message([&] { installer->start_install("ok", "", "", "", "v", false); }),
              "model preparation helper was not found at " +
                  (resources / "tools/model_manager_deprecated.py").string() +
                  "; run the server from an updated mellorin source or portable bundle root");
    // None of the refused calls may leave a record behind, not even those whose id was valid.
    EXPECT_EQ(installer->install_status(""), "{\"data\":[]}");
    installer->start_install("fail2", "", "", "", "", false);
    finished("fail2");
    // A job that has ended still has a record, so the answer differs from the one for an id that
    // was never started.
    EXPECT_EQ(thrown_message([&] { installer->stop_install("fail2"); }), "installation is not running for fail2");
}

TEST_F(Installer, stopWritesTheMarkerAndTheJobEndsCancelled) {
    installer->start_install("hold", "", "", "", "", false);
    // The script has to be running before the stop, so that the message and exit code checked
    // below are its own answer to the marker.
    wait_started("hold");
    EXPECT_TRUE(installer->any_install_active());
    EXPECT_EQ(thrown_message([&] { installer->start_install("hold", "", "", "", "", false); }),
              "installation is already running for hold");
    EXPECT_EQ(thrown_message([&] { installer->clean_partial("hold"); }),
              "stop the active installation before cleaning partial files for hold");
    EXPECT_EQ(thrown_message([&] { installer->remove_package("hold"); }), "installation is still running for hold");

    const Value stopping = parse_json(installer->stop_install("hold"));
    // The call returns without waiting for the script, which looks for the marker about every 10
    // ms, so the record is still between running and its end.
    EXPECT_EQ(stopping.at("state").as_string(), "cancelling");
    EXPECT_EQ(read_file(installer->temp_directory() / "hold.cancel"), "cancel\n");
    const Value record = finished("hold");
    // The script leaves with code 3. That failing exit together with the marker makes the job
    // cancelled and not failed, and its last line and progress are kept.
    EXPECT_EQ(record.at("state").as_string(), "cancelled");
    EXPECT_EQ(record.at("message").as_string(), "stopped by marker");
    EXPECT_EQ(record.at("exit_code").as_int64(), 3);
    EXPECT_EQ(record.at("downloaded_bytes").as_int64(), 50);
    EXPECT_FALSE(installer->any_install_active());

    // A new start replaces the finished record and removes the old marker.
    fs::remove(installer->temp_directory() / "hold.log");
    // Put in place before the start, so the script goes straight past its waiting loop and exits
    // with 0.
    resources.write("models/release", "");
    installer->start_install("hold", "", "", "", "", false);
    // As the script never enters its loop in this run, it would not notice an old marker; this
    // check is what shows the removal. A run that did have to wait would stop at once on a marker
    // left from before.
    EXPECT_FALSE(fs::exists(installer->temp_directory() / "hold.cancel"));
    EXPECT_EQ(finished("hold").at("state").as_string(), "complete");
}

// What an install writes is its package, the one its variant names when it names one, and its files: a
// single file's output file (the one named, else its package's first file) or every file of its package,
// where the contract's strip prefix puts them. A start that would write what an active job writes is
// refused like a second start of the same id, for both would write the same files and both would fail;
// nor is a package removed while an active job writes it, or cleaned while one writes its staging folder
// (its package is the package), and the refusal names that job.
TEST_F(Installer, aStartThatWritesWhatAnActiveJobWritesIsRefused) {
    // Both packages install into folder "f". The strip prefix turns "r/b" into "b", so "quiet"
    // writes models/f/a and "hold" writes models/f/b. A variant is matched with "precision": "f16"
    // selects the package "quiet" and "q8_0" the package "hold", whichever id the job was started
    // with.
    resources.write("model_specs/family.json",
                    R"({"package_defaults":{"download":{"strip_prefix":"r/"}},
                        "packages":[{"id":"quiet","precision":"f16","target_directory":"f","files":["a"]},
                                    {"id":"hold","precision":"q8_0","target_directory":"f","files":["r/b"]}]})");
    struct Start {
        const char* id;
        const char* source_file;
        const char* output_file;
        const char* variant;
    };
    struct Case {
        Start active, next;
        bool refused;
        // Empty when the case checks no cleaning or removal; the loop tests its first character.
        const char* kept = "";  // a package not cleaned or removed while `active` runs
        // `kept` is only kept from removal: `active` writes one of its files but not its staging folder.
        bool cleanable = false;
    };
    // In the first case "quiet" with variant q8_0 means the package "hold", which is already being
    // written. In the fifth, "models/x/../out" and "models/out" are one file once normalized. In
    // the seventh, "hold" names a source file but no output, so it writes its package's first
    // file, models/f/b, which "quiet" names outright. The tenth writes a file of "quiet" under
    // another package's job, so "quiet" can be cleaned but not removed.
    for (const Case& c :
         {Case{{"hold", "", "", ""}, {"quiet", "", "", "q8_0"}, true},
          Case{{"hold", "", "", "f16"}, {"quiet", "", "", ""}, true, "quiet"},
          Case{{"hold", "", "", "q8_0"}, {"quiet", "", "", ""}, false},
          Case{{"hold", "", "", ""}, {"quiet", "", "", "f16"}, false},
          Case{{"hold", "up/a", "models/out", ""}, {"quiet", "up/b", "models/x/../out", ""}, true},
          Case{{"hold", "up/a", "models/out", ""}, {"quiet", "up/b", "models/other", ""}, false},
          Case{{"hold", "up/a", "", ""}, {"quiet", "up/b", "models/f/b", ""}, true},
          Case{{"hold", "", "", ""}, {"quiet", "up/b", "models/f/b", ""}, true},
          Case{{"hold", "up/a", "models/f/a", ""}, {"quiet", "", "", ""}, true},
          Case{{"hold", "up/a", "models/f/a", ""}, {"ok", "up/b", "models/other", ""}, false, "quiet", true},
          Case{{"hold", "up/a", "", "f16"}, {"ok", "up/b", "models/f/./a", ""}, true, "quiet"}}) {
        const std::string what = std::string(c.next.id) + "/" + c.next.variant + " " + c.next.source_file + ">" +
                                 c.next.output_file + " beside " + c.active.id + "/" + c.active.variant + " " +
                                 c.active.source_file + ">" + c.active.output_file;
        installer->start_install(c.active.id, c.active.source_file, c.active.output_file, "", c.active.variant, false);
        wait_started(c.active.id);
        const auto next = [&] {
            installer->start_install(c.next.id, c.next.source_file, c.next.output_file, "", c.next.variant, false);
        };
        if (c.refused) {
            // The exception type is checked as well as the text, and the text names the active
            // job, not the id that was refused.
            EXPECT_EQ(thrown_message<InstallJobConflict>(next), "installation is already running for hold") << what;
        } else {
            EXPECT_NO_THROW(next()) << what;
        }
        if (*c.kept != '\0') {
            const std::string kept = c.kept;
            if (c.cleanable) {
                EXPECT_NO_THROW(installer->clean_partial(kept)) << what;
                // Cleaning runs the fake script under this id and so leaves an arguments file,
                // which a later wait for the same id would take for a fresh start.
                fs::remove(models_root() / (kept + ".args"));
            } else {
                EXPECT_EQ(thrown_message<InstallJobConflict>([&] { installer->clean_partial(kept); }),
                          "stop the active installation before cleaning partial files for " + kept +
                              " (the install of hold writes it)")
                    << what;
            }
            EXPECT_EQ(thrown_message<InstallJobConflict>([&] { installer->remove_package(kept); }),
                      "installation is still running for " + kept + " (the install of hold writes it)")
                << what;
        }
        // Lets the active job end, and the second one too where it was accepted, so the next case
        // begins with nothing running.
        resources.write("models/release", "");
        EXPECT_EQ(finished(c.active.id).at("state").as_string(), "complete") << what;
        // After a refused start this finds an idle record or the finished one of an earlier case,
        // and returns at once.
        finished(c.next.id);
        // Both files must go before the next case: with "release" in place the active job would
        // end too early to conflict with anything, and with the old arguments file wait_started
        // would not wait for the new run.
        fs::remove(resources / "models/release");
        fs::remove(models_root() / (std::string(c.active.id) + ".args"));
    }
}

// A stop that comes after the script's last look at its marker (or a script that is given none) does not
// undo the install: the package is in place, and a job called cancelled would tell the user it is not.
TEST_F(Installer, aStoppedJobWhoseScriptStillInstalledEndsComplete) {
    // This fake prints nothing more and ignores the marker until it is released, so the stop
    // request is certain to come before the script succeeds.
    installer->start_install("late", "", "", "", "", false);
    wait_started("late");
    EXPECT_EQ(parse_json(installer->stop_install("late")).at("state").as_string(), "cancelling");
    resources.write("models/release", "");
    const Value record = finished("late");
    // Exit code 0 outweighs the stop request, though the job was already reported as cancelling.
    EXPECT_EQ(record.at("state").as_string(), "complete");
    EXPECT_EQ(record.at("message").as_string(), "Installed late");
    EXPECT_EQ(record.at("exit_code").as_int64(), 0);
}

TEST_F(Installer, aMarkerFileLeftAtTheEndCancelsButAFolderDoesNot) {
    installer->start_install("hold-folder", "", "", "", "", false);
    wait_started("hold-folder");
    // The script accepts only a regular file as its marker, so a folder of that name does not stop
    // it; it waits for the release and exits with 0.
    fs::create_directory(installer->temp_directory() / "hold-folder.cancel");
    resources.write("models/release", "");
    EXPECT_EQ(finished("hold-folder").at("state").as_string(), "complete");

    // Otherwise the second script would find the release at once and complete without looking for
    // its marker.
    fs::remove(resources / "models/release");
    installer->start_install("hold", "", "", "", "", false);
    wait_started("hold");
    // No stop is requested here: the file alone makes the script exit with 3, and the job must
    // still end as cancelled. The temporary stream closes, and so writes its text, at the end of
    // the statement.
    std::ofstream(installer->temp_directory() / "hold.cancel") << "cancel\n";
    EXPECT_EQ(finished("hold").at("state").as_string(), "cancelled");
}

TEST_F(Installer, workerFailuresEndTheJobWithTheirText) {
    // The interpreter is not checked when the job is accepted. The start therefore succeeds, and
    // the exception raised later in the worker becomes the message of the failed job.
    setenv("MELLORIN_PYTHON", "python3 & calc", 1);
    const Value queued = parse_json(installer->start_install("ok", "", "", "", "", false));
    EXPECT_EQ(queued.at("id").as_string(), "ok");
    const Value refused = finished("ok");
    EXPECT_EQ(refused.at("state").as_string(), "failed");
    EXPECT_EQ(refused.at("message").as_string(), "MELLORIN_PYTHON contains an unsupported command character");
    EXPECT_EQ(refused.at("exit_code").as_int64(), -1);

    // Spaces are allowed in the value, so this one passes the check and the run fails later, when
    // the interpreter is started. setenv copies the text, so the temporary path may go afterwards.
    setenv("MELLORIN_PYTHON", (resources / "no such python").c_str(), 1);
    installer->start_install("ok", "", "", "", "", false);
    const Value unstartable = finished("ok");
    EXPECT_EQ(unstartable.at("state").as_string(), "failed");
    EXPECT_EQ(unstartable.at("exit_code").as_int64(), -1);
    // A run without an exit status has its reason added to the fixed text; a refused interpreter
    // value, above, is reported without that prefix.
    EXPECT_EQ(unstartable.at("message").as_string(), "Model installation failed: could not start " +
                                                         (resources / "no such python").string() +
                                                         ": No such file or directory");
    unsetenv("MELLORIN_PYTHON");
}

TEST_F(Installer, aServerStopEndsEveryScriptWithinItsBoundAndLeavesNoFolder) {
    installer->start_install("hold", "", "", "", "", false);
    installer->start_install("hold2", "", "", "", "", false);
    installer->start_install("deaf", "", "", "", "", false);
    // Keeps the size command looping, so that it is certain to be running when the stop begins.
    resources.write("models/hold-sizes", "");
    installer->package_sizes();
    // Both ids are taken while the processes run, to check later that these very processes are
    // gone.
    const pid_t deaf = process_of("deaf");
    const pid_t sizes = process_of("sizes");
    wait_started("hold");
    wait_started("hold2");
    const fs::path temp = installer->temp_directory();

    // Markers first; the size check holds nothing worth finishing and ends at once.
    installer->cancel_all();
    work->begin_stop();
    EXPECT_EQ(sizes_when("failed").at("message").as_string(), "Package size check failed");
    // Checked before finish_stop, which shows that beginning the stop is enough to end the size
    // check.
    EXPECT_TRUE(process_gone(sizes));
    // Nothing starts any more: a job accepted now fails without running.
    installer->start_install("ok", "", "", "", "", false);
    EXPECT_EQ(finished("ok").at("message").as_string(), "Model installation failed: the server is stopping");

    // The scripts that heed their marker are waited for; one that does not is ended at the bound.
    const auto start = std::chrono::steady_clock::now();
    // The deadline lies 500 ms beyond the grace time allowed after a terminate signal. The deaf
    // script must be left alone for at least those 500 ms, and the whole wait must stay under
    // twice the grace time plus 1.5 seconds.
    work->finish_stop(start + std::chrono::milliseconds(kScriptTerminateGraceMs + 500));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(500));
    EXPECT_LT(took, std::chrono::milliseconds(2 * kScriptTerminateGraceMs + 1500));
    // Read once, without polling: when finish_stop returns, the workers must already have stored
    // how their jobs ended.
    EXPECT_EQ(status("hold").at("state").as_string(), "cancelled");
    EXPECT_EQ(status("hold2").at("message").as_string(), "stopped by marker");
    const Value ended = status("deaf");
    EXPECT_EQ(ended.at("state").as_string(), "cancelled");
    // The script ignores SIGTERM, so only SIGKILL can end it: 128 + 9 is 137. The job still counts
    // as cancelled, since cancel_all had asked it to stop.
    EXPECT_EQ(ended.at("exit_code").as_int64(), 128 + SIGKILL);
    EXPECT_TRUE(process_gone(deaf));
    // No worker holds the state any more: it goes with the installer, and its folder with it.
    installer.reset();
    EXPECT_FALSE(fs::exists(temp));
}

TEST_F(Installer, cleanUpAndRemovalRunTheirCommandAndReportItsText) {
    EXPECT_EQ(thrown_message([&] { installer->clean_partial("a/b"); }), "invalid model-manager package id");
    // The script prints nothing for this command, and the reply carries a fixed text.
    EXPECT_EQ(installer->clean_partial("pkg"),
              "{\"id\":\"pkg\",\"cleaned\":true,\"message\":\"Partial download files cleaned\"}");
    EXPECT_EQ(arguments_of("pkg"), "clean-partial\npkg\n--models-root\n" + models_root().string() + "\n");
    // Becomes the message of the reply, without its two trailing newlines.
    resources.write("models/uninstall.out", "Removed pkg\n\n");
    EXPECT_EQ(installer->remove_package("pkg"), "{\"id\":\"pkg\",\"removed\":true,\"message\":\"Removed pkg\"}");

    // The exit file stays in place, so each later uninstall run in this test would fail too.
    resources.write("models/uninstall.exit", "1");
    resources.write("models/uninstall.out", "");
    EXPECT_EQ(thrown_message([&] { installer->remove_package("pkg"); }), "model package removal failed");
    resources.write("models/clean-partial.exit", "1");
    // The output is 70006 bytes, of which the last 65536 are read: 65530 times "e" and the six
    // bytes "tail \n". The trailing space and newline are then removed, which leaves the text
    // expected below.
    resources.write("models/clean-partial.out", std::string(70000, 'e') + "tail \n");
    EXPECT_EQ(thrown_message([&] { installer->clean_partial("pkg"); }), std::string(65530, 'e') + "tail");

    // A failed job's marker goes with a successful clean-up, and so does its record.
    fs::remove(resources / "models/clean-partial.exit");
    installer->start_install("hold", "", "", "", "", false);
    wait_started("hold");
    installer->stop_install("hold");
    finished("hold");
    // Makes sure there is a marker to remove; without it the check after the clean-up would prove
    // nothing.
    ASSERT_TRUE(fs::exists(installer->temp_directory() / "hold.cancel"));
    installer->clean_partial("hold");
    EXPECT_FALSE(fs::exists(installer->temp_directory() / "hold.cancel"));
    EXPECT_EQ(status("hold").at("state").as_string(), "idle");

    fs::remove(resources / "tools/model_manager_v2.py");
    EXPECT_EQ(thrown_message([&] { installer->remove_package("pkg"); }),
              "model removal helper was not found at " + (resources / "tools/model_manager_v2.py").string());
}

TEST_F(Installer, packageSizesComeFromOneBackgroundCheckUntilInvalidated) {
    resources.write("models/installed.json", "[{\"id\":\"a\",\"installed\":true}]  \n");
    resources.write("models/sizes.json", "[{\"id\":\"a\",\"size_bytes\":5}]\n");
    // Holds back the size command but not the inventory command that runs before it, so the state
    // between the two can be observed.
    resources.write("models/hold-sizes", "");
    Value first = parse_json(installer->package_sizes());
    EXPECT_EQ(first.at("state").as_string(), "running");
    EXPECT_EQ(first.at("message").as_string(), "Checking package sizes");
    // The inventory shows while the size command still runs.
    for (int i = 0; i < 2000 && parse_json(installer->package_sizes()).at("data").as_array().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(serialize_json(parse_json(installer->package_sizes()).at("data")), "[{\"id\":\"a\",\"installed\":true}]");
    fs::remove(resources / "models/hold-sizes");
    const Value complete = sizes_when("complete");
    EXPECT_EQ(complete.at("message").as_string(), "Package sizes are ready");
    // The finished answer holds the size list in place of the inventory, written anew from the
    // parsed value, so the newline in the script's output is gone.
    EXPECT_EQ(
        installer->package_sizes(),
        "{\"state\":\"complete\",\"message\":\"Package sizes are ready\",\"data\":[{\"id\":\"a\",\"size_bytes\":5}]}");

    // A removal invalidates the cache: generation 1 -> 2, the next check is number 3.
    resources.write("models/hold-sizes", "");
    installer->remove_package("a");
    EXPECT_EQ(parse_json(installer->package_sizes()).at("state").as_string(), "running");
    EXPECT_TRUE(fs::exists(installer->temp_directory() / "package-sizes-3.json"));
    resources.write("models/sizes.err", "no network\n");
    resources.write("models/sizes.exit", "2");
    fs::remove(resources / "models/hold-sizes");
    const Value failed = sizes_when("failed");
    // The error output is passed on as it is, with its newline, unlike the message of a job or a
    // removal.
    EXPECT_EQ(failed.at("message").as_string(), "no network\n");
    // A failed check also drops the inventory that may have been shown while it ran.
    EXPECT_EQ(failed.at("data").as_array().size(), 0u);
    EXPECT_EQ(parse_json(installer->package_sizes()).at("state").as_string(), "failed");  // final until invalidated

    // An install whose script exits with 0 invalidates as well: generation 4, next check 5.
    installer->start_install("ok", "", "", "", "", false);
    finished("ok");
    // Starts check number 5, which the test does not wait for; TearDown ends it.
    installer->package_sizes();
    EXPECT_TRUE(fs::exists(installer->temp_directory() / "package-sizes-5.json"));
}

TEST_F(Installer, aMissingSizeScriptFailsAtOnceAndStartsNothing) {
    fs::remove(resources / "tools/model_manager_v2.py");
    const std::string expected = "{\"state\":\"failed\",\"message\":\"Package size helper was not found at " +
                                 (resources / "tools/model_manager_v2.py").string() + "\",\"data\":[]}";
    // The very first answer is already the failure, with no running state before it, and asking
    // again gives the same text.
    EXPECT_EQ(installer->package_sizes(), expected);
    EXPECT_EQ(installer->package_sizes(), expected);
}

}  // namespace
}  // namespace quorvel::server
