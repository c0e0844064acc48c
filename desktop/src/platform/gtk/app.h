// The desktop application's spine: the entry body, the run function that builds the shell from the
// compiled-in context and runs its event loop, the setup step run once the loop is ready, and the exit
// handling that stops the server child. Main thread only.
#pragma once

namespace halvane {

// The program's entry body: calls `run_application`.
[[noreturn]] void app_main();

// Builds the context on a thread with an 8 MiB stack, builds the shell and runs the event loop; ends the
// process with the loop's exit code after stopping the server child.
[[noreturn]] void run_application();

}  // namespace halvane
