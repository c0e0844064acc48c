// The clean-up of temporary files that a killed writer left: only write_data_file's names, only those of
// processes that no longer run, in the folder and below it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "test_support.h"
#include "util/data_file.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

// The id of a process that has ended and been reaped.
pid_t ended_process() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST(DataFile, the_temporaries_of_ended_writers_are_removed_and_every_other_file_kept) {
    const fs::path folder = halvane::testing::fresh_test_folder("abandoned_temporaries");
    const std::string ended = std::to_string(ended_process());
    const std::string running = std::to_string(::getppid());
    const std::string ours = std::to_string(::getpid());
    struct Case {
        std::string name;
        bool removed;
    };
    const Case cases[] = {
        {"history.json.tmp-" + ended + "-3", true},
        {"library/audio/1797785103357-1.wav.tmp-" + ended + "-0", true},
        {"settings.json.tmp-" + running + "-1", false},  // a writer that still runs
        {"library.json.tmp-" + ours + "-7", false},      // this process's own
        {"history.json.tmp", false},
        {"notes.tmp-" + ended, false},
        {"notes.tmp-" + ended + "-x", false},
        {"notes.tmp--1", false},
        {"history.json", false},
    };
    for (const Case& c : cases) {
        fs::create_directories((folder / c.name).parent_path());
        std::ofstream(folder / c.name) << "content";
    }
    fs::create_directories(folder / ("folder.tmp-" + ended + "-2"));
    fs::create_symlink(folder / "history.json", folder / ("link.tmp-" + ended + "-4"));

    EXPECT_EQ(remove_abandoned_temporaries(folder), 2u);
    for (const Case& c : cases) EXPECT_EQ(fs::exists(folder / c.name), !c.removed) << c.name;
    EXPECT_TRUE(fs::is_directory(folder / ("folder.tmp-" + ended + "-2")));
    EXPECT_TRUE(fs::is_symlink(folder / ("link.tmp-" + ended + "-4")));
    EXPECT_EQ(remove_abandoned_temporaries(folder / "missing"), 0u);
}

}  // namespace
}  // namespace halvane
