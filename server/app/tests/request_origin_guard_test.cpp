#include "app/request_origin_guard.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

HttpRequest with_headers(std::unordered_map<std::string, std::string> headers) {
    HttpRequest request;
    request.headers = std::move(headers);
    return request;
}

TEST(RequestOriginGuard, names_other_than_localhost_and_foreign_origins_are_refused) {
    struct Case {
        std::unordered_map<std::string, std::string> headers;
        std::string cors;
        bool refused;
    };
    const Case cases[] = {
        {{}, "", false},
        {{{"host", "127.0.0.1:8080"}}, "", false},
        {{{"host", "LocalHost:8080"}}, "", false},
        {{{"host", "[::1]:8080"}}, "", false},
        {{{"host", "10.1.2.3"}}, "", false},
        {{{"host", "myhost.lan:8080"}}, "", false},  // the configured host
        {{{"host", "evil.example:8080"}}, "", true},
        {{{"host", "evil.example"}}, "*", true},
        {{{"host", "127.0.0.1.nip.io:8080"}}, "", true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, "", false},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://localhost:8080"}}, "", true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "https://page.example"}}, "", true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "https://page.example"}}, "*", false},
        {{{"origin", "null"}}, "", true},
    };
    for (const Case& c : cases) {
        const auto refusal = origin_guard_refusal(with_headers(c.headers), "myhost.lan", c.cors);
        EXPECT_EQ(refusal.has_value(), c.refused) << (c.headers.empty() ? "" : c.headers.begin()->second);
    }
}

}  // namespace
}  // namespace quorvel::server
