// Helpers shared by the desktop's tests: a private data folder per test and a free loopback port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace halvane::testing {

// A fresh folder named after the running test, removed first if it exists.
inline std::filesystem::path fresh_test_folder(const std::string& prefix) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto folder = std::filesystem::path(::testing::TempDir()) /
                  (prefix + "-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// A loopback port that was free a moment ago, for a child process to listen on. It is drawn below the
// kernel's ephemeral range, so that servers that other tests bind to "any port" cannot take it meanwhile.
inline std::uint16_t free_loopback_port() {
    std::random_device seed;
    std::uniform_int_distribution<int> pick(20000, 32000);
    while (true) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(pick(seed)));
        int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::close(fd);
        if (rc == 0) return ntohs(address.sin_port);
    }
}

}  // namespace halvane::testing
