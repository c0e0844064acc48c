// An offline voice-activity session that reports segments chosen by the test and records how it was
// driven, standing in for a real voice-activity model.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/runtime/voice_model_interfaces.h"

namespace engine::audio::testing {

class FakeVadSession : public runtime::IOfflineVoiceTaskSession {
public:
    explicit FakeVadSession(std::vector<runtime::Segment> segments) : segments_(std::move(segments)) {}

    std::string family() const override { return "fake_vad"; }
    runtime::VoiceTaskKind task_kind() const override { return runtime::VoiceTaskKind::Vad; }
    runtime::RunMode run_mode() const override { return runtime::RunMode::Offline; }

    void prepare(const runtime::SessionPrepareRequest& request) override {
        calls.push_back("prepare");
        prepared_with = request;
        if (prepare_error) throw std::runtime_error(*prepare_error);
    }

    bool reads_audio_source() const override { return reads_sources; }

    runtime::TaskResult run(const runtime::TaskRequest& request) override {
        calls.push_back("run");
        ran_with = request;
        runtime::TaskResult result;
        result.segments = segments_;
        return result;
    }

    std::optional<std::string> prepare_error;  // thrown by prepare when set
    bool reads_sources = false;                // what reads_audio_source answers
    std::vector<std::string> calls;
    std::optional<runtime::SessionPrepareRequest> prepared_with;
    std::optional<runtime::TaskRequest> ran_with;

private:
    std::vector<runtime::Segment> segments_;
};

}  // namespace engine::audio::testing
