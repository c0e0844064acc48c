# mellorin_add_tests(<target> SOURCES <files...> [LIBS <libs...>] [LABEL <label>])
# Builds one GoogleTest executable and registers each of its test cases with CTest under one label
# (unit when none is given), so that a developer runs one kind with `ctest -L <label>`:
#   unit   one component in process, or against a loopback stand-in; no model weights, no display
#   model  a model family or graph module on generated or real weights, and parity with torch, numpy,
#          gguf-py or onnxruntime on the same input
#   gui    the desktop program or its pages under a virtual display or in headless Chromium
#   e2e    the real programs end to end (mellorin_server on loopback, halvane with it) or a real outside
#          service (the S3 gateway)
find_package(GTest REQUIRED)
include(GoogleTest)


function(mellorin_add_tests target)
    cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS ${ARG_LABEL})
endfunction()
