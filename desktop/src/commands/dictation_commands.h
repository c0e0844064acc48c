// The page commands of dictation and its history: history_list/audio/export/delete/clear/retry,
// record_start/record_stop, ui_toggle, dictation_phase, transcribe and engine_status. The dispatcher calls
// them from its table (task commands on the pool).
#pragma once

#include "commands/command_args.h"
#include "commands/command_services.h"

namespace halvane {

CommandOutcome history_list_command(AppServices& services, const CommandArgs& args);
CommandOutcome history_audio_command(AppServices& services, const CommandArgs& args);
CommandOutcome history_export_command(AppServices& services, const CommandArgs& args);
CommandOutcome history_delete_command(AppServices& services, const CommandArgs& args);
CommandOutcome history_clear_command(AppServices& services, const CommandArgs& args);
CommandOutcome history_retry_command(AppServices& services, const CommandArgs& args);

// Refused while a dictation is under way, so the Transcribe tab never takes a dictation's recording.
CommandOutcome record_start_command(AppServices& services, const CommandArgs& args);
CommandOutcome record_stop_command(AppServices& services, const CommandArgs& args);

CommandOutcome ui_toggle_command(AppServices& services, const CommandArgs& args);
CommandOutcome dictation_phase_command(AppServices& services, const CommandArgs& args);
CommandOutcome transcribe_command(AppServices& services, const CommandArgs& args);
CommandOutcome engine_status_command(AppServices& services, const CommandArgs& args);

}  // namespace halvane
