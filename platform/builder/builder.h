// The application builder: collects plugins, the setup hook, the dispatcher and the window host,
// then runs the application on the calling thread, which becomes the main-loop thread.
//
// Start-up in run(): the application core is made → the loopback host binds 127.0.0.1 on a free
// port → the launch URL line is printed on standard output → the host serves → the shell is
// created (the window host unless QUOREL_SHELL=headless or no display can be opened; otherwise
// headless) → plugins initialize in order → the setup hook runs once → the main loop runs. No call
// is dispatched before the hook returned, since dispatch happens on the loop thread. When the loop
// ends: the host stops (open calls are closed), the shell is destroyed, the runtime shuts down.
#pragma once

#include "platform/app_handle/app_handle.h"
#include "platform/base/result.h"
#include "platform/context/context.h"
#include "platform/ipc/ipc.h"
#include "platform/shell/shell.h"

#include <functional>
#include <memory>
#include <vector>

namespace platform {

using SetupHook = std::function<Status<>(const AppHandle&)>;

class Builder {
public:
    Builder();

    Builder& plugin(std::unique_ptr<Plugin> plugin);
    Builder& setup(SetupHook hook);
    Builder& invoke_handler(Dispatcher dispatcher);
    Builder& window_host(WindowHostFactory factory);

    // Runs until the main loop ends. The error is the text of a failed start ("setup hook failed:
    // <error>" when the setup hook failed; a window shows it first, until the user closes it).
    Status<> run(AppContext context);

private:
    std::vector<std::unique_ptr<Plugin>> m_plugins;
    SetupHook m_setup;
    Dispatcher m_dispatcher;
    WindowHostFactory m_window_host;
};

} // namespace platform
