# mellorin_add_tests(<target> SOURCES <files...> [LIBS <libs...>])
# Builds one GoogleTest executable and registers each of its test cases with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)


function(mellorin_add_tests target)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
