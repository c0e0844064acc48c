// Task result and event writers; members are written only under their conditions, without blanks.
#include "app/task_result_json.h"

#include "app/output_formats.h"
#include "engine/io/json_value.h"

namespace quorvel::server {
namespace {

using engine::io::json::json_string_literal;
using engine::runtime::Artifact;
using engine::runtime::AudioBuffer;

// Writes one member name, with the separating comma unless it is the object's first member.
void write_json_key(std::string& out, bool& first, std::string_view name) {
    if (!first) out += ',';
    first = false;
    out += json_string_literal(name);
    out += ':';
}

std::string wav_base64(const AudioBuffer& audio) {
    return json_string_literal(base64_encode(encode_wav_pcm16(audio)));
}

void write_artifact_json(std::string& out, bool& first, const Artifact& artifact) {
    if (!first) out += ',';
    first = false;
    out += "{\"id\":" + json_string_literal(artifact.id) +
           ",\"kind\":" + json_string_literal(engine::runtime::artifact_kind_name(artifact.kind)) +
           ",\"payload\":" + json_string_literal(base64_encode(artifact.payload.data(), artifact.payload.size())) +
           ",\"meta\":{";
    bool first_meta = true;
    for (const auto& [name, value] : artifact.meta) {
        write_json_key(out, first_meta, name);
        out += json_string_literal(value);
    }
    out += "}}";
}

template <typename Items, typename Write>
void write_array(std::string& out, bool& first, std::string_view name, const Items& items, Write write) {
    if (items.empty()) return;
    write_json_key(out, first, name);
    out += '[';
    bool first_item = true;
    for (const auto& item : items) {
        if (!first_item) out += ',';
        first_item = false;
        write(item);
    }
    out += ']';
}

std::string sample_span(int64_t start, int64_t end) {
    return "\"start_sample\":" + std::to_string(start) + ",\"end_sample\":" + std::to_string(end);
}

}  // namespace

std::string write_task_result_json(const engine::runtime::TaskResult& result, std::string_view timing) {
    std::string out = "{";
    bool first = true;
    if (result.text) {
        write_json_key(out, first, "text");
        out += json_string_literal(result.text->text);
        if (!result.text->language.empty()) {
            write_json_key(out, first, "language");
            out += json_string_literal(result.text->language);
        }
    }
    if (result.audio) {
        write_json_key(out, first, "audio");
        out += wav_base64(*result.audio);
        write_json_key(out, first, "sample_rate");
        out += std::to_string(result.audio->sample_rate);
        write_json_key(out, first, "channels");
        out += std::to_string(result.audio->channels);
    }
    write_array(out, first, "named_audio_outputs", result.named_audio_outputs, [&](const auto& output) {
        out += "{\"id\":" + json_string_literal(output.id) + ",\"audio\":" + wav_base64(output.audio) +
               ",\"sample_rate\":" + std::to_string(output.audio.sample_rate) +
               ",\"channels\":" + std::to_string(output.audio.channels) + "}";
    });
    if (result.artifact || !result.artifacts.empty()) {
        write_json_key(out, first, "artifacts");
        out += '[';
        bool first_artifact = true;
        if (result.artifact) write_artifact_json(out, first_artifact, *result.artifact);
        for (const Artifact& artifact : result.artifacts) write_artifact_json(out, first_artifact, artifact);
        out += ']';
    }
    write_array(out, first, "segments", result.segments, [&](const auto& segment) {
        out += "{" + sample_span(segment.start_sample, segment.end_sample) +
               ",\"confidence\":" + general_number_text(segment.confidence);
        if (!segment.text.empty()) out += ",\"text\":" + json_string_literal(segment.text);
        out += "}";
    });
    write_array(out, first, "speaker_turns", result.speaker_turns, [&](const auto& turn) {
        out += "{" + sample_span(turn.start_sample, turn.end_sample) +
               ",\"speaker_id\":" + json_string_literal(turn.speaker_id) +
               ",\"confidence\":" + general_number_text(turn.confidence);
        if (!turn.text.empty()) out += ",\"text\":" + json_string_literal(turn.text);
        out += "}";
    });
    write_array(out, first, "words", result.words, [&](const auto& word) {
        out += "{\"word\":" + json_string_literal(word.word) + "," + sample_span(word.start_sample, word.end_sample) +
               ",\"confidence\":" + general_number_text(word.confidence) + "}";
    });
    write_json_key(out, first, "timing");
    out += timing;
    return out + "}";
}

std::string write_stream_event_json(const engine::runtime::StreamEvent& event) {
    std::string out = "{";
    bool first = true;
    if (event.text) {
        write_json_key(out, first, "partial_text");
        out += "{\"text\":" + json_string_literal(event.text->text) +
               ",\"language\":" + json_string_literal(event.text->language) + "}";
    }
    if (event.audio) {
        write_json_key(out, first, "audio");
        out += wav_base64(*event.audio);
    }
    write_array(out, first, "named_audio_outputs", event.named_audio_outputs, [&](const auto& output) {
        out += "{\"id\":" + json_string_literal(output.id) + ",\"audio\":" + wav_base64(output.audio) +
               ",\"format\":\"wav\"}";
    });
    write_array(out, first, "word_timestamps", event.words, [&](const auto& word) {
        out += "{" + sample_span(word.start_sample, word.end_sample) + ",\"word\":" + json_string_literal(word.word) +
               ",\"confidence\":" + general_number_text(word.confidence) + "}";
    });
    // A voice-activity boundary: which one, where in the stream (in samples) and how sure the detector
    // was; an ended one carries the finished segment.
    write_array(out, first, "vad_events", event.vad_events, [&](const auto& boundary) {
        const bool started = boundary.kind == engine::runtime::VadEvent::speech_started;
        out += "{\"kind\":" + std::string(started ? "\"speech_started\"" : "\"speech_ended\"") +
               ",\"sample\":" + std::to_string(boundary.sample) +
               ",\"probability\":" + general_number_text(boundary.probability);
        if (boundary.segment) {
            out += ",\"segment\":{" + sample_span(boundary.segment->start_sample, boundary.segment->end_sample) +
                   ",\"confidence\":" + general_number_text(boundary.segment->confidence) + "}";
        }
        out += "}";
    });
    write_json_key(out, first, "is_final");
    out += event.always_deliver ? "true" : "false";
    return out + "}";
}

}  // namespace quorvel::server
