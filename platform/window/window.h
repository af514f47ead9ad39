// The window host: one window with a web view that shows the page at the launch URL. It owns the
// window's look (title, size, icon from the application context) and where the view may go: it
// stays on the loopback origin, and links that leave the reader open in the desktop's handler
// through the opener. The window itself (GTK 3 and WebKitGTK 4.1) lives in the window module
// beside the executable (window_module.h), loaded when the first window opens, so that a headless
// run never maps those libraries. Everything here runs on the main-loop thread (GTK's thread);
// other threads reach it only through app.main_loop().dispatch().
#pragma once

#include "platform/shell/shell.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::window {

// Opens the window of app.context().config.windows[0] and loads the launch URL; closing it ends
// the main loop. NoDisplay when no display can be opened; Failed, naming the file and the loader's
// reason, when the window module cannot be loaded. Fits Builder::window_host.
Result<std::unique_ptr<Shell>, WindowHostError> open_window_host(const WindowHostStart& start);

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions; // "pdf" matches any case; "*" matches every name
};

struct FileDialog {
    std::string title;
    std::string accept_label;
    std::string cancel_label;
    bool multiple = false;
    bool directory = false;
    std::vector<FileFilter> filters;
};

// The chosen paths (the file system's bytes), or nullopt when the user cancelled.
using FileDialogAnswer = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows the desktop's file chooser, modal over the reader's window; `answer` is called once, on
// the main-loop thread. False (and `answer` is dropped) when the application has no window host.
bool choose_files(const AppHandle& app, const FileDialog& dialog, FileDialogAnswer answer);

} // namespace platform::window
