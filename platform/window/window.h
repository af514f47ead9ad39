// The window host: one GTK window with a WebKitGTK view that shows the page at the launch URL. It
// owns the window's look (title, size, icon from the application context) and where the view may
// go: it stays on the loopback origin, and links that leave the reader open in the desktop's
// handler through the opener. Everything here runs on the main-loop thread (GTK's thread); other
// threads reach it only through app.main_loop().dispatch().
#pragma once

#include "platform/shell/shell.h"

struct _GtkWindow;

namespace platform::window {

// Opens the window of app.context().config.windows[0] and loads the launch URL; closing it ends
// the main loop. NoDisplay when GTK cannot open a display. Fits Builder::window_host.
Result<std::unique_ptr<Shell>, WindowHostError> open_window_host(const WindowHostStart& start);

// Managed state while the window exists: its toplevel, the parent of native dialogs. Main-loop
// thread only; null once the window is gone.
struct MainWindow {
    _GtkWindow* toplevel = nullptr;
};

} // namespace platform::window
