/*
 * Runs serve_http on real loopback sockets and checks the raw bytes clients receive, the stop
 * sequence and behaviour at the socket level. The fixture serves on its own thread with a scripted
 * handler, while the test thread plays the client and ends the serve loop through an atomic flag.
 * Counters touched while requests run are atomic; the plain fields are read only after the server
 * thread is joined. The last two tests work without the fixture, on the platform socket calls and
 * on serve_http's setup errors.
 */
#include "app/http_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

#include "app/http_limits.h"
#include "app/http_response.h"
#include "app/platform/posix_socket.h"
#include "engine/io/json_writer.h"
#include "loopback_client.h"
#include "test_support/thrown_message.h"

namespace quorvel::server {
namespace {

using engine::testing::thrown_message;
using testing::http_exchange;
using testing::LoopbackClient;

// Answers /health, a long stream on /endless, and echoes a live body as one event per read.
class TestHandler : public IHttpHandler {
public:
    // `started - finished` is the number of requests inside this call. A stream body runs after
    // the call has returned, so it is not counted.
    HttpResponse handle(const HttpRequest& request) override {
        ++started;
        HttpResponse response = answer(request);
        ++finished;
        return response;
    }
    LiveIngestLimits live_ingest_limits(const HttpRequest& /*request*/) override {
        LiveIngestLimits limits;
        limits.idle_timeout_ms = 5000;
        return limits;
    }
    void begin_stop() override {
        stop_begun_at = std::chrono::steady_clock::now();
        running_at_begin_stop = started - finished;
    }
    void finish_stop(std::chrono::steady_clock::time_point deadline) override {
        stop_deadline = deadline;
        running_at_finish_stop = started - finished;
    }

    // Plain fields, not atomics: the stop hooks write them, and the test reads them after
    // stop_server has joined the server thread.
    std::chrono::steady_clock::time_point stop_begun_at;
    std::chrono::steady_clock::time_point stop_deadline;
    // -1 shows that the hook never ran, since a real count is zero or more.
    int running_at_begin_stop = -1;
    int running_at_finish_stop = -1;
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<int> stream_writes_failed{0};
    std::atomic<int> slow_ms{0};

private:
    HttpResponse answer(const HttpRequest& request) {
        // The delay comes before the path is looked at, so it slows every request while slow_ms is
        // positive.
        if (slow_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms.load()));
        }
        if (request.path == "/endless") {
            HttpResponse response;
            response.content_type = "text/event-stream";
            // Each event is 65544 bytes, so the whole stream is about 6.5 GB. That is far more
            // than socket buffers hold, so a write must fail once the client is gone.
            response.stream_body = [this](HttpStreamWriter& writer) {
                const std::string event = "data: " + std::string(65536, 'x') + "\n\n";
                try {
                    for (int i = 0; i < 100000; ++i) {
                        writer.write(event);
                    }
                } catch (...) {
                    // Counted for the test, then rethrown so that the server sees the failed write
                    // too.
                    ++stream_writes_failed;
                    throw;
                }
            };
            return response;
        }
        if (request.body_stream != nullptr) {
            HttpResponse response;
            response.content_type = "text/event-stream";
            // The lambda runs after handle has returned, so it copies the pointer instead of
            // holding a reference to the request. The stream itself must live until the answer
            // ends.
            std::istream* body = request.body_stream;
            response.stream_body = [body](HttpStreamWriter& writer) {
                char piece[4];
                // A read that hits the end fails but may still have delivered bytes, and gcount
                // keeps that tail. For "abcde" the loop writes "abcd", then "e", then stops on a
                // count of 0.
                while (body->read(piece, sizeof(piece)) || body->gcount() > 0) {
                    writer.write("data: " + std::string(piece, static_cast<std::size_t>(body->gcount())) + "\n\n");
                }
            };
            return response;
        }
        return make_json_response(R"({"status":"ok","path":)" + engine::io::json::json_string_literal(request.path) +
                                  "}");
    }
};

// Members are used by both the test thread and the server thread, so the server must be joined
// before the fixture is destroyed.
class Listener : public ::testing::Test {
protected:
    void start(uint64_t max_request_body_bytes = kDefaultMaxRequestBodyBytes) {
        // Chosen on the test thread before the server starts, so clients know the port at once.
        // start() returns without waiting for the socket to listen.
        port = testing::free_loopback_port();
        server = std::thread([this, max_request_body_bytes] {
            // An exception leaving a std::thread would end the process. Here it becomes text to
            // compare after the join, "no error" when nothing was thrown.
            serve_error = thrown_message([&] {
                serve_http(
                    "127.0.0.1", port, handler, [this] { return stop.load(); }, max_request_body_bytes);
            });
        });
    }
    // May be called twice: a test can stop early to inspect results, and the call from TearDown
    // then finds nothing left to join.
    void stop_server() {
        stop = true;
        if (server.joinable()) {
            server.join();
        }
    }
    void TearDown() override { stop_server(); }

    TestHandler handler;
    std::atomic<bool> stop{false};
    std::thread server;
    std::string serve_error;
    int port = 0;
};

TEST_F(Listener, answers_requests_on_loopback_and_stops_on_request) {
    start();
    const std::string answer = http_exchange(port, "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"status":"ok","path":"/health"})"));
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);

    const std::string refused = http_exchange(port, "POST /x HTTP/1.1\r\nContent-Length: 1x\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(
        refused.ends_with(R"({"error":{"message":"invalid Content-Length header","type":"invalid_request_error"}})"));

    stop_server();
    EXPECT_EQ(serve_error, "no error");
}

TEST_F(Listener, a_client_that_hangs_up_mid_stream_does_not_stop_the_server) {
    start();
    {
        LoopbackClient client(port);
        client.send("GET /endless HTTP/1.1\r\n\r\n");
        // Most of the stream is still to come when the client resets, so the failure strikes while
        // the handler's lambda is writing.
        EXPECT_TRUE(client.receive(100000).starts_with("HTTP/1.1 200 OK\r\n"));
        client.reset();
    }
    // The process survived the broken pipe (no SIGPIPE); the server still answers.
    EXPECT_TRUE(http_exchange(port, "GET /health HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
    // The server may notice the reset late, so it is stopped before the count is read.
    stop_server();
    EXPECT_EQ(handler.stream_writes_failed, 1);
}

TEST_F(Listener, a_refused_body_is_answered_even_while_the_client_is_still_sending) {
    start(16);
    LoopbackClient client(port);
    // Only 50000 of the 1000000 declared bytes are ever sent, so a server that waited for the
    // whole body would never answer.
    client.send("POST /x HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n" + std::string(50000, 'b'));
    const std::string answer = client.receive();
    EXPECT_TRUE(answer.ends_with(
        R"({"error":{"message":"request body exceeds the maximum of 16 bytes","type":"invalid_request_error"}})"))
        << answer;
}

TEST_F(Listener, a_client_that_sends_its_whole_body_before_reading_still_reads_an_early_answer) {
    // Answered from the head (413) and, chunked, from the framing fault on its first line: the client
    // writes megabytes more before it reads, as many clients do, and must get the answer, not a reset.
    start(1 << 20);
    // 8 MiB against a limit of 1 MiB, so the first case is refused on its declared length. In the
    // second, "zz" is no hexadecimal chunk size.
    const std::string rest(8 << 20, 'b');
    const std::pair<std::string, std::string> cases[] = {
        {"POST /x HTTP/1.1\r\nContent-Length: " + std::to_string(rest.size()) + "\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
        {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request\r\n"},
    };
    for (const auto& [head, status_line] : cases) {
        LoopbackClient client(port);
        client.send(head);
        EXPECT_NO_THROW(client.send(rest)) << head;
        EXPECT_TRUE(client.receive().starts_with(status_line)) << head;
    }
}

TEST_F(Listener, a_live_body_is_read_from_the_socket_while_the_answer_streams) {
    start();
    LoopbackClient client(port);
    client.send("POST /v1/audio/transcriptions/live?model=x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunks of 3 and 2 bytes need not match the handler's reads of 4: the events expected
    // below are "abcd" and "e".
    client.send("3\r\nabc\r\n");
    client.send("2\r\nde\r\n0\r\n\r\n");
    const std::string answer = client.receive();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) << answer;
    // Each event is one chunk with its size in hexadecimal: "data: abcd" and two newlines make 12
    // bytes, written c, and the event for "e" makes 9.
    EXPECT_TRUE(answer.ends_with("c\r\ndata: abcd\n\n\r\n9\r\ndata: e\n\n\r\n0\r\n\r\n")) << answer;
}

TEST_F(Listener, stopping_waits_for_running_requests_and_wakes_idle_connections) {
    start();
    handler.slow_ms = 300;
    LoopbackClient idle(port);  // connected, sends nothing: its thread waits in the head read
    std::thread slow([&] { http_exchange(port, "GET /slow HTTP/1.1\r\n\r\n"); });
    // Stopping before the request is inside the handler could record 0 running requests, so the
    // test waits for it to start.
    while (handler.started == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop_server();
    // serve_http has returned: no request is still inside the handler.
    EXPECT_EQ(handler.finished.load(), handler.started.load());
    // The idle client sent no request, so its connection ends without a single byte of answer.
    EXPECT_EQ(idle.receive(), "");
    slow.join();
    // The handler's background work was told while the request still ran, and waited for after it
    // under the same bound.
    EXPECT_EQ(handler.running_at_begin_stop, 1);
    EXPECT_EQ(handler.running_at_finish_stop, 0);
    // The deadline must count from the start of the stop. One taken afresh after the slow request
    // would exceed the bound by most of its 300 ms; the lower check leaves 100 ms of slack.
    const auto bound = handler.stop_deadline - handler.stop_begun_at;
    EXPECT_LE(bound, std::chrono::milliseconds(kStopBoundMs));
    EXPECT_GT(bound, std::chrono::milliseconds(kStopBoundMs - 100));
}

TEST_F(Listener, a_burst_of_clients_waits_in_the_queue_while_the_loop_is_busy) {
    // The loop is held in its stop check while the clients connect, as when it is slow to accept under
    // load: the kernel completes every handshake only when the queue is long enough for all of them.
    constexpr int kClients = 64;
    std::atomic<bool> hold{true};
    std::atomic<int> checks{0};
    port = testing::free_loopback_port();
    server = std::thread([&] {
        serve_http(
            "127.0.0.1", port, handler,
            [&] {
                // Raised before the wait, so a nonzero count tells the test that the loop is now
                // held here.
                ++checks;
                while (hold) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return stop.load();
            },
            kDefaultMaxRequestBodyBytes);
    });
    while (checks == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<int> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(testing::start_loopback_connect(port));
    }
    // A dropped handshake is retried by the client only after a second.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
    int connected = 0;
    for (int fd : clients) {
        connected += testing::finish_loopback_connect(fd, deadline) ? 1 : 0;
    }
    EXPECT_EQ(connected, kClients);
    // Must come before stop_server: while held, the check never reads the stop flag, and the join
    // would not return.
    hold = false;
    for (int fd : clients) {
        ::close(fd);
    }
    // The stop check reads this test's locals: the loop must end before they do.
    stop_server();
}

TEST(ListenerRefusal, a_connection_the_server_cannot_serve_gets_its_answer_and_a_clean_close) {
    // What a connection whose thread cannot start receives: the answer whole, then the end of the
    // stream, even though its request was never read.
    const int port = testing::free_loopback_port();
    platform::SocketHandle listener = platform::open_listen_socket("127.0.0.1", port);
    LoopbackClient client(port);
    client.send("POST /v1/tasks/run HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    platform::SocketHandle accepted;
    // An accept call can end without a connection, so it is repeated until one arrives.
    while (platform::accept_connection(listener, 1000, accepted) != platform::AcceptResult::accepted) {
    }
    const std::string answer =
        serialize_response(make_error_response(503, "server cannot start a thread for this connection", "server_busy"));
    // Closing a TCP socket with unread input can send a reset that destroys an answer still in
    // transit. The unread request makes this test cover that case.
    platform::answer_and_close(std::move(accepted), answer);
    EXPECT_EQ(client.receive(), answer);
}

TEST(ListenerSetup, hosts_must_be_ipv4_addresses_and_ports_free) {
    class NoHandler : public IHttpHandler {
        HttpResponse handle(const HttpRequest&) override { return {}; }
        LiveIngestLimits live_ingest_limits(const HttpRequest&) override { return {}; }
    } handler;
    // With this check a serve_http that got past its setup would not return, so each call using it
    // must throw.
    const auto never = [] { return false; };
    EXPECT_EQ(thrown_message([&] { serve_http("localhost", 8080, handler, never, 0); }),
              "server host must be an IPv4 address: localhost");
    EXPECT_EQ(thrown_message([&] { serve_http("::1", 8080, handler, never, 0); }),
              "server host must be an IPv4 address: ::1");

    // An address of no interface here (TEST-NET-1): the system says why.
    EXPECT_EQ(thrown_message([&] { serve_http("192.0.2.1", 8080, handler, never, 0); }),
              "could not bind 192.0.2.1:8080: Cannot assign requested address");

    const int port = testing::free_loopback_port();
    std::atomic<bool> stop{false};
    std::thread first([&] {
        serve_http(
            "127.0.0.1", port, handler, [&] { return stop.load(); }, 0);
    });
    { LoopbackClient wait_until_listening(port); }
    // The client above has connected, so the first server already holds the port when this one
    // tries to bind.
    EXPECT_EQ(thrown_message([&] { serve_http("127.0.0.1", port, handler, never, 0); }),
              "could not bind 127.0.0.1:" + std::to_string(port) +
                  ": the address is already in use; pick another port with --port <port> (MELLORIN_PORT=<port> "
                  "for scripts/run)");
    stop = true;
    first.join();
}

}  // namespace
}  // namespace quorvel::server
