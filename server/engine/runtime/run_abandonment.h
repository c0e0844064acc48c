// Whether the run on this thread is still wanted. A server run works for a client that may close its
// connection while the run goes on; a long run (many text or audio chunks) should then end at once and
// free its model rather than finish for nobody. The server installs its check for the calling thread
// while it handles a request; model code asks between its chunks. Without a check installed, a run is
// always wanted. Model code runs on the thread of its request, so a thread-local check reaches it
// without passing through every interface in between.
#pragma once

#include <functional>
#include <stdexcept>

namespace engine::runtime {

// A run ended because its requester has gone.
class RunAbandoned : public std::runtime_error {
public:
    RunAbandoned() : std::runtime_error("the client closed the connection; the run was ended") {}
};

// Installs `client_gone` as the calling thread's check for its lifetime (an empty function installs
// none); scopes nest, the innermost wins.
class ScopedRunAbandonCheck {
public:
    explicit ScopedRunAbandonCheck(std::function<bool()> client_gone);
    ~ScopedRunAbandonCheck();
    ScopedRunAbandonCheck(const ScopedRunAbandonCheck&) = delete;
    ScopedRunAbandonCheck& operator=(const ScopedRunAbandonCheck&) = delete;

private:
    std::function<bool()> check_;
    const std::function<bool()>* previous_;
};

// Throws RunAbandoned when the calling thread's check says that its requester has gone.
void throw_if_run_abandoned();

}  // namespace engine::runtime
