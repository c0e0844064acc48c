// Behaviour of the task records: audio appends, prepare requests, stream events and chunk sizes.
#include "engine/runtime/task_records.h"

#include <cmath>
#include <stdexcept>

namespace engine::runtime {

std::string artifact_kind_name(ArtifactKind kind) {
    switch (kind) {
        case ArtifactKind::speaker_embedding:
            return "speaker_embedding";
        case ArtifactKind::style_embedding:
            return "style_embedding";
        case ArtifactKind::prompt_embedding:
            return "prompt_embedding";
        case ArtifactKind::acoustic_tokens:
            return "acoustic_tokens";
        case ArtifactKind::midi:
            return "midi";
        case ArtifactKind::transcript_alignment:
            return "transcript_alignment";
        case ArtifactKind::diarization_state:
            return "diarization_state";
        case ArtifactKind::vad_state:
            return "vad_state";
        // Leaves the switch to share the return below with values outside the enumeration, such as
        // 9.
        case ArtifactKind::custom:
            break;
    }
    return "custom";
}

void AudioBuffer::append(const AudioBuffer& source) {
    // Checked before this buffer is touched, and applied even when the source holds no samples.
    if (source.sample_rate <= 0 || source.channels <= 0) {
        throw std::runtime_error("audio append requires valid source format");
    }
    // A buffer without format is recognised by its rate alone, whatever samples it holds.
    if (sample_rate == 0) {
        sample_rate = source.sample_rate;
        channels = source.channels;
    } else if (sample_rate != source.sample_rate || channels != source.channels) {
        throw std::runtime_error("audio append requires matching audio format");
    }
    samples.insert(samples.end(), source.samples.begin(), source.samples.end());
}

SessionPrepareRequest make_prepare_request(const TaskRequest& request) {
    SessionPrepareRequest prepare;
    // The load factor is set first because reserve derives its bucket count from it; the inserts
    // that follow then need no rehash.
    prepare.options.max_load_factor(request.options.max_load_factor());
    prepare.options.reserve(request.options.size());
    prepare.options.insert(request.options.begin(), request.options.end());
    prepare.text_input = request.text_input;
    prepare.voice = request.voice;
    // Decoded audio takes precedence, and the source is consulted only without it. Both branches
    // count interleaved values: 48000 stereo frames give a sample_count of 96000 either way.
    if (request.audio_input) {
        prepare.audio = AudioContract{request.audio_input->sample_rate, request.audio_input->channels,
                                      static_cast<int64_t>(request.audio_input->samples.size())};
    } else if (request.audio_source) {
        const AudioSource& source = *request.audio_source;
        prepare.audio =
            AudioContract{source.sample_rate(), source.channels(), source.frame_count() * source.channels()};
    }
    return prepare;
}

bool StreamEvent::is_empty() const {
    // The always_deliver flag is left out on purpose of this test, since should_deliver() combines
    // the two.
    return !text && !audio && vad_events.empty() && named_audio_outputs.empty() && speaker_turns.empty() &&
           words.empty() && artifacts.empty();
}

int64_t StreamConfig::chunk_values(int32_t sample_rate, int32_t channels) const {
    // Rounding happens on frames, before the channel factor, so a chunk never splits a frame. For
    // example 0.01 s at 11025 Hz is 110.25 frames, which becomes 110, and stereo then gives 220
    // values.
    if (chunk_seconds > 0.0) return std::llround(chunk_seconds * sample_rate) * channels;
    // Already counted in interleaved values, so neither the rate nor the channel count is applied
    // here.
    return chunk_samples;
}

}  // namespace engine::runtime
