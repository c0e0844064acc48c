// Standard Base64 (RFC 4648 alphabet, "=" padding) for the audio that pages receive as "wavB64".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvane {

std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace halvane
