// Reading hexadecimal digits, shared by the chunk-size lines of chunked bodies and the percent escapes
// of upload names. ASCII only, whatever the process locale.
#pragma once

namespace quorvel::server {

// The value 0-15 of an ASCII hexadecimal digit (either case), or -1 for any other byte.
int hex_digit_value(char c);

}  // namespace quorvel::server
