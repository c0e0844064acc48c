// The page commands of speech and kept audio: synthesize, list_voices, render_podcast and save_audio. The
// dispatcher runs them as tasks on the pool, after it has read their arguments.
#pragma once

#include "commands/command_args.h"
#include "commands/command_services.h"

namespace halvane {

CommandOutcome synthesize_command(AppServices& services, const CommandArgs& args);
CommandOutcome list_voices_command(AppServices& services, const CommandArgs& args);
// A turn of "turns" is {"voice", "text"} or the pair [voice, text].
CommandOutcome render_podcast_command(AppServices& services, const CommandArgs& args);
CommandOutcome save_audio_command(AppServices& services, const CommandArgs& args);

}  // namespace halvane
