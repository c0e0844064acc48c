// POST /v1/audio/transcriptions: one complete recording, named by a server-side WAV path in a JSON
// body or uploaded as a multipart form, answered as one JSON object or as an event stream.
#include <array>
#include <cctype>
#include <memory>
#include <string_view>

#include "app/audio_input.h"
#include "app/http_response.h"
#include "app/model_record.h"
#include "app/multipart_form.h"
#include "app/option_map.h"
#include "app/output_formats.h"
#include "app/request_faults.h"
#include "app/route_needs.h"
#include "app/server_state.h"
#include "app/task_request_parser.h"
#include "app/transcription_request.h"
#include "engine/core/log.h"
#include "engine/core/number_parsing.h"
#include "engine/core/text_utils.h"
#include "engine/io/json_writer.h"

namespace quorvel::server {
namespace {

namespace fs = std::filesystem;
using engine::io::json::json_string_literal;
using engine::io::json::JsonWriter;
using engine::io::json::Value;
using engine::runtime::TaskRequest;

// The members that may name the recording.
constexpr std::array<std::string_view, 3> kAudioPathMembers = {"audio", "audio_path", "file"};

// The needs of a plain answer. The third member stays empty here, where the streamed variant puts
// the message about mode=streaming. Both handlers check these needs before a recording is opened,
// and run_transcription passes them on again for the run.
RouteNeeds transcription_needs() {
    return {"/v1/audio/transcriptions", kTranscriptionTasks, {}};
}

// Checked twice for a streamed answer: by run_transcription_stream before it makes the response,
// and again by the run inside the stream.
RouteNeeds transcription_stream_needs() {
    return {"/v1/audio/transcriptions", kTranscriptionTasks,
            "transcription stream=true requires a model configured with mode=streaming"};
}

// Judges the last path element only and ignores case: "takes/One.WAV" passes, "one.wav.mp3" does
// not. A name without an extension, or no name at all, passes too, which leaves the decision to
// the bytes.
bool wav_extension(const std::string& filename) {
    const std::string extension = engine::core::ascii_lower(fs::path(filename).filename().extension().string());
    return extension.empty() || extension == ".wav";
}

// An upload whose name is not a WAV file's is refused; what it holds decides what it is told, so that a
// text or other file that is no audio hears it is not WAV rather than about MP3.
std::string misnamed_upload_message(std::string_view bytes) {
    // Only the first kWavHeadBytes are sniffed even when more are at hand, so a whole upload and
    // its first bytes lead to the same message.
    const std::string_view format = sniff_audio_format(bytes.substr(0, kWavHeadBytes));
    // WAV bytes land here as well when they come under a name such as "take.mp3": it is the name
    // that is refused, so telling the client that the content is no WAV file would be false.
    if (format == "MP3" || format == "WAV") {
        return "only WAV audio uploads are currently supported for transcription; MP3 support is planned";
    }
    // An empty format means that the sniffer recognised nothing, so there is no format to name in
    // the message.
    if (format.empty()) {
        return "only WAV audio is accepted; this is not a WAV file";
    }
    return "only WAV audio is accepted; this is " + std::string(format) + " audio";
}

// Accepts a number only when it fills the whole field: "250" is consumed to its end and gives 250,
// while "250ms" stops after 3 of 5 characters and is refused. Leading space needs its own test,
// because a stoi-style parser counts the space it skips as consumed.
int32_t multipart_busy_timeout(const std::string& text) {
    int32_t value = 0;
    std::size_t consumed = 0;
    try {
        value = engine::core::parse_stoi_prefix(text, &consumed);
    } catch (const std::exception&) {
        // The parser's own exception is replaced because upload_refusal_from_start catches
        // RequestRefusal alone; any other type would pass through it.
        throw engine::runtime::RequestRefusal("multipart busy_timeout_ms field must be an integer");
    }
    // Read by its start, "1e9" or "1.9" would bound the wait at 1 ms, far from what the client meant.
    if (consumed != text.size() || std::isspace(static_cast<unsigned char>(text.front()))) {
        throw engine::runtime::RequestRefusal("multipart busy_timeout_ms field must be an integer");
    }
    // "-1" is a complete integer and gets past the test above, so the range has a check and a
    // message of its own. 0 is accepted.
    if (value < 0) {
        throw engine::runtime::RequestRefusal("busy_timeout_ms must be >= 0 (0 means no client-side bound)");
    }
    return value;
}

// A file part's name, then its first bytes, as the whole upload would be judged by them.
void check_file_part(const MultipartPart& file) {
    // The name comes before the bytes: a real WAV recording called "take.mp3" is refused here and
    // its header is never compared.
    if (!wav_extension(file.filename)) {
        throw engine::runtime::RequestRefusal(misnamed_upload_message(file.data));
    }
    const std::string_view head = file.data.substr(0, kWavHeadBytes);
    // Fewer than 12 bytes are let through unjudged. An empty file is then refused by the multipart
    // handler, and a short one is left to the audio reader when the request is built. Testing the
    // size first also keeps substr(8, 4) in range. Bytes 4 to 7 hold the RIFF size and are not
    // compared.
    if (head.size() < kWavHeadBytes || (head.starts_with("RIFF") && head.substr(8, 4) == "WAVE")) {
        return;
    }
    // The audio reader refuses these bytes exactly as it would refuse the whole upload.
    read_request_input([&] { return load_audio_bytes(head.data(), head.size()); });
}

}  // namespace

// Walks the parts once in body order and throws at the first fault, so the order of the parts
// decides which message a client with several faults hears. Moving a check out of the walk would
// let a body's start and its whole be told different things.
TranscriptionForm read_transcription_form(const std::vector<MultipartPart>& parts,
                                          const std::optional<MultipartPart>& unended) {
    TranscriptionForm form;
    for (const MultipartPart& part : parts) {
        if (part.name == "file") {
            check_file_part(part);
            // Points into `parts`, so the vector must stay alive and unchanged while the form is
            // used. With two file parts both are checked, though only the last is kept.
            form.file = &part;
        } else if (part.name == "model") {
            form.model = part.data;
        } else if (part.name == "language") {
            form.language = part.data;
        } else if (part.name == "stream") {
            // The spellings are matched exactly: "TRUE", "yes" and an empty value all reach the
            // refusal below.
            if (part.data == "1" || part.data == "true" || part.data == "True") {
                form.stream = true;
            } else if (part.data == "0" || part.data == "false" || part.data == "False") {
                form.stream = false;
            } else {
                throw engine::runtime::RequestRefusal("multipart transcription stream field must be true or false");
            }
        } else if (part.name == "busy_timeout_ms") {
            form.busy_timeout_ms = multipart_busy_timeout(std::string(part.data));
        }
    }
    // A part that no delimiter ends is never read into the form (while the body arrives, a field's value
    // could still grow), but a file part is judged as any other: a body's start cannot tell whether a
    // delimiter will still come, and the whole body must hear what its start was told.
    if (unended && unended->name == "file") {
        // Comes after the loop because this part follows all the others in the body; a fault in an
        // earlier part must win, as it does when only the start is read.
        check_file_part(*unended);
    }
    return form;
}

std::optional<std::string> upload_refusal_from_start(std::string_view body_start, std::string_view boundary) {
    MultipartStart start = parse_multipart_start(body_start, boundary);
    // A part still arriving is judged once the bytes its judgment reads are in: before that, the refusal
    // of its name could not yet say what it holds.
    if (start.arriving && start.arriving->data.size() < kWavHeadBytes) {
        // Drops only the part still arriving; the complete parts are judged all the same. With 5
        // bytes of "take.mp3" in, nothing is said yet; with 12 in, the refusal can name the
        // format.
        start.arriving.reset();
    }
    try {
        // The form itself is thrown away; the call is made for the refusal it may throw.
        read_transcription_form(start.complete, start.arriving);
    } catch (const engine::runtime::RequestRefusal& refusal) {
        return refusal.what();
    }
    // A missing file or model is not reported from here, since either field may still follow in
    // the rest of the body. The multipart handler checks for them once everything is in.
    return std::nullopt;
}

TaskRequest build_transcription_request(const Value& body, const fs::path& base_dir,
                                        const std::optional<std::string_view>& uploaded,
                                        const AudioInputLimits& limits) {
    TaskRequest request;
    if (uploaded) {
        // The source is opened over the caller's bytes, so a caller whose request outlives the
        // call must see that they stay alive.
        request.audio_source = open_audio_bytes(uploaded->data(), uploaded->size(), limits);
    } else {
        const Value* path = nullptr;
        for (const std::string_view member : kAudioPathMembers) {
            // Presence decides, not type: {"audio": 5, "file": "a.wav"} stops at "audio" and is
            // refused, without falling back to "file".
            if ((path = body.find(member)) != nullptr) break;
        }
        if (path == nullptr || !path->is_string()) {
            throw std::runtime_error("transcription request requires audio, audio_path, or file path");
        }
        const fs::path file(path->string);
        request.audio_source = open_audio_file(file.is_absolute() ? file : base_dir / file, limits);
    }
    const Value* options = body.find("options");
    // The options go in first so that the top-level "language" overwrites an entry of that name:
    // options with language "de" beside "language": "en" end up with "en". Swapping the two steps
    // would turn that round.
    request.options = json_to_option_map(options);
    std::string language;
    if (const Value* member = body.find("language")) {
        language = member->as_string();
        request.options["language"] = language;
    }
    std::string text;
    if (const Value* member = body.find("text")) {
        text = member->as_string();
    }
    // A language alone is enough to set the text input, which then carries an empty text. With
    // both empty the member stays unset.
    if (!text.empty() || !language.empty()) {
        request.text_input = engine::runtime::TaskText{text, language};
    }
    return request;
}

void write_transcript_delta(HttpStreamWriter& writer, const engine::runtime::StreamEvent& event) {
    if (event.text && !event.text->text.empty()) {
        JsonWriter delta;
        delta.begin_object().key("type").string("transcript.text.delta").key("delta").string(event.text->text);
        write_sse_event(writer, delta.end_object().take());
    }
}

void write_transcript_done(HttpStreamWriter& writer, const std::string& text, double ttft_ms) {
    JsonWriter done;
    done.begin_object().key("type").string("transcript.text.done").key("text").string(text);
    // Inserted raw because ttft_json returns finished JSON; writing it as a string would quote the
    // object.
    done.key("timing").raw(ttft_json(ttft_ms)).end_object();
    write_sse_event(writer, done.take());
    write_sse_done(writer);
}

// The content type picks the reader: a multipart boundary leads to the form handler, and anything
// else, a missing header included, is read as JSON.
HttpResponse ServerState::handle_transcriptions(const HttpRequest& request) {
    const auto content_type = request.headers.find("content-type");
    if (content_type != request.headers.end()) {
        if (const auto boundary = multipart_boundary(content_type->second)) {
            return handle_multipart_transcription(request.body, *boundary);
        }
    }
    return handle_json_transcription(request.body);
}

// The model is found and its task checked before the request is built, so a wrong model name is
// answered without opening the recording. The empty `uploaded` argument makes the builder read the
// path members.
HttpResponse ServerState::handle_json_transcription(const std::string& body_text) {
    refuse_nul_in_paths(body_text, kAudioPathMembers);
    const Value body = parse_request_json(body_text);
    LoadedModel& record = find_model(body);
    require_route_task(record, transcription_needs());
    TaskRequest request = read_request_input([&] {
        return apply_default_request_options(record, build_transcription_request(body, base_dir_, {}, audio_limits()));
    });
    const std::optional<int32_t> busy = read_request_input([&] { return request_busy_timeout(body); });
    if (read_request_input([&] { return json_bool_field(body, "stream"); })) {
        return run_transcription_stream(record, std::move(request), busy);
    }
    return run_transcription(record, request, busy);
}

HttpResponse ServerState::handle_multipart_transcription(const std::string& body, const std::string& boundary) {
    MultipartBody parsed = read_request_input([&] { return parse_multipart_body(body, boundary); });
    // Shared: a streamed answer reads the uploaded recording after this function has returned.
    const auto parts = std::make_shared<const std::vector<MultipartPart>>(std::move(parsed.parts));
    // Logged before the form is read, so that a refused upload leaves a line too. Only field, file
    // name and size are written, with client text quoted as JSON literals.
    if (config_.log_request_body && engine::core::logging_enabled()) {
        for (const MultipartPart& part : *parts) {
            if (!part.filename.empty()) {
                engine::core::write_log_line(
                    "[REQUEST_BODY_SKIPPED] multipart_file field=" + json_string_literal(part.name) +
                    " filename=" + json_string_literal(part.filename) + " bytes=" + std::to_string(part.data.size()));
            }
        }
    }
    const TranscriptionForm form = read_transcription_form(*parts, parsed.unterminated);
    const MultipartPart* file = form.file;
    // A missing file field and an empty one get the same answer, and `file` may be dereferenced
    // from here on.
    if (file == nullptr || file->data.empty()) {
        throw engine::runtime::RequestRefusal("multipart transcription request requires a non-empty 'file' field");
    }
    if (form.model.empty()) {
        throw engine::runtime::RequestRefusal("multipart transcription request requires a 'model' field");
    }
    // The form is turned into a small JSON body so that find_model and build_transcription_request
    // serve both kinds of request. Only model and language are carried over; an empty language is
    // left out, as its mere presence would set the language option.
    Value json = Value::make_object();
    json.as_object().set("model", Value::make_string(std::string(form.model)));
    if (!form.language.empty()) {
        json.as_object().set("language", Value::make_string(std::string(form.language)));
    }
    LoadedModel& record = find_model(json);
    require_route_task(record, transcription_needs());
    TaskRequest request = read_request_input([&] {
        return apply_default_request_options(
            record, build_transcription_request(json, base_dir_, std::string_view(file->data), audio_limits()));
    });
    request.audio_source = source_keeping(std::move(request.audio_source), parts);
    if (form.stream) {
        return run_transcription_stream(record, std::move(request), form.busy_timeout_ms);
    }
    return run_transcription(record, request, form.busy_timeout_ms);
}

HttpResponse ServerState::run_transcription(LoadedModel& record, const TaskRequest& request,
                                            std::optional<int32_t> busy_timeout_ms) {
    const TimedTaskResult timed = run_for_route(record, request, transcription_needs(), busy_timeout_ms);
    // A result without text is an error, but an empty transcript is a valid answer.
    if (!timed.result.text) {
        throw std::runtime_error("model result did not contain transcript text");
    }
    // The audio contract is derived from the request, not from the result, because timing_json
    // needs it next to the wall time.
    const std::optional<engine::runtime::AudioContract> audio = engine::runtime::make_prepare_request(request).audio;
    if (!audio) {
        throw std::runtime_error("transcription timing requires audio_input");
    }
    JsonWriter answer;
    answer.begin_object().key("text").string(timed.result.text->text);
    answer.key("timing").raw(timing_json(timed.wall_ms, *audio)).end_object();
    return make_json_response(answer.take());
}

HttpResponse ServerState::run_transcription_stream(LoadedModel& record, TaskRequest request,
                                                   std::optional<int32_t> busy_timeout_ms) {
    // Checked while an ordinary error response is still possible; inside the lambda the event
    // stream is already the answer.
    require_route_needs(record, transcription_stream_needs());
    // The lambda owns the request, but holds the server state and the model record by reference,
    // so both must outlive the stream.
    return make_sse_response([this, &record, request = std::move(request), busy_timeout_ms](HttpStreamWriter& writer) {
        // Deltas go out from the callback while the task runs; the done event waits for this call
        // to return. The two checks below therefore fail after deltas may have been sent, and then
        // no done event is written.
        const TimedTaskResult timed = stream_for_route(
            record, request, transcription_stream_needs(), nullptr,
            [&](const engine::runtime::StreamEvent& event) { write_transcript_delta(writer, event); }, busy_timeout_ms);
        if (!timed.result.text) {
            throw std::runtime_error("streaming transcription result did not contain transcript text");
        }
        if (!timed.ttft_ms) {
            throw std::runtime_error("streaming response produced no TTFT event");
        }
        // Sends the text of the final result, not the deltas joined together.
        write_transcript_done(writer, timed.result.text->text, *timed.ttft_ms);
    });
}

}  // namespace quorvel::server
