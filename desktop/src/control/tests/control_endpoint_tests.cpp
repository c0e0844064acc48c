// The control endpoint over real loopback HTTP: routes, methods, the refusal of browser and rebinding
// requests, and the bind failure of a port in use.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "control/control_endpoint.h"

namespace halvane::control {
namespace {

// Runs a real server for each HTTP test and counts how often each action is reached, so a test can
// tell a request that was answered from one that also acted. The counters are atomic because the
// server calls the actions on its own threads. They are declared before the endpoint and so
// destroyed after it, which keeps them alive until its destructor has joined the server thread.
// Most checks go through an httplib client, but requests that need exact bytes go through
// `exchange`, which writes to a plain socket.
struct Endpoint {
    std::atomic<int> toggles{0};
    std::atomic<int> speaks{0};
    ControlEndpoint endpoint{ControlActions{[this] {
                                                nlohmann::ordered_json result;
                                                result["ok"] = true;
                                                result["phase"] = "recording";
                                                ++toggles;
                                                return result;
                                            },
                                            [this] { ++speaks; }}};
    // Port 0 lets the system pick a free port, so a test does not depend on a fixed one being
    // unused.
    Endpoint() { EXPECT_TRUE(endpoint.start(0)); }
    httplib::Client client() { return httplib::Client("127.0.0.1", endpoint.port()); }
};

TEST(ControlEndpoint, routes_answer_as_specified) {
    Endpoint e;
    auto client = e.client();
    // The query string and the body must not affect routing or the result.
    auto toggled = client.Post("/toggle?x=1", "ignored", "text/plain");
    ASSERT_TRUE(toggled);
    EXPECT_EQ(toggled->status, 200);
    // The text is compared whole: ordered_json keeps insertion order, so "ok" comes before "phase"
    // as the action set them.
    EXPECT_EQ(toggled->body, R"({"ok":true,"phase":"recording"})");
    EXPECT_EQ(toggled->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    auto spoke = client.Post("/speak");
    ASSERT_TRUE(spoke);
    EXPECT_EQ(spoke->body, "ok");

    auto get = client.Get("/toggle");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->get_header_value("Allow"), "POST");
    EXPECT_EQ(client.Get("/")->status, 404);
    EXPECT_EQ(client.Post("/other")->status, 404);
    // Still one each: the 405 and the two 404 answers ran no action.
    EXPECT_EQ(e.toggles, 1);
    EXPECT_EQ(e.speaks, 1);
}

// Sends `request` as it is and returns everything the endpoint answers until it closes the connection.
std::string exchange(std::uint16_t port, const std::string& request) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    if (::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(sock, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[4096];
        // recv gives 0 when the peer closes and -1 on an error, and both end the loop. The request
        // must therefore ask for "Connection: close", or the loop would wait on a connection that
        // is kept alive.
        for (ssize_t n; (n = ::recv(sock, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
    }
    ::close(sock);
    // Empty when connecting or sending failed, which no expected status line matches.
    return answer;
}

// What curl -X POST and other small clients send: no body and no Content-Length.
TEST(ControlEndpoint, requests_without_a_declared_body_are_answered) {
    Endpoint e;
    struct Case {
        std::string request_line;
        std::string expected_status_line;
    };
    // The path is judged before the method: PUT on an unknown path is 404, while DELETE on a known
    // one is 405.
    const Case cases[] = {
        {"POST /toggle HTTP/1.1", "HTTP/1.1 200 OK"},
        {"POST /speak HTTP/1.1", "HTTP/1.1 200 OK"},
        {"POST /other HTTP/1.1", "HTTP/1.1 404 Not Found"},
        {"DELETE /speak HTTP/1.1", "HTTP/1.1 405 Method Not Allowed"},
        {"PUT /other HTTP/1.1", "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        std::string answer =
            exchange(e.endpoint.port(), c.request_line + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(answer.starts_with(c.expected_status_line + "\r\n")) << c.request_line << "\n---\n" << answer;
    }
    EXPECT_EQ(e.toggles, 1);
    EXPECT_EQ(e.speaks, 1);
}

// A declared body is read and dropped, so the next request on a kept-alive connection is read as one.
TEST(ControlEndpoint, a_request_body_does_not_spill_into_the_next_request) {
    Endpoint e;
    auto client = e.client();
    client.set_keep_alive(true);
    // Bytes of "ignored body" left unread would be taken for the start of the next request line.
    // The empty body in the middle covers a declared length of 0.
    for (const char* body : {"ignored body", "", "another"}) {
        auto answer = client.Post("/speak", body, "text/plain");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "ok");
    }
    EXPECT_EQ(e.speaks, 3);
}

TEST(ControlEndpoint, requests_from_web_pages_or_foreign_host_names_are_refused) {
    Endpoint e;
    auto client = e.client();
    // Browsers send the Origin "null" for pages without a usable origin, so that value must be
    // refused as well. The last Host begins with a loopback address, which shows that a matching
    // prefix is not enough.
    const httplib::Headers refused[] = {{{"Origin", "https://example.com"}},
                                        {{"Origin", "null"}},
                                        {{"Host", "evil.example:7424"}},
                                        {{"Host", "127.0.0.1.evil.example"}}};
    for (const auto& headers : refused) {
        auto answer = client.Post("/toggle", headers, "", "text/plain");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 403);
    }
    // The refusal comes before the action, so no dictation was toggled.
    EXPECT_EQ(e.toggles, 0);
    // The port in Host is not compared with the bound one: 7424 passes although the system picked
    // the port. Letter case does not matter either.
    for (const char* host : {"localhost:7424", "127.0.0.1", "[::1]:7424", "LOCALHOST"}) {
        auto answer = client.Post("/speak", {{"Host", host}}, "", "text/plain");
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200) << host;
    }
}

TEST(ControlEndpoint, a_port_in_use_is_reported_and_not_fatal) {
    Endpoint first;
    ControlEndpoint second{ControlActions{[] { return nlohmann::ordered_json::object(); }, [] {}}};
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(second.start(first.endpoint.port()));
    std::string log = ::testing::internal::GetCapturedStderr();
    // Only the prefix is compared, since the rest is the error's own text.
    EXPECT_TRUE(log.starts_with("[halvane] control endpoint :" + std::to_string(first.endpoint.port()) + ": ")) << log;
}

TEST(LoopbackHost, names_and_addresses) {
    for (const char* yes : {"localhost", "127.0.0.1:80", "127.1.2.3", "[::1]", "[::1]:8080"}) {
        EXPECT_TRUE(is_loopback_host(yes)) << yes;
    }
    // The refused values include an octet above 255, a colon with no port after it and text that
    // follows the closing bracket.
    for (const char* no : {"", "example.com", "10.0.0.1", "127.0.0.1.nip.io", "localhost.evil", "[::2]", "127.0.0.256",
                           "localhost:", "[::1]x"}) {
        EXPECT_FALSE(is_loopback_host(no)) << no;
    }
}

}  // namespace
}  // namespace halvane::control
