# Finds the libraries the server links. ggml comes from the per-user cache that scripts/setup fills;
# everything else from Debian packages.
if(NOT DEFINED MELLORIN_GGML_PREFIX)
    if(DEFINED ENV{MELLORIN_GGML_PREFIX})
        set(MELLORIN_GGML_PREFIX "$ENV{MELLORIN_GGML_PREFIX}")
    else()
        message(FATAL_ERROR "MELLORIN_GGML_PREFIX is not set: run scripts/setup, then build through scripts/build")
    endif()
endif()
list(PREPEND CMAKE_PREFIX_PATH "${MELLORIN_GGML_PREFIX}")
# A build folder configured against another ggml cache (other CPU options) must not keep finding that one.
if(ggml_DIR AND NOT ggml_DIR STREQUAL "${MELLORIN_GGML_PREFIX}/lib/cmake/ggml")
    unset(ggml_DIR CACHE)
endif()
find_package(ggml 0.23 REQUIRED)
find_package(cJSON CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(YAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)

# The published Silero voice-activity model (ONNX) that scripts/setup fetches; builds and tests convert it
# with tools/silero_vad/convert_onnx.py. It may be missing, and each user says what it then goes without.
set(MELLORIN_SILERO_ONNX "$ENV{HOME}/.cache/mellorin/npm/silero-vad/silero_vad_v5.onnx")
