// POST /v1/audio/speech: a WAV file with timing headers, the WAV as base64 JSON, an event stream of
// base64 PCM deltas, or raw PCM streamed as the model produces it.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <shared_mutex>

#include "app/http_response.h"
#include "app/option_map.h"
#include "app/output_formats.h"
#include "app/request_faults.h"
#include "app/server_state.h"
#include "app/speech_request.h"

namespace quorvel::server {
namespace {

using engine::io::json::json_string_literal;
using engine::io::json::Value;
using engine::runtime::AudioBuffer;
using engine::runtime::RunMode;
using engine::runtime::StreamEvent;

std::string fixed6(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

RunMode configured_mode(const ModelRecord& record) {
    std::shared_lock lock(record.state_mutex);
    return record.spec.mode;
}

const AudioBuffer& single_audio(const engine::runtime::TaskResult& result) {
    if (result.audio) {
        return *result.audio;
    }
    if (result.named_audio_outputs.size() != 1) {
        throw std::runtime_error("model result did not contain exactly one audio output");
    }
    return result.named_audio_outputs.front().audio;
}

// Calls `each` for the event's main audio, then each named output's audio.
template <typename Each>
void for_each_audio(const StreamEvent& event, Each each) {
    if (event.audio) {
        each(*event.audio);
    }
    for (const auto& output : event.named_audio_outputs) {
        each(output.audio);
    }
}

// Calls `each` with consecutive blocks of at most one second of `audio`.
template <typename Each>
void for_each_block(const AudioBuffer& audio, Each each) {
    const std::size_t block = static_cast<std::size_t>(std::max(audio.sample_rate, 1)) *
                              static_cast<std::size_t>(std::max(audio.channels, 1));
    for (std::size_t start = 0; start < audio.samples.size(); start += block) {
        const std::size_t end = std::min(audio.samples.size(), start + block);
        each(AudioBuffer{audio.sample_rate, audio.channels,
                         std::vector<float>(audio.samples.begin() + static_cast<std::ptrdiff_t>(start),
                                            audio.samples.begin() + static_cast<std::ptrdiff_t>(end))});
    }
}

}  // namespace

HttpResponse ServerState::handle_speech(const std::string& body_text) {
    const Value body = parse_request_json(body_text);
    LoadedModel& record = find_model(body);
    engine::runtime::TaskRequest request = read_request_input([&] { return build_task_request(*this, record, body); });
    if (body.find("stream_format") != nullptr || read_request_input([&] { return json_bool_field(body, "stream"); })) {
        return handle_speech_stream(record, std::move(request), body);
    }
    const std::optional<int32_t> busy = read_request_input([&] { return request_busy_timeout(body); });
    const TimedTaskResult timed = configured_mode(record) == RunMode::Streaming
                                      ? run_streaming_model_impl(record, request, nullptr, {}, busy)
                                      : run_offline_model(record, request, busy);
    const AudioBuffer& audio = single_audio(timed.result);
    const std::string wav = encode_wav_pcm16(audio);
    const std::string format = json_string_or(body, "response_format", "wav");
    if (format == "json" || format == "b64_json") {
        return make_json_response("{\"audio\":" + json_string_literal(base64_encode(wav)) +
                                  ",\"format\":\"wav\",\"timing\":" + timing_json(timed.wall_ms, audio) + "}");
    }
    HttpResponse response;
    response.content_type = "audio/wav";
    response.body = wav;
    const double duration_ms = audio_duration_ms(audio);
    response.headers["X-Mellorin-Wall-Ms"] = fixed6(timed.wall_ms);
    response.headers["X-Mellorin-Audio-Duration-Ms"] = fixed6(duration_ms);
    response.headers["X-Mellorin-RTF"] = fixed6(duration_ms > 0.0 ? timed.wall_ms / duration_ms : 0.0);
    return response;
}

HttpResponse ServerState::handle_speech_stream(LoadedModel& record, engine::runtime::TaskRequest request,
                                               const Value& body) {
    const bool model_streams = configured_mode(record) == RunMode::Streaming;
    const std::string stream_format = json_string_or(body, "stream_format", "sse");
    if (json_string_or(body, "response_format", "pcm") != "pcm") {
        throw engine::runtime::RequestRefusal("streaming speech currently supports response_format=pcm");
    }
    if (stream_format != "sse" && stream_format != "audio") {
        throw engine::runtime::RequestRefusal("streaming speech stream_format must be sse or audio");
    }
    const std::optional<int32_t> busy = read_request_input([&] { return request_busy_timeout(body); });
    // Runs the model and hands each audio block to `emit` as it comes; returns the time to the first block.
    // A model served offline (speech families that synthesise a whole text at once) streams its finished
    // audio in blocks, so the stream carries the samples of the WAV answer.
    auto run = [this, &record, request = std::move(request), busy,
                model_streams](const std::function<void(const AudioBuffer&)>& emit) {
        bool sent = false;
        const auto send = [&](const AudioBuffer& audio) {
            emit(audio);
            sent = true;
        };
        std::optional<double> ttft_ms;
        if (model_streams) {
            const TimedTaskResult timed = run_streaming_model_impl(
                record, request, nullptr, [&](const StreamEvent& event) { for_each_audio(event, send); }, busy);
            ttft_ms = timed.ttft_ms;
        } else {
            const TimedTaskResult timed = run_offline_model(record, request, busy);
            for_each_block(single_audio(timed.result), send);
            ttft_ms = timed.wall_ms;
        }
        if (!sent) {
            throw std::runtime_error("streaming speech model produced no audio delta events");
        }
        return ttft_ms;
    };
    if (stream_format == "sse") {
        return make_sse_response([run = std::move(run)](HttpStreamWriter& writer) {
            const std::optional<double> ttft_ms = run([&](const AudioBuffer& audio) {
                write_sse_event(writer, "{\"type\":\"speech.audio.delta\",\"audio\":" +
                                            json_string_literal(base64_encode(audio_to_pcm16le(audio))) + "}");
            });
            if (!ttft_ms) {
                throw std::runtime_error("streaming response produced no TTFT event");
            }
            write_sse_event(writer, "{\"type\":\"speech.audio.done\",\"timing\":" + ttft_json(*ttft_ms) + "}");
            write_sse_done(writer);
        });
    }
    HttpResponse response;
    response.content_type = "application/octet-stream";
    response.stream_body = [run = std::move(run)](HttpStreamWriter& writer) {
        run([&](const AudioBuffer& audio) { writer.write(audio_to_pcm16le(audio)); });
    };
    return response;
}

}  // namespace quorvel::server
