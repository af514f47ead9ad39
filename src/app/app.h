// The process's spine: app_main is the executable's entry; run assembles the application on the
// platform builder (plugins, setup hook, dispatcher), builds the compiled-in context on its own
// thread and runs until the main loop ends. Runs on the process's main thread.
#pragma once

namespace app {

// Returns when the application has ended; ends the process itself on a fatal start-up error.
void run();

// Calls run; the process then exits normally.
int app_main();

} // namespace app
