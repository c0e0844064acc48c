/*
 * Runs a table of header sets through origin_guard_refusal, each with a configured bind address
 * and a CORS setting, and checks whether a refusal comes back. The requests carry headers and
 * nothing else, so the verdict rests on those three inputs. The reason held in a refusal is not
 * compared.
 */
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
        std::string configured_host;
        std::string cors;
        bool refused;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", "", false},
        {{{"host", "127.0.0.1:8080"}}, "127.0.0.1", "", false},
        {{{"host", "LocalHost:8080"}}, "127.0.0.1", "", false},
        {{{"host", "[::1]:8080"}}, "127.0.0.1", "", false},
        {{{"host", "10.1.2.3"}}, "127.0.0.1", "", false},
        {{{"host", "evil.example:8080"}}, "127.0.0.1", "", true},
        {{{"host", "evil.example:8080"}}, "127.8.9.10", "", true},
        {{{"host", "evil.example"}}, "127.0.0.1", "*", true},
        {{{"host", "127.0.0.1.nip.io:8080"}}, "127.0.0.1", "", true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://127.0.0.1:8080"}}, "127.0.0.1", "", false},
        {{{"host", "127.0.0.1:8080"}, {"origin", "http://localhost:8080"}}, "127.0.0.1", "", true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "https://page.example"}}, "127.0.0.1", "", true},
        {{{"host", "127.0.0.1:8080"}, {"origin", "https://page.example"}}, "127.0.0.1", "*", false},
        {{{"origin", "null"}}, "127.0.0.1", "", true},
        // Bound to an address other machines reach: the user's own DNS name passes, foreign pages do not.
        {{{"host", "studio.lan:8080"}}, "192.168.1.20", "", false},
        {{{"host", "studio.lan:8080"}}, "0.0.0.0", "", false},
        {{{"host", "studio.lan:8080"}, {"origin", "http://studio.lan:8080"}}, "0.0.0.0", "", false},
        {{{"host", "studio.lan:8080"}, {"origin", "https://page.example"}}, "0.0.0.0", "", true},
    };
    for (const Case& c : cases) {
        const auto refusal = origin_guard_refusal(with_headers(c.headers), c.configured_host, c.cors);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << (c.headers.empty() ? "" : c.headers.begin()->second) << " on " << c.configured_host;
    }
}

}  // namespace
}  // namespace quorvel::server
