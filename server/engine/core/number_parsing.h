// Number parsing for every text the server reads as a number (command line, configuration files,
// option values). The system's failure texts are those of the standard string-to-number conversions
// of the runtime the server was first built with, whose `unsigned long` is 32 bits wide; these helpers
// give the same results and texts on every platform.
//
// Each function reads a number from the start of `text` with the rules of the C conversion it is named
// after (leading white space as `isspace` sees it, one optional sign, then the number, base 10 for the
// integers) and stops at the first character that cannot continue it. When `consumed` is not null it
// receives the number of characters read, so a caller can require the whole text or ignore the rest.
// No number at all throws std::invalid_argument("invalid <name> argument"); a number outside the
// result's range throws std::out_of_range("<name> argument out of range"), <name> being stoi, stoll,
// stoul or stof. Thread safe: no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace engine::core {

// strtol rules, signed 32-bit range.
int32_t parse_stoi_prefix(std::string_view text, std::size_t* consumed = nullptr);
// strtoll rules, signed 64-bit range.
int64_t parse_stoll_prefix(std::string_view text, std::size_t* consumed = nullptr);
// strtoul rules with a 32-bit unsigned long: the magnitude must fit 32 bits, and a leading '-' negates
// it modulo 2^32 ("-1" gives 4294967295), as the C conversion does.
uint32_t parse_stoul_prefix(std::string_view text, std::size_t* consumed = nullptr);
// strtof rules: decimal or hexadecimal floating notation, "inf", "infinity" and "nan" in any letter
// case; out of range is what the C library reports as ERANGE (overflow, and underflow to a tiny value).
float parse_stof_prefix(std::string_view text, std::size_t* consumed = nullptr);

}  // namespace engine::core
