// The integer conversions are our own scan rather than calls to strtol and friends, because the
// ranges differ from the host's (a 32-bit unsigned long) and the text is a view that need not be
// NUL-terminated. The float conversion leaves the digits to strtof, whose rounding and notations
// (hexadecimal, inf, nan) are exactly what is wanted.
#include "engine/core/number_parsing.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace engine::core {
namespace {

// An optional sign and the magnitude of a run of decimal digits, as strto* reads them.
struct DecimalScan {
    bool has_digits = false;
    bool negative = false;
    bool beyond_64_bits = false;
    uint64_t magnitude = 0;
    std::size_t end = 0;  // index just past the last digit
};

DecimalScan scan_decimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    DecimalScan scan;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        scan.negative = text[i] == '-';
        ++i;
    }
    const std::size_t digits_begin = i;
    // Like strto*, the scan goes on over every digit even after the value overflowed, so that the
    // consumed count covers the whole number.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (scan.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            scan.beyond_64_bits = true;
        } else {
            scan.magnitude = scan.magnitude * 10 + digit;
        }
    }
    scan.has_digits = i > digits_begin;
    scan.end = i;
    return scan;
}

template <typename Signed>
Signed parse_signed_prefix(std::string_view text, std::size_t* consumed, const char* invalid_text,
                           const char* range_text) {
    const DecimalScan scan = scan_decimal(text);
    if (!scan.has_digits) {
        throw std::invalid_argument(invalid_text);
    }
    const auto max_magnitude = static_cast<uint64_t>(std::numeric_limits<Signed>::max());
    const uint64_t limit = scan.negative ? max_magnitude + 1 : max_magnitude;
    if (scan.beyond_64_bits || scan.magnitude > limit) {
        throw std::out_of_range(range_text);
    }
    if (consumed != nullptr) {
        *consumed = scan.end;
    }
    // Two's-complement negation in unsigned arithmetic, so that the most negative value needs no
    // special case.
    const uint64_t bits = scan.negative ? 0 - scan.magnitude : scan.magnitude;
    return static_cast<Signed>(static_cast<int64_t>(bits));
}

}  // namespace

int32_t parse_stoi_prefix(std::string_view text, std::size_t* consumed) {
    return parse_signed_prefix<int32_t>(text, consumed, "invalid stoi argument", "stoi argument out of range");
}

int64_t parse_stoll_prefix(std::string_view text, std::size_t* consumed) {
    return parse_signed_prefix<int64_t>(text, consumed, "invalid stoll argument", "stoll argument out of range");
}

uint32_t parse_stoul_prefix(std::string_view text, std::size_t* consumed) {
    const DecimalScan scan = scan_decimal(text);
    if (!scan.has_digits) {
        throw std::invalid_argument("invalid stoul argument");
    }
    if (scan.beyond_64_bits || scan.magnitude > std::numeric_limits<uint32_t>::max()) {
        throw std::out_of_range("stoul argument out of range");
    }
    if (consumed != nullptr) {
        *consumed = scan.end;
    }
    const auto magnitude = static_cast<uint32_t>(scan.magnitude);
    return scan.negative ? static_cast<uint32_t>(0u - magnitude) : magnitude;
}

float parse_stof_prefix(std::string_view text, std::size_t* consumed) {
    const std::string terminated(text);
    const char* begin = terminated.c_str();
    char* end = nullptr;
    const int saved_errno = errno;
    errno = 0;
    const float value = std::strtof(begin, &end);
    const bool range_error = errno == ERANGE;
    errno = saved_errno;
    if (end == begin) {
        throw std::invalid_argument("invalid stof argument");
    }
    if (range_error) {
        throw std::out_of_range("stof argument out of range");
    }
    if (consumed != nullptr) {
        *consumed = static_cast<std::size_t>(end - begin);
    }
    return value;
}

}  // namespace engine::core
