// halvane with stand-ins for the page commands whose modules this build lacks, for the whole-program
// tests: `library_save` appends what it was handed to the file named by HALVANE_STANDIN_LIBRARY (the audio
// as its decoded length) and answers an item. A build that has the real command keeps it.
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "lib/app.h"
#include "lib/dispatcher.h"
#include "supervisor/engine_client.h"

int main() {
    halvane::provide_command_body(
        "library_save", [](halvane::AppServices&, const halvane::CommandArgs& args) -> halvane::CommandOutcome {
            auto audio = halvane::decode_audio_b64(args.at("wavB64").get<std::string>());
            if (auto* error = std::get_if<std::string>(&audio)) return *error;
            nlohmann::json handed = {{"audioBytes", std::get<std::vector<std::uint8_t>>(audio).size()}};
            for (const char* key : {"kind", "title", "seconds", "voices", "text"}) handed[key] = args.at(key);
            static std::mutex lock;
            std::lock_guard guard(lock);
            if (const char* file = std::getenv("HALVANE_STANDIN_LIBRARY"))
                std::ofstream(file, std::ios::app) << handed.dump() << "\n";
            return halvane::OrderedJson{{"id", "0-0"}, {"kind", args.at("kind")}, {"title", args.at("title")}};
        });
    halvane::app_main();
}
