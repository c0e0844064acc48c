// A request that the model refuses for what it asks (an unsafe file name, a voice name with a folder
// part, an empty text), as opposed to a failure of the server or the model: the server answers it with
// 400 instead of 500. The message is one line and never quotes file contents.
#pragma once

#include <stdexcept>
#include <string>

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

}  // namespace engine::runtime
