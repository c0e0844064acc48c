// A model family for the server's tests only: "test_echo". It loads from any existing path and
// answers deterministically, so that every route can be checked byte for byte without real weights.
//
// Behaviour, by task (offline and streaming sessions; load option "offline_only" = "1" gives a
// session without the streaming interface; load option "strict_mode" = "1" gives sessions that refuse
// the calls of the other run mode, as the SenseVoice family's do):
//  - asr: text "asr n=<values> rate=<hz> ch=<channels> sum=<sum of round(x*32768)> weight=<weight
//    selector or -> load=<load number>", language from the "language" option. Streaming: one partial
//    text "c<k>" per chunk, the final text as offline.
//  - tts: 24000 Hz mono audio, 240 samples per byte of the input text. Streaming: one audio event
//    per space-separated word, collected with partial_result. Option "named_outputs" = "2" answers
//    with two named outputs instead of the main audio.
//  - vad: one segment over the whole input and one vad_state artifact.
// Request options: "delay_ms" sleeps that long in the run; "run_gate" names a folder where the run marks
// "started" and then waits (up to 120 s) until "open" appears (busy tests); "fail" = "prepare" / "run"
// throws "test_echo <step> failed". A folder holding a file "fail_load" fails its load; one holding a
// file "damaged" refuses it as a damaged package (a request refusal, as a family refuses a file it
// cannot use). A tts request naming the voice "nobody" is refused as an unknown voice.
#pragma once

#include <memory>

#include "engine/runtime/voice_model_interfaces.h"

namespace quorvel::server::testing {

std::shared_ptr<engine::runtime::IVoiceModelLoader> make_test_echo_loader();

}  // namespace quorvel::server::testing
