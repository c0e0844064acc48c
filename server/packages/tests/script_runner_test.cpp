// Script command lines and logs: the value checks, the interpreter choice, runs through posix_spawn
// with small scripts, log tails and progress lines.
#include "packages/script_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "engine/runtime/request_refusal.h"
#include "test_support/temp_folder.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::testing::TempFolder;
using engine::testing::thrown_message;

// A file that can't be opened reads as an empty string, so a log that was never created shows up
// as a text mismatch, not as an exception. Binary mode keeps line ends as they were written.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Restores MELLORIN_PYTHON at the end of a test.
class PythonVariable {
public:
    // A null `value` removes the variable for the scope. Scopes may nest: each object puts back
    // what it found, so an inner one gives the outer one's value back when it ends.
    explicit PythonVariable(const char* value) {
        // The old value is copied before setenv or unsetenv runs, because either call may
        // invalidate the pointer that getenv returned.
        if (const char* old = getenv("MELLORIN_PYTHON")) saved_ = old;
        value ? setenv("MELLORIN_PYTHON", value, 1) : unsetenv("MELLORIN_PYTHON");
    }
    ~PythonVariable() { saved_.empty() ? unsetenv("MELLORIN_PYTHON") : setenv("MELLORIN_PYTHON", saved_.c_str(), 1); }

private:
    // Stays empty when the variable was not set, which makes the destructor unset it again.
    std::string saved_;
};

TEST(PackageIdCheck, acceptsLettersDigitsUnderscoreAndHyphenUpTo128Bytes) {
    for (const std::string& id : {std::string("a"), std::string("A-b_9"), std::string(128, 'x')}) {
        EXPECT_EQ(thrown_message([&] { check_package_id(id); }), "no error") << id;
    }
    // Each value breaks one rule: empty, 129 bytes against the limit of 128, a character outside
    // the set, or a leading hyphen, which a command line could take for an option. The accented
    // letter is two bytes, neither of them an ASCII letter. Naming RequestRefusal makes any other
    // exception type fail the test.
    for (const std::string& id :
         {std::string(), std::string(129, 'x'), std::string("a.b"), std::string("a b"), std::string("a/b"),
          std::string("r\xc3\xa9"), std::string("-rf"), std::string("--help")}) {
        EXPECT_EQ(thrown_message<engine::runtime::RequestRefusal>([&] { check_package_id(id); }),
                  "invalid model-manager package id")
            << id;
    }
}

TEST(ShellArgumentCheck, refusesLineBreaksBeforeCommandCharacters) {
    struct Case {
        std::string value;
        std::string what;
        std::string message;
    };
    // The first value holds both a line break and an ampersand, and the line break decides the
    // message. Percent, dollar, backslash and spaces pass, as does an empty value. The `what` text
    // only opens the message.
    const Case cases[] = {
        {"a\nb&c", "variant", "variant contains an invalid newline"},
        {"a\rb", "source directory", "source directory contains an invalid newline"},
        {"x^y", "source file", "source file contains an unsupported command character"},
        {"say \"hi\"", "output file", "output file contains an unsupported command character"},
        {"a|b", "variant", "variant contains an unsupported command character"},
        {"<", "variant", "variant contains an unsupported command character"},
        {"100% $HOME C:\\dir with spaces", "source file", "no error"},
        {"", "variant", "no error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(thrown_message([&] { validate_shell_argument(c.value, c.what); }), c.message) << c.value;
    }
}

TEST(PythonCommand, defaultsToPython3AndTakesTheVariableAsItIs) {
    {
        PythonVariable unset(nullptr);
        EXPECT_EQ(python_command(), "python3");
    }
    {
        PythonVariable spaced("/opt/my python/bin/python3");
        EXPECT_EQ(python_command(), "/opt/my python/bin/python3");
    }
    // The two values above are restored at the end of their blocks; this one lasts until the test
    // ends, so python_command() still sees it in the check below.
    PythonVariable refused("python3 & rm -rf x");
    EXPECT_EQ(thrown_message([] { python_command(); }), "MELLORIN_PYTHON contains an unsupported command character");
}

class ScriptRun : public ::testing::Test {
protected:
    void SetUp() override {
        // An interpreter reached through a path with spaces, as on a user's machine.
        fs::create_directories(folder / "my tools");
        fs::create_symlink("/usr/bin/python3", folder / "my tools" / "python 3");
    }

    // Declared before `python`, whose initializer needs the folder's path. Destruction runs the
    // other way: the variable is restored first, then the folder is removed.
    TempFolder folder;
    // This runs before SetUp() makes the link, which is fine because only the path text is stored
    // here; the link has to exist only when a script is started.
    PythonVariable python{(folder / "my tools" / "python 3").c_str()};
};

TEST_F(ScriptRun, passesEveryValueUnchangedAndCapturesBothStreams) {
    const fs::path script = folder.write("scripts dir/echo args.py", R"(import json, sys
print(json.dumps(sys.argv[1:]))
sys.stderr.write("to stderr\n")
sys.exit(7)
)");
    // A shell would expand, split, unquote or drop several of these; the script must see each one
    // as a separate argument, the empty one included.
    const std::vector<std::string> arguments = {"id-1", "--models-root", "/m dir/$HOME", "a&b;c", "*", "\"q\"", ""};
    const ScriptOutcome outcome = run_script(script, "install", arguments, {folder / "log.txt", {}, false});
    EXPECT_EQ(outcome.exit_code, 7);
    EXPECT_EQ(outcome.failure, "");
    // Both streams share the log because the second path is empty. Python may hold back stdout
    // that goes to a file while stderr is flushed at each line, so this order also requires stdout
    // to be written out first.
    EXPECT_EQ(read_file(folder / "log.txt"),
              "[\"install\", \"id-1\", \"--models-root\", \"/m dir/$HOME\", \"a&b;c\", \"*\", \"\\\"q\\\"\", \"\"]\n"
              "to stderr\n");
}

TEST_F(ScriptRun, separateErrorsAreTruncatedOrAppended) {
    const fs::path script = folder.write("both.py", "import sys\nprint('[1]')\nsys.stderr.write('err\\n')\n");
    folder.write("errors.log", "old\n");
    // Longer than the four bytes of new output, so leftover text would show if the file were
    // overwritten without being truncated.
    folder.write("out.json", "stale and longer than the new output\n");
    EXPECT_EQ(run_script(script, "installed", {}, {folder / "out.json", folder / "errors.log", true}).exit_code, 0);
    EXPECT_EQ(read_file(folder / "out.json"), "[1]\n");
    EXPECT_EQ(read_file(folder / "errors.log"), "old\nerr\n");
    // With the last field false the error file starts afresh, so both "old" and the first run's
    // "err" are gone. The output file is replaced whatever the flag says.
    EXPECT_EQ(run_script(script, "sizes", {}, {folder / "out.json", folder / "errors.log", false}).exit_code, 0);
    EXPECT_EQ(read_file(folder / "errors.log"), "err\n");
}

TEST_F(ScriptRun, aRunThatCannotStartGivesMinusOneAndTheReason) {
    const fs::path script = folder.write("s.py", "print('never')\n");
    const std::string missing = (folder / "no such python").string();
    const fs::path log = folder / "log.txt";
    const fs::path unopenable = folder / "no folder" / "log.txt";
    struct Case {
        std::string interpreter;
        ScriptOutput output;
        std::string failure;
    };
    // In order: an absolute path that does not exist, a bare name not found by search, an output
    // file in a missing folder, and an error file there while the output file itself can be
    // opened. The exit code -1 lies outside the 0 to 255 a script can return.
    const Case cases[] = {
        {missing, {log, {}, false}, "could not start " + missing + ": No such file or directory"},
        {"mellorin-no-such-interpreter",
         {log, {}, false},
         "could not start mellorin-no-such-interpreter: No such file or directory"},
        {"/usr/bin/python3",
         {unopenable, {}, false},
         "could not open " + unopenable.string() + ": No such file or directory"},
        {"/usr/bin/python3",
         {log, unopenable, true},
         "could not open " + unopenable.string() + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        // Replaces the fixture's interpreter for one pass, so run_script has to look at the
        // variable on each call.
        PythonVariable interpreter(c.interpreter.c_str());
        const ScriptOutcome outcome = run_script(script, "install", {}, c.output);
        EXPECT_EQ(outcome.exit_code, -1) << c.failure;
        EXPECT_EQ(outcome.failure, c.failure);
    }
}

TEST_F(ScriptRun, aMegabyteOfOutputIsCapturedWholeAndReadByItsTail) {
    const fs::path script =
        folder.write("big.py", "import sys\nsys.stdout.write('x' * 1048575 + '\\n')\nprint('last line')\n");
    EXPECT_EQ(run_script(script, "sizes", {}, {folder / "big.log", {}, false}).exit_code, 0);
    // 1048575 letters and a line break make 1048576 bytes; "last line" with its line break adds
    // 10.
    EXPECT_EQ(fs::file_size(folder / "big.log"), 1048576u + 10u);
    const std::string tail = read_log_tail(folder / "big.log");
    EXPECT_EQ(tail.size(), kLogTailBytes);
    EXPECT_TRUE(tail.ends_with("x\nlast line\n"));
    EXPECT_EQ(parse_progress_line(folder / "big.log").last_line, "last line");
}

TEST(LogTail, keepsTheLast65536Bytes) {
    TempFolder folder;
    std::string exact(kLogTailBytes, 'a');
    // Marks the first byte: it must survive at exactly 65536 bytes and be the one dropped when "z"
    // makes the file one byte longer.
    exact.front() = 'F';
    folder.write("exact.log", exact);
    EXPECT_EQ(read_log_tail(folder / "exact.log"), exact);
    folder.write("longer.log", exact + "z");
    EXPECT_EQ(read_log_tail(folder / "longer.log"), exact.substr(1) + "z");
    EXPECT_EQ(read_log_tail(folder / "missing.log"), "");
}

TEST(ProgressLines, lastProgressAndLastPlainLineCount) {
    struct Case {
        std::string log;
        std::string last_line;
        uint64_t downloaded;
        uint64_t total;
        bool has_progress;
    };
    // A progress line replaces the earlier one as a whole: downloaded=20 without a total gives 20
    // and 0, not 20 and 40. A line with only a total is passed over. An unreadable number is
    // skipped in favour of a later one, and "12kb" counts as 12. A number too large for 64 bits
    // gives no progress, yet its line is not plain text, while the bare word is. Carriage returns
    // are stripped and blank lines ignored.
    const Case cases[] = {
        {"MELLORIN_PROGRESS downloaded=10 total=40 file=a.bin\n", "", 10, 40, true},
        {"MELLORIN_PROGRESS downloaded=10 total=40\nMELLORIN_PROGRESS total=40\n", "", 10, 40, true},
        {"MELLORIN_PROGRESS downloaded=10 total=40\nMELLORIN_PROGRESS downloaded=20\n", "", 20, 0, true},
        {"MELLORIN_PROGRESS downloaded=abc total=9 downloaded=12kb\n", "", 12, 9, true},
        {"MELLORIN_PROGRESS downloaded=99999999999999999999 total=5\n", "", 0, 0, false},
        {"MELLORIN_PROGRESS\n", "MELLORIN_PROGRESS", 0, 0, false},
        {"fetching a.bin\nMELLORIN_PROGRESS downloaded=1 total=2\nMELLORIN_PROGRESS downloaded=2 total=2\n",
         "fetching a.bin", 2, 2, true},
        {"first\r\nMELLORIN_PROGRESS downloaded=5 total=10\r\nchecksum mismatch\r\n\r\n", "checksum mismatch", 5, 10,
         true},
        {"partial line without end", "partial line without end", 0, 0, false},
    };
    TempFolder folder;
    for (const Case& c : cases) {
        folder.write("job.log", c.log);
        const InstallProgress progress = parse_progress_line(folder / "job.log");
        EXPECT_EQ(progress.last_line, c.last_line) << c.log;
        EXPECT_EQ(progress.downloaded_bytes, c.downloaded) << c.log;
        EXPECT_EQ(progress.total_bytes, c.total) << c.log;
        EXPECT_EQ(progress.has_progress, c.has_progress) << c.log;
    }
    // A log that does not exist yet reads as no progress, not as an error.
    EXPECT_FALSE(parse_progress_line(folder / "none.log").has_progress);
}

}  // namespace
}  // namespace quorvel::server
