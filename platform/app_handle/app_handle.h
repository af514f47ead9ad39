// The application handle: cheap to copy, usable from any thread. It reaches the application's
// context, managed state, async runtime, path resolver and main loop. The builder creates the one
// application core; every handle shares it.
#pragma once

#include "platform/context/context.h"
#include "platform/main_loop/main_loop.h"
#include "platform/paths/paths.h"
#include "platform/runtime/runtime.h"
#include "platform/state/state.h"

#include <memory>
#include <string>

namespace platform {

// How the page is shown: in the platform's own window, or in any browser (no window).
enum class ShellKind { Window, Headless };

struct AppCore;

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : m_core(std::move(core)) {}

    const AppContext& context() const;
    const PathResolver& path() const;
    Runtime& runtime() const;
    MainLoop& main_loop() const;
    StateManager& state() const;

    template <class T>
    bool manage(std::shared_ptr<T> value) const { return state().manage<T>(std::move(value)); }
    template <class T>
    std::shared_ptr<T> try_state() const { return state().try_state<T>(); }

    // Fixed before any plugin, hook or command runs.
    ShellKind shell_kind() const;
    // "http://127.0.0.1:<port>/launch?token=<token>"; fixed before any plugin, hook or command runs.
    const std::string& launch_url() const;

private:
    std::shared_ptr<AppCore> m_core;
};

// The shared core behind every handle. Only the builder constructs and fills it.
struct AppCore {
    explicit AppCore(AppContext app_context)
        : context(std::move(app_context)), paths(context.config.identifier) {}

    AppContext context;
    PathResolver paths;
    MainLoop main_loop;
    Runtime runtime;
    StateManager state;
    ShellKind shell_kind = ShellKind::Headless;
    std::string launch_url;
};

inline const AppContext& AppHandle::context() const { return m_core->context; }
inline const PathResolver& AppHandle::path() const { return m_core->paths; }
inline Runtime& AppHandle::runtime() const { return m_core->runtime; }
inline MainLoop& AppHandle::main_loop() const { return m_core->main_loop; }
inline StateManager& AppHandle::state() const { return m_core->state; }
inline ShellKind AppHandle::shell_kind() const { return m_core->shell_kind; }
inline const std::string& AppHandle::launch_url() const { return m_core->launch_url; }

} // namespace platform
