// The shell seam: how the page is shown. One implementation per backend file: the headless host
// here, the GTK window host in its own module. A shell is created, used and destroyed on the
// main-loop thread; it ends the application by calling app.main_loop().quit().
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

class Shell {
public:
    virtual ~Shell() = default;
    virtual ShellKind kind() const = 0;
    // Start-up failed with `text`: a window shows it and returns once the user has closed it; the
    // caller writes it to standard error either way.
    virtual void show_start_failure(const std::string& text) = 0;
};

// What a window host gets: the application (window config, icon and capability are in
// app.context()) and the launch URL its web view loads. The loopback host already serves it.
struct WindowHostStart {
    AppHandle app;
    std::string launch_url;
};

struct WindowHostError {
    enum class Kind {
        NoDisplay, // no display can be opened: the application runs headless instead
        Failed,    // the window could not be created: start-up fails with `text`
    };
    Kind kind;
    std::string text;
};

// Creates the window of app.context().config.windows[0] and makes the loop quit when it closes.
using WindowHostFactory = std::function<Result<std::unique_ptr<Shell>, WindowHostError>(const WindowHostStart&)>;

// No window: the page is opened in any browser; SIGINT and SIGTERM end the application.
std::unique_ptr<Shell> open_headless_host(const AppHandle& app);

} // namespace platform
