/*
 * Exercises the logger by configuring it, writing lines and reading back what reached standard
 * output or a file. The configuration is shared state outside the test objects, so each test that
 * writes lines sets it first and the fixture restores the default afterwards. Timestamps vary from
 * run to run, so the line parser checks their layout and drops them, leaving text that can be
 * compared exactly. Lines without the expected frame are kept and marked rather than skipped,
 * which makes stray or torn output show up in a comparison.
 */
#include "engine/core/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/text_utils.h"
#include "test_support/temp_folder.h"

namespace engine::core {
namespace {

// True when `text` is a timestamp: eight digits, a dash, six digits.
bool is_timestamp(std::string_view text) {
    // The length is 8 + 1 + 6 = 15. Testing it first keeps the access to index 8 in range.
    if (text.size() != 15 || text[8] != '-') return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only digits are required, not a real date or time, so "99999999-999999" passes.
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
    }
    return true;
}

// "<kind> <key> <value>" for each line, with the timestamp checked and dropped.
std::vector<std::string> parse_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // The newline that ends the last line does not produce an extra empty entry, while a blank
    // line in the middle is reported as unexpected.
    for (std::string line; std::getline(stream, line);) {
        const std::string_view view(line);
        const std::size_t ts = view.find(" ts=");
        // For "[TRACE ts=" the marker is found at 6, so the five characters from index 1 give
        // "TRACE". Without a marker the kind stays empty, which fails the frame test.
        const std::string_view kind = ts == std::string_view::npos ? "" : view.substr(1, ts - 1);
        // The order of these conditions matters: the kind test rules out a missing marker and the
        // size test rules out a short line before any substring is taken at an offset from the
        // marker. For TRACE the frame takes 6 + 4 + 15 + 2 = 27 characters, and the key starts
        // right after it.
        const bool framed = view.starts_with("[") && (kind == "TRACE" || kind == "TIMING") &&
                            view.size() >= ts + 4 + 15 + 2 && is_timestamp(view.substr(ts + 4, 15)) &&
                            view.substr(ts + 4 + 15, 2) == "] ";
        lines.push_back(framed ? std::string(kind) + " " + std::string(view.substr(ts + 4 + 15 + 2))
                               : "unexpected: " + line);
    }
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so no test hands its configuration to the next. It also
    // runs while the folder member still exists, so the logger is moved off a path in that folder
    // first.
    void TearDown() override { configure_logging(LogConfig{}); }

    engine::testing::TempFolder folder_;
};

TEST_F(LogTest, nothing_is_written_while_logging_is_off) {
    const auto path = folder_ / "server.log";
    // A path is given although logging is off, which lets the last check show that a disabled
    // configuration does not even create the file.
    configure_logging(LogConfig{false, path.string()});
    EXPECT_FALSE(logging_enabled());
    ::testing::internal::CaptureStdout();
    log_trace("runtime.model.family", "sense_asr");
    log_timing("stage.compute_ms", 1.5);
    write_log_line("GET /health");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LogTest, lines_go_to_standard_output_without_a_file) {
    configure_logging(LogConfig{true, std::nullopt});
    EXPECT_TRUE(logging_enabled());
    ::testing::internal::CaptureStdout();
    log_trace("runtime.model.family", "sense_asr");
    log_timing("silero_vad.chunk.graph.compute_ms", 0.25);
    // This call writes the text without kind or timestamp, so the "unexpected: " mark in the
    // result below is the wanted outcome.
    write_log_line("plain line");
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(parse_lines(output),
              (std::vector<std::string>{"TRACE runtime.model.family sense_asr",
                                        "TIMING silero_vad.chunk.graph.compute_ms 0.25", "unexpected: plain line"}));
}

TEST_F(LogTest, a_log_file_is_appended_to_and_keeps_its_earlier_content) {
    const auto path = folder_ / "server.log";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the logger opens it.
    std::ofstream(path) << "earlier line\n";
    configure_logging(LogConfig{true, path.string()});
    log_trace("key with blanks", "value with blanks");
    // "earlier line" and its newline make 13 characters, so the logged part starts at offset 13.
    // The file is read while it is still the active log, so a line has to be visible without
    // closing the logger.
    EXPECT_EQ(read_text_file(path).substr(0, 13), "earlier line\n");
    EXPECT_EQ(parse_lines(read_text_file(path).substr(13)),
              std::vector<std::string>{"TRACE key with blanks value with blanks"});
}

TEST_F(LogTest, changing_the_path_moves_later_lines_to_the_new_file) {
    const auto first = folder_ / "first.log";
    const auto second = folder_ / "second.log";
    configure_logging(LogConfig{true, first.string()});
    log_trace("to", "first");
    // The path is switched directly, with no step that turns logging off in between. Each file
    // must then hold just the line written while it was current.
    configure_logging(LogConfig{true, second.string()});
    log_trace("to", "second");
    EXPECT_EQ(parse_lines(read_text_file(first)), std::vector<std::string>{"TRACE to first"});
    EXPECT_EQ(parse_lines(read_text_file(second)), std::vector<std::string>{"TRACE to second"});
}

TEST_F(LogTest, a_file_in_a_missing_folder_fails_the_start_and_leaves_logging_off) {
    // The parent folder is never created, so opening the file has to fail.
    const std::string path = (folder_ / "missing" / "server.log").string();
    try {
        configure_logging(LogConfig{true, path});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to open log file: " + path);
    }
    // The failed call asked for logging to be enabled, so this shows that the request does not
    // take effect when the file cannot be opened.
    EXPECT_FALSE(logging_enabled());
}

TEST_F(LogTest, values_are_formatted_per_overload) {
    const auto path = folder_ / "values.log";
    configure_logging(LogConfig{true, path.string()});
    // The digits must be enough to restore the exact double, as 0.1 + 0.2 shows with 17 of them.
    // Scientific form starts at 1e+06 and below 1e-04: 250000 and 0.0001 stay plain, while 2500000
    // and 0.00001234 do not. 1234567 keeps all seven digits, where the usual six-digit stream
    // default would round it.
    const std::pair<double, std::string> doubles[] = {
        {0.1, "0.1"},
        {1234.5, "1234.5"},
        {1e-7, "1e-07"},
        {3.0, "3"},
        {250000.0, "250000"},
        {2500000.0, "2.5e+06"},
        {1500.0, "1500"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {1234567.0, "1.234567e+06"},
        {0.0, "0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf"},
    };
    std::vector<std::string> expected;
    // Expected lines are collected in the order of the calls, because the final comparison goes by
    // position.
    for (const auto& [value, text] : doubles) {
        log_timing("t", value);
        expected.push_back("TIMING t " + text);
    }
    log_timing("t", std::nan(""));
    expected.push_back("TIMING t nan");
    log_trace("b", true);
    log_trace("b", false);
    log_trace("i", int64_t{-5});
    // The largest unsigned value would print as -1 if it passed through a signed overload.
    log_trace("u", std::numeric_limits<uint64_t>::max());
    log_timing("i", int64_t{-42});
    log_timing("b", true);
    // A string literal converts to bool more readily than to a string class, so without a suitable
    // overload this would log 1 instead of the text.
    log_timing("s", "text");
    log_trace("s", "text");
    expected.insert(expected.end(), {"TRACE b 1", "TRACE b 0", "TRACE i -5", "TRACE u 18446744073709551615",
                                     "TIMING i -42", "TIMING b 1", "TIMING s text", "TRACE s text"});
    EXPECT_EQ(parse_lines(read_text_file(path)), expected);
}

TEST_F(LogTest, concurrent_writers_produce_whole_lines) {
    const auto path = folder_ / "threads.log";
    configure_logging(LogConfig{true, path.string()});
    constexpr int kThreads = 4;
    constexpr int kLinesPerThread = 300;
    // A long payload makes interleaved writes easier to provoke and to recognise.
    const std::string payload(200, 'p');
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is copied because the loop variable changes while threads run. The
        // payload can be a reference since it outlives the join below.
        writers.emplace_back([t, &payload] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                log_trace("writer." + std::to_string(t), payload);
            }
        });
    }
    for (auto& writer : writers) writer.join();

    std::vector<int> counts(kThreads, 0);
    for (const std::string& line : parse_lines(read_text_file(path))) {
        bool matched = false;
        for (int t = 0; t < kThreads; ++t) {
            // The whole line has to match, so a torn or merged line belongs to no writer and stops
            // the test.
            if (line == "TRACE writer." + std::to_string(t) + " " + payload) {
                ++counts[t];
                matched = true;
            }
        }
        ASSERT_TRUE(matched) << line;
    }
    // Counting per writer catches a lost line that a duplicate from another writer would hide in
    // the total of 1200. The order between writers is left open.
    EXPECT_EQ(counts, std::vector<int>(kThreads, kLinesPerThread));
}

TEST_F(LogTest, timestamps_have_the_fixed_layout) {
    EXPECT_TRUE(is_timestamp(log_timestamp())) << log_timestamp();
}

}  // namespace
}  // namespace engine::core
