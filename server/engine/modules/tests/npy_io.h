// Minimal .npy reading and writing for the parity probe: little-endian float32 and int32, C order.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::modules::test {

// Keeps the element data as raw bytes next to its type string; floats() and ints() check that
// string before copying, so asking for the wrong type throws instead of reinterpreting bits.
struct NpyArray {
    std::vector<int64_t> shape;
    std::string descr;        // "<f4" or "<i4"
    std::vector<char> bytes;  // element data

    std::vector<float> floats() const {
        if (descr != "<f4") throw std::runtime_error("npy array is not float32");
        std::vector<float> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), bytes.size());
        return v;
    }
    std::vector<int32_t> ints() const {
        if (descr != "<i4") throw std::runtime_error("npy array is not int32");
        std::vector<int32_t> v(bytes.size() / 4);
        std::memcpy(v.data(), bytes.data(), bytes.size());
        return v;
    }
};

// Parses the header by text search rather than as a Python literal, so it relies on the usual
// spacing and single quotes. Throws when the file can't be opened, has the wrong magic, isn't
// marked as C order or ends before its data.
inline NpyArray read_npy(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    char magic[8];
    in.read(magic, 8);
    if (std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error("not an npy file: " + path);
    uint32_t header_len = 0;
    // Format version 1 stores the header length in two bytes, later versions in four. The bytes
    // are read straight into the integer, which assumes a little-endian host.
    if (magic[6] == 1) {
        uint16_t len16 = 0;
        in.read(reinterpret_cast<char*>(&len16), 2);
        header_len = len16;
    } else {
        in.read(reinterpret_cast<char*>(&header_len), 4);
    }
    std::string header(header_len, '\0');
    in.read(header.data(), header_len);
    NpyArray a;
    // 10 is the length of the searched text, so descr_at lands on the first character of the type
    // string, such as the < of <f4.
    const auto descr_at = header.find("'descr': '") + 10;
    a.descr = header.substr(descr_at, header.find('\'', descr_at) - descr_at);
    if (header.find("'fortran_order': False") == std::string::npos) throw std::runtime_error("fortran order: " + path);
    const auto open = header.find('(', header.find("'shape'"));
    const std::string dims = header.substr(open + 1, header.find(')', open) - open - 1);
    int64_t count = 1;
    size_t pos = 0;
    while (pos < dims.size()) {
        const size_t comma = dims.find(',', pos);
        const std::string item = dims.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Skips pieces without digits. "(2, 3)" gives 2 and 3, so count is 6 and 24 bytes are
        // read; "(5,)" gives only 5; "()" gives no dimensions and leaves count at 1, a scalar.
        if (item.find_first_of("0123456789") != std::string::npos) {
            a.shape.push_back(std::stoll(item));
            count *= a.shape.back();
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    a.bytes.resize(static_cast<size_t>(count) * 4);
    in.read(a.bytes.data(), static_cast<std::streamsize>(a.bytes.size()));
    if (!in) throw std::runtime_error("truncated npy file: " + path);
    return a;
}

// Writes the values as a one-dimensional array, so a caller's original shape is not kept.
inline void write_npy(const std::string& path, const std::vector<float>& values) {
    std::string header =
        "{'descr': '<f4', 'fortran_order': False, 'shape': (" + std::to_string(values.size()) + ",), }";
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary);
    // The explicit length is needed because the version bytes end in a zero, which would cut the
    // literal short if it were treated as a C string.
    out.write("\x93NUMPY\x01\x00", 8);
    const auto len = static_cast<uint16_t>(header.size());
    out.write(reinterpret_cast<const char*>(&len), 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
    // A failed open is reported here too, since writes to a failed stream do nothing and leave its
    // error state set.
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace engine::modules::test
