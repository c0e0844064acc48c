#!/usr/bin/env bash
# Builds and runs the libFuzzer target of the server's request path (request line, headers, body
# framing, Content-Length and chunked bodies, live bodies, multipart forms) with AddressSanitizer and UBSan.
#   tools/fuzz/run_http_request_fuzzer.sh [seconds, default 300] [extra libFuzzer arguments...]
# Needs clang and libclang-rt-14-dev (scripts/setup installs them). Not part of CI.
# Crashes are written to the work folder; turn each into a regression test of the parser.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-300}
shift || true
work=${MELLORIN_FUZZ_DIR:-$root/build-fuzz/http_request}
mkdir -p "$work/corpus" "$work/artifacts"

sources=(
    server/app/http_connection.cpp server/app/http_request_reader.cpp server/app/http_response.cpp
    server/app/chunked_body_reader.cpp server/app/hex_digit.cpp server/app/json_writer.cpp
    server/app/multipart_form.cpp server/app/request_body_reader.cpp
    server/engine/io/json_value.cpp server/engine/core/number_parsing.cpp server/engine/core/text_utils.cpp
)
binary="$work/http_request_fuzzer"
(cd "$root" && clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I server -I server/app/tests "${sources[@]}" tools/fuzz/http_request_fuzzer.cpp -lcjson -o "$binary")

# A few well-formed seeds so the fuzzer starts inside the interesting paths.
seed() { printf '%b' "$2" > "$work/corpus/$1"; }
seed get '\x07GET /health?channels=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n'
seed post '\x20POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello'
seed live '\x03POST /v1/audio/transcriptions/live HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\nt: 1\r\n\r\n'
seed chunked '\x05POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n3;e\r\nabc\r\n2\r\nde\r\n0\r\n\r\n'
seed early '\x09POST /x HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nTransfer-Encoding: chunked\r\n\r\n3e\r\n--B\r\nContent-Disposition: form-data; name=file\r\n\r\nxyz\r\n--B--\r\n\r\n0\r\n\r\n'
seed multipart '\xffPOST /stream?text/event-stream HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 64\r\n\r\n--B\r\nContent-Disposition: form-data; name="f"; filename=a\r\n\r\nxyz\r\n--B--\r\n'

# Run inside the work folder: with -jobs, libFuzzer writes its fuzz-N.log files to the current folder.
cd "$work"
"$binary" "$work/corpus" -artifact_prefix="$work/artifacts/" -max_total_time="$seconds" -max_len=65536 \
    -rss_limit_mb=2048 "$@"
