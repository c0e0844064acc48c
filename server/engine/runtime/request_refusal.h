// A request that the model refuses for what it asks (an unsafe file name, a voice name with a folder
// part, an empty text), as opposed to a failure of the server or the model: the server answers it with
// 400 instead of 500. The message is one line and never quotes file contents.
#pragma once

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

namespace engine::runtime {

class RequestRefusal : public std::runtime_error {
public:
    explicit RequestRefusal(const std::string& message) : std::runtime_error(message) {}
};

// A voice the request names and the model does not have. The server answers it like any refusal, with
// the names of the voices the model has added to the message.
class UnknownVoiceRefusal : public RequestRefusal {
public:
    using RequestRefusal::RequestRefusal;
};

// Runs `read`, a step that only reads what the request brings (its options, its audio's layout): any
// failure of it is the request's, and leaves as a RequestRefusal with its message unchanged.
template <typename Read>
decltype(auto) as_request_refusal(Read&& read) {
    try {
        return std::forward<Read>(read)();
    } catch (const RequestRefusal&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw RequestRefusal(error.what());
    }
}

}  // namespace engine::runtime
