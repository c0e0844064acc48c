// Option values are text; a missing name and an empty value are the same absence, so that a client
// can clear an option by sending it empty.
#include "engine/runtime/option_accessors.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <random>
#include <stdexcept>

#include "engine/core/number_parsing.h"
#include "engine/runtime/request_refusal.h"

namespace engine::runtime {
namespace {

std::runtime_error option_error(std::string_view name, std::string_view problem) {
    return std::runtime_error(std::string(name) + std::string(problem));
}

// The conversions' own failures carry no option name: they are rethrown, with their kinds kept, as texts
// that name the option, so that a client can tell which of its options is wrong.
template <typename Parse>
auto named_conversion(std::string_view name, std::string_view invalid_problem, Parse parse) {
    try {
        return parse();
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument(std::string(name) + std::string(invalid_problem));
    } catch (const std::out_of_range&) {
        throw std::out_of_range(std::string(name) + " is out of range");
    }
}

// A value whose leading number, read in floating notation, lies beyond every integer an option takes
// ("1e+308": JSON numbers from 2^53 up arrive as such text). Integer readers stop at its 'e' or '.', so
// without this test it would read as a small number or as a malformed one instead of as too large.
bool beyond_integer_range(std::string_view value) {
    constexpr float kInt64Bound = 9.2233720368547758e18f;
    try {
        return !(std::fabs(core::parse_stof_prefix(value)) < kInt64Bound);
    } catch (const std::out_of_range&) {
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

bool starts_with_minus_after_space(std::string_view value) {
    std::size_t i = 0;
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) {
        ++i;
    }
    return i < value.size() && value[i] == '-';
}

}  // namespace

std::optional<FoundOption> find_option(const OptionMap& values, OptionNames names) {
    std::optional<FoundOption> found;
    for (std::string_view name : names) {
        const auto entry = values.find(std::string(name));
        if (entry == values.end() || entry->second.empty()) {
            continue;
        }
        if (!found) {
            found = FoundOption{std::string(name), entry->second};
        } else if (entry->second != found->value) {
            throw std::runtime_error("conflicting option values for " + found->name + " and " + std::string(name));
        }
    }
    return found;
}

std::optional<std::string> option_string(const OptionMap& values, OptionNames names) {
    auto found = find_option(values, names);
    if (!found) return std::nullopt;
    return std::move(found->value);
}

bool parse_bool_option(std::string_view value, std::string_view name) {
    if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
    if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    throw option_error(name, " must be true/false, yes/no, on/off, or 1/0");
}

int64_t parse_int64_option(std::string_view value, std::string_view name) {
    std::size_t consumed = 0;
    const int64_t result =
        named_conversion(name, " must be an integer", [&] { return core::parse_stoll_prefix(value, &consumed); });
    if (consumed != value.size()) {
        if (beyond_integer_range(value)) {
            throw std::out_of_range(std::string(name) + " is out of range");
        }
        throw option_error(name, " must be an integer");
    }
    return result;
}

std::optional<int64_t> option_int64(const OptionMap& values, OptionNames names) {
    const auto found = find_option(values, names);
    if (!found) return std::nullopt;
    return parse_int64_option(found->value, found->name);
}

std::optional<int32_t> option_int(const OptionMap& values, OptionNames names) {
    const auto found = find_option(values, names);
    if (!found) return std::nullopt;
    const int64_t result = parse_int64_option(found->value, found->name);
    if (result < INT32_MIN || result > INT32_MAX) {
        throw option_error(found->name, " is outside int range");
    }
    return static_cast<int32_t>(result);
}

std::optional<uint32_t> option_uint(const OptionMap& values, OptionNames names) {
    const auto found = find_option(values, names);
    if (!found) return std::nullopt;
    // The C conversion would accept "-1" as 4294967295.
    if (starts_with_minus_after_space(found->value)) {
        throw option_error(found->name, " must be an unsigned integer");
    }
    std::size_t consumed = 0;
    const uint32_t result = named_conversion(found->name, " must be an unsigned integer",
                                             [&] { return core::parse_stoul_prefix(found->value, &consumed); });
    if (consumed != found->value.size()) {
        if (beyond_integer_range(found->value)) {
            throw std::out_of_range(found->name + " is out of range");
        }
        throw option_error(found->name, " must be an unsigned integer");
    }
    return result;
}

float parse_float_option(std::string_view value, std::string_view name) {
    std::size_t consumed = 0;
    const float result =
        named_conversion(name, " must be a float", [&] { return core::parse_stof_prefix(value, &consumed); });
    if (consumed != value.size()) {
        throw option_error(name, " must be a float");
    }
    // "inf" and "nan" are numbers to the C conversion, but no option means anything by them: a NaN
    // temperature, for one, turns every sample into noise.
    if (!std::isfinite(result)) {
        throw option_error(name, " must be a finite number");
    }
    return result;
}

std::optional<float> option_float(const OptionMap& values, OptionNames names) {
    const auto found = find_option(values, names);
    if (!found) return std::nullopt;
    return parse_float_option(found->value, found->name);
}

int64_t option_positive_int64(const OptionMap& values, OptionNames names, int64_t default_value) {
    const auto found = find_option(values, names);
    if (!found) return default_value;
    const int64_t result = parse_int64_option(found->value, found->name);
    if (result < 1) {
        throw option_error(found->name, " must be positive");
    }
    return result;
}

uint64_t option_megabytes(const OptionMap& values, OptionNames names, uint64_t default_bytes) {
    // These sizes become ggml context pools and arenas: ggml ends the process when it cannot
    // allocate one, so a size no machine of ours could grant is refused here, as an option error.
    constexpr int64_t kMaxMegabytes = kMaxOptionMegabytes;
    const auto found = find_option(values, names);
    if (!found) return default_bytes;
    const int64_t megabytes = parse_int64_option(found->value, found->name);
    // Both are the client's mistake, answered as such rather than as a failure of the server.
    if (megabytes < 1) {
        throw RequestRefusal(found->name + " must be positive");
    }
    if (megabytes > kMaxMegabytes) {
        throw RequestRefusal(found->name + " is too large");
    }
    return static_cast<uint64_t>(megabytes) << 20;
}

assets::TensorStorageType weight_type_option(const OptionMap& values, const std::string& name) {
    const auto found = values.find(name);
    if (found == values.end()) {
        return assets::TensorStorageType::native;
    }
    const assets::TensorStorageType type = assets::parse_tensor_storage_type(found->second);
    switch (type) {
        case assets::TensorStorageType::native:
        case assets::TensorStorageType::f32:
        case assets::TensorStorageType::f16:
        case assets::TensorStorageType::bf16:
        case assets::TensorStorageType::q8_0:
            return type;
        default:
            throw std::runtime_error(name + " currently supports only native, f32, f16, bf16, and q8_0");
    }
}

uint32_t random_seed() {
    std::random_device device;
    const auto clock_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return static_cast<uint32_t>(device()) ^ static_cast<uint32_t>(clock_ns);
}

std::optional<int64_t> text_chunk_size_option(const OptionMap& values) {
    const auto found = find_option(values, {"text_chunk_size", "chunk_size"});
    if (!found) return std::nullopt;
    // The whole value: read by its start, "1e3" would cut the text into one-character chunks.
    const int64_t budget = parse_int64_option(found->value, found->name);
    if (budget < 1) {
        throw option_error(found->name, " must be positive");
    }
    return budget;
}

}  // namespace engine::runtime
