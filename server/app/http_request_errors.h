// The faults of reading a request that are the client's, each carrying the status the connection answers
// with. Anything else the reading throws is answered 500. Plain exception types; thread safe.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvel::server {

// A client that did not deliver its request in time (408, type "request_timeout"). `request_started`
// tells whether any byte of it had arrived: only then is there a client to answer; otherwise the
// connection is just closed.
class RequestTimeoutError : public std::runtime_error {
public:
    RequestTimeoutError(const std::string& message, bool request_started)
        : std::runtime_error(message), request_started_(request_started) {}
    bool request_started() const { return request_started_; }

private:
    bool request_started_;
};

// A request the server will not take as framed or sized: 400 (a malformed head or framing, or a
// connection closed before the request ended), 413 (over the body limit), 431 (a head over its limit)
// or 501 (a transfer coding the server does not implement).
class HttpRequestError : public std::runtime_error {
public:
    HttpRequestError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }
    // "not_implemented" for 501, else "invalid_request_error".
    const char* type() const { return status_ == 501 ? "not_implemented" : "invalid_request_error"; }

private:
    int status_;
};

}  // namespace quorvel::server
