// The checks of a model against the route that runs it.
#include "app/route_needs.h"

#include <algorithm>
#include <shared_mutex>

#include "engine/runtime/request_refusal.h"

namespace quorvel::server {
namespace {

using engine::runtime::TaskSpec;
using engine::runtime::VoiceTaskKind;

// "tts", "tts or clon", "tts, clon or vdes".
std::string task_list(std::span<const VoiceTaskKind> tasks) {
    std::string text;
    for (std::size_t k = 0; k < tasks.size(); ++k) {
        if (k > 0) {
            // The separator goes in front of each task but the first: " or " before the last, ", "
            // before those between.
            text += k + 1 == tasks.size() ? " or " : ", ";
        }
        text += engine::runtime::task_kind_name(tasks[k]);
    }
    return text;
}

}  // namespace

void require_route_task(const std::string& id, const TaskSpec& spec, const RouteNeeds& needs) {
    // An empty task list accepts any model, so this test must come before the search, which would
    // find nothing in it.
    if (needs.tasks.empty() || std::find(needs.tasks.begin(), needs.tasks.end(), spec.task) != needs.tasks.end()) {
        return;
    }
    throw engine::runtime::RequestRefusal("model '" + id + "' has task " + engine::runtime::task_kind_name(spec.task) +
                                          ", but " + std::string(needs.route) + " needs task " +
                                          task_list(needs.tasks));
}

void require_route_needs(const std::string& id, const TaskSpec& spec, const RouteNeeds& needs) {
    // The task goes first, so a model that fails both checks is refused for its task.
    require_route_task(id, spec, needs);
    if (!needs.streaming_refusal.empty() && spec.mode != engine::runtime::RunMode::Streaming) {
        throw engine::runtime::RequestRefusal(needs.streaming_refusal);
    }
}

void require_route_task(const ModelRecord& record, const RouteNeeds& needs) {
    // Held until the check returns or throws, so id and spec belong to the same configuration. The
    // overload called here takes no lock itself; locking the same shared_mutex twice in one thread
    // is undefined.
    std::shared_lock lock(record.state_mutex);
    require_route_task(record.config.id, record.spec, needs);
}

void require_route_needs(const ModelRecord& record, const RouteNeeds& needs) {
    // Calls the overload on the spec, not the record, for the same reason: the mutex is already
    // held.
    std::shared_lock lock(record.state_mutex);
    require_route_needs(record.config.id, record.spec, needs);
}

}  // namespace quorvel::server
