// Task result and event writers; members are written only under their conditions, without blanks.
#include "app/task_result_json.h"

#include "app/output_formats.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

using engine::io::json::JsonWriter;
using engine::runtime::Artifact;
using engine::runtime::AudioBuffer;

// Writes a bare string value, so the caller must have written the key just before. Callers pass
// out.key("audio") directly, since key returns the writer.
void write_wav_base64(JsonWriter& out, const AudioBuffer& audio) {
    out.string(base64_encode(encode_wav_pcm16(audio)));
}

// Writes one complete object. The payload may be any bytes and goes out as base64 because JSON
// strings cannot hold raw binary; "meta" is written even when it has no entries.
void write_artifact_json(JsonWriter& out, const Artifact& artifact) {
    out.begin_object()
        .key("id")
        .string(artifact.id)
        .key("kind")
        .string(engine::runtime::artifact_kind_name(artifact.kind))
        .key("payload")
        .string(base64_encode(artifact.payload.data(), artifact.payload.size()))
        .key("meta")
        .begin_object();
    for (const auto& [name, value] : artifact.meta) {
        out.key(name).string(value);
    }
    out.end_object().end_object();
}

// Leaves out the key as well when the list is empty, so readers see a missing member and not an
// empty array. The write callback must add exactly one complete JSON value per item.
template <typename Items, typename Write>
void write_array(JsonWriter& out, std::string_view name, const Items& items, Write write) {
    if (items.empty()) return;
    out.key(name).begin_array();
    for (const auto& item : items) {
        write(item);
    }
    out.end_array();
}

// Adds two members to an object that the caller has already opened and closes itself. Both
// positions are counted in samples, not seconds.
void write_sample_span(JsonWriter& out, int64_t start, int64_t end) {
    out.key("start_sample").integer(start).key("end_sample").integer(end);
}

}  // namespace

std::string write_task_result_json(const engine::runtime::TaskResult& result, std::string_view timing) {
    JsonWriter out;
    out.begin_object();
    if (result.text) {
        out.key("text").string(result.text->text);
        // An unknown language is left out of the result, unlike in a stream event, where the key
        // is written even for an empty text.
        if (!result.text->language.empty()) {
            out.key("language").string(result.text->language);
        }
    }
    if (result.audio) {
        write_wav_base64(out.key("audio"), *result.audio);
        out.key("sample_rate").integer(result.audio->sample_rate);
        out.key("channels").integer(result.audio->channels);
    }
    // Each output carries its own rate and channel count, because the outputs need not share the
    // format of the main audio.
    write_array(out, "named_audio_outputs", result.named_audio_outputs, [&](const auto& output) {
        out.begin_object().key("id").string(output.id);
        write_wav_base64(out.key("audio"), output.audio);
        out.key("sample_rate").integer(output.audio.sample_rate).key("channels").integer(output.audio.channels);
        out.end_object();
    });
    // The single artifact and the list go into one array, the single one first: one plus a list of
    // two gives three entries. Testing both sources before opening the array keeps an empty
    // "artifacts" from being written.
    if (result.artifact || !result.artifacts.empty()) {
        out.key("artifacts").begin_array();
        if (result.artifact) write_artifact_json(out, *result.artifact);
        for (const Artifact& artifact : result.artifacts) write_artifact_json(out, artifact);
        out.end_array();
    }
    write_array(out, "segments", result.segments, [&](const auto& segment) {
        out.begin_object();
        write_sample_span(out, segment.start_sample, segment.end_sample);
        out.key("confidence").number(segment.confidence);
        // The span and confidence are written for each segment, but "text" appears only when there
        // is some, so a reader must accept segments without it.
        if (!segment.text.empty()) out.key("text").string(segment.text);
        out.end_object();
    });
    write_array(out, "speaker_turns", result.speaker_turns, [&](const auto& turn) {
        out.begin_object();
        write_sample_span(out, turn.start_sample, turn.end_sample);
        out.key("speaker_id").string(turn.speaker_id).key("confidence").number(turn.confidence);
        if (!turn.text.empty()) out.key("text").string(turn.text);
        out.end_object();
    });
    write_array(out, "words", result.words, [&](const auto& word) {
        out.begin_object().key("word").string(word.word);
        write_sample_span(out, word.start_sample, word.end_sample);
        out.key("confidence").number(word.confidence).end_object();
    });
    // The timing text goes in without quoting or escaping, as it is already JSON; written with
    // string it would reach the client as a quoted text. It is written for each result, whatever
    // else is missing.
    out.key("timing").raw(timing);
    return out.end_object().take();
}

std::string write_stream_event_json(const engine::runtime::StreamEvent& event) {
    JsonWriter out;
    out.begin_object();
    // The text of an event is nested in its own object, where the final result puts "text" and
    // "language" at the top level.
    if (event.text) {
        out.key("partial_text")
            .begin_object()
            .key("text")
            .string(event.text->text)
            .key("language")
            .string(event.text->language)
            .end_object();
    }
    // No rate or channel count is written beside the audio here; a client reads them from the
    // header of the decoded WAV.
    if (event.audio) {
        write_wav_base64(out.key("audio"), *event.audio);
    }
    write_array(out, "named_audio_outputs", event.named_audio_outputs, [&](const auto& output) {
        out.begin_object().key("id").string(output.id);
        write_wav_base64(out.key("audio"), output.audio);
        out.key("format").string("wav").end_object();
    });
    // The key differs from the "words" of the final result, though the entries hold the same four
    // members.
    write_array(out, "word_timestamps", event.words, [&](const auto& word) {
        out.begin_object();
        write_sample_span(out, word.start_sample, word.end_sample);
        out.key("word").string(word.word).key("confidence").number(word.confidence).end_object();
    });
    // A voice-activity boundary: which one, where in the stream (in samples) and how sure the detector
    // was; an ended one carries the finished segment.
    write_array(out, "vad_events", event.vad_events, [&](const auto& boundary) {
        // There are two output names, and a kind other than speech_started is written as
        // "speech_ended". A new kind in VadEvent would need its own branch here.
        const bool started = boundary.kind == engine::runtime::VadEvent::speech_started;
        out.begin_object()
            .key("kind")
            .string(started ? "speech_started" : "speech_ended")
            .key("sample")
            .integer(boundary.sample)
            .key("probability")
            .number(boundary.probability);
        // The nested segment gives its span and confidence only; a segment's text is not written
        // in this place.
        if (boundary.segment) {
            out.key("segment").begin_object();
            write_sample_span(out, boundary.segment->start_sample, boundary.segment->end_sample);
            out.key("confidence").number(boundary.segment->confidence).end_object();
        }
        out.end_object();
    });
    out.key("is_final").boolean(event.always_deliver);
    return out.end_object().take();
}

}  // namespace quorvel::server
