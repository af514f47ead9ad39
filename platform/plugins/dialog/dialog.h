// The dialog plugin: "dialog.open" shows the desktop's file chooser over the window and answers the
// chosen path. Every path it answers is added to the fs plugin's read scope, so the page can then
// read that file and no other. Without a window (headless) there is no native dialog, and the call
// says so; the page then uses the browser's own picker. Main-loop thread only (GTK's thread).
#pragma once

#include "platform/ipc/ipc.h"

#include <memory>

namespace platform::dialog {

// "dialog.open" {options?: {title?: string, multiple?: bool, directory?: bool,
//                           filters?: [{name: string, extensions: [string]}]}}
// → the chosen path (a list of paths when `multiple`), or null when the user cancelled.
std::unique_ptr<Plugin> make_plugin();

} // namespace platform::dialog
