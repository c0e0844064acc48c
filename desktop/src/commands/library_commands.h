// The page commands of the audio library and its storage: library_list/save/play/export/delete and
// storage_status/use_r2/configure_r2/test_r2/migrate. The dispatcher runs them as tasks on its pool.
#pragma once

#include "commands/command_args.h"
#include "commands/command_services.h"

namespace halvane {

CommandOutcome library_list_command(AppServices& services, const CommandArgs& args);
// Stores the audio first, then indexes it; the main page's "Save to Library" calls it.
CommandOutcome library_save_command(AppServices& services, const CommandArgs& args);
CommandOutcome library_play_command(AppServices& services, const CommandArgs& args);
CommandOutcome library_export_command(AppServices& services, const CommandArgs& args);
CommandOutcome library_delete_command(AppServices& services, const CommandArgs& args);

CommandOutcome storage_status_command(AppServices& services, const CommandArgs& args);
CommandOutcome storage_use_r2_command(AppServices& services, const CommandArgs& args);
CommandOutcome storage_configure_r2_command(AppServices& services, const CommandArgs& args);
CommandOutcome storage_test_r2_command(AppServices& services, const CommandArgs& args);
CommandOutcome storage_migrate_command(AppServices& services, const CommandArgs& args);

}  // namespace halvane
