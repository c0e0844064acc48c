// A loopback stand-in for mellorin_server in tests: it takes the server's command line, answers GET /health
// with the server's health object (or with HALVANE_STANDIN_HEALTH when set, to play a foreign program),
// and appends its arguments and working folder to the file named by HALVANE_STANDIN_RECORD.
//
// It also answers the desktop's audio requests in the server's formats, without a model:
//   - POST /v1/audio/speech: a 24000 Hz mono 16-bit WAV (44-byte header) with a tone of 1000 samples per
//     byte of "input", pitched by the voice; errors as {"error": {"message", "type"}} with status 500.
//     A voice named "standin-{what}" steers the answer for error paths: "standin-503" (503 with 1000
//     characters of body), "standin-22050hz" (the tone at 22050 Hz), "standin-not-wav" (a body that is no
//     WAV), "standin-slow" (answers after 3 s), "standin-cut-body" (the connection ends inside the body).
//   - GET /v1/audio/voices: {"voices": [...]}, the built-in voice names sorted.
//   - GET /v1/models: the list object of the two models that provisioning configures.
//   - POST /v1/audio/transcriptions: reads the WAV at "audio" and answers {"text", "timing"}, the text
//     describing the audio it read: "{frames} frames at {rate} Hz, {channels} channel(s), {bits} bit".
// Each request of these routes is appended as one line "{path} {body}" to the file named by
// HALVANE_STANDIN_REQUESTS, and each transcription answer as "answer {body}". A slow server is played with
// HALVANE_STANDIN_TRANSCRIBE_MS: each transcription then answers after that many milliseconds.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

constexpr std::uint32_t speech_rate_hz = 24000;
constexpr std::size_t samples_per_input_byte = 1000;

std::mutex record_lock;

void record_request(const std::string& path, const std::string& body) {
    const char* file = std::getenv("HALVANE_STANDIN_REQUESTS");
    if (!file) return;
    std::lock_guard guard(record_lock);
    std::ofstream(file, std::ios::app) << path << " " << body << "\n";
}

void put_le(std::string& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The server's WAV writer: 44-byte header, PCM 16-bit.
std::string tone_wav(std::uint32_t rate_hz, std::size_t samples, double pitch_hz) {
    std::string out = "RIFF";
    put_le(out, static_cast<std::uint32_t>(36 + samples * 2), 4);
    out += "WAVEfmt ";
    put_le(out, 16, 4);
    put_le(out, 1, 2);
    put_le(out, 1, 2);
    put_le(out, rate_hz, 4);
    put_le(out, rate_hz * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out += "data";
    put_le(out, static_cast<std::uint32_t>(samples * 2), 4);
    for (std::size_t i = 0; i < samples; ++i) {
        double value = 0.4 * std::sin(2.0 * M_PI * pitch_hz * static_cast<double>(i) / rate_hz);
        put_le(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(value * 32767.0))), 2);
    }
    return out;
}

void error_answer(httplib::Response& res, int status, const std::string& message, const char* type) {
    res.status = status;
    nlohmann::json body = {{"error", {{"message", message}, {"type", type}}}};
    res.set_content(body.dump(), "application/json");
}

void speech(const httplib::Request& req, httplib::Response& res) {
    record_request(req.path, req.body);
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return error_answer(res, 500, "invalid JSON body", "server_error");
    std::string model = body.value("model", "");
    if (model != "tts") return error_answer(res, 500, "unknown model id: " + model, "server_error");
    if (!body.contains("input") || !body["input"].is_string()) {
        return error_answer(res, 500, "speech request requires input", "server_error");
    }
    std::string input = body["input"].get<std::string>();
    std::string voice = body.contains("voice") && body["voice"].is_string() ? body["voice"].get<std::string>() : "";
    std::uint32_t rate = speech_rate_hz;
    if (voice == "standin-503") return error_answer(res, 503, std::string(1000, 'x'), "server_busy");
    if (voice == "standin-not-wav") return res.set_content("no audio here", "audio/wav");
    if (voice == "standin-cut-body") {
        // Headers promise more than is sent: the connection ends in the middle of the body.
        res.set_content_provider(100000, "audio/wav", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("RIFF", 4);
            return false;
        });
        return;
    }
    if (voice == "standin-22050hz") rate = 22050;
    if (voice == "standin-slow") std::this_thread::sleep_for(std::chrono::seconds(3));
    unsigned voice_sum = 0;
    for (unsigned char c : voice) voice_sum += c;
    double pitch = 220.0 + voice_sum * 37 % 400;
    res.set_content(tone_wav(rate, input.size() * samples_per_input_byte, pitch), "audio/wav");
    res.set_header("X-Mellorin-Wall-Ms", "1.000000");
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void transcription(const httplib::Request& req, httplib::Response& res) {
    record_request(req.path, req.body);
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("audio") || !body["audio"].is_string()) {
        return error_answer(res, 500, "transcription request requires audio", "server_error");
    }
    if (const char* delay = std::getenv("HALVANE_STANDIN_TRANSCRIBE_MS")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    }
    std::string path = body["audio"].get<std::string>();
    std::ifstream in(path, std::ios::binary);
    std::string wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.is_open() || wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(36, 4, "data") != 0) {
        return error_answer(res, 500, "cannot read a 44-byte-header WAV at " + path, "server_error");
    }
    std::uint32_t channels = u32_at(wav, 22) & 0xffff;
    std::uint32_t rate = u32_at(wav, 24);
    std::uint32_t bits = u32_at(wav, 34) & 0xffff;
    std::uint32_t block = channels * bits / 8;
    std::uint32_t frames = block ? u32_at(wav, 40) / block : 0;
    std::string text = std::to_string(frames) + " frames at " + std::to_string(rate) + " Hz, " +
                       std::to_string(channels) + " channel(s), " + std::to_string(bits) + " bit";
    nlohmann::json answer = {{"text", text}, {"timing", {{"wall_ms", 1.0}}}};
    record_request("answer", answer.dump());
    res.set_content(answer.dump(), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 8080;
    std::string line;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        line += (i > 1 ? " " : "") + arg;
        if (arg == "--host" && i + 1 < argc) host = argv[i + 1];
        if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[i + 1]);
    }
    if (const char* record = std::getenv("HALVANE_STANDIN_RECORD")) {
        std::ofstream(record, std::ios::app) << line << "\ncwd " << std::filesystem::current_path().string() << "\n";
    }
    std::string health = R"({"status":"ok","backend":"cpu","models":2,"ui":false,"ui_management":false})";
    if (const char* body = std::getenv("HALVANE_STANDIN_HEALTH")) health = body;

    httplib::Server server;
    // Slow transcriptions must not hold back the health probe.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };
    server.Get("/health",
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(health, "application/json"); });
    server.Post("/v1/audio/speech", speech);
    server.Post("/v1/audio/transcriptions", transcription);
    server.Get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
        record_request(req.path, "{}");
        res.set_content(
            R"({"object":"list","data":[)"
            R"({"id":"stt","object":"model","owned_by":"engine","family":"sense_asr","task":"asr","mode":"offline","loaded":false,"path":"stt.gguf"},)"
            R"({"id":"tts","object":"model","owned_by":"engine","family":"pocket_tts","task":"tts","mode":"offline","loaded":true,"path":"tts.gguf"}]})",
            "application/json");
    });
    server.Get("/v1/audio/voices", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"voices":["alba","anna","charles","george","jane","mary","michael","paul"]})",
                        "application/json");
    });
    return server.listen(host, port) ? 0 : 1;
}
